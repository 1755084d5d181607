// The data-plane messages as plain values.
//
// Every message of the data plane's protobuf package is a struct here with its
// fields in field-number order: `std::optional` where presence is explicit (message
// fields, `optional` scalars), `std::optional<std::variant<...>>` for a oneof, and
// signed 32-bit numbers for enum fields so that numbers no enum value names survive
// decoding and encoding unchanged. The codec (codec.h) reads and writes them; the
// accessors and validation live on `Message` and `VornHeader`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "proto/boxed.h"
#include "proto/errors.h"
#include "proto/name.h"
#include "proto/shared_bytes.h"
#include "proto/small_bytes.h"

namespace vorn::proto {

// The protocol version this node speaks: written into every routing header it
// builds and announced in link negotiation.
inline constexpr std::string_view kHeaderVersion = "3.4.3";

using Bytes = std::vector<std::uint8_t>;

// ---- enums ---------------------------------------------------------------------

enum class SessionType : std::int32_t { Unspecified = 0, PointToPoint = 1, Multicast = 2 };

enum class SessionMessageType : std::int32_t {
  Unspecified = 0,
  Msg = 1,
  MsgAck = 2,
  RtxRequest = 3,
  RtxReply = 4,
  DiscoveryRequest = 5,
  DiscoveryReply = 6,
  JoinRequest = 7,
  JoinReply = 8,
  LeaveRequest = 9,
  LeaveReply = 10,
  GroupUpdate = 11,
  GroupWelcome = 12,
  GroupClose = 13,
  GroupProposal = 14,
  GroupAck = 15,
  GroupNack = 16,
  Heartbeat = 17,
  UpdateParticipantState = 18,
  RejoinRequest = 19,
  RejoinReply = 20,
};

enum class LinkConnectionType : std::int32_t { Remote = 0, Peer = 1, Edge = 2 };
enum class GroupUpdateOp : std::int32_t { Add = 0, Remove = 1, Rejoin = 2 };
enum class ParticipantState : std::int32_t { Online = 0, Offline = 1 };

// Typed readings of raw enum numbers: a number that names no value reads as 0.
// (Inline: the session's step reads its message's type at every turn.)
inline SessionType session_type_from(std::int32_t number) {
  return static_cast<std::uint32_t>(number) <= 2 ? static_cast<SessionType>(number) : SessionType::Unspecified;
}
inline SessionMessageType session_message_type_from(std::int32_t number) {
  return static_cast<std::uint32_t>(number) <= 20 ? static_cast<SessionMessageType>(number)
                                                  : SessionMessageType::Unspecified;
}
LinkConnectionType link_connection_type_from(std::int32_t number);

// Value names as log events show them ("SESSION_MESSAGE_TYPE_MSG").
std::string_view value_name(SessionType t);
std::string_view value_name(SessionMessageType t);
// Variant names as diagnostic texts show them ("Msg"); nothing for a number that
// names no value.
std::optional<std::string_view> variant_name_of_session_type(std::int32_t number);
std::optional<std::string_view> variant_name_of_session_message_type(std::int32_t number);
std::optional<std::string_view> variant_name_of_link_connection_type(std::int32_t number);
std::optional<std::string_view> variant_name_of_group_update_op(std::int32_t number);
std::optional<std::string_view> variant_name_of_participant_state(std::int32_t number);

// ---- metadata --------------------------------------------------------------------

// Each metadata map draws its own hash seed, so that keys chosen by a peer cannot
// be aimed at one bucket. The call operator is noexcept, which keeps libstdc++ from
// caching hash codes in the nodes; map equality then stays correct between maps
// with different seeds. Transparent, so lookups by string_view make no string.
struct MetadataHash {
  using is_transparent = void;
  MetadataHash();
  std::size_t operator()(std::string_view key) const noexcept;
  std::uint64_t seed;
};

// A message's metadata: text keys to text values, unordered.
//
// Most messages carry none, and every message moves through several queues per
// hop, so the map lives behind a pointer made with the first entry: an empty
// Metadata is one pointer, allocates nothing and draws no seed. It reads like
// the unordered_map it holds; copies are deep and a moved-from one is empty.
class Metadata {
 public:
  using Map = std::unordered_map<std::string, std::string, MetadataHash, std::equal_to<>>;
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = Map::value_type;
  using size_type = std::size_t;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  Metadata() noexcept = default;
  Metadata(std::initializer_list<value_type> entries);
  Metadata(const Metadata& other);
  Metadata(Metadata&&) noexcept = default;
  Metadata& operator=(const Metadata& other);
  Metadata& operator=(Metadata&&) noexcept = default;
  ~Metadata() = default;

  bool empty() const noexcept { return !map_ || map_->empty(); }
  size_type size() const noexcept { return map_ ? map_->size() : 0; }
  // Without a map, begin and end are both value-initialised iterators, which
  // compare equal.
  iterator begin() noexcept { return map_ ? map_->begin() : iterator(); }
  iterator end() noexcept { return map_ ? map_->end() : iterator(); }
  const_iterator begin() const noexcept { return map_ ? map_->cbegin() : const_iterator(); }
  const_iterator end() const noexcept { return map_ ? map_->cend() : const_iterator(); }

  iterator find(std::string_view key) { return map_ ? map_->find(key) : iterator(); }
  const_iterator find(std::string_view key) const { return map_ ? map_->find(key) : const_iterator(); }
  bool contains(std::string_view key) const { return map_ && map_->find(key) != map_->end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // As unordered_map::at: std::out_of_range for a missing key.
  const std::string& at(const std::string& key) const;
  std::string& at(const std::string& key);

  std::string& operator[](std::string key) { return map()[std::move(key)]; }
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    return map().insert_or_assign(std::forward<K>(key), std::forward<V>(value));
  }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... args) {
    return map().emplace(std::forward<A>(args)...);
  }
  iterator erase(const_iterator it) { return map_->erase(it); }
  iterator erase(iterator it) { return map_->erase(it); }
  size_type erase(std::string_view key);
  void clear() noexcept { map_.reset(); }

  // The hasher of this metadata's map, which is made (and its seed drawn) here
  // when it does not exist yet.
  MetadataHash hash_function() { return map().hash_function(); }

  friend bool operator==(const Metadata& a, const Metadata& b);

 private:
  Map& map();
  std::unique_ptr<Map> map_;
};

// ---- routing header ----------------------------------------------------------------

// The routing values of a header that are neither names nor texts, as the builder
// holds them: one group, created with fanout 1 and ttl 8.
struct VornHeaderFlags {
  std::optional<std::uint64_t> recv_from;
  std::optional<std::uint64_t> forward_to;
  std::optional<std::uint64_t> incoming_conn;
  std::uint32_t fanout = 1;
  std::uint32_t ttl = 8;
  std::optional<bool> error;
  bool operator==(const VornHeaderFlags&) const = default;
};

// Which reading of which bytes a header's values come from, kept in memory
// only (never encoded, never read from the wire). The decoder gives every
// header it builds from new bytes a value of its own, never zero and never
// given twice in the process, and a header it takes from bytes it has read
// before the value of that first reading. Two headers with the same nonzero
// mark hold the same names, identity, version and signature: the stages that
// look for a header equal to the one before compare the few words of the
// other fields (the ones a hop rewrites, fanout, error, the tag) alone.
//
// Zero is "unknown". A copy keeps the mark (its values are the same); a
// header moved from, merged into or changed through a setter has none; code
// that assigns a name, the identity, the version or the signature of a
// marked header directly clears the mark first.
// Headers compare by their values: the mark takes no part in ==.
//
// A header the decoder builds from the names of a reading it remembers, with
// a token of its own (a session's: fresh in every message), has a value of
// its own and beside it the names' mark, which every header read with the
// same names' bytes shares: routing, which reads the names alone, takes the
// answer it found for one such header again for the next (route_value). The
// names' mark goes wherever the value goes (cleared, moved from, changed).
//
// A header whose identity a sender stamped with a token its provider made for
// that stamping alone (a shared secret's: a fresh nonce in every token) has,
// beside its value, the stamping's own fresh value (stamp_fresh_identity):
// headers of two different stampings cannot carry the same token, so the
// stages that look for an equal header tell them apart by that alone,
// without reading the tokens. Only "they differ" is ever concluded from it;
// headers of one stamping, or where either has no stamping, are compared as
// before. It goes wherever the value goes (cleared, moved from, changed).
class HeaderMark {
 public:
  HeaderMark() = default;
  HeaderMark(const HeaderMark&) = default;
  HeaderMark& operator=(const HeaderMark&) = default;
  HeaderMark(HeaderMark&& other) noexcept
      : value_(std::exchange(other.value_, 0)),
        names_(std::exchange(other.names_, 0)),
        identity_(std::exchange(other.identity_, 0)) {}
  HeaderMark& operator=(HeaderMark&& other) noexcept {
    const std::uint64_t v = std::exchange(other.value_, 0);
    const std::uint64_t n = std::exchange(other.names_, 0);
    const std::uint64_t i = std::exchange(other.identity_, 0);
    value_ = v;
    names_ = n;
    identity_ = i;
    return *this;
  }
  ~HeaderMark() = default;

  // A value not given before in this process: per thread, blocks of 2^32
  // values drawn from one counter, so no two threads share one.
  static HeaderMark fresh() noexcept;
  // A fresh value for a header the decoder's memo cannot hold (too long):
  // no later reading of the same bytes gets this mark, so a copy of the
  // header kept for such a reading would only hold memory.
  static HeaderMark unremembered() noexcept {
    HeaderMark m = fresh();
    m.value_ |= kUnremembered;
    return m;
  }
  // unremembered(), for a header whose names are those `names` was drawn
  // for (a fresh() value the decoder keeps with the names' bytes).
  static HeaderMark unremembered_with_names(const HeaderMark& names) noexcept {
    HeaderMark m = unremembered();
    m.names_ = names.value_;
    return m;
  }

  std::uint64_t value() const noexcept { return value_; }
  // What routing keys its answers by: the names' mark when the header has
  // one, else its value (a header with the same value has the same names).
  std::uint64_t route_value() const noexcept { return names_ != 0 ? names_ : value_; }
  bool known() const noexcept { return value_ != 0; }
  // Whether a later reading of the same bytes can carry this mark again.
  bool rememberable() const noexcept { return value_ != 0 && (value_ & kUnremembered) == 0; }
  void clear() noexcept {
    value_ = 0;
    names_ = 0;
    identity_ = 0;
  }
  // Records that the header's identity was just set to a token made for
  // this stamping alone; `stamping` is a fresh() value drawn for it, shared
  // by every header stamped with that one token.
  void stamp_fresh_identity(const HeaderMark& stamping) noexcept { identity_ = stamping.value_; }
  // Whether both headers carry a stamping of a fresh token and not the same
  // one: their tokens differ, whatever their bytes (see above).
  bool identities_differ(const HeaderMark& other) const noexcept {
    return identity_ != 0 && other.identity_ != 0 && identity_ != other.identity_;
  }
  // Whether both headers carry the same known mark.
  bool same_as(const HeaderMark& other) const noexcept { return value_ != 0 && value_ == other.value_; }
  // Whether this is a known mark of value `value` (a value kept apart from
  // its mark, as a queue's compact record keeps it).
  bool is(std::uint64_t value) const noexcept { return value_ != 0 && value_ == value; }

  friend bool operator==(const HeaderMark&, const HeaderMark&) noexcept { return true; }

 private:
  explicit HeaderMark(std::uint64_t v) noexcept : value_(v) {}
  // fresh() never reaches this bit: it would take 2^31 blocks of 2^32 values.
  static constexpr std::uint64_t kUnremembered = std::uint64_t{1} << 63;
  std::uint64_t value_ = 0;
  std::uint64_t names_ = 0;     // 0: none
  std::uint64_t identity_ = 0;  // the stamping of a fresh token; 0: none
};

// Which link writer the tag in a header's header_mac was computed for, kept
// in memory only (never encoded, never read from the wire): a hop that checks
// a publication's tag and signs it for its next link in one pass leaves that
// link writer's stamp here, and the writer sends the tag as it is
// (datapath::header_mac::WriterSigning). Zero is none. A copy has none (it
// may be changed and sent elsewhere); a move takes it along and leaves none.
// Headers compare by their values: the stamp takes no part in ==.
class SignedFor {
 public:
  SignedFor() = default;
  SignedFor(const SignedFor&) noexcept {}
  SignedFor& operator=(const SignedFor&) noexcept {
    value_ = 0;
    return *this;
  }
  SignedFor(SignedFor&& other) noexcept : value_(std::exchange(other.value_, 0)) {}
  SignedFor& operator=(SignedFor&& other) noexcept {
    value_ = std::exchange(other.value_, 0);
    return *this;
  }
  ~SignedFor() = default;

  std::uint32_t value() const noexcept { return value_; }
  void set(std::uint32_t stamp) noexcept { value_ = stamp; }
  void clear() noexcept { value_ = 0; }

  friend bool operator==(const SignedFor&, const SignedFor&) noexcept { return true; }

 private:
  std::uint32_t value_ = 0;
};

// The routing header of subscribe, unsubscribe and publish.
struct VornHeader {
  std::optional<Name> source;               // 1
  std::optional<Name> destination;          // 2
  Text identity;                            // 3, the sender's token: never shown in clear
  std::uint32_t fanout = 0;                 // 4
  Text version;                             // 5
  std::uint32_t ttl = 0;                    // 6
  std::optional<std::uint64_t> recv_from;   // 7
  std::optional<std::uint64_t> forward_to;  // 8
  std::optional<std::uint64_t> incoming_conn;  // 9
  std::optional<bool> error;                // 10
  SignedFor signed_for;                     // in memory only, see SignedFor
  std::optional<SmallBytes> header_mac;     // 11, the link's tag: inline
  Boxed<Bytes> e2e_header_sig;              // 12, end-to-end signatures are rare
  HeaderMark mark;                          // in memory only, see HeaderMark

  // A header as the node builds it: version "3.4.3", the flags' routing values
  // (fanout 1 and ttl 8 without flags), no MAC and no signature.
  static VornHeader make(Name source, Name destination, std::string_view identity,
                         std::optional<VornHeaderFlags> flags = std::nullopt);
  // The version and the flags' routing values, as `make` sets them.
  void set_made_fields(const VornHeaderFlags& flags);

  std::expected<Name, MessageError> get_source() const;
  void set_source(Name name) {
    mark.clear();
    source = std::move(name);
  }
  std::expected<Name, MessageError> get_destination() const;
  void set_destination(Name name) {
    mark.clear();
    destination = std::move(name);
  }
  std::expected<EncodedName, MessageError> get_dst() const;
  std::string get_identity() const { return identity; }
  void set_identity(std::string_view token) {
    mark.clear();
    identity = std::string(token);
  }

  // recv_from (optional), incoming_conn (required), forward_to (optional).
  struct RoutingFields {
    std::optional<std::uint64_t> recv_from;
    std::uint64_t incoming_conn = 0;
    std::optional<std::uint64_t> forward_to;
  };
  std::expected<RoutingFields, MessageError> routing_fields() const;

  bool operator==(const VornHeader&) const = default;
};

// ---- link negotiation ---------------------------------------------------------------

// One side of a link negotiation: the request, or the reply to it.
struct LinkNegotiationPayload {
  std::string link_id;                    // 1
  std::string vorn_version;               // 2
  bool is_reply = false;                  // 3
  Bytes link_ecdh_public_key;             // 4
  std::int32_t connection_type = 0;       // 5, LinkConnectionType
  std::string node_id;                    // 6
  std::string deployment_name;            // 7
  std::optional<Bytes> link_kem_payload;  // 8

  LinkConnectionType connection_type_enum() const { return link_connection_type_from(connection_type); }
  bool operator==(const LinkNegotiationPayload&) const = default;
};

// The oneof `link_type`: tag 1 `LinkNegotiation`.
using LinkType = std::variant<LinkNegotiationPayload>;

// A link message between two nodes.
struct Link {
  std::optional<LinkType> link_type;
  bool operator==(const Link&) const = default;
};

// ---- session header and content --------------------------------------------------

// Kind, session and message ids of a publication; enum fields as raw numbers.
struct SessionHeader {
  std::int32_t session_type = 0;          // 1
  std::int32_t session_message_type = 0;  // 2
  std::uint32_t session_id = 0;           // 3
  std::uint32_t message_id = 0;           // 4
  bool operator==(const SessionHeader&) const = default;
};

// An application's data: a label and opaque bytes. The bytes are shared by
// copies and, decoded from a shared frame, are a slice of it (shared_bytes.h).
struct ApplicationPayload {
  Text payload_type;  // 1
  SharedBytes blob;   // 2

  static ApplicationPayload make(std::string_view payload_type, SharedBytes blob) {
    return ApplicationPayload{std::string(payload_type), std::move(blob)};
  }
  bool operator==(const ApplicationPayload&) const = default;
};

// A name's data directions in a group.
struct ParticipantSettings {
  bool sends_data = false;     // 1
  bool receives_data = false;  // 2
  bool operator==(const ParticipantSettings&) const = default;
};

// A group member's record.
struct Participant {
  std::optional<Name> name;                  // 1
  std::optional<ParticipantSettings> settings;  // 2
  std::int32_t status = 0;                   // 3, ParticipantState

  // A copy of the name, or ParticipantNameNotFound.
  std::expected<Name, MessageError> get_name() const;
  bool operator==(const Participant&) const = default;
};

// A timer's interval in milliseconds and its retry count.
struct TimerSettings {
  std::uint32_t timeout = 0;      // 1
  std::uint32_t max_retries = 0;  // 2
  bool operator==(const TimerSettings&) const = default;
};

// The inviting session's MLS settings.
struct MlsSettings {
  std::uint32_t header_integrity_validation_percent = 0;  // 1
  bool operator==(const MlsSettings&) const = default;
};

// One serialized MLS handshake message and its sequence number.
struct MlsPayload {
  std::uint32_t commit_id = 0;  // 1
  Bytes mls_content;            // 2
  bool operator==(const MlsPayload&) const = default;
};

struct DiscoveryRequestPayload {
  bool operator==(const DiscoveryRequestPayload&) const = default;
};
struct DiscoveryReplyPayload {
  bool operator==(const DiscoveryReplyPayload&) const = default;
};

// The moderator's invitation to a group.
struct JoinRequestPayload {
  std::optional<TimerSettings> timer_settings;  // 1
  std::optional<Name> channel;                  // 2
  std::optional<Name> control;                  // 3
  std::optional<MlsSettings> mls_settings;      // 4
  bool operator==(const JoinRequestPayload&) const = default;
};

// The invited participant's answer.
struct JoinReplyPayload {
  std::optional<Bytes> key_package;        // 1
  std::optional<Participant> participant;  // 2
  bool operator==(const JoinReplyPayload&) const = default;
};

struct LeaveRequestPayload {
  bool operator==(const LeaveRequestPayload&) const = default;
};
struct LeaveReplyPayload {
  bool operator==(const LeaveReplyPayload&) const = default;
};

// A change of a group's membership.
struct GroupUpdatePayload {
  std::int32_t op = 0;                     // 1, GroupUpdateOp
  std::optional<Participant> participant;  // 2
  std::vector<Participant> participants;   // 3
  std::optional<MlsPayload> mls;           // 4
  bool operator==(const GroupUpdatePayload&) const = default;
};

// The welcome of a new member.
struct GroupWelcomePayload {
  std::vector<Participant> participants;  // 1
  std::optional<MlsPayload> mls;          // 2
  bool operator==(const GroupWelcomePayload&) const = default;
};

// The end of a group, with its members' names.
struct GroupClosePayload {
  std::vector<Name> participants;  // 1
  bool operator==(const GroupClosePayload&) const = default;
};

// A member's MLS proposal.
struct GroupProposalPayload {
  std::optional<Name> source;  // 1
  Bytes mls_proposal;          // 2
  bool operator==(const GroupProposalPayload&) const = default;
};

struct GroupAckPayload {
  bool operator==(const GroupAckPayload&) const = default;
};
struct GroupNackPayload {
  bool operator==(const GroupNackPayload&) const = default;
};

// Liveness, with the sender's MLS epoch (all bits set without a group).
struct HeartbeatPayload {
  std::uint64_t epoch = 0;  // 1
  bool operator==(const HeartbeatPayload&) const = default;
};

// A participant went offline or came back.
struct UpdateParticipantStatePayload {
  std::optional<Name> participant;  // 1
  std::int32_t new_state = 0;       // 2, ParticipantState
  std::uint64_t epoch = 0;          // 3
  bool operator==(const UpdateParticipantStatePayload&) const = default;
};

// A participant asks to be re-added to the MLS group.
struct RejoinRequestPayload {
  std::optional<Name> participant;  // 1
  Bytes key_package;                // 2
  bool operator==(const RejoinRequestPayload&) const = default;
};

// The moderator's welcome for a rejoining member.
struct RejoinReplyPayload {
  std::uint32_t commit_id = 0;  // 1
  Bytes mls_content;            // 2
  bool operator==(const RejoinReplyPayload&) const = default;
};

// The oneof `command_payload_type`, members in tag order 1..16.
using CommandPayloadType =
    std::variant<DiscoveryRequestPayload, DiscoveryReplyPayload, JoinRequestPayload,
                 JoinReplyPayload, LeaveRequestPayload, LeaveReplyPayload, GroupUpdatePayload,
                 GroupWelcomePayload, GroupClosePayload, GroupProposalPayload, GroupAckPayload,
                 GroupNackPayload, HeartbeatPayload, UpdateParticipantStatePayload,
                 RejoinRequestPayload, RejoinReplyPayload>;

// One of the sixteen session control payloads.
// The members are large (names, participant lists) and carried only by session
// control messages, so the member is boxed: a publication of application data
// pays one pointer for it.
struct CommandPayload {
  Boxed<CommandPayloadType> command_payload_type;

  // Each returns its member's payload, or InvalidCommandPayloadType naming what
  // was found.
  std::expected<const JoinRequestPayload*, MessageError> as_join_request_payload() const;
  std::expected<const JoinReplyPayload*, MessageError> as_join_reply_payload() const;
  std::expected<const GroupUpdatePayload*, MessageError> as_group_update_payload() const;
  std::expected<const GroupWelcomePayload*, MessageError> as_group_welcome_payload() const;
  std::expected<const GroupProposalPayload*, MessageError> as_group_proposal_payload() const;
  std::expected<const HeartbeatPayload*, MessageError> as_heartbeat_payload() const;
  std::expected<const UpdateParticipantStatePayload*, MessageError>
  as_update_participant_state_payload() const;
  std::expected<const RejoinRequestPayload*, MessageError> as_rejoin_request_payload() const;
  std::expected<const RejoinReplyPayload*, MessageError> as_rejoin_reply_payload() const;

  bool operator==(const CommandPayload&) const = default;
};

// The oneof `content_type`: tag 1 `AppPayload`, tag 2 `CommandPayload`.
using ContentType = std::variant<ApplicationPayload, CommandPayload>;

// The body of a publication.
struct Content {
  std::optional<ContentType> content_type;

  static Content from_application_payload(const ApplicationPayload& payload) {
    return Content{ContentType{std::in_place_index<0>, payload}};
  }
  bool operator==(const Content&) const = default;
};

// ---- envelope members ------------------------------------------------------------

// A subscription to the header's destination.
struct Subscribe {
  std::optional<VornHeader> header;  // 1
  std::uint64_t subscription_id = 0;  // 2
  bool operator==(const Subscribe&) const = default;
};

// The withdrawal of a subscription.
struct Unsubscribe {
  std::optional<VornHeader> header;  // 1
  std::uint64_t subscription_id = 0;  // 2
  bool operator==(const Unsubscribe&) const = default;
};

// A publication to the header's destination.
struct Publish {
  std::optional<VornHeader> header;      // 1
  std::optional<SessionHeader> session;  // 2
  std::optional<Content> msg;            // 3
  bool operator==(const Publish&) const = default;
};

// The answer to a Subscribe or Unsubscribe.
struct SubscriptionAck {
  std::uint64_t subscription_id = 0;  // 1
  bool success = false;               // 2
  std::string error;                  // 3
  bool operator==(const SubscriptionAck&) const = default;
};

// The oneof `message_type` of the envelope: tags 1, 2, 3, 5, 6.
using MessageType = std::variant<Subscribe, Unsubscribe, Publish, Link, SubscriptionAck>;

class MessageBuilder;

// The envelope of everything that crosses a data-plane link.
//
// The accessors follow one rule: a part that may legitimately be missing comes back
// as an optional value or a null pointer; a part that validation guarantees is
// reported missing as a MessageError (a caller's error), never by ending the task.
struct Message {
  std::optional<MessageType> message_type;  // 1, 2, 3, 5, 6
  Metadata metadata;                        // 4

  // A publication is moved several times per hop; its moves go straight to the
  // Publish member instead of through the variant's generic visitors, and move
  // its header and content as bytes (relocation below). A moved-from message
  // keeps its member kind: a publication keeps its session header and has no
  // header and no content, any other member is moved from.
  Message() = default;
  // Both members given, as the aggregate it was took them.
  Message(std::optional<MessageType> type, Metadata md) noexcept
      : message_type(std::move(type)), metadata(std::move(md)) {}
  Message(std::nullopt_t, Metadata md) noexcept : metadata(std::move(md)) {}
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  ~Message() = default;

  // Codec (codec.cpp). encode appends to a growable buffer; decode reads the whole
  // input as one message; merge applies the input to this message and leaves it
  // unchanged when the input does not decode.
  std::size_t encoded_len() const;
  std::expected<void, EncodeError> encode(Bytes& buf) const;
  Bytes encode_to_vec() const;
  static std::expected<Message, DecodeError> decode(std::span<const std::uint8_t> bytes);
  std::expected<void, DecodeError> merge(std::span<const std::uint8_t> bytes);

  static MessageBuilder builder();

  // The data plane's presence check, run on every received message before routing.
  // A publication with its header's names and its session header, nearly every
  // message, passes inline; anything else is told apart by the full check.
  std::expected<void, MessageError> validate() const {
    if (const Publish* p = message_type ? std::get_if<Publish>(&*message_type) : nullptr) [[likely]] {
      if (p->header && p->header->source && p->header->source->name && p->header->destination &&
          p->header->destination->name && p->session) [[likely]]
        return {};
    }
    return validate_in_full();
  }
  std::expected<void, MessageError> validate_in_full() const;

  // Kind of message; MessageTypeNotFound when no member is set.
  std::expected<bool, MessageError> is_publish() const;
  std::expected<bool, MessageError> is_subscribe() const;
  std::expected<bool, MessageError> is_unsubscribe() const;
  std::expected<bool, MessageError> is_link() const;
  std::expected<bool, MessageError> is_subscription_ack() const;
  std::expected<const MessageType*, MessageError> get_type() const;
  std::expected<const SubscriptionAck*, MessageError> get_subscription_ack() const;

  // The routing header of subscribe, unsubscribe or publish (inline, as the
  // session header's accessors are).
  std::expected<const VornHeader*, MessageError> get_vorn_header() const;
  std::expected<VornHeader*, MessageError> get_vorn_header_mut();
  // The routing header, null when there is none (no_vorn_header tells why).
  const VornHeader* vorn_header_or_null() const noexcept {
    if (!message_type) return nullptr;
    switch (message_type->index()) {
      case 0: return header_in(std::get<0>(*message_type));
      case 1: return header_in(std::get<1>(*message_type));
      case 2: return header_in(std::get<2>(*message_type));
      default: return nullptr;
    }
  }
  [[gnu::cold]] MessageError no_vorn_header() const;
  std::expected<Name, MessageError> get_source() const;
  std::expected<Name, MessageError> get_destination() const;
  std::expected<EncodedName, MessageError> get_src() const;
  std::expected<EncodedName, MessageError> get_dst() const;
  std::expected<std::string, MessageError> get_identity() const;
  std::expected<std::uint32_t, MessageError> get_fanout() const;
  std::expected<std::uint32_t, MessageError> get_ttl() const;
  std::expected<std::optional<bool>, MessageError> get_error() const;
  std::expected<std::optional<std::uint64_t>, MessageError> get_forward_to() const;
  std::expected<std::uint64_t, MessageError> get_incoming_conn() const;
  std::expected<std::optional<std::uint64_t>, MessageError> incoming_conn_opt() const;
  std::expected<void, MessageError> set_incoming_conn(std::optional<std::uint64_t> conn);
  // Unsets recv_from and forward_to; nothing to do for Link and SubscriptionAck.
  std::expected<void, MessageError> clear_forwarding();
  // Lowers ttl by one, never below 0; returns the new ttl.
  std::expected<std::uint32_t, MessageError> decrease_ttl();

  // The session header of a publish. Inline, with the reason there is none
  // made out of line: a session's receive path reads its message's header,
  // type and id in each of its steps, and the result with its error room
  // (an error holds two texts) then folds away to the pointer or the value.
  std::expected<const SessionHeader*, MessageError> get_session_header() const;
  std::expected<SessionHeader*, MessageError> get_session_header_mut();
  std::expected<SessionType, MessageError> get_session_type() const;
  std::expected<SessionMessageType, MessageError> get_session_message_type() const;
  std::expected<std::uint32_t, MessageError> get_id() const;
  // The session header, null when there is none (no_session_header tells why).
  const SessionHeader* session_header_or_null() const noexcept {
    const Publish* p = message_type ? std::get_if<Publish>(&*message_type) : nullptr;
    return p != nullptr && p->session ? &*p->session : nullptr;
  }
  [[gnu::cold]] MessageError no_session_header() const;
  std::expected<void, MessageError> set_message_id(std::uint32_t id);

  // The content of a publish: a null pointer when the publish has none.
  std::expected<const Content*, MessageError> get_payload() const;
  std::expected<void, MessageError> set_payload(Content content);
  std::expected<const CommandPayload*, MessageError> get_command_payload() const;
  std::expected<const JoinRequestPayload*, MessageError> extract_join_request() const;
  std::expected<const JoinReplyPayload*, MessageError> extract_join_reply() const;
  std::expected<const GroupUpdatePayload*, MessageError> extract_group_update() const;
  std::expected<const GroupWelcomePayload*, MessageError> extract_group_welcome() const;
  std::expected<const GroupProposalPayload*, MessageError> extract_group_proposal() const;
  std::expected<const HeartbeatPayload*, MessageError> extract_heartbeat() const;
  std::expected<const RejoinReplyPayload*, MessageError> extract_rejoin_reply() const;
  // A copy of a link message's negotiation payload; nothing for anything else.
  std::optional<LinkNegotiationPayload> extract_link_negotiation() const;

  // Metadata: none of these fail.
  bool contains_metadata(std::string_view key) const;
  const std::string* get_metadata(std::string_view key) const;
  void insert_metadata(std::string_view key, std::string_view value);
  std::optional<std::string> remove_metadata(std::string_view key);
  Metadata get_metadata_map() const { return metadata; }
  void insert_metadata_map(Metadata map);

  bool operator==(const Message&) const = default;

 private:
  template <class T>
  static const VornHeader* header_in(const T& m) noexcept {
    return m.header ? &*m.header : nullptr;
  }
};

inline std::expected<const VornHeader*, MessageError> Message::get_vorn_header() const {
  if (const VornHeader* h = vorn_header_or_null()) [[likely]]
    return h;
  return std::unexpected(no_vorn_header());
}
inline std::expected<VornHeader*, MessageError> Message::get_vorn_header_mut() {
  if (const VornHeader* h = vorn_header_or_null()) [[likely]]
    return const_cast<VornHeader*>(h);
  return std::unexpected(no_vorn_header());
}

inline std::expected<const SessionHeader*, MessageError> Message::get_session_header() const {
  if (const SessionHeader* s = session_header_or_null()) [[likely]]
    return s;
  return std::unexpected(no_session_header());
}
inline std::expected<SessionHeader*, MessageError> Message::get_session_header_mut() {
  if (const SessionHeader* s = session_header_or_null()) [[likely]]
    return const_cast<SessionHeader*>(s);
  return std::unexpected(no_session_header());
}
inline std::expected<SessionType, MessageError> Message::get_session_type() const {
  if (const SessionHeader* s = session_header_or_null()) [[likely]]
    return session_type_from(s->session_type);
  return std::unexpected(no_session_header());
}
inline std::expected<SessionMessageType, MessageError> Message::get_session_message_type() const {
  if (const SessionHeader* s = session_header_or_null()) [[likely]]
    return session_message_type_from(s->session_message_type);
  return std::unexpected(no_session_header());
}
inline std::expected<std::uint32_t, MessageError> Message::get_id() const {
  if (const SessionHeader* s = session_header_or_null()) [[likely]]
    return s->message_id;
  return std::unexpected(no_session_header());
}

namespace relocation {

// A publication's routing header and content are moved as bytes: one block
// copy, then the few parts that point into themselves (short texts, small
// application data) repointed, and the source's optional left empty without
// running the destructors of parts that now belong to the destination. A
// member-by-member move followed by the destruction of the moved-from shell
// cost several times as much. Every other part stays sound when its bytes
// move: optionals of plain values, variants' indexes, SmallBytes (which holds
// no pointer into itself), Boxed (a unique_ptr) and a shared application
// data's owner (a shared_ptr, whose count does not change hands).
inline constexpr bool kEnabled = Text::kRelocatable;

// These sizes pin the parts relocate() knows about: a part added to one of
// these types changes its size, and relocate() must learn whether the new
// part points into itself before the figure here is updated.
static_assert(!kEnabled || sizeof(Name) == 160);
static_assert(!kEnabled || sizeof(VornHeader) == 552);
static_assert(!kEnabled || sizeof(ApplicationPayload) == 112);
static_assert(!kEnabled || sizeof(Content) == 128);
static_assert(!kEnabled || sizeof(Publish) == 720);
// A content member smaller than the largest leaves Content's size as it is, so
// the members themselves are pinned: relocate() repoints ApplicationPayload's
// parts, and a command payload is one box. SmallBytes and SharedBytes are
// pinned too, as a self-pointer added to either would keep every size above.
static_assert(!kEnabled || std::is_same_v<ContentType, std::variant<ApplicationPayload, CommandPayload>>);
static_assert(!kEnabled || sizeof(CommandPayload) == sizeof(void*));
static_assert(!kEnabled || sizeof(SmallBytes) == 40);
static_assert(!kEnabled || sizeof(SharedBytes) == 80);

// The repoints read only `old`, whose bytes `to` now holds: `to` was just
// written by a block copy, and a load from it waits for the copy's stores
// (whose lines are often in another thread's cache, when `to` is a queue's
// slot); see Text::repoint_from.
inline void repoint(std::optional<Name>& to, const std::optional<Name>& old) noexcept {
  if (!old || !old->str_name) return;
  to->str_name->str_component_0.repoint_from(old->str_name->str_component_0);
  to->str_name->str_component_1.repoint_from(old->str_name->str_component_1);
  to->str_name->str_component_2.repoint_from(old->str_name->str_component_2);
}

inline void repoint(VornHeader& to, const VornHeader& old) noexcept {
  repoint(to.source, old.source);
  repoint(to.destination, old.destination);
  to.identity.repoint_from(old.identity);
  to.version.repoint_from(old.version);
}

inline void repoint(Content& to, const Content& old) noexcept {
  if (!old.content_type) return;
  if (const auto* was = std::get_if<ApplicationPayload>(&*old.content_type)) {
    // The same member of `to`, found from where `was` lies in `old`.
    auto* app = std::launder(reinterpret_cast<ApplicationPayload*>(reinterpret_cast<std::byte*>(&to) +
                                                      (reinterpret_cast<const std::byte*>(was) -
                                                       reinterpret_cast<const std::byte*>(&old))));
    app->payload_type.repoint_from(was->payload_type);
    app->blob.repoint_from(was->blob);
  }
}

// Moves `from`'s value into `to`, which must be empty; `from` is left empty.
template <class T>
void relocate(std::optional<T>& to, std::optional<T>& from) noexcept {
  if (!from) return;
  std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof to);
  repoint(*to, *from);
  // The value's parts belong to `to` now: the source's bytes are forgotten,
  // not destroyed.
  new (&from) std::optional<T>();
}

// Moves `from`'s header and content into `to` (what `to` held is destroyed
// first) and copies its session header; `from` keeps no header and no content.
inline void relocate(Publish& to, Publish& from) noexcept {
  if (&to == &from) return;
  to.header.reset();
  to.msg.reset();
  relocate(to.header, from.header);
  to.session = from.session;
  relocate(to.msg, from.msg);
}

}  // namespace relocation

inline Message::Message(Message&& other) noexcept : metadata(std::move(other.metadata)) {
  if (!other.message_type) return;
  if (auto* publish = std::get_if<Publish>(&*other.message_type)) [[likely]] {
    // Built from its three absent parts: built from nothing, GCC would zero
    // all of it first.
    Publish& to = *std::get_if<Publish>(
        &message_type.emplace(std::in_place_index<2>, std::nullopt, std::nullopt, std::nullopt));
    if constexpr (relocation::kEnabled)
      relocation::relocate(to, *publish);
    else
      to = std::move(*publish);
  } else {
    message_type.emplace(std::move(*other.message_type));
  }
}

inline Message& Message::operator=(Message&& other) noexcept {
  if (this == &other) return *this;
  metadata = std::move(other.metadata);
  if (!other.message_type) {
    message_type.reset();
    return *this;
  }
  MessageType& from = *other.message_type;
  if (auto* publish = std::get_if<Publish>(&from)) [[likely]] {
    Publish* to = message_type ? std::get_if<Publish>(&*message_type) : nullptr;
    // Onto another member kind (or nothing) the publication is moved as onto
    // one, so the moved-from state is the same whatever it was assigned onto.
    if (to == nullptr)
      to = std::get_if<Publish>(&message_type.emplace(std::in_place_index<2>, std::nullopt, std::nullopt, std::nullopt));
    if constexpr (relocation::kEnabled)
      relocation::relocate(*to, *publish);
    else
      *to = std::move(*publish);
  } else if (message_type)
    *message_type = std::move(from);
  else
    message_type.emplace(std::move(from));
  return *this;
}

// The end-to-end parts of a publication's headers, as signed and as bound into
// MLS application messages.
struct HeaderIntegrityAad {
  std::uint32_t version = 0;              // 1
  std::optional<Name> source;             // 2
  std::optional<Name> destination;        // 3
  std::string identity;                   // 4
  std::int32_t session_type = 0;          // 5
  std::int32_t session_message_type = 0;  // 6
  std::uint32_t session_id = 0;           // 7
  std::uint32_t message_id = 0;           // 8
  std::string payload_type;               // 9
  bool operator==(const HeaderIntegrityAad&) const = default;
};

}  // namespace vorn::proto
