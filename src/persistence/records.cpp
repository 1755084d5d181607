#include "persistence/records.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "crypto/secret.h"
#include "persistence/store.h"
#include "persistence/strict_json.h"

namespace vorn::persistence {

namespace {

using json::Value;
using Json = nlohmann::ordered_json;
template <class T>
using Read = std::expected<T, std::string>;

// ---------- writing ----------

Json bytes_json(const Bytes& b) {
  Json out = Json::array();
  for (std::uint8_t x : b) out.push_back(x);
  return out;
}

template <class T, class F>
Json optional_json(const std::optional<T>& v, F&& f) {
  return v ? f(*v) : Json(nullptr);
}

Json number(std::uint64_t v) { return Json(v); }

Json config_json(const PersistedConfig& c) {
  Json j = Json::object();
  j["session_type"] = c.session_type;
  j["max_retries"] = optional_json(c.max_retries, number);
  j["interval_ms"] = optional_json(c.interval_ms, number);
  j["initiator"] = c.initiator;
  Json meta = Json::object();
  for (const auto& [k, v] : c.metadata) meta[k] = v;
  j["metadata"] = std::move(meta);
  j["mls"] = optional_json(c.mls, [](const PersistedMls& m) {
    Json o = Json::object();
    o["header_integrity_validation_percent"] = m.header_integrity_validation_percent;
    o["max_seen_control_message_ids_size"] = optional_json(m.max_seen_control_message_ids_size, number);
    return o;
  });
  return j;
}

Json role_json(const PersistedRole& role) {
  Json out = Json::object();
  std::visit(
      [&out](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        Json body = Json::object();
        Json list = Json::array();
        for (const auto& p : r.group_list) list.push_back(bytes_json(p));
        if constexpr (std::is_same_v<R, ModeratorRole>) {
          body["group_list"] = std::move(list);
          Json pairs = Json::array();
          for (const auto& [name, data] : r.mls_participants) pairs.push_back(Json::array({bytes_json(name), bytes_json(data)}));
          body["mls_participants"] = std::move(pairs);
          body["next_msg_id"] = r.next_msg_id;
          out["Moderator"] = std::move(body);
        } else {
          body["moderator_name"] = optional_json(r.moderator_name, bytes_json);
          body["group_list"] = std::move(list);
          out["Participant"] = std::move(body);
        }
      },
      role);
  return out;
}

std::expected<std::string, StoreError> dump(const Json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::record_format(e.what()));
  }
}

// ---------- reading ----------

Read<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type) {
  if (v.type == Value::Type::UInt) {
    if (v.uint_value > max)
      return std::unexpected("invalid value: " + json::describe(v) + ", expected " + std::string(type));
    return v.uint_value;
  }
  if (v.type == Value::Type::Int)
    return std::unexpected("invalid value: " + json::describe(v) + ", expected " + std::string(type));
  return std::unexpected("invalid type: " + json::describe(v) + ", expected " + std::string(type));
}

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}

template <class T>
Read<T> read_uint(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<T>::max(), unsigned_name<T>());
  if (!r) return std::unexpected(r.error());
  return static_cast<T>(*r);
}

Read<std::int32_t> read_i32(const Value& v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (v.type == Value::Type::Int && v.int_value >= lo) return static_cast<std::int32_t>(v.int_value);
  if (v.type == Value::Type::UInt && v.uint_value <= static_cast<std::uint64_t>(hi))
    return static_cast<std::int32_t>(v.uint_value);
  if (v.type == Value::Type::Int || v.type == Value::Type::UInt)
    return std::unexpected("invalid value: " + json::describe(v) + ", expected i32");
  return std::unexpected("invalid type: " + json::describe(v) + ", expected i32");
}

Read<bool> read_bool(const Value& v) {
  if (v.type != Value::Type::Bool) return std::unexpected("invalid type: " + json::describe(v) + ", expected a boolean");
  return v.boolean;
}

Read<std::string> read_string(const Value& v) {
  if (v.type != Value::Type::String) return std::unexpected("invalid type: " + json::describe(v) + ", expected a string");
  return v.text;
}

Read<Bytes> read_bytes(const Value& v) {
  if (v.type != Value::Type::Array) return std::unexpected("invalid type: " + json::describe(v) + ", expected a sequence");
  Bytes out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto b = read_uint<std::uint8_t>(item);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

template <class T, class F>
Read<std::vector<T>> read_list(const Value& v, F&& element) {
  if (v.type != Value::Type::Array) return std::unexpected("invalid type: " + json::describe(v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto e = element(item);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// One field of a record: its key, whether it must be there, and how to read its
// value into the record under construction.
struct Field {
  std::string_view key;
  bool required;
  std::function<Read<void>(const Value&)> read;
};

// Stores a read value into `slot`.
template <class T, class F>
std::function<Read<void>(const Value&)> into(T& slot, F reader) {
  return [&slot, reader](const Value& v) -> Read<void> {
    auto r = reader(v);
    if (!r) return std::unexpected(r.error());
    slot = std::move(*r);
    return {};
  };
}
// The same for an optional field: null reads as absent.
template <class T, class F>
std::function<Read<void>(const Value&)> into_optional(std::optional<T>& slot, F reader) {
  return [&slot, reader](const Value& v) -> Read<void> {
    if (v.type == Value::Type::Null) {
      slot.reset();
      return {};
    }
    auto r = reader(v);
    if (!r) return std::unexpected(r.error());
    slot = std::move(*r);
    return {};
  };
}

Read<void> read_struct(const Value& v, std::string_view name, const std::vector<Field>& fields) {
  if (v.type == Value::Type::Array) {
    if (v.items.size() != fields.size())
      return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected struct " +
                             std::string(name) + " with " + std::to_string(fields.size()) + " elements");
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (auto r = fields[i].read(v.items[i]); !r) return r;
    return {};
  }
  if (v.type != Value::Type::Object)
    return std::unexpected("invalid type: " + json::describe(v) + ", expected struct " + std::string(name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return std::unexpected("duplicate field `" + key + "`");
      seen[i] = true;
      if (auto r = fields[i].read(value); !r) return r;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
  return {};
}

Read<PersistedMls> read_mls(const Value& v) {
  PersistedMls m;
  if (auto r = read_struct(v, "PersistedMls",
                           {{"header_integrity_validation_percent", true,
                             into(m.header_integrity_validation_percent, read_uint<std::uint32_t>)},
                            {"max_seen_control_message_ids_size", false,
                             into_optional(m.max_seen_control_message_ids_size, read_uint<std::uint64_t>)}});
      !r)
    return std::unexpected(r.error());
  return m;
}

Read<std::map<std::string, std::string>> read_metadata(const Value& v) {
  if (v.type != Value::Type::Object) return std::unexpected("invalid type: " + json::describe(v) + ", expected a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.members) {
    auto s = read_string(value);
    if (!s) return std::unexpected(s.error());
    out[key] = std::move(*s);  // a repeated key: the later value wins
  }
  return out;
}

Read<PersistedConfig> read_config(const Value& v) {
  PersistedConfig c;
  auto u32 = read_uint<std::uint32_t>;
  auto u64 = read_uint<std::uint64_t>;
  if (auto r = read_struct(v, "PersistedConfig",
                           {{"session_type", true, into(c.session_type, read_i32)},
                            {"max_retries", false, into_optional(c.max_retries, u32)},
                            {"interval_ms", false, into_optional(c.interval_ms, u64)},
                            {"initiator", true, into(c.initiator, read_bool)},
                            {"metadata", true, into(c.metadata, read_metadata)},
                            {"mls", false, into_optional(c.mls, read_mls)}});
      !r)
    return std::unexpected(r.error());
  return c;
}

Read<std::pair<Bytes, Bytes>> read_pair(const Value& v) {
  if (v.type != Value::Type::Array)
    return std::unexpected("invalid type: " + json::describe(v) + ", expected a tuple of size 2");
  if (v.items.size() != 2)
    return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected a tuple of size 2");
  auto a = read_bytes(v.items[0]);
  if (!a) return std::unexpected(a.error());
  auto b = read_bytes(v.items[1]);
  if (!b) return std::unexpected(b.error());
  return std::pair{std::move(*a), std::move(*b)};
}

Read<PersistedRole> read_role(const Value& v) {
  constexpr std::string_view kExpected = ", expected `Moderator` or `Participant`";
  if (v.type == Value::Type::String) {
    if (v.text == "Moderator" || v.text == "Participant")
      return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
    return std::unexpected("unknown variant `" + v.text + "`" + std::string(kExpected));
  }
  if (v.type != Value::Type::Object || v.members.size() != 1)
    return std::unexpected("invalid type: " + json::describe(v) + ", expected enum PersistedRole");
  const auto& [variant, body] = v.members.front();
  auto list = [](const Value& x) { return read_list<Bytes>(x, read_bytes); };
  if (variant == "Moderator") {
    ModeratorRole m;
    if (auto r = read_struct(body, "Moderator",
                             {{"group_list", true, into(m.group_list, list)},
                              {"mls_participants", true,
                               into(m.mls_participants,
                                    [](const Value& x) { return read_list<std::pair<Bytes, Bytes>>(x, read_pair); })},
                              {"next_msg_id", true, into(m.next_msg_id, read_uint<std::uint32_t>)}});
        !r)
      return std::unexpected(r.error());
    return m;
  }
  if (variant == "Participant") {
    ParticipantRole p;
    if (auto r = read_struct(body, "Participant",
                             {{"moderator_name", false, into_optional(p.moderator_name, read_bytes)},
                              {"group_list", true, into(p.group_list, list)}});
        !r)
      return std::unexpected(r.error());
    return p;
  }
  return std::unexpected("unknown variant `" + variant + "`" + std::string(kExpected));
}

}  // namespace

std::string session_key(std::uint32_t session_id) { return "session:" + std::to_string(session_id); }
std::string sequence_key(std::uint32_t session_id) { return "seq:" + std::to_string(session_id); }

std::array<std::uint8_t, 4> encode_sequence(std::uint32_t counter) {
  return {static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
          static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)};
}

std::optional<std::uint32_t> decode_sequence(std::span<const std::uint8_t> stored) {
  if (stored.size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>(stored[0]) | static_cast<std::uint32_t>(stored[1]) << 8 |
         static_cast<std::uint32_t>(stored[2]) << 16 | static_cast<std::uint32_t>(stored[3]) << 24;
}

std::expected<std::string, StoreError> PersistedSession::to_json() const {
  Json j = Json::object();
  j["version"] = kSessionRecordVersion;
  j["session_id"] = session_id;
  j["source"] = bytes_json(source);
  j["destination"] = bytes_json(destination);
  j["control"] = bytes_json(control);
  j["direction"] = direction;
  j["config"] = config_json(config);
  j["group_id"] = optional_json(group_id, bytes_json);
  j["last_mls_msg_id"] = last_mls_msg_id;
  j["conn_id"] = optional_json(conn_id, number);
  j["role"] = role_json(role);
  return dump(j);
}

std::expected<PersistedSession, StoreError> PersistedSession::from_json(std::span<const std::uint8_t> stored) {
  auto tree = json::parse(stored);
  if (!tree) return std::unexpected(StoreError::record_format(tree.error()));
  PersistedSession s;
  auto u32 = read_uint<std::uint32_t>;
  auto u64 = read_uint<std::uint64_t>;
  auto u8 = read_uint<std::uint8_t>;
  if (auto r = read_struct(*tree, "PersistedSession",
                           {{"version", true, into(s.version, u32)},
                            {"session_id", true, into(s.session_id, u32)},
                            {"source", true, into(s.source, read_bytes)},
                            {"destination", true, into(s.destination, read_bytes)},
                            {"control", true, into(s.control, read_bytes)},
                            {"direction", true, into(s.direction, u8)},
                            {"config", true, into(s.config, read_config)},
                            {"group_id", false, into_optional(s.group_id, read_bytes)},
                            {"last_mls_msg_id", true, into(s.last_mls_msg_id, u32)},
                            {"conn_id", false, into_optional(s.conn_id, u64)},
                            {"role", true, into(s.role, read_role)}});
      !r)
    return std::unexpected(StoreError::record_format(r.error()));
  if (s.version != kSessionRecordVersion)
    return std::unexpected(StoreError::schema_mismatch(kSessionRecordVersion, s.version));
  return s;
}

std::expected<std::string, StoreError> ExportedIdentity::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["credential"] = bytes_json(credential);
  j["signature_secret_key"] = bytes_json(signature_secret_key);
  j["signature_public_key"] = bytes_json(signature_public_key);
  return dump(j);
}

std::expected<ExportedIdentity, StoreError> ExportedIdentity::from_json(std::span<const std::uint8_t> stored) {
  auto tree = json::parse(stored);
  if (!tree) return std::unexpected(StoreError::record_format(tree.error()));
  ExportedIdentity e;
  if (auto r = read_struct(*tree, "ExportedIdentity",
                           {{"id", true, into(e.id, read_string)},
                            {"credential", true, into(e.credential, read_bytes)},
                            {"signature_secret_key", true, into(e.signature_secret_key, read_bytes)},
                            {"signature_public_key", true, into(e.signature_public_key, read_bytes)}});
      !r) {
    e.wipe_secret();
    return std::unexpected(StoreError::record_format(r.error()));
  }
  return e;
}

void ExportedIdentity::wipe_secret() {
  if (!signature_secret_key.empty()) crypto::cleanse(signature_secret_key.data(), signature_secret_key.size());
  signature_secret_key.clear();
}

std::expected<std::optional<ExportedIdentity>, StoreError> restore_app_identity(const EncryptedStore& store) {
  auto stored = store.get(kAppIdentityKey);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<ExportedIdentity>{};
  auto identity = ExportedIdentity::from_json(**stored);
  crypto::cleanse((*stored)->data(), (*stored)->size());
  if (!identity) return std::unexpected(identity.error());
  return std::optional<ExportedIdentity>(std::move(*identity));
}

std::expected<void, StoreError> persist_app_identity(const EncryptedStore& store, const ExportedIdentity& identity) {
  if (auto current = restore_app_identity(store); !current)
    return std::unexpected(StoreError::storage("the stored app identity cannot be read (" + current.error().display() +
                                               "); it is kept, not overwritten"));
  else if (*current && **current == identity)
    return {};
  else if (*current)
    (*current)->wipe_secret();
  auto text = identity.to_json();
  if (!text) return std::unexpected(text.error());
  auto r = store.put(kAppIdentityKey, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
  crypto::cleanse(text->data(), text->size());
  return r;
}

std::expected<void, StoreError> forget_session(const EncryptedStore& store, std::uint32_t session_id) {
  std::optional<StoreError> first;
  const std::string key = session_key(session_id);
  if (auto stored = store.get(key); !stored) {
    first = stored.error();
  } else if (*stored) {
    if (auto record = PersistedSession::from_json(**stored); !record)
      first = record.error();
    else if (record->group_id)
      if (auto r = store.group_state().delete_group(*record->group_id); !r) first = r.error();
  }
  for (const std::string& k : {key, sequence_key(session_id)})
    if (auto r = store.remove(k); !r && !first) first = r.error();
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace vorn::persistence
