// Connection: one entry of the connection table, what the data plane knows of a
// live stream (a link to another node, or a local application's link).
//
// An entry is immutable once it is published; a change publishes a changed copy.
// The sender is the sending half of the bounded queue that feeds the stream's
// outbound side. The queue itself belongs to the transport, so the entry holds it
// through a small type-erased handle and the tables never see transport code. The
// client configuration and the link HMAC session are built by the transport and
// link-negotiation code and held here by shared pointer only.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/cancellation.h"
#include "datapath/errors.h"
#include "datapath/tables/conn_type.h"
#include "proto/messages.h"

namespace vorn::config {
struct ClientConfig;
}  // namespace vorn::config

namespace vorn::datapath {

class LinkHmacSession;

// An error status for the other end of a served stream (a gRPC status code and its
// message); the data plane reports failures to local applications this way.
struct StreamError {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

// An item of a served stream's queue: a message, or an error status.
using ServerItem = std::variant<proto::Message, StreamError>;

enum class SendResult : std::uint8_t { Sent, Full, Closed };

// The sending half of one bounded queue, whatever queue the transport uses.
template <class Item>
class BoundedSender {
 public:
  // Implemented by the transport over its own queue. Thread-safe.
  class Channel {
   public:
    virtual ~Channel() = default;
    // Queues the item when there is room and leaves it where it is otherwise.
    virtual SendResult try_send(Item& item) = 0;
    // Queues the item as soon as there is room, waiting senders served in order;
    // `done(false)` when the receiving side has closed and the item was dropped.
    virtual void send(Item item, std::function<void(bool)> done) = 0;
    virtual bool is_closed() const = 0;
  };

  BoundedSender() = default;
  explicit BoundedSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  SendResult try_send(Item& item) const { return channel_ ? channel_->try_send(item) : SendResult::Closed; }
  void send(Item item, std::function<void(bool)> done) const {
    if (channel_)
      channel_->send(std::move(item), std::move(done));
    else
      done(false);
  }
  bool is_closed() const { return !channel_ || channel_->is_closed(); }
  const std::shared_ptr<Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<Channel> channel_;
};

// An in-process bounded queue: the channel of a local application's link, and of tests.
template <class Item>
class LocalQueue final : public BoundedSender<Item>::Channel {
 public:
  explicit LocalQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  SendResult try_send(Item& item) override {
    std::lock_guard lock(mu_);
    if (closed_) return SendResult::Closed;
    if (items_.size() >= capacity_ || !waiting_.empty()) return SendResult::Full;
    items_.push_back(std::move(item));
    return SendResult::Sent;
  }

  void send(Item item, std::function<void(bool)> done) override {
    bool ok = true;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        ok = false;
      } else if (items_.size() < capacity_ && waiting_.empty()) {
        items_.push_back(std::move(item));
      } else {
        waiting_.emplace_back(std::move(item), std::move(done));
        return;
      }
    }
    if (done) done(ok);
  }

  bool is_closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Receiving side: the oldest item, letting the first waiting sender in.
  std::optional<Item> try_recv() {
    std::function<void(bool)> admitted;
    std::optional<Item> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out = std::move(items_.front());
      items_.pop_front();
      if (!waiting_.empty()) {
        items_.push_back(std::move(waiting_.front().first));
        admitted = std::move(waiting_.front().second);
        waiting_.pop_front();
      }
    }
    if (admitted) admitted(true);
    return out;
  }

  // Closes the receiving side: queued and waiting items are dropped.
  void close() {
    std::deque<std::pair<Item, std::function<void(bool)>>> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      items_.clear();
      dropped.swap(waiting_);
    }
    for (auto& [item, done] : dropped)
      if (done) done(false);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<Item> items_;
  std::deque<std::pair<Item, std::function<void(bool)>>> waiting_;
};

// How a connection's outbound stream is fed: a stream this node serves (items are
// messages or error statuses) or one it opened (items are messages).
struct ConnectionSender {
  struct Server {
    BoundedSender<ServerItem> channel;
  };
  struct Client {
    BoundedSender<proto::Message> channel;
  };
  std::variant<Server, Client> kind;

  static ConnectionSender server(BoundedSender<ServerItem> channel) { return {Server{std::move(channel)}}; }
  static ConnectionSender client(BoundedSender<proto::Message> channel) { return {Client{std::move(channel)}}; }
  bool is_server() const { return std::holds_alternative<Server>(kind); }
  bool is_client() const { return std::holds_alternative<Client>(kind); }
};

// A transport address as the transport reported it.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct Connection {
  ConnectionSender sender;
  // Present for connections this node dialled.
  std::shared_ptr<const config::ClientConfig> client_config;
  std::optional<std::string> link_id;
  std::optional<std::string> peer_node_id;
  std::optional<SocketAddress> remote_addr;
  std::optional<SocketAddress> local_addr;
  // Cancelling it ends the connection's task (disconnection).
  std::optional<base::CancellationToken> cancellation_token;
  // Installed by link negotiation; signs and verifies the link's header MACs.
  std::shared_ptr<const LinkHmacSession> link_hmac;
  bool require_header_mac = false;
  ConnType connection_type = ConnType::Remote;

  std::optional<std::string> get_link_id() const { return link_id; }

  // Puts the message on the connection's queue once there is room; `done` gets
  // ConnectionSendError when the other end has gone (the message is dropped).
  // A served stream gets it as a message item.
  void send(proto::Message message, std::function<void(std::expected<void, DataPathError>)> done) const;

  // The same without waiting: Full leaves the message with the caller.
  std::expected<SendResult, DataPathError> try_send(proto::Message& message) const;

  // Puts an error status on a served stream's queue; a stream this node opened
  // cannot carry one, and nothing is sent.
  void send_error(StreamError status, std::function<void(std::expected<void, DataPathError>)> done) const;
};

}  // namespace vorn::datapath
