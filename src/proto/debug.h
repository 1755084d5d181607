// Diagnostic (debug) texts of the data plane's messages, for log events and error
// texts: the type name and its fields by name, absent parts as None, bytes as lists
// of numbers, enum fields by their variant names. Secrets never appear in clear: a
// header's identity token shows as its length only.
#pragma once

#include <string>

#include "proto/messages.h"

namespace vorn::proto {

template <class T>
std::string debug_string(const T& message);

// The rendering of a oneof member as it is set: "GroupAck(GroupAckPayload)".
std::string debug_member(const CommandPayloadType& member);

}  // namespace vorn::proto
