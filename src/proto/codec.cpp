/*
 * Encodes and decodes every message type through the shared wire engine. Encoding takes two
 * passes: sized_body measures the message and fills a size cache, then write_cached writes exactly
 * that many bytes using the cache. Decoding runs a cursor over the input and merges the fields it
 * finds into a result, so what the result held beforehand matters: most paths start from an empty
 * one, while decode_into and decode_reusing work on a message the caller supplies. The templates
 * are defined here and instantiated by the list at the end.
 */
#include "proto/codec.h"

#include <limits>

#include "proto/control/schema.h"
#include "proto/schema.h"
#include "proto/written_publish.h"

namespace vorn::proto {

template <class T>
std::size_t encoded_len(const T& message) {
  // Measures only and keeps no cache, so encoding afterwards measures again.
  return wire::body_size(message);
}

namespace {

// Writes `len` bytes measured into `cache` at `p`.
template <class T>
void write_cached(const T& message, std::uint8_t* p, const wire::SizeCache& cache) {
  // Each write walks the cache from its start, and the cache itself is not changed, so one
  // measurement can serve several writes. The message must be the one measured, unchanged since,
  // or the lengths would not match the contents.
  std::size_t next = 0;
  wire::cached_body(message, p, cache, next);
}

}  // namespace

// Appends to what `buf` already holds. The size check comes before the resize, so on an error the
// buffer is as it was.
template <class T>
std::expected<void, EncodeError> encode(const T& message, Bytes& buf) {
  wire::SizeCache cache;
  const std::size_t len = wire::sized_body(message, cache);
  // Subtracting cannot wrap, as size() never exceeds max_size(); adding `len` to the size could.
  const std::size_t remaining = buf.max_size() - buf.size();
  if (len > remaining) return std::unexpected(EncodeError{len, remaining});
  const std::size_t at = buf.size();
  buf.resize(at + len);
  // data() is read again after the resize, which may have moved the buffer.
  write_cached(message, buf.data() + at, cache);
  return {};
}

// Returns the number of bytes written at the front of `dst`. A message of 40 bytes and a span of
// 32 give EncodeError{40, 32}, with nothing written.
template <class T>
std::expected<std::size_t, EncodeError> encode_into(const T& message, std::span<std::uint8_t> dst) {
  wire::SizeCache cache;
  const std::size_t len = wire::sized_body(message, cache);
  if (len > dst.size()) return std::unexpected(EncodeError{len, dst.size()});
  write_cached(message, dst.data(), cache);
  return len;
}

// Has no error result: the buffer is made to the measured size, so there is no room to check.
template <class T>
Bytes encode_to_vec(const T& message) {
  wire::SizeCache cache;
  const std::size_t len = wire::sized_body(message, cache);
  Bytes out(len);
  write_cached(message, out.data(), cache);
  return out;
}

template <class T>
std::expected<void, DecodeError> merge(T& message, std::span<const std::uint8_t> bytes) {
  // Merging into a copy keeps `message` unchanged when the input turns out to be malformed
  // halfway. The price is a full copy of the message on each call.
  T work = message;
  wire::Cursor c{bytes.data(), bytes.data() + bytes.size()};
  DecodeError err;
  // The recursion limit bounds how deeply nested input can drive the decoder's stack.
  if (!wire::merge_body(work, c, c.end, wire::kRecursionLimit, err)) return std::unexpected(std::move(err));
  message = std::move(work);
  return {};
}

namespace {
// The empty start of a decode's result, built from its members' defaults:
// `in_place` alone would value-initialise it, zeroing all of it first. A
// message is built from its absent type and an empty map: GCC zeroes a
// message built from DefaultBuilt.
template <class T>
std::expected<T, DecodeError> fresh_result() {
  if constexpr (std::is_same_v<T, Message>)
    return std::expected<T, DecodeError>{std::in_place, std::nullopt, Metadata{}};
  else
    return std::expected<T, DecodeError>{std::in_place, wire::DefaultBuilt{}};
}
// Both of a message's members are given: a member left out would be
// value-initialised, and zeroed again.
static_assert(!std::is_constructible_v<Message, std::nullopt_t, Metadata, Metadata>);
}  // namespace

template <class T>
std::expected<T, DecodeError> decode_as(std::span<const std::uint8_t> bytes) {
  // One named result on every path, so the decoded tree is never moved.
  std::expected<T, DecodeError> out = fresh_result<T>();
  wire::Cursor c{bytes.data(), bytes.data() + bytes.size()};
  DecodeError err;
  // On failure the error takes the place of the partly filled value, so a caller never receives
  // half a message.
  if (!wire::merge_body(*out, c, c.end, wire::kRecursionLimit, err)) out = std::unexpected(std::move(err));
  return out;
}

namespace {
// Decodes with SharedBytes fields sliced out of the input that `*owner` keeps alive.
template <class T>
std::expected<T, DecodeError> decode_owned_by(std::span<const std::uint8_t> bytes,
                                              const std::shared_ptr<const void>* owner) {
  std::expected<T, DecodeError> out = fresh_result<T>();
  // The cursor holds only a pointer to the owner, so the shared_ptr it points to has to stay in
  // place until the decode returns.
  wire::Cursor c{bytes.data(), bytes.data() + bytes.size(), owner};
  DecodeError err;
  if (!wire::merge_body(*out, c, c.end, wire::kRecursionLimit, err)) out = std::unexpected(std::move(err));
  return out;
}
}  // namespace

template <class T>
std::expected<T, DecodeError> decode_shared(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner) {
  // `owner` is this function's own parameter, so its address is good for the whole decode.
  return decode_owned_by<T>(bytes, &owner);
}

// Merges straight into `out` without clearing it first. Fields already there take part in the
// merge, and a failed decode leaves the ones read so far; a caller that wants neither must empty
// `out` itself.
bool decode_into(Message& out, std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>* owner,
                 DecodeError& err) {
  wire::Cursor c{bytes.data(), bytes.data() + bytes.size(), owner};
  return wire::merge_body(out, c, c.end, wire::kRecursionLimit, err);
}

// Prepares a used message for decode_reusing. Only a publication whose header mark is rememberable
// keeps anything, and then just its header; otherwise the whole body goes. The metadata is cleared
// in both cases.
void keep_publish_header(Message& m) noexcept {
  m.metadata.clear();
  if (!m.message_type) return;
  if (auto* pub = std::get_if<Publish>(&*m.message_type); pub != nullptr && pub->header && pub->header->mark.rememberable()) {
    // decode_reusing takes up a kept publication only if its session and payload are empty.
    pub->session.reset();
    pub->msg.reset();
    return;
  }
  // Reached for any other message type, and for a publication with no header or with one that may
  // not be remembered.
  m.message_type.reset();
}

// Decodes a frame into a message that may still hold the header of an earlier publication. It
// tries the fast path for the usual layout first and falls back to the general decoder. On success
// `out` holds this frame's content; on failure it is left empty and false is returned.
bool decode_reusing(Message& out, std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>* owner,
                    DecodeError& err, SliceShares* shares) {
  // Nearly every frame: a publication as our encoder writes it.
  if (decode_written_publish(out, bytes, owner, err, shares)) [[likely]]
    return true;
  // The fallback starts again from the first byte with a cursor of its own.
  wire::Cursor c{bytes.data(), bytes.data() + bytes.size(), owner};
  c.shares = shares;
  if (out.message_type) {
    auto* pub = std::get_if<Publish>(&*out.message_type);
    // The publication field first, as this codec writes it: the decode then
    // merges into the publication kept, and its header field (if any) decides
    // about the header. Anything else is decoded into an empty message.
    constexpr std::uint64_t kPublishKey = wire::key_of(3, wire::WireType::LengthDelimited);
    // A merge does not clear fields the frame leaves out, so an old session, payload or metadata
    // entry would show up in the new message; each must be absent. The key for field 3,
    // length-delimited, is (3 << 3) | 2 = 26, which fits one byte, so comparing the first byte is
    // enough. The empty test has to come before that read.
    const bool reusable = pub != nullptr && pub->header && pub->header->mark.known() && !pub->session &&
                          !pub->msg && out.metadata.empty() && !bytes.empty() && bytes[0] == kPublishKey;
    if (reusable)
      c.kept = &pub->header;
    else
      out.message_type.reset();
  }
  // Map entries would otherwise be merged with those of the earlier message.
  out.metadata.clear();
  if (!wire::merge_body(out, c, c.end, wire::kRecursionLimit, err)) {
    // Drops the partly decoded body together with any kept header, so that neither can be taken
    // for this frame's.
    out.message_type.reset();
    out.metadata.clear();
    return false;
  }
  // A publication without a header field: the kept one was never its own.
  if (c.kept != nullptr) c.kept->reset();
  return true;
}

// Measures once, on construction; append_to and write_to then reuse the cache. Members are
// initialised in the order of their declaration, so cache_ has to be declared before size_, whose
// initialiser fills it.
MessageEncoder::MessageEncoder(const Message& message, EncodedHeaderMemo* memo)
    : message_(message), cache_(memo), size_(wire::sized_body(message, cache_)) {}

std::expected<void, EncodeError> MessageEncoder::append_to(Bytes& buf) const {
  const std::size_t remaining = buf.max_size() - buf.size();
  // Checked before the resize, so a refused append leaves `buf` untouched.
  if (size_ > remaining) return std::unexpected(EncodeError{size_, remaining});
  const std::size_t at = buf.size();
  buf.resize(at + size_);
  write_cached(message_, buf.data() + at, cache_);
  return {};
}

// Does no bounds check: `dst` must have room for the full size_ bytes.
void MessageEncoder::write_to(std::uint8_t* dst) const { write_cached(message_, dst, cache_); }

Bytes encode(const Message& message) { return encode_to_vec(message); }

std::expected<Message, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  return decode_as<Message>(bytes);
}

std::expected<Message, DecodeError> decode_shared(std::shared_ptr<const Bytes> frame) {
  // The span is taken before `frame` is moved from. The bytes themselves stay where they are,
  // since the moved pointer still owns them. `frame` must not be null, as it is dereferenced here.
  const std::span<const std::uint8_t> bytes(*frame);
  return decode_shared<Message>(bytes, std::move(frame));
}

// `bytes` may be just a part of what `owner` keeps alive. The owner is passed on by address, so
// the call itself copies no shared_ptr.
std::expected<Message, DecodeError> decode_slice(std::span<const std::uint8_t> bytes,
                                                 const std::shared_ptr<const void>& owner) {
  return decode_owned_by<Message>(bytes, &owner);
}

std::size_t Message::encoded_len() const { return wire::body_size(*this); }
// The proto:: prefix is needed: inside a member, a plain encode would find Message::encode and
// hide the free function.
std::expected<void, EncodeError> Message::encode(Bytes& buf) const { return proto::encode(*this, buf); }
Bytes Message::encode_to_vec() const { return proto::encode_to_vec(*this); }
std::expected<Message, DecodeError> Message::decode(std::span<const std::uint8_t> bytes) {
  return decode_as<Message>(bytes);
}
// Like the free merge, leaves this message unchanged on an error.
std::expected<void, DecodeError> Message::merge(std::span<const std::uint8_t> bytes) {
  return proto::merge(*this, bytes);
}

// Other sources see only the declarations of these templates, so each type they encode or decode
// must be instantiated here.
#define VORN_CODEC_INSTANCES(T)                                                          \
  template std::size_t encoded_len<T>(const T&);                                         \
  template std::expected<void, EncodeError> encode<T>(const T&, Bytes&);                 \
  template std::expected<std::size_t, EncodeError> encode_into<T>(const T&,              \
                                                                  std::span<std::uint8_t>); \
  template Bytes encode_to_vec<T>(const T&);                                             \
  template std::expected<T, DecodeError> decode_as<T>(std::span<const std::uint8_t>);    \
  template std::expected<T, DecodeError> decode_shared<T>(std::span<const std::uint8_t>,  \
                                                          std::shared_ptr<const void>);   \
  template std::expected<void, DecodeError> merge<T>(T&, std::span<const std::uint8_t>);

// A new message type needs a line in this list; without it, code elsewhere that uses these
// functions on the type compiles but does not link.
VORN_CODEC_INSTANCES(NameId)
VORN_CODEC_INSTANCES(EncodedName)
VORN_CODEC_INSTANCES(StringName)
VORN_CODEC_INSTANCES(Name)
VORN_CODEC_INSTANCES(VornHeader)
VORN_CODEC_INSTANCES(LinkNegotiationPayload)
VORN_CODEC_INSTANCES(Link)
VORN_CODEC_INSTANCES(SessionHeader)
VORN_CODEC_INSTANCES(ApplicationPayload)
VORN_CODEC_INSTANCES(ParticipantSettings)
VORN_CODEC_INSTANCES(Participant)
VORN_CODEC_INSTANCES(TimerSettings)
VORN_CODEC_INSTANCES(MlsSettings)
VORN_CODEC_INSTANCES(MlsPayload)
VORN_CODEC_INSTANCES(DiscoveryRequestPayload)
VORN_CODEC_INSTANCES(DiscoveryReplyPayload)
VORN_CODEC_INSTANCES(JoinRequestPayload)
VORN_CODEC_INSTANCES(JoinReplyPayload)
VORN_CODEC_INSTANCES(LeaveRequestPayload)
VORN_CODEC_INSTANCES(LeaveReplyPayload)
VORN_CODEC_INSTANCES(GroupUpdatePayload)
VORN_CODEC_INSTANCES(GroupWelcomePayload)
VORN_CODEC_INSTANCES(GroupClosePayload)
VORN_CODEC_INSTANCES(GroupProposalPayload)
VORN_CODEC_INSTANCES(GroupAckPayload)
VORN_CODEC_INSTANCES(GroupNackPayload)
VORN_CODEC_INSTANCES(HeartbeatPayload)
VORN_CODEC_INSTANCES(UpdateParticipantStatePayload)
VORN_CODEC_INSTANCES(RejoinRequestPayload)
VORN_CODEC_INSTANCES(RejoinReplyPayload)
VORN_CODEC_INSTANCES(CommandPayload)
VORN_CODEC_INSTANCES(Content)
VORN_CODEC_INSTANCES(Subscribe)
VORN_CODEC_INSTANCES(Unsubscribe)
VORN_CODEC_INSTANCES(Publish)
VORN_CODEC_INSTANCES(SubscriptionAck)
VORN_CODEC_INSTANCES(Message)
VORN_CODEC_INSTANCES(HeaderIntegrityAad)

// The control-plane packages share the engine.
VORN_CODEC_INSTANCES(controller::Connection)
VORN_CODEC_INSTANCES(controller::ConnectionAck)
VORN_CODEC_INSTANCES(controller::Route)
VORN_CODEC_INSTANCES(controller::RouteAck)
VORN_CODEC_INSTANCES(controller::ConnectionEntry)
VORN_CODEC_INSTANCES(controller::ConfigurationCommand)
VORN_CODEC_INSTANCES(controller::ConfigurationCommandAck)
VORN_CODEC_INSTANCES(controller::Ack)
VORN_CODEC_INSTANCES(controller::RouteListRequest)
VORN_CODEC_INSTANCES(controller::RouteEntry)
VORN_CODEC_INSTANCES(controller::RouteListResponse)
VORN_CODEC_INSTANCES(controller::ConnectionListRequest)
VORN_CODEC_INSTANCES(controller::ConnectionListResponse)
VORN_CODEC_INSTANCES(controller::ConnectionDetails)
VORN_CODEC_INSTANCES(controller::RegisterNodeRequest)
VORN_CODEC_INSTANCES(controller::RegisterNodeResponse)
VORN_CODEC_INSTANCES(controller::Node)
VORN_CODEC_INSTANCES(controller::DeregisterNodeRequest)
VORN_CODEC_INSTANCES(controller::DeregisterNodeResponse)
VORN_CODEC_INSTANCES(controller::ControlMessage)
VORN_CODEC_INSTANCES(controlplane::ListNodeRoutesRequest)
VORN_CODEC_INSTANCES(controlplane::ListConnectionsRequest)
VORN_CODEC_INSTANCES(controlplane::ListNodesRequest)
VORN_CODEC_INSTANCES(controlplane::ListRoutesRequest)
VORN_CODEC_INSTANCES(controlplane::ListLinksRequest)
VORN_CODEC_INSTANCES(controlplane::ListSegmentsRequest)
VORN_CODEC_INSTANCES(controlplane::AddSegmentRequest)
VORN_CODEC_INSTANCES(controlplane::RemoveSegmentRequest)
VORN_CODEC_INSTANCES(controlplane::AddTopologyLinkRequest)
VORN_CODEC_INSTANCES(controlplane::RemoveTopologyLinkRequest)
VORN_CODEC_INSTANCES(controlplane::ListDomainsRequest)
VORN_CODEC_INSTANCES(controlplane::AddDomainRequest)
VORN_CODEC_INSTANCES(controlplane::RemoveDomainRequest)
VORN_CODEC_INSTANCES(controlplane::NodeEntry)
VORN_CODEC_INSTANCES(controlplane::RouteEntry)
VORN_CODEC_INSTANCES(controlplane::LinkEntry)
VORN_CODEC_INSTANCES(controlplane::SegmentEdge)
VORN_CODEC_INSTANCES(controlplane::SegmentEntry)
VORN_CODEC_INSTANCES(controlplane::SegmentListResponse)
VORN_CODEC_INSTANCES(controlplane::DomainEntry)
VORN_CODEC_INSTANCES(controlplane::ListDomainsResponse)
VORN_CODEC_INSTANCES(controlplane::AddTopologyLinkResponse)
VORN_CODEC_INSTANCES(controlplane::AddSegmentResponse)
VORN_CODEC_INSTANCES(controlplane::RemoveSegmentResponse)
VORN_CODEC_INSTANCES(controlplane::RemoveTopologyLinkResponse)
VORN_CODEC_INSTANCES(controlplane::AddDomainResponse)
VORN_CODEC_INSTANCES(controlplane::RemoveDomainResponse)
VORN_CODEC_INSTANCES(channel_manager::CreateChannelCommand)
VORN_CODEC_INSTANCES(channel_manager::DeleteChannelCommand)
VORN_CODEC_INSTANCES(channel_manager::AddParticipantCommand)
VORN_CODEC_INSTANCES(channel_manager::DeleteParticipantCommand)
VORN_CODEC_INSTANCES(channel_manager::ListChannelsRequest)
VORN_CODEC_INSTANCES(channel_manager::ListParticipantsRequest)
VORN_CODEC_INSTANCES(channel_manager::CommandResponse)
VORN_CODEC_INSTANCES(channel_manager::ChannelInfo)
VORN_CODEC_INSTANCES(channel_manager::ListChannelsResponse)
VORN_CODEC_INSTANCES(channel_manager::ListParticipantsResponse)

#undef VORN_CODEC_INSTANCES

}  // namespace vorn::proto
