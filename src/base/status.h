// Status: the outcome of a call or of a link, as the links' peers speak it (a gRPC
// status code, a message text and the failure behind it).
//
// It lives here, below every transport, because the data path sends statuses on
// links (a refused peer, an error report to a local application) and reads them from
// links (a remote's refusal, a transport failure) without knowing which transport
// carries them. rpc puts it on the wire; WebSocket and local links carry it as an
// item of their queues.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vorn::base {

enum class StatusCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "OK", "CANCELLED", ... as the protocol names the codes.
std::string_view code_name(StatusCode code);
// "Unknown error", "Internal error", ...: how a status's display form describes its code.
std::string_view code_description(StatusCode code);

// A call's final status. Chainable like a component error so it can be the cause of
// another component's error ("... Caused by: -> code: 'The service is currently
// unavailable', message: ...").
struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  base::CausePtr source;  // the transport failure behind an UNAVAILABLE, if any

  Status() = default;
  Status(StatusCode c, std::string m = {}, base::CausePtr s = nullptr)
      : code(c), message(std::move(m)), source(std::move(s)) {}
  static Status ok() { return {}; }
  bool is_ok() const { return code == StatusCode::Ok; }

  std::string display() const;
  base::CausePtr cause() const { return source; }
};

}  // namespace vorn::base
