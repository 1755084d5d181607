// Validation and the typed accessors of Message, VornHeader, CommandPayload and
// Participant.
#include "proto/debug.h"
#include "proto/messages.h"

#include <atomic>

namespace vorn::proto {

namespace {

using Kind = MessageError::Kind;

// The bare unexpected converts to whatever expected type the caller returns, so one helper serves
// them all.
template <class T>
std::unexpected<MessageError> err(T kind) {
  return std::unexpected(MessageError(kind));
}

// The header of subscribe, unsubscribe or publish, or why there is none.
template <class M>
auto header_of(M& msg) -> std::expected<decltype(&*std::get<0>(*msg.message_type).header), MessageError> {
  // Two failures are kept apart: no type, or a type without a routing header, gives
  // VornHeaderNotFound; a type that should have a header but has it unset gives VornHeaderMissing.
  if (!msg.message_type) return err(Kind::VornHeaderNotFound);
  auto& v = *msg.message_type;
  // The pointer takes its constness from M, so the setters get a writable header and the getters a
  // const one. Its type is read from alternative 0, and the headers of alternatives 1 and 2 have
  // to fit it.
  decltype(&*std::get<0>(v).header) out = nullptr;
  bool found = false;
  switch (v.index()) {
    case 0:
      found = std::get<0>(v).header.has_value();
      if (found) out = &*std::get<0>(v).header;
      break;
    case 1:
      found = std::get<1>(v).header.has_value();
      if (found) out = &*std::get<1>(v).header;
      break;
    case 2:
      found = std::get<2>(v).header.has_value();
      if (found) out = &*std::get<2>(v).header;
      break;
    default:
      return err(Kind::VornHeaderNotFound);
  }
  if (!found) return err(Kind::VornHeaderMissing);
  return out;
}

// Null when the type is unset or is not a publish. The two cases are not told apart, and each
// caller picks its own error for them.
template <class M>
auto publish_of(M& msg) -> decltype(std::get_if<2>(&*msg.message_type)) {
  return msg.message_type ? std::get_if<2>(&*msg.message_type) : nullptr;
}

// Here SessionHeaderNotFound means the message is no publish, and SessionHeaderMissing means a
// publish whose session is unset.
template <class M>
auto session_of(M& msg) -> std::expected<decltype(&*publish_of(msg)->session), MessageError> {
  auto* p = publish_of(msg);
  if (!p) return err(Kind::SessionHeaderNotFound);
  if (!p->session) return err(Kind::SessionHeaderMissing);
  return &*p->session;
}

template <std::size_t I>
std::expected<const std::variant_alternative_t<I, CommandPayloadType>*, MessageError> member_of(
    const CommandPayload& c, std::string_view expected) {
  if (c.command_payload_type && c.command_payload_type->index() == I)
    return std::get_if<I>(&*c.command_payload_type);
  // The error carries both sides: the name asked for and a debug form of the member found, or
  // "None" when the payload is unset.
  return std::unexpected(MessageError::invalid_command_payload_type(
      std::string(expected),
      c.command_payload_type ? debug_member(*c.command_payload_type) : std::string("None")));
}

// Runs f on the command payload. When there is none, the error of get_command_payload is passed on
// as it is and f is not called.
template <class R, class F>
std::expected<R, MessageError> extract(const Message& m, F&& f) {
  auto c = m.get_command_payload();
  if (!c) return std::unexpected(c.error());
  return f(**c);
}

// Reports the first gap, in the order header, source, source name, destination, destination name.
// Only presence is checked, not what a name contains. An unset header is VornHeaderNotFound here,
// where header_of says VornHeaderMissing.
std::expected<void, MessageError> check_header(const std::optional<VornHeader>& h) {
  if (!h) return err(Kind::VornHeaderNotFound);
  if (!h->source) return err(Kind::SourceNotFound);
  if (!h->source->name) return err(Kind::SourceEncodedNameNotFound);
  if (!h->destination) return err(Kind::DestinationNotFound);
  if (!h->destination->name) return err(Kind::DestinationEncodedNameNotFound);
  return {};
}

}  // namespace

// ---- VornHeader ------------------------------------------------------------------------

HeaderMark HeaderMark::fresh() noexcept {
  // Block 0 is never handed out, so no value is zero. 2^32 blocks of 2^32
  // values: no process lives to draw them all.
  static std::atomic<std::uint64_t> blocks{0};
  // Each thread counts through a block of its own, so the shared counter is touched once per block
  // and not once per mark.
  thread_local std::uint64_t next = 0;
  // The low 32 bits are zero before a thread's first call and again when its block is used up. The
  // first block drawn is 1, so its marks run from 4294967296 to 8589934591, and the next call
  // draws a new block. Relaxed order is enough, because fetch_add alone gives every caller a
  // different number.
  if ((next & 0xffff'ffffu) == 0) next = (blocks.fetch_add(1, std::memory_order_relaxed) + 1) << 32;
  return HeaderMark(next++);
}

// Returns a copy of the Name even when its encoded name is unset; get_dst below is stricter for
// the destination.
std::expected<Name, MessageError> VornHeader::get_source() const {
  if (!source) return err(Kind::SourceNotFound);
  return *source;
}

std::expected<Name, MessageError> VornHeader::get_destination() const {
  if (!destination) return err(Kind::DestinationNotFound);
  return *destination;
}

std::expected<EncodedName, MessageError> VornHeader::get_dst() const {
  if (!destination) return err(Kind::DestinationNotFound);
  if (!destination->name) return err(Kind::DestinationEncodedNameNotFound);
  return *destination->name;
}

// Only the incoming connection is required. recv_from and forward_to are handed on as they are,
// set or not.
std::expected<VornHeader::RoutingFields, MessageError> VornHeader::routing_fields() const {
  if (!incoming_conn) return err(Kind::IncomingConnectionNotFound);
  return RoutingFields{recv_from, *incoming_conn, forward_to};
}

// ---- CommandPayload --------------------------------------------------------------------

std::expected<const JoinRequestPayload*, MessageError> CommandPayload::as_join_request_payload() const {
  // The index fixes the pointer type that member_of returns, so if another, unrelated type moves
  // to position 2 this no longer compiles. The same holds for the other as_ functions.
  return member_of<2>(*this, "JoinRequest");
}
std::expected<const JoinReplyPayload*, MessageError> CommandPayload::as_join_reply_payload() const {
  return member_of<3>(*this, "JoinReply");
}
std::expected<const GroupUpdatePayload*, MessageError> CommandPayload::as_group_update_payload() const {
  return member_of<6>(*this, "GroupUpdate");
}
std::expected<const GroupWelcomePayload*, MessageError> CommandPayload::as_group_welcome_payload() const {
  return member_of<7>(*this, "GroupWelcome");
}
std::expected<const GroupProposalPayload*, MessageError> CommandPayload::as_group_proposal_payload() const {
  return member_of<9>(*this, "GroupProposal");
}
std::expected<const HeartbeatPayload*, MessageError> CommandPayload::as_heartbeat_payload() const {
  return member_of<12>(*this, "Heartbeat");
}
std::expected<const UpdateParticipantStatePayload*, MessageError>
CommandPayload::as_update_participant_state_payload() const {
  return member_of<13>(*this, "UpdateParticipantState");
}
std::expected<const RejoinRequestPayload*, MessageError> CommandPayload::as_rejoin_request_payload() const {
  return member_of<14>(*this, "RejoinRequest");
}
std::expected<const RejoinReplyPayload*, MessageError> CommandPayload::as_rejoin_reply_payload() const {
  return member_of<15>(*this, "RejoinReply");
}

// ---- Message: validation and kind -----------------------------------------------------

std::expected<void, MessageError> Message::validate_in_full() const {
  // Checks presence only and stops at the first gap, so one call reports one error.
  if (!message_type) return err(Kind::MessageTypeNotFound);
  switch (message_type->index()) {
    case 0:
      return check_header(std::get<0>(*message_type).header);
    case 1:
      return check_header(std::get<1>(*message_type).header);
    case 2: {
      const auto& p = std::get<2>(*message_type);
      // The header comes before the session, so a publish that lacks both reports the header
      // error.
      if (auto r = check_header(p.header); !r) return r;
      if (!p.session) return err(Kind::SessionHeaderNotFound);
      return {};
    }
    case 3:
      if (!std::get<3>(*message_type).link_type) return err(Kind::LinkTypeNotSet);
      return {};
    // A subscription ack has nothing further to check.
    default:
      return {};
  }
}

// An unset type is an error, not false. The answer lies inside the expected, so testing the
// returned object itself only tells whether a type is set; a link asked is_publish gives a valid
// result holding false.
#define VORN_IS(fn, idx)                                          \
  std::expected<bool, MessageError> Message::fn() const {           \
    if (!message_type) return err(Kind::MessageTypeNotFound);       \
    return message_type->index() == (idx);                        \
  }
// These positions have to agree with the switches in header_of and validate_in_full and with the
// std::get_if calls below.
VORN_IS(is_subscribe, 0)
VORN_IS(is_unsubscribe, 1)
VORN_IS(is_publish, 2)
VORN_IS(is_link, 3)
VORN_IS(is_subscription_ack, 4)
#undef VORN_IS

std::expected<const MessageType*, MessageError> Message::get_type() const {
  // The pointer leads into this message and lasts no longer than its message_type.
  if (!message_type) return err(Kind::MessageTypeNotFound);
  return &*message_type;
}

std::expected<const SubscriptionAck*, MessageError> Message::get_subscription_ack() const {
  // The optional is tested before it is dereferenced. An unset type and a type of another kind end
  // in the same error.
  const SubscriptionAck* ack = message_type ? std::get_if<4>(&*message_type) : nullptr;
  if (!ack) return err(Kind::NotSubscriptionAck);
  return ack;
}

// ---- Message: routing header -------------------------------------------------------

MessageError Message::no_vorn_header() const {
  // Repeats the lookup to learn why it failed. When the header is in fact there it still answers
  // VornHeaderMissing, so the result means something only after a lookup has failed.
  auto h = header_of(*this);
  return h ? MessageError(Kind::VornHeaderMissing) : h.error();
}

// Errors come in two stages: first those of finding the header, then those of the header's own
// getter.
std::expected<Name, MessageError> Message::get_source() const {
  auto h = header_of(*this);
  if (!h) return std::unexpected(h.error());
  return (*h)->get_source();
}

std::expected<Name, MessageError> Message::get_destination() const {
  auto h = header_of(*this);
  if (!h) return std::unexpected(h.error());
  return (*h)->get_destination();
}

std::expected<EncodedName, MessageError> Message::get_src() const {
  auto h = header_of(*this);
  if (!h) return std::unexpected(h.error());
  // Source and name are separate optionals, so each is tested before the step that dereferences
  // it.
  if (!(*h)->source) return err(Kind::SourceNotFound);
  if (!(*h)->source->name) return err(Kind::SourceEncodedNameNotFound);
  return *(*h)->source->name;
}

std::expected<EncodedName, MessageError> Message::get_dst() const {
  auto h = header_of(*this);
  if (!h) return std::unexpected(h.error());
  return (*h)->get_dst();
}

// Each getter returns a copy of one field. For an optional field, unset is a success: get_error on
// a header without that field returns an expected that holds an empty optional, so callers have
// two levels to test.
#define VORN_HEADER_READ(fn, Type, expr)                     \
  std::expected<Type, MessageError> Message::fn() const {    \
    auto h = header_of(*this);                               \
    if (!h) return std::unexpected(h.error());               \
    const VornHeader& hdr = **h;                             \
    return expr;                                             \
  }
VORN_HEADER_READ(get_identity, std::string, hdr.identity)
VORN_HEADER_READ(get_fanout, std::uint32_t, hdr.fanout)
VORN_HEADER_READ(get_ttl, std::uint32_t, hdr.ttl)
VORN_HEADER_READ(get_error, std::optional<bool>, hdr.error)
VORN_HEADER_READ(get_forward_to, std::optional<std::uint64_t>, hdr.forward_to)
VORN_HEADER_READ(incoming_conn_opt, std::optional<std::uint64_t>, hdr.incoming_conn)
#undef VORN_HEADER_READ

std::expected<std::uint64_t, MessageError> Message::get_incoming_conn() const {
  auto h = header_of(*this);
  if (!h) return std::unexpected(h.error());
  // Unset is an error here, while incoming_conn_opt returns the same state as an empty optional.
  if (!(*h)->incoming_conn) return err(Kind::IncomingConnectionNotFound);
  return *(*h)->incoming_conn;
}

// Passing an empty optional clears the connection.
std::expected<void, MessageError> Message::set_incoming_conn(std::optional<std::uint64_t> conn) {
  auto h = header_of(*this);
  if (!h) return std::unexpected(h.error());
  (*h)->incoming_conn = conn;
  return {};
}

std::expected<void, MessageError> Message::clear_forwarding() {
  if (!message_type) return err(Kind::MessageTypeNotFound);
  // Has to come before header_of, which would answer VornHeaderNotFound for these kinds; here they
  // succeed with nothing to clear. A subscribe, unsubscribe or publish whose header is unset still
  // fails.
  if (message_type->index() >= 3) return {};  // Link and SubscriptionAck carry no header
  auto h = header_of(*this);
  if (!h) return std::unexpected(h.error());
  (*h)->recv_from.reset();
  (*h)->forward_to.reset();
  return {};
}

std::expected<std::uint32_t, MessageError> Message::decrease_ttl() {
  auto h = header_of(*this);
  if (!h) return std::unexpected(h.error());
  // Stops at zero, since an unsigned 0 would wrap round to a huge value. Starting from 2, the
  // calls return 1, 0, 0, so a result of 0 does not tell whether this call used up the last hop.
  if ((*h)->ttl > 0) --(*h)->ttl;
  return (*h)->ttl;
}

// ---- Message: session header ----------------------------------------------------

MessageError Message::no_session_header() const {
  // As with no_vorn_header, the answer is meaningful only after session_of has failed; with a
  // session present it is SessionHeaderMissing all the same.
  auto s = session_of(*this);
  return s ? MessageError(Kind::SessionHeaderMissing) : s.error();
}

// Works on a publish with a session only; it does not create a session that is unset.
std::expected<void, MessageError> Message::set_message_id(std::uint32_t id) {
  auto s = session_of(*this);
  if (!s) return std::unexpected(s.error());
  (*s)->message_id = id;
  return {};
}

// ---- Message: content ------------------------------------------------------------

std::expected<const Content*, MessageError> Message::get_payload() const {
  const Publish* p = publish_of(*this);
  if (!p) return err(Kind::PayloadNotFound);
  // A publish without content is a success holding a null pointer, so callers test the result and
  // then the pointer.
  return p->msg ? &*p->msg : nullptr;
}

std::expected<void, MessageError> Message::set_payload(Content content) {
  Publish* p = publish_of(*this);
  if (!p) return err(Kind::NoPayloadAllowed);
  // Replaces any content already there, without checking the new one. For a message that is no
  // publish the content passed in is lost.
  p->msg = std::move(content);
  return {};
}

std::expected<const CommandPayload*, MessageError> Message::get_command_payload() const {
  const Publish* p = publish_of(*this);
  if (!p) return err(Kind::PayloadNotFound);
  // Stricter than get_payload: absent content is an error here, the same one as content whose type
  // is unset.
  if (!p->msg || !p->msg->content_type) return err(Kind::ContentTypeNotSet);
  // Alternative 1 of the content type is the command payload; any other gives NotCommandPayload.
  const CommandPayload* c = std::get_if<1>(&*p->msg->content_type);
  if (!c) return err(Kind::NotCommandPayload);
  return c;
}

// The result type is spelled out because extract cannot deduce R from its arguments. The pointer
// leads into this message, so it must not outlive the message or a set_payload call on it. Both
// points hold for the extract functions that follow.
std::expected<const JoinRequestPayload*, MessageError> Message::extract_join_request() const {
  return extract<const JoinRequestPayload*>(*this, [](const CommandPayload& c) { return c.as_join_request_payload(); });
}
std::expected<const JoinReplyPayload*, MessageError> Message::extract_join_reply() const {
  return extract<const JoinReplyPayload*>(*this, [](const CommandPayload& c) { return c.as_join_reply_payload(); });
}
std::expected<const GroupUpdatePayload*, MessageError> Message::extract_group_update() const {
  return extract<const GroupUpdatePayload*>(*this, [](const CommandPayload& c) { return c.as_group_update_payload(); });
}
std::expected<const GroupWelcomePayload*, MessageError> Message::extract_group_welcome() const {
  return extract<const GroupWelcomePayload*>(*this, [](const CommandPayload& c) { return c.as_group_welcome_payload(); });
}
std::expected<const GroupProposalPayload*, MessageError> Message::extract_group_proposal() const {
  return extract<const GroupProposalPayload*>(*this, [](const CommandPayload& c) { return c.as_group_proposal_payload(); });
}
std::expected<const HeartbeatPayload*, MessageError> Message::extract_heartbeat() const {
  return extract<const HeartbeatPayload*>(*this, [](const CommandPayload& c) { return c.as_heartbeat_payload(); });
}
std::expected<const RejoinReplyPayload*, MessageError> Message::extract_rejoin_reply() const {
  return extract<const RejoinReplyPayload*>(*this, [](const CommandPayload& c) { return c.as_rejoin_reply_payload(); });
}

// Gives no reason for failure: an unset type, another kind and a link without link_type all return
// nothing. The payload is returned as a copy, so it may outlive the message.
std::optional<LinkNegotiationPayload> Message::extract_link_negotiation() const {
  const Link* l = message_type ? std::get_if<3>(&*message_type) : nullptr;
  if (!l || !l->link_type) return std::nullopt;
  return std::get<0>(*l->link_type);
}

// ---- Message: metadata ----------------------------------------------------------

bool Message::contains_metadata(std::string_view key) const {
  return metadata.contains(key);
}

// Null means no such key; an empty value gives a pointer to an empty string. The pointer leads
// into metadata, so it must not be used after the entry is removed.
const std::string* Message::get_metadata(std::string_view key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

// A key already present has its value overwritten.
void Message::insert_metadata(std::string_view key, std::string_view value) {
  metadata.insert_or_assign(std::string(key), std::string(value));
}

std::optional<std::string> Message::remove_metadata(std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  // The value is moved out first, because erase destroys the entry it lives in.
  std::string value = std::move(it->second);
  metadata.erase(it);
  return value;
}

void Message::insert_metadata_map(Metadata map) {
  // With nothing to merge into, the whole map is taken over in one move.
  if (metadata.empty()) {
    metadata = std::move(map);
    return;
  }
  // Incoming values win: {a:1, b:2} merged with {b:3, c:4} gives {a:1, b:3, c:4}. Keys are copied
  // and values moved.
  for (auto& [k, v] : map) metadata.insert_or_assign(k, std::move(v));
}

// Returns a copy; an unset name is an error and not an empty Name.
std::expected<Name, MessageError> Participant::get_name() const {
  if (!name) return std::unexpected(MessageError::Kind::ParticipantNameNotFound);
  return *name;
}

}  // namespace vorn::proto
