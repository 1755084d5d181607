// Small helpers shared by the node configuration tests.
#pragma once

#include <string_view>

#include "config/test_util.h"

namespace vorn::vorn::testing {

using config::testing::error_of;
using config::testing::yaml;

// One input that must be refused, and the exact error it gives.
struct Rejection {
  std::string_view input;
  std::string_view error;
};

}  // namespace vorn::vorn::testing
