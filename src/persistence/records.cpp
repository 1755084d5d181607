#include "persistence/records.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "crypto/secret.h"
#include "persistence/store.h"
#include "persistence/strict_json.h"
#include "proto/codec.h"

namespace vorn::persistence {

namespace {

using json::Value;
template <class T>
using Read = std::expected<T, std::string>;

// ---------- writing ----------
//
// Written straight into one string: the records are mostly byte strings, and a
// JSON tree would hold one node per byte.
class Writer {
 public:
  // A key of the current object, with the comma before every key but the first.
  Writer& key(std::string_view k) {
    if (need_comma_) out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
    need_comma_ = false;
    return *this;
  }
  // A key that needs escaping (metadata keys come from outside).
  Writer& raw_key(const std::string& k) {
    if (need_comma_) out_ += ',';
    out_ += nlohmann::json(k).dump();
    out_ += ':';
    need_comma_ = false;
    return *this;
  }
  Writer& open_object() { return open('{'); }
  Writer& close_object() { return close('}'); }
  Writer& open_array() { return open('['); }
  Writer& close_array() { return close(']'); }
  Writer& number(std::uint64_t v) { return raw(std::to_string(v)); }
  Writer& signed_number(std::int64_t v) { return raw(std::to_string(v)); }
  Writer& boolean(bool b) { return raw(b ? "true" : "false"); }
  Writer& null() { return raw("null"); }
  // A JSON string; fails (throws type_error, caught by finish) on invalid UTF-8.
  Writer& text(const std::string& s) { return raw(nlohmann::json(s).dump()); }
  Writer& bytes(const Bytes& b) {
    open_array();
    for (std::uint8_t x : b) number(x);
    return close_array();
  }
  template <class T, class F>
  Writer& optional(const std::optional<T>& v, F&& write) {
    if (!v) return null();
    write(*v);
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  Writer& open(char c) {
    if (need_comma_) out_ += ',';
    out_ += c;
    need_comma_ = false;
    return *this;
  }
  Writer& close(char c) {
    out_ += c;
    need_comma_ = true;
    return *this;
  }
  Writer& raw(std::string_view v) {
    if (need_comma_) out_ += ',';
    out_ += v;
    need_comma_ = true;
    return *this;
  }
  std::string out_;
  bool need_comma_ = false;
};

void write_config(Writer& w, const PersistedConfig& c) {
  w.open_object();
  w.key("session_type").signed_number(c.session_type);
  w.key("max_retries").optional(c.max_retries, [&w](auto v) { w.number(v); });
  w.key("interval_ms").optional(c.interval_ms, [&w](auto v) { w.number(v); });
  w.key("initiator").boolean(c.initiator);
  w.key("metadata").open_object();
  for (const auto& [k, v] : c.metadata) {
    w.raw_key(k);
    w.text(v);
  }
  w.close_object();
  w.key("mls").optional(c.mls, [&w](const PersistedMls& m) {
    w.open_object();
    w.key("header_integrity_validation_percent").number(m.header_integrity_validation_percent);
    w.key("max_seen_control_message_ids_size").optional(m.max_seen_control_message_ids_size,
                                                       [&w](auto v) { w.number(v); });
    w.close_object();
  });
  w.close_object();
}

void write_role(Writer& w, const PersistedRole& role) {
  auto list = [&w](const std::vector<Bytes>& l) {
    w.open_array();
    for (const auto& p : l) w.bytes(p);
    w.close_array();
  };
  w.open_object();
  if (const auto* m = std::get_if<ModeratorRole>(&role)) {
    w.key("Moderator").open_object();
    w.key("group_list");
    list(m->group_list);
    w.key("mls_participants").open_array();
    for (const auto& [name, data] : m->mls_participants) w.open_array().bytes(name).bytes(data).close_array();
    w.close_array();
    w.key("next_msg_id").number(m->next_msg_id);
  } else {
    const auto& p = std::get<ParticipantRole>(role);
    w.key("Participant").open_object();
    w.key("moderator_name").optional(p.moderator_name, [&w](const Bytes& b) { w.bytes(b); });
    w.key("group_list");
    list(p.group_list);
  }
  w.close_object();
  w.close_object();
}

// Runs a writer body; the only failure is a text that is not valid UTF-8.
template <class F>
std::expected<std::string, StoreError> write_record(F&& body) {
  try {
    Writer w;
    body(w);
    return w.take();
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
  out.reserve(v.array_size());
  for (std::uint64_t n : v.numbers) {
    if (n > 0xff) return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected u8");
    out.push_back(static_cast<std::uint8_t>(n));
  }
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
  out.reserve(v.array_size());
  for (std::size_t i = 0; i < v.array_size(); ++i) {
    auto e = v.with_element(i, element);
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
    if (v.array_size() != fields.size())
      return std::unexpected("invalid length " + std::to_string(v.array_size()) + ", expected struct " +
                             std::string(name) + " with " + std::to_string(fields.size()) + " elements");
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (auto r = v.with_element(i, fields[i].read); !r) return r;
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
  if (v.array_size() != 2)
    return std::unexpected("invalid length " + std::to_string(v.array_size()) + ", expected a tuple of size 2");
  auto a = v.with_element(0, read_bytes);
  if (!a) return std::unexpected(a.error());
  auto b = v.with_element(1, read_bytes);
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

Bytes encode_name(const proto::Name& name) { return proto::encode_to_vec(name); }

Bytes encode_participant(const proto::Participant& participant) { return proto::encode_to_vec(participant); }

std::optional<std::uint64_t> interval_ms(std::optional<std::chrono::nanoseconds> interval) {
  if (!interval || interval->count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count());
}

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
  return write_record([this](Writer& w) {
    w.open_object();
    w.key("version").number(kSessionRecordVersion);
    w.key("session_id").number(session_id);
    w.key("source").bytes(source);
    w.key("destination").bytes(destination);
    w.key("control").bytes(control);
    w.key("direction").number(direction);
    w.key("config");
    write_config(w, config);
    w.key("group_id").optional(group_id, [&w](const Bytes& b) { w.bytes(b); });
    w.key("last_mls_msg_id").number(last_mls_msg_id);
    w.key("conn_id").optional(conn_id, [&w](auto v) { w.number(v); });
    w.key("role");
    write_role(w, role);
    w.close_object();
  });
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
  return write_record([this](Writer& w) {
    w.open_object();
    w.key("id").text(id);
    w.key("credential").bytes(credential);
    w.key("signature_secret_key").bytes(signature_secret_key);
    w.key("signature_public_key").bytes(signature_public_key);
    w.close_object();
  });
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
