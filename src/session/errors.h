// The session error: the failures a session's handlers and its MLS state give
// back to the session loop. This holds the kinds the MLS state returns; the
// session layer's other kinds join this set where they are built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "auth/errors.h"
#include "base/error.h"
#include "mls/errors.h"
#include "persistence/errors.h"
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
    // Control-message proof, discovery and persistence.
    SignatureKeyIsEmpty,                      // "identity key is empty"
    SignatureKeyCollectionFailedWithAuthErr,  // "identity key collection failed with auth error: {}"
    SubscriptionNotFound,                     // "subscription not found: {}"
    Persistence,                              // "persistence store error"
    PersistenceJson,                          // "failed to (de)serialize session persistence record"
    PersistenceSchemaMismatch,                // "persisted session schema mismatch: expected {}, got {}"
    Auth,                                     // "auth error: {}"
    ControlMessageReplay,                     // "duplicate control message replay: message_id={}"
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

  static SessionError signature_key_is_empty() { return SessionError(Kind::SignatureKeyIsEmpty); }
  static SessionError signature_key_collection_failed(const auth::AuthError& e) {
    SessionError s(Kind::SignatureKeyCollectionFailedWithAuthErr);
    s.auth_error_ = e;
    return s;
  }
  static SessionError subscription_not_found(const proto::Name& name) {
    SessionError s(Kind::SubscriptionNotFound);
    s.text_ = name.display();
    return s;
  }
  static SessionError persistence(const persistence::StoreError& e) {
    SessionError s(Kind::Persistence);
    s.cause_ = base::to_cause(e);
    return s;
  }
  // The reader's error is the cause.
  static SessionError persistence_json(base::CausePtr reader_error) {
    SessionError s(Kind::PersistenceJson);
    s.cause_ = std::move(reader_error);
    return s;
  }
  static SessionError persistence_schema_mismatch(std::uint32_t expected, std::uint32_t got) {
    SessionError s(Kind::PersistenceSchemaMismatch);
    s.expected_ = expected;
    s.got_ = got;
    return s;
  }
  static SessionError auth(const auth::AuthError& e) {
    SessionError s(Kind::Auth);
    s.auth_error_ = e;
    s.cause_ = base::to_cause(e);
    return s;
  }
  static SessionError auth(auth::AuthError::Kind k) { return auth(auth::AuthError::of(k)); }
  static SessionError control_message_replay(std::uint32_t message_id) {
    SessionError s(Kind::ControlMessageReplay);
    s.expected_ = message_id;
    return s;
  }

  Kind kind() const { return kind_; }
  // The auth error of Auth and SignatureKeyCollectionFailedWithAuthErr.
  const std::optional<auth::AuthError>& auth_error() const { return auth_error_; }
  // The message id of ControlMessageReplay.
  std::uint32_t message_id() const { return expected_; }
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
      case Kind::SignatureKeyIsEmpty: return "identity key is empty";
      case Kind::SignatureKeyCollectionFailedWithAuthErr:
        return "identity key collection failed with auth error: " + auth_error_->debug();
      case Kind::SubscriptionNotFound: return "subscription not found: " + text_;
      case Kind::Persistence: return "persistence store error";
      case Kind::PersistenceJson: return "failed to (de)serialize session persistence record";
      case Kind::PersistenceSchemaMismatch:
        return "persisted session schema mismatch: expected " + std::to_string(expected_) + ", got " +
               std::to_string(got_);
      case Kind::Auth: return "auth error: " + auth_error_->display();
      case Kind::ControlMessageReplay: return "duplicate control message replay: message_id=" + std::to_string(expected_);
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
  std::optional<auth::AuthError> auth_error_;
  std::uint32_t expected_ = 0;
  std::uint32_t got_ = 0;
  base::CausePtr cause_;
};

}  // namespace vorn::session
