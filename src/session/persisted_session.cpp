/*
 * Builds the record of a session from its live settings and moves that record to and from the
 * encrypted store as JSON. Writing runs from make_persisted_session to store_persisted, which
 * serialises the record and then puts it; reading runs from load_persisted, which gets the bytes,
 * to decode_persisted, which parses them. Errors from the JSON step go through from_store, while
 * errors of put and get are wrapped directly. No state is kept between calls.
 */
#include "session/persisted_session.h"

#include <limits>
#include <string>

namespace vorn::session {

namespace {

SessionError from_store(const persistence::StoreError& e) {
  switch (e.kind()) {
    case persistence::StoreError::Kind::RecordFormat: {
      // The underlying cause's text is preferred; the store error's own wording stands in when it
      // carries no cause.
      const auto cause = e.cause();
      return SessionError::persistence_json(cause ? cause->text : e.display());
    }
    case persistence::StoreError::Kind::SchemaMismatch: {
      // The stored version is 64 bits wide and the session error takes 32, so a larger one is held
      // at the maximum: 4294967301 is reported as 4294967295, where a plain cast would report 5.
      const std::uint64_t got = e.got_version();
      return SessionError::schema_mismatch(
          e.expected_version(),
          got > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(got));
    }
    // These kinds have no session error of their own and leave the switch for the general one
    // below.
    case persistence::StoreError::Kind::Storage:
    case persistence::StoreError::Kind::Io: break;
  }
  return SessionError::persistence(e);
}

}  // namespace

persistence::PersistedSession make_persisted_session(std::uint32_t session_id, const proto::Name& source,
                                                     const proto::Name& destination, const proto::Name& control,
                                                     SessionDirection direction, const SessionConfig& config,
                                                     std::optional<persistence::Bytes> group_id,
                                                     std::uint32_t last_mls_msg_id, std::optional<std::uint64_t> conn_id,
                                                     persistence::PersistedRole role) {
  persistence::PersistedSession r;
  r.version = persistence::kSessionRecordVersion;
  r.session_id = session_id;
  r.source = persistence::encode_name(source);
  r.destination = persistence::encode_name(destination);
  r.control = persistence::encode_name(control);
  r.direction = static_cast<std::uint8_t>(direction);
  r.config.session_type = static_cast<std::int32_t>(config.session_type);
  r.config.max_retries = config.max_retries;
  r.config.interval_ms = persistence::interval_ms(config.interval);
  r.config.initiator = config.initiator;
  r.config.metadata = config.metadata;
  // Without MLS settings the record's mls member is left as the record was constructed.
  if (config.mls)
    r.config.mls = persistence::PersistedMls{config.mls->header_integrity_validation_percent,
                                             config.mls->max_seen_control_message_ids_size};
  r.group_id = std::move(group_id);
  r.last_mls_msg_id = last_mls_msg_id;
  r.conn_id = conn_id;
  r.role = std::move(role);
  return r;
}

std::expected<persistence::PersistedSession, SessionError> decode_persisted(std::span<const std::uint8_t> stored) {
  auto record = persistence::PersistedSession::from_json(stored);
  if (!record) return std::unexpected(from_store(record.error()));
  return std::move(*record);
}

std::expected<void, SessionError> store_persisted(const persistence::EncryptedStore& store,
                                                  const persistence::PersistedSession& record) {
  // Serialised before the store is touched, so a record that cannot be written as JSON leaves the
  // previous one in place.
  auto text = record.to_json();
  if (!text) return std::unexpected(from_store(text.error()));
  auto put = store.put(persistence::session_key(record.session_id),
                       {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
  if (!put) return std::unexpected(SessionError::persistence(put.error()));
  return {};
}

std::expected<std::optional<persistence::PersistedSession>, SessionError> load_persisted(
    const persistence::EncryptedStore& store, std::uint32_t session_id) {
  auto stored = store.get(persistence::session_key(session_id));
  if (!stored) return std::unexpected(SessionError::persistence(stored.error()));
  // Two layers are told apart here: a failed read was returned above as an error, while a missing
  // record is a success holding an empty optional.
  if (!*stored) return std::optional<persistence::PersistedSession>{};
  auto record = decode_persisted(**stored);
  if (!record) return std::unexpected(record.error());
  return std::optional<persistence::PersistedSession>(std::move(*record));
}

}  // namespace vorn::session
