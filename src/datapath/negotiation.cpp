/*
 * Runs the opening exchange on a link, in which two ends swap one request and one reply, agree on
 * a link id and version, and may derive a shared HMAC session for headers. The same coroutine
 * serves both roles: link.is_outgoing decides whether it sends first and waits for a reply, or
 * waits for a request and answers it. Results the link must keep go into the caller's LinkState,
 * while the private keys stay in the coroutine frame. The deadline wrapper races that exchange
 * against a timer and two stop signals. A LinkState completes one exchange at most, because a
 * version once recorded blocks a second.
 */
#include "datapath/negotiation.h"

#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_stop.h"
#include "base/log.h"
#include "datapath/link_ecdh/link_ecdh.h"

namespace vorn::datapath::negotiation {

namespace {

constexpr std::string_view kTarget = "vorn_datapath::negotiation";

std::unexpected<NegotiationError> fail(std::string text) { return std::unexpected(NegotiationError{std::move(text)}); }

// A receive error in chain form, after a text that ends in ": ": the status's
// message, then its causes.
std::string with_error(std::string_view text, const base::Status& e) {
  return std::string(text) + base::render_chain(e.message, e.source);
}

constexpr std::string_view kLinkClosed = "link closed";

}  // namespace

// Local and Remote share 0, so the mapping loses information: a Local sender is read by from_wire
// as Remote.
std::int32_t to_wire(ConnType t) {
  switch (t) {
    case ConnType::Peer: return 1;
    case ConnType::Edge: return 2;
    case ConnType::Local:
    case ConnType::Remote: return 0;
  }
  // Reached only if t holds a value outside the enumerators; it then goes out as Remote does.
  return 0;
}

// Total over all integers: 1 gives Peer, 2 gives Edge, and anything else, such as 0, 7 or -1,
// gives Remote, so an unknown kind from a peer is not an error.
ConnType from_wire(std::int32_t wire) {
  switch (wire) {
    case 1: return ConnType::Peer;
    case 2: return ConnType::Edge;
    default: return ConnType::Remote;
  }
}

// Responder side. The link adopts the id the initiator chose. A recorded negotiated_version
// doubles as the replay guard, so a second request returns false and leaves the id and version
// untouched.
bool LinkState::accept_link_request(std::string_view received_link_id, const base::SemVer& version) {
  if (received_link_id.empty() || negotiated_version) return false;
  link_id = std::string(received_link_id);
  negotiated_version = version;
  return true;
}

// Initiator side. The id must already be set and must equal the one echoed in the reply: with
// link_id "a", a reply for "b" returns false and changes nothing, so a later matching reply could
// still be accepted.
bool LinkState::accept_link_reply(std::string_view received_link_id, const base::SemVer& version) {
  if (negotiated_version || !link_id || *link_id != received_link_id) return false;
  negotiated_version = version;
  return true;
}

proto::Message build_negotiation_message(proto::MessageBuilder builder, std::string_view link_id,
                                         std::string_view version, bool is_reply,
                                         std::optional<proto::Bytes> public_key,
                                         std::optional<proto::Bytes> kem_payload, std::int32_t connection_type,
                                         std::string_view node_id, std::string_view deployment_name) {
  proto::LinkNegotiationPayload payload;
  payload.link_id = std::string(link_id);
  payload.vorn_version = std::string(version);
  payload.is_reply = is_reply;
  // An absent key is sent as empty bytes, which the receiver sees as a wrong length. The KEM
  // payload below stays optional instead, so its absence remains distinct from an empty value.
  payload.link_ecdh_public_key = public_key ? std::move(*public_key) : proto::Bytes{};
  payload.connection_type = connection_type;
  payload.node_id = std::string(node_id);
  payload.deployment_name = std::string(deployment_name);
  payload.link_kem_payload = std::move(kem_payload);
  proto::Message m;
  m.metadata = builder.take_metadata();
  m.message_type.emplace(std::in_place_type<proto::Link>, proto::Link{proto::LinkType{std::move(payload)}});
  return m;
}

// Takes link, stream, send and settings by reference and keeps using them across suspensions, so
// the caller must keep all four alive until the coroutine ends. A failure after the accept step
// leaves the id, version or session already stored in link; nothing is rolled back.
boost::asio::awaitable<std::expected<NegotiatedPeer, NegotiationError>> negotiate_link(
    LinkState& link, InboundStream& stream, const LinkSender& send, const NegotiationSettings& settings) {
  // 1. Role.
  const bool is_client = link.is_outgoing;
  const bool strict = link.require_header_mac;
  const bool enforce_pqc = settings.enforce_pqc;

  // Exchange state; it lives in this frame and goes with it, whatever the outcome.
  std::optional<crypto::X25519PrivateKey> own_x25519;
  std::optional<crypto::mlkem768::DecapsulationKey> own_kem;

  // 2. Initiator: the request.
  if (is_client) {
    auto pair = link_ecdh::generate_ecdh_keypair();
    if (!pair) co_return fail("failed to generate ECDH key pair for link negotiation");
    // Only the private half is moved out of pair, so public_key is still intact for the request
    // built below.
    own_x25519.emplace(std::move(pair->private_key));
    std::optional<proto::Bytes> kem_payload;
    // The KEM key is offered only under enforce_pqc. The decapsulation half must outlive the wait
    // for the reply, so it is kept in own_kem.
    if (enforce_pqc) {
      auto kem = link_ecdh::mlkem768_generate_keypair();
      if (!kem) co_return fail("failed to generate ML-KEM-768 key pair for link negotiation");
      own_kem.emplace(std::move(kem->decapsulation_key));
      kem_payload = std::move(kem->encapsulation_key);
    }
    const std::string link_id = link.link_id.value_or(std::string());
    auto request = build_negotiation_message(
        proto::Message::builder(), link_id, kVornVersion, false, proto::Bytes(pair->public_key.begin(), pair->public_key.end()),
        std::move(kem_payload), to_wire(settings.connection_type), settings.node_id, settings.deployment_name);
    LinkItem item(std::move(request));
    auto sent = co_await send.send(std::move(item));
    if (!sent) co_return fail("failed to send link negotiation request: " + std::string(kLinkClosed));
  }

  // 3. The first incoming item.
  std::optional<InboundItem> item = co_await stream.receive();
  // Two layers to unwrap, in this order: an empty optional means the stream ended, and an error
  // inside it means the receive failed. Dereferencing before either test would be undefined
  // behaviour.
  if (!item) co_return fail("stream closed before link negotiation");
  if (!*item) co_return fail(with_error("error reading link negotiation message: ", item->error()));
  const proto::Message& message = **item;
  // A message with no type at all is not a link message either.
  if (!message.is_link().value_or(false)) co_return fail("first message on remote link is not a link negotiation");
  const std::optional<proto::LinkNegotiationPayload> found = message.extract_link_negotiation();
  if (!found) co_return fail("missing link negotiation payload");
  const proto::LinkNegotiationPayload& payload = *found;

  // 4. Checks, in this order.
  if (enforce_pqc) {
    // Each role expects a different half: the initiator needs the ciphertext made from its key,
    // the responder needs the key itself. From here on, enforce_pqc implies that a payload of the
    // right size is present.
    if (is_client) {
      if (!payload.link_kem_payload || payload.link_kem_payload->size() != kMlKemCiphertextBytes)
        co_return fail("enforce_pqc: responder did not return ML-KEM-768 ciphertext");
    } else if (!payload.link_kem_payload || payload.link_kem_payload->size() != kMlKemEncapsulationKeyBytes) {
      co_return fail("enforce_pqc: initiator did not send ML-KEM-768 public key");
    }
  }
  log::debug(kTarget, "received link negotiation", log::kv("link_id", payload.link_id),
             log::kv("remote_version", payload.vorn_version), log::kv("is_reply", payload.is_reply),
             log::kv("is_client", is_client));
  // Direction must match role. Two ends that both believe they initiated would each receive a
  // request, and both stop here.
  if (is_client && !payload.is_reply) co_return fail("received link negotiation request on outgoing connection");
  if (!is_client && payload.is_reply) co_return fail("received link negotiation reply on incoming connection");
  // Parsed before any accept call, so a bad version string leaves the link unchanged.
  auto version = base::SemVer::parse(payload.vorn_version);
  if (!version) co_return fail("unparsable remote VORN version: " + version.error().display());
  NegotiatedPeer peer{payload.node_id, payload.deployment_name, from_wire(payload.connection_type)};

  // A wrong key length is fatal only in strict mode or under enforce_pqc. Otherwise the exchange
  // goes on, derivation is skipped and no session is installed.
  const bool key_len_ok = payload.link_ecdh_public_key.size() == kX25519PublicKeyBytes;

  if (is_client) {
    // 5. Initiator: the reply.
    if (strict && !key_len_ok) co_return fail("public key length is invalid");
    // Must precede derivation: once it passes, payload.link_id equals the local id, so both ends
    // feed the same id into the key derivation.
    if (!link.accept_link_reply(payload.link_id, *version))
      co_return fail("link negotiation reply rejected (link_id mismatch or replay)");
    if (!payload.node_id.empty()) link.set_remote_node_id(payload.node_id);
    if (key_len_ok) {
      // Starts as an error, so it can hold a session only if one of the derivations below produced
      // it.
      std::expected<LinkHmacSession, HeaderMacError> derived = std::unexpected(HeaderMacError(HeaderMacError::Kind::KeyAgreement));
      if (enforce_pqc) {
        if (!payload.link_kem_payload) co_return fail("missing ML-KEM ciphertext");
        if (!own_kem) co_return fail("missing local ML-KEM secret");
        auto kem_secret = link_ecdh::mlkem768_decapsulate(std::move(*own_kem), *payload.link_kem_payload);
        // A moved-from optional is still engaged, so the reset is what destroys the key object. It
        // comes before the result check so that the failure path drops it too.
        own_kem.reset();
        if (!kem_secret) co_return fail("ML-KEM decapsulation failed");
        derived = link_ecdh::derive_hybrid_key(std::move(*own_x25519), payload.link_ecdh_public_key, *kem_secret,
                                               payload.link_id);
      } else {
        derived = link_ecdh::derive_classic_key(std::move(*own_x25519), payload.link_ecdh_public_key, payload.link_id);
      }
      own_x25519.reset();
      if (!derived) {
        log::error(kTarget, "link ECDH key derivation failed (client path)", log::kv("error", derived.error().display()));
        co_return fail("failed to generate client exchange key");
      }
      link.install_link_hmac_session(std::make_shared<const LinkHmacSession>(std::move(*derived)));
    }
    // Catches the case where the key length was wrong and strict is off: an empty public key skips
    // the whole block above, and enforce_pqc then ends the exchange here.
    if (enforce_pqc && !link.link_hmac_session) co_return fail("enforce_pqc: hybrid link HMAC session is not installed");
    if (strict && !link.link_hmac_session)
      co_return fail("strict header MAC required but link HMAC session is not installed");
  } else {
    // 6. Responder: the request and the reply.
    if (strict && !key_len_ok) co_return fail("public key length is invalid");
    // Records the initiator's id and version before any key work. The strict length check comes
    // first, so a request refused for its key length does not use up the link's single acceptance.
    if (!link.accept_link_request(payload.link_id, *version))
      co_return fail("link negotiation request rejected (empty link_id or replay)");
    if (!payload.node_id.empty()) link.set_remote_node_id(payload.node_id);

    // Both stay empty when the request's key has the wrong length. The reply then carries an empty
    // key, the initiator skips derivation as well, and neither end installs a session.
    std::optional<proto::Bytes> reply_public_key;
    std::optional<proto::Bytes> reply_kem_payload;
    if (key_len_ok) {
      auto pair = link_ecdh::generate_ecdh_keypair();
      if (!pair) co_return fail("failed to generate server exchange key");
      // The responder follows the initiator's offer even when it does not enforce PQC itself. With
      // enforcement off, a KEM payload of the right size selects hybrid, while a missing or
      // wrongly sized one selects classic and the reply carries no ciphertext.
      const bool hybrid = enforce_pqc || (payload.link_kem_payload &&
                                          payload.link_kem_payload->size() == kMlKemEncapsulationKeyBytes);
      std::expected<LinkHmacSession, HeaderMacError> derived = std::unexpected(HeaderMacError(HeaderMacError::Kind::KeyAgreement));
      if (hybrid) {
        // The second arm turns an absent payload into a KeyAgreement error instead of
        // dereferencing an empty optional.
        auto enc = payload.link_kem_payload
                       ? link_ecdh::mlkem768_encapsulate(*payload.link_kem_payload)
                       : std::expected<link_ecdh::MlKemEncapsulation, HeaderMacError>(
                             std::unexpected(HeaderMacError(HeaderMacError::Kind::KeyAgreement)));
        if (enc) {
          reply_kem_payload = std::move(enc->ciphertext);
          derived = link_ecdh::derive_hybrid_key(std::move(pair->private_key), payload.link_ecdh_public_key,
                                                 enc->shared_secret, payload.link_id);
        } else {
          derived = std::unexpected(enc.error());
        }
      } else {
        derived = link_ecdh::derive_classic_key(std::move(pair->private_key), payload.link_ecdh_public_key,
                                                payload.link_id);
      }
      // Dropped before the result is examined, so neither outcome keeps the private key through
      // the send below.
      pair->private_key.reset();
      if (!derived) {
        log::error(kTarget, "link ECDH key derivation failed (server path)", log::kv("error", derived.error().display()));
        // A peer that offered a key but whose key cannot be used ends the
        // exchange in every mode: carrying on would open a link the initiator
        // believes is keyed while this end holds no key to check its headers.
        co_return fail("failed to derive header MAC from link ECDH (server path)");
      }
      // Installed before the reply is sent, so this end already holds the session when the
      // initiator learns the public key.
      link.install_link_hmac_session(std::make_shared<const LinkHmacSession>(std::move(*derived)));
      reply_public_key = proto::Bytes(pair->public_key.begin(), pair->public_key.end());
    }
    if (enforce_pqc && !link.link_hmac_session) co_return fail("enforce_pqc: hybrid link HMAC session is not installed");
    if (strict && !link.link_hmac_session)
      co_return fail("strict header MAC required but link HMAC session is not installed");

    // The reply echoes the request's kind when it is one we know, else Remote.
    const std::int32_t reply_type = (payload.connection_type >= 0 && payload.connection_type <= 2) ? payload.connection_type : 0;
    // The link id is echoed unchanged because the initiator compares it with its own; the version,
    // node id and deployment name are this end's.
    auto reply = build_negotiation_message(proto::Message::builder(), payload.link_id, kVornVersion, true,
                                           std::move(reply_public_key), std::move(reply_kem_payload), reply_type,
                                           settings.node_id, settings.deployment_name);
    LinkItem item(std::move(reply));
    auto sent = co_await send.send(std::move(item));
    if (!sent) co_return fail("failed to send link negotiation reply: " + std::string(kLinkClosed));
  }

  // 7. Completion.
  log::debug(kTarget, "link negotiation completed successfully");
  co_return peer;
}

// Adds without overflowing the clock.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::steady_clock::duration timeout) {
  using clock = std::chrono::steady_clock;
  if (timeout <= clock::duration::zero()) return now;
  // The timeout is positive here, so the subtraction cannot overflow. If the maximum were 100 and
  // the timeout 30, a now of 80 exceeds 70 and yields 100, while a now of 70 is added normally and
  // also gives 100.
  if (now.time_since_epoch() > clock::duration::max() - timeout) return clock::time_point::max();
  return now + timeout;
}

// Bounds negotiate_link by a deadline and two stop sources. Expiry is reported as a
// NegotiationError, whereas draining and cancellation have outcomes of their own, so a caller can
// tell a failed peer from a local stop.
boost::asio::awaitable<NegotiationOutcome> negotiate_with_deadline(LinkState& link, InboundStream& stream,
                                                                   const LinkSender& send,
                                                                   const NegotiationSettings& settings,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   const base::DrainWatch& drain,
                                                                   const base::CancellationToken& cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A stop that is already requested wins before the exchange starts; when both
  // are, a random starting point picks which, so neither starves the other.
  thread_local std::minstd_rand rng{std::random_device{}()};
  const bool drained = drain.is_draining();
  const bool cancelled = cancel.is_cancelled();
  if (drained || cancelled) {
    if (drained && cancelled) {
      if (rng() % 2 == 0) co_return Drained{};
      co_return Cancelled{};
    }
    if (drained) co_return Drained{};
    co_return Cancelled{};
  }

  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  // Tokens as named locals: g++ 12 mishandles temporaries with destructors inside
  // a co_await expression.
  std::stop_token drain_token = drain.stop_token();
  std::stop_token cancel_token = cancel.stop_token();
  // The first operand to finish without throwing wins and the rest are cancelled; the await
  // resumes only once all have ended, so the exchange no longer touches link or stream afterwards.
  // A negotiation failure is an ordinary value and therefore wins too. as_tuple makes the timer
  // deliver its error code as a value instead of throwing.
  auto winner = co_await (negotiate_link(link, stream, send, settings) ||
                          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                          base::async_wait_stop(drain_token) || base::async_wait_stop(cancel_token));
  // The index follows the operand order above: exchange, timer, drain, cancel. Reordering the
  // operands means reordering these cases.
  switch (winner.index()) {
    case 0: co_return std::move(std::get<0>(winner));
    case 1: co_return std::expected<NegotiatedPeer, NegotiationError>(fail(std::string(kTimedOutText)));
    case 2: co_return Drained{};
    default: co_return Cancelled{};
  }
}

}  // namespace vorn::datapath::negotiation
