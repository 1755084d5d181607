// Link negotiation: the one exchange that opens every remote data-plane link.
// The dialling end sends a request, the accepting end a reply; together they fix
// the link's `link_id`, tell each end who the other is, and derive the link's
// HMAC key (classic X25519, or hybrid X25519 + ML-KEM-768) that every routing
// header on the link is then signed with.
//
// The connection task runs negotiate_with_deadline before it registers the
// connection; nothing else touches the LinkState while the exchange runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "base/semver.h"
#include "datapath/link_hmac_session.h"
#include "datapath/link_stream.h"
#include "datapath/tables/conn_type.h"
#include "proto/builder.h"
#include "proto/messages.h"

namespace vorn::datapath::negotiation {

// The protocol version this node speaks, the one its routing headers carry.
inline constexpr std::string_view kVornVersion = proto::kHeaderVersion;

// Lengths the exchange checks on the wire.
inline constexpr std::size_t kX25519PublicKeyBytes = 32;
inline constexpr std::size_t kMlKemEncapsulationKeyBytes = 1184;
inline constexpr std::size_t kMlKemCiphertextBytes = 1088;

// The connection kinds: the same set the connection table records.
using ConnType = datapath::ConnType;

// Local kind -> wire `connection_type`: Peer 1, Edge 2, Local and Remote 0.
std::int32_t to_wire(ConnType t);
// Wire -> kind: 0 Remote, 1 Peer, 2 Edge, anything else Remote.
ConnType from_wire(std::int32_t wire);

// The part of a connection record that negotiation reads and fills.
struct LinkState {
  // Dialled by this node: it keeps the client settings it was dialled with and is
  // marked outgoing. Such a connection initiates.
  bool is_outgoing = false;
  // Strict header-MAC mode, fixed when the connection was made.
  bool require_header_mac = false;
  std::optional<std::string> link_id;
  // Present once a negotiation was accepted; marks the connection as negotiated.
  std::optional<base::SemVer> negotiated_version;
  std::optional<std::string> remote_node_id;
  std::shared_ptr<const LinkHmacSession> link_hmac_session;

  // Records a request's link id and version: only a non-empty id on a connection
  // not negotiated yet.
  bool accept_link_request(std::string_view received_link_id, const base::SemVer& version);
  // Records a reply's version: only on a connection not negotiated yet whose own
  // link id equals the received one byte for byte.
  bool accept_link_reply(std::string_view received_link_id, const base::SemVer& version);
  void set_remote_node_id(std::string node_id) { remote_node_id = std::move(node_id); }
  void install_link_hmac_session(std::shared_ptr<const LinkHmacSession> session) {
    link_hmac_session = std::move(session);
  }
};

// The local inputs of one exchange.
struct NegotiationSettings {
  std::string node_id;
  std::string deployment_name;
  ConnType connection_type = ConnType::Remote;
  bool enforce_pqc = false;
};

// Who the peer said it is, for the connection task's peer upgrade.
struct NegotiatedPeer {
  std::string node_id;
  std::string deployment_name;
  ConnType connection_type = ConnType::Remote;
  bool operator==(const NegotiatedPeer&) const = default;
};

// A failed exchange: the data plane's NegotiationError, shown as
// "link negotiation error " and the text.
struct NegotiationError {
  std::string text;
  std::string display() const { return "link negotiation error " + text; }
  base::CausePtr cause() const { return nullptr; }
  bool operator==(const NegotiationError&) const = default;
};

inline constexpr std::string_view kTimedOutText = "timed out waiting for link negotiation";

// Builds a request or a reply from a fresh builder (Message::builder()), of
// which only the metadata is kept. An absent public key becomes an empty
// `link_ecdh_public_key`; an absent KEM payload leaves `link_kem_payload` absent.
proto::Message build_negotiation_message(proto::MessageBuilder builder, std::string_view link_id,
                                         std::string_view version, bool is_reply,
                                         std::optional<proto::Bytes> public_key,
                                         std::optional<proto::Bytes> kem_payload, std::int32_t connection_type,
                                         std::string_view node_id, std::string_view deployment_name);

// The exchange itself, for either role (the role follows `link.is_outgoing`).
// Reads exactly one item from `stream` and sends on `send`. A receive error is
// quoted with its message and causes; a send fails only when the link's other
// end has gone ("link closed"). It has no deadline of its own.
boost::asio::awaitable<std::expected<NegotiatedPeer, NegotiationError>> negotiate_link(
    LinkState& link, InboundStream& stream, const LinkSender& send, const NegotiationSettings& settings);

struct Drained {};
struct Cancelled {};
using NegotiationOutcome = std::variant<std::expected<NegotiatedPeer, NegotiationError>, Drained, Cancelled>;

// `now + timeout`, or a deadline far in the future when the sum overflows.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::steady_clock::duration timeout);

// The exchange raced against its deadline, the drain signal and the
// connection's cancellation. A passed deadline is the NegotiationError
// "timed out waiting for link negotiation"; on drain or cancellation the
// unfinished exchange is dropped with its key material.
boost::asio::awaitable<NegotiationOutcome> negotiate_with_deadline(LinkState& link, InboundStream& stream,
                                                                   const LinkSender& send,
                                                                   const NegotiationSettings& settings,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   const base::DrainWatch& drain,
                                                                   const base::CancellationToken& cancel);

}  // namespace vorn::datapath::negotiation
