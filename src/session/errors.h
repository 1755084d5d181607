// The session error: the failures a session's handlers and its MLS state give
// back to the session loop. This holds the kinds the MLS state returns; the
// session layer's other kinds join this set where they are built.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "mls/errors.h"
#include "proto/errors.h"
#include "proto/name.h"

namespace vorn::session {

class SessionError {
 public:
  enum class Kind : std::uint8_t {
    MessageError,                     // "message error"
    MlsOp,                            // "mls operation error"
    WelcomeMessageMissingMlsPayload,  // "missing mls payload in welcome message"
    ParticipantNotFound,              // "participant not found in group: {}"
    MissingPayload,                   // "missing payload: {}"
  };

  static SessionError message(const proto::MessageError& e) {
    SessionError s(Kind::MessageError);
    s.message_error_ = e;
    s.cause_ = base::to_cause(e);
    return s;
  }
  static SessionError mls_op(const mls::MlsError& e) {
    SessionError s(Kind::MlsOp);
    s.mls_error_ = e;
    s.cause_ = base::to_cause(e);
    return s;
  }
  static SessionError welcome_missing_mls() { return SessionError(Kind::WelcomeMessageMissingMlsPayload); }
  static SessionError participant_not_found(const proto::Name& name) {
    SessionError s(Kind::ParticipantNotFound);
    s.text_ = name.display();
    return s;
  }
  static SessionError missing_payload(std::string context) {
    SessionError s(Kind::MissingPayload);
    s.text_ = std::move(context);
    return s;
  }

  Kind kind() const { return kind_; }
  // The MLS error of MlsOp, the message error of MessageError.
  const std::optional<mls::MlsError>& mls_error() const { return mls_error_; }
  const std::optional<proto::MessageError>& message_error() const { return message_error_; }

  std::string display() const {
    switch (kind_) {
      case Kind::MessageError: return "message error";
      case Kind::MlsOp: return "mls operation error";
      case Kind::WelcomeMessageMissingMlsPayload: return "missing mls payload in welcome message";
      case Kind::ParticipantNotFound: return "participant not found in group: " + text_;
      case Kind::MissingPayload: return "missing payload: " + text_;
    }
    return "mls operation error";
  }
  base::CausePtr cause() const { return cause_; }

 private:
  explicit SessionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::optional<mls::MlsError> mls_error_;
  std::optional<proto::MessageError> message_error_;
  base::CausePtr cause_;
};

}  // namespace vorn::session
