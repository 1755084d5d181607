// MessageBuilder: how every component makes subscribe, unsubscribe, publish and
// subscription-ack messages. Setters chain; a build consumes the builder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/errors.h"
#include "proto/messages.h"

namespace vorn::proto {

// Gathers a message's parts one setter at a time; single use.
class MessageBuilder {
 public:
  MessageBuilder() = default;

// Each setter comes in two forms, so a chain works on a named builder and on a temporary. The
// second returns a reference to the temporary itself, which dies with the full expression: store
// the result by value, not by reference.
#define VORN_BUILDER_SETTER(name, Arg)            \
  MessageBuilder& name(Arg value) & {             \
    set_##name(std::move(value));                 \
    return *this;                                 \
  }                                               \
  MessageBuilder&& name(Arg value) && {           \
    set_##name(std::move(value));                 \
    return std::move(*this);                      \
  }

  // The incoming_conn flag has no setter of its own; it can only arrive through vorn_header.
  VORN_BUILDER_SETTER(source, Name)
  VORN_BUILDER_SETTER(destination, Name)
  VORN_BUILDER_SETTER(identity, std::string)
  VORN_BUILDER_SETTER(subscription_id, std::uint64_t)
  VORN_BUILDER_SETTER(fanout, std::uint32_t)
  VORN_BUILDER_SETTER(ttl, std::uint32_t)
  VORN_BUILDER_SETTER(error, bool)
  VORN_BUILDER_SETTER(forward_to, std::uint64_t)
  VORN_BUILDER_SETTER(recv_from, std::uint64_t)
  VORN_BUILDER_SETTER(session_type, SessionType)
  VORN_BUILDER_SETTER(session_message_type, SessionMessageType)
  VORN_BUILDER_SETTER(session_id, std::uint32_t)
  VORN_BUILDER_SETTER(message_id, std::uint32_t)
  VORN_BUILDER_SETTER(payload, Content)
  VORN_BUILDER_SETTER(metadata, Metadata)
  VORN_BUILDER_SETTER(vorn_header, VornHeader)
#undef VORN_BUILDER_SETTER

  // A vector is copied (or, moved in, taken over); SharedBytes are shared.
  MessageBuilder& application_payload(std::string_view payload_type, SharedBytes blob) & {
    // The type string is copied, so the caller's view need not outlive the call. Any payload set
    // earlier is replaced.
    set_payload(Content{ContentType{std::in_place_index<0>, ApplicationPayload{std::string(payload_type), std::move(blob)}}});
    return *this;
  }
  MessageBuilder&& application_payload(std::string_view payload_type, SharedBytes blob) && {
    // Inside this body the builder is a named object, so the call picks the overload above instead
    // of recursing.
    application_payload(payload_type, std::move(blob));
    return std::move(*this);
  }

  // Each build consumes the builder, successful or not.
  std::expected<Message, MessageError> build_publish();
  // A subscription id that was never set goes out as 0, here and in build_unsubscribe.
  std::expected<Message, MessageError> build_subscribe();
  std::expected<Message, MessageError> build_unsubscribe();
  Message build_subscription_ack(std::uint64_t subscription_id, bool success, std::string error);

  // The metadata gathered so far (link negotiation keeps only this).
  Metadata take_metadata() { return std::move(metadata_); }

 private:
  void set_source(Name v) { source_ = std::move(v); }
  void set_destination(Name v) { destination_ = std::move(v); }
  void set_identity(std::string v) { identity_ = std::move(v); }
  void set_subscription_id(std::uint64_t v) { subscription_id_ = v; }
  // The first flag set creates the whole group with its defaults. After ttl(5) alone, ttl is 5 and
  // the others are as in a default VornHeaderFlags.
  VornHeaderFlags& flags() { return flags_ ? *flags_ : flags_.emplace(); }
  void set_fanout(std::uint32_t v) { flags().fanout = v; }
  void set_ttl(std::uint32_t v) { flags().ttl = v; }
  void set_error(bool v) { flags().error = v; }
  void set_forward_to(std::uint64_t v) { flags().forward_to = v; }
  void set_recv_from(std::uint64_t v) { flags().recv_from = v; }
  void set_session_type(SessionType v) { session_type_ = v; }
  void set_session_message_type(SessionMessageType v) { session_message_type_ = v; }
  // The session and message ids reach a publication only if a session type or session message type
  // is set too. With just one of the two types set, the other defaults to PointToPoint or Msg.
  void set_session_id(std::uint32_t v) { session_id_ = v; }
  void set_message_id(std::uint32_t v) { message_id_ = v; }
  void set_payload(Content v) { payload_ = std::move(v); }
  void set_metadata(Metadata v);
  void set_vorn_header(VornHeader h);

  // Checks both names (source first) and makes the routing header.
  std::expected<VornHeader, MessageError> take_header();
  // Every build must end here, since take_header calls it only when a name is missing.
  void release();

  // Optionals keep "not set" apart from a zero or empty value, which the defaults chosen at build
  // time depend on.
  std::optional<Name> source_;
  std::optional<Name> destination_;
  std::optional<std::string> identity_;
  std::optional<VornHeaderFlags> flags_;
  std::optional<std::uint64_t> subscription_id_;
  std::optional<Content> payload_;
  std::optional<SessionType> session_type_;
  std::optional<SessionMessageType> session_message_type_;
  std::optional<std::uint32_t> session_id_;
  std::optional<std::uint32_t> message_id_;
  // Needs no optional, since an empty map already means that nothing was set.
  Metadata metadata_;
};

// Defined here because returning a MessageBuilder by value needs the complete type, and inline
// because several sources may include this header.
inline MessageBuilder Message::builder() { return MessageBuilder(); }

}  // namespace vorn::proto
