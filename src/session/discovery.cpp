/*
 * Answers a discovery request outside any session: a permit bounds how many tasks are at work, the
 * request's identity is verified and compared with its source name, and a reply is built, given a
 * token and signed. The task template in the header joins these steps and holds the permit
 * throughout. A request that fails at some step gets no reply, and the caller sees an empty
 * optional.
 */
#include "session/discovery.h"

#include <string>

#include "proto/builder.h"
#include "session/mls_state.h"

namespace vorn::session {

namespace {
constexpr std::string_view kLayerTarget = "vorn_session::session_layer";
}  // namespace

// Taking a permit means putting an item in the channel: with the default of 128, a 129th send
// waits until release() takes one out. The count goes up after the item is in and down before one
// is taken out, so it doesn't run ahead of the items held.
boost::asio::awaitable<std::optional<DiscoveryLimiter::Permit>> DiscoveryLimiter::acquire() {
  auto [ec] = co_await slots_.async_send(boost::system::error_code{},
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
  // The send failed and no item went in, so no Permit may be made: its destructor would take out
  // an item that belongs to another holder.
  if (ec) co_return std::nullopt;
  in_use_.fetch_add(1);
  co_return std::optional<Permit>(std::in_place, shared_from_this());
}

void DiscoveryLimiter::release() {
  in_use_.fetch_sub(1);
  // Taking an item out lets the longest waiter's item in.
  slots_.try_receive([](boost::system::error_code) {});
}

// The names trade places: the reply goes to the request's source and comes from its destination,
// with that name's id replaced by local_name's.
std::expected<proto::Message, SessionError> build_discovery_reply(const proto::Message& request,
                                                                  const proto::Name& local_name,
                                                                  std::uint32_t session_id, std::int32_t session_type) {
  auto source = request.get_destination();
  if (!source) return std::unexpected(SessionError::message(source.error()));
  auto local_id = local_name.id();
  if (!local_id) return std::unexpected(SessionError::message(local_id.error()));
  if (auto r = source->set_id(*local_id); !r) return std::unexpected(SessionError::message(r.error()));
  auto destination = request.get_source();
  if (!destination) return std::unexpected(SessionError::message(destination.error()));
  auto incoming = request.incoming_conn_opt();
  if (!incoming) return std::unexpected(SessionError::message(incoming.error()));
  // The request's own id is reused, which lets the requester match the reply to it.
  auto message_id = request.get_id();
  if (!message_id) return std::unexpected(SessionError::message(message_id.error()));

  proto::VornHeaderFlags flags;
  // Points the reply back at the connection the request came in on.
  flags.forward_to = *incoming;
  proto::Content content{proto::ContentType{
      std::in_place_index<1>,
      proto::CommandPayload{proto::CommandPayloadType{std::in_place_type<proto::DiscoveryReplyPayload>}}}};
  auto reply = proto::Message::builder()
                   .vorn_header(proto::VornHeader::make(std::move(*source), std::move(*destination), "", flags))
                   .session_type(proto::session_type_from(session_type))
                   .session_message_type(proto::SessionMessageType::DiscoveryReply)
                   .session_id(session_id)
                   .message_id(*message_id)
                   .payload(std::move(content))
                   .build_publish();
  if (!reply) return std::unexpected(SessionError::message(reply.error()));
  return std::move(*reply);
}

// Both references must stay valid until the coroutine ends, as it can suspend during verification
// and reads them afterwards. handle_discovery_request keeps both alive from its own frame.
boost::asio::awaitable<std::optional<proto::Message>> answer_discovery_request(const proto::Message& request,
                                                                               const DiscoveryServices& services,
                                                                               std::uint32_t session_id,
                                                                               std::int32_t session_type) {
  auto verified = co_await verify_identity(request, services.verifier);
  if (!verified) {
    log::error(kLayerTarget, "dropping pre-session message: identity verification failed",
               log::kv("error", verified.error().display()),
               log::kv("msg_type", std::string_view("SESSION_MESSAGE_TYPE_DISCOVERY_REQUEST")));
    co_return std::nullopt;
  }

  const IdentityBinding mode = services.binding ? services.binding() : auth::identity_binding::current();
  if (auto identity = VerifiedIdentity::from_claims(verified->claims)) {
    auto source = request.get_source();
    // A source that can't be read or has no id enters the comparison as kNoId instead of ending
    // the request here.
    const proto::u128 source_id = source && source->id() ? *source->id() : proto::kNoId;
    const std::optional<std::string> subject(identity->sub);
    // A report is made only when the ids differ, and its result decides: true drops the request,
    // false lets it go on. The unsigned-payload check below works the same way.
    if (source_id != id_from_identity(identity->sub).value() &&
        identity_check::report_identity_mismatch(mode, "discovery request from a name id its verified identity doesn't derive",
                                                 request, subject))
      co_return std::nullopt;
    if (verified->outcome == VerifyOutcome::Unsigned &&
        identity_check::report_identity_mismatch(mode, "discovery request whose payload isn't signed", request, subject))
      co_return std::nullopt;
  }

  // Called on the spot, so that a failure in any of its steps comes out as one expected, logged
  // and dropped in a single place below.
  auto reply = [&]() -> std::expected<proto::Message, SessionError> {
    auto destination = request.get_destination();
    if (!destination) return std::unexpected(SessionError::message(destination.error()));
    auto local = services.local_name_for ? services.local_name_for(*destination)
                                         : std::expected<proto::Name, SessionError>(
                                               std::unexpected(SessionError::with_name(SessionError::Kind::SubscriptionNotFound, *destination)));
    if (!local) return std::unexpected(local.error());
    auto built = build_discovery_reply(request, *local, session_id, session_type);
    if (!built) return built;
    // The token goes into the header before the signing call, the same order prepare_outputs
    // keeps.
    auto token = services.provider.get_token();
    if (!token) return std::unexpected(SessionError::auth(token.error()));
    auto header = built->get_vorn_header_mut();
    if (!header) return std::unexpected(SessionError::message(header.error()));
    (*header)->set_identity(*token);
    if (auto signed_ok = sign_control_message(*built, services.provider); !signed_ok)
      return std::unexpected(signed_ok.error());
    return built;
  }();
  if (!reply) {
    log::debug(kLayerTarget, "error handling discovery request", log::kv("error", reply.error().display()));
    co_return std::nullopt;
  }
  co_return std::move(*reply);
}

}  // namespace vorn::session
