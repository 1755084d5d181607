// Deadline arithmetic in the rpc layer: the one saturating sum of base.
#pragma once

#include "base/deadline.h"

namespace vorn::rpc {

using base::deadline_after;

}  // namespace vorn::rpc
