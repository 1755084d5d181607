// Connection: one entry of the connection table, what the data plane knows of a
// live stream (a link to another node, or a local application's link).
//
// An entry is immutable once it is published; a change publishes a changed copy.
// The sender is the outbound half of the connection's link stream; the transport
// (or the local application) drains the other half. The client configuration and
// the link HMAC session are shared read-only by every copy of the entry.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/semver.h"
#include "base/status.h"
#include "config/client.h"
#include "datapath/errors.h"
#include "datapath/header_mac.h"
#include "datapath/link_hmac_session.h"
#include "datapath/link_stream.h"
#include "datapath/tables/conn_type.h"
#include "proto/messages.h"

namespace vorn::datapath {

// A transport address as the transport reported it.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "127.0.0.1:5000", "[::1]:5000"; "None" for an absent address.
std::string debug(const std::optional<SocketAddress>& address);

struct Connection {
  // Carries statuses for the links that can end their far side with one (accepted
  // gRPC calls, local applications); see LinkSender.
  LinkSender sender;
  // Present for connections this node dialled.
  std::shared_ptr<const config::ClientConfig> client_config;
  std::optional<std::string> link_id;
  std::optional<std::string> peer_node_id;
  // Filled by link negotiation: present once the link was negotiated.
  std::optional<base::SemVer> negotiated_version;
  std::optional<std::string> remote_node_id;
  std::optional<SocketAddress> remote_addr;
  std::optional<SocketAddress> local_addr;
  // Cancelling it ends the connection's task (disconnection).
  std::optional<base::CancellationToken> cancellation_token;
  // Cancelling it ends the transport at once (a gRPC call is reset), even
  // while its writer waits for a peer that stopped reading: a slow consumer's
  // close. Present where the transport offers it.
  std::optional<base::CancellationToken> link_abort;
  // Installed by link negotiation; signs and verifies the link's header MACs.
  std::shared_ptr<const LinkHmacSession> link_hmac;
  // Present when the link's writer can sign what it writes (header_mac.h);
  // once negotiation has installed the link's key in it, the send path leaves
  // the signing to the writer.
  std::shared_ptr<header_mac::WriterSigning> writer_signing;
  bool require_header_mac = false;
  ConnType connection_type = ConnType::Remote;

  // Whether the sender can carry a status (the far side is a served stream).
  bool carries_status() const { return sender.carries_status(); }

  // Puts the message on the connection's queue once there is room.
  // ConnectionSendError when the other end has gone (the message is dropped).
  boost::asio::awaitable<std::expected<void, DataPathError>> send(proto::Message message) const;

  // The same without waiting: Full leaves the message with the caller.
  std::expected<TrySend, DataPathError> try_send(proto::Message& message) const;

  // Puts a status on the queue, which ends the far side's stream with it. A link
  // that cannot carry one refuses it with ConnectionSendError and sends nothing,
  // as does a link whose other end has gone.
  boost::asio::awaitable<std::expected<void, DataPathError>> send_error(base::Status status) const;
};

}  // namespace vorn::datapath
