// The server side: accepts connections, runs the request layers and dispatches each
// call by its :path to a handler coroutine. An unknown path is answered with
// grpc-status 12 in a trailers-only response and reaches no handler.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "net/connector.h"
#include "net/stream.h"
#include "net/tls.h"
#include "rpc/errors.h"
#include "rpc/extensions.h"
#include "rpc/h2_session.h"
#include "rpc/metadata.h"
#include "rpc/status.h"

namespace vorn::rpc {

// The TCP endpoints of the connection a call arrived on, when it has them (a
// stream served from elsewhere, such as a test pipe, may have none).
struct PeerAddresses {
  std::optional<asio::ip::tcp::endpoint> remote;
  std::optional<asio::ip::tcp::endpoint> local;
};

// What the server knows of a request before its handler runs.
struct RequestHead {
  std::string path;
  std::string authority;
  Metadata metadata;  // custom metadata; request layers may add to it
  Clock::time_point deadline = Clock::time_point::max();
  PeerAddresses addresses;
  Extensions extensions;  // typed values request layers leave for later layers and the handler
};

// One call in progress on the server side, handed to its handler.
class ServerCall {
 public:
  ServerCall(std::shared_ptr<H2Session> conn, std::shared_ptr<StreamState> st, RequestHead head);

  const RequestHead& request() const { return head_; }
  // The next request message; nullopt at the end of the requests, on cancellation, or
  // when an inbound fault already ended the call.
  asio::awaitable<std::optional<Bytes>> read();
  // The request messages queued now, appended to `out` (see H2Session::read_batch);
  // false where read would give nullopt.
  asio::awaitable<bool> read_batch(InboundMessages& out, std::size_t max_bytes);
  // Hands the buffers of read messages back for reuse (see H2Session::recycle).
  void recycle(InboundMessages& done);
  // For a reader that stops before the requests end: hands back `done` and
  // the room its rings keep (see H2Session::stop_reading).
  void stop_reading(InboundMessages& done);
  // Sends a message (response headers first, with the initial metadata). False when
  // the call is over: the client went away, the deadline passed.
  asio::awaitable<bool> write(std::span<const std::uint8_t> message);
  asio::awaitable<bool> write_frame(FrameBytes framed);
  // For a writer outside its coroutine: true when write_frame_now would send
  // a frame at once (the response headers are out already and the connection
  // writes without a wait, see H2Session::writes_at_once).
  bool writes_at_once() const;
  // Sends `framed` at once where writes_at_once holds and it is within the
  // size limit (true, `framed` taken); else false with `framed` as it was,
  // for write_frame.
  bool write_frame_now(FrameBytes& framed);
  // Counts `bytes` the handler holds for this call (beyond its messages) in the
  // connection's memory budget until the call's stream closes; false, with
  // nothing counted, when the budget has no room for them.
  bool charge(std::size_t bytes);
  // Sent with the first message, or in the trailers-only response.
  Metadata& initial_metadata() { return initial_; }
  Metadata& trailing_metadata() { return trailing_; }
  // Sends the response headers now, before any message.
  void send_initial_metadata();
  // The client reset the stream, the deadline passed or the connection is gone.
  bool cancelled() const { return st_->cancelled || (st_->closed && !st_->local_finished); }
  // Ends the call from our side with RST_STREAM(CANCEL); the client sees CANCELLED.
  void cancel();
  // Waits until the call is cancelled or finished (for handlers that only write).
  asio::awaitable<void> wait_done();
  const asio::any_io_executor& executor() const { return conn_->executor(); }

  // Used by the server after the handler returns.
  void finish(const Status& status);

 private:
  std::shared_ptr<H2Session> conn_;
  std::shared_ptr<StreamState> st_;
  RequestHead head_;
  Metadata initial_;
  Metadata trailing_;
};

using Handler = std::function<asio::awaitable<Status>(ServerCall&)>;

// A request layer's refusal: a plain HTTP answer (401 with www-authenticate, 403) or
// a gRPC status in a trailers-only response.
struct HttpRefusal {
  unsigned status = 403;
  HeaderList headers;
};
using Refusal = std::variant<HttpRefusal, Status>;
// Runs before routing; nullopt lets the request through.
using ServerLayer = std::function<asio::awaitable<std::optional<Refusal>>(RequestHead&)>;

struct ServerOptions {
  SessionOptions session = [] {
    SessionOptions s;
    s.keepalive_interval = std::chrono::seconds(120);
    s.keepalive_timeout = std::chrono::seconds(20);
    s.keepalive_while_idle = true;
    // A connection with no call is closed after this; connections that dial
    // and call at once never sit idle so long.
    s.max_idle = std::chrono::seconds(30);
    // Each call holds its stream's charge and its handler's state: a bound per
    // connection, beside the memory budget.
    s.max_concurrent_streams = 256;
    return s;
  }();
  // Connections a listener serves at once, those in their TLS handshake
  // included; one more is closed as it is accepted. With the session's memory
  // budget and stream bound this bounds what unauthenticated peers can make
  // the server hold. 0: no cap.
  std::uint32_t max_connections = 1024;
  // Calls handled at once per connection; further ones wait for a free slot.
  std::optional<std::uint32_t> concurrency_limit;
  // TLS on every accepted connection, with ALPN "h2"; none serves h2c.
  std::shared_ptr<const net::TlsServerContext> tls;
  // Accepted sockets: no Nagle delay, and keepalive probes so a peer that vanished
  // without a word does not hold its connection for ever.
  net::TcpOptions accepted{.keepalive_idle = std::chrono::seconds(60)};
  // A new connection must finish its TLS handshake and send the HTTP/2 preface and
  // SETTINGS within this time; a silent one is closed instead of held until keepalive.
  std::chrono::milliseconds handshake_timeout{10000};
};

class Server {
 public:
  Server(asio::any_io_executor ex, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void add_method(std::string path, Handler handler);
  void add_layer(ServerLayer layer);

  // Binds and starts accepting; returns the bound endpoint (port 0 picks one).
  std::expected<asio::ip::tcp::endpoint, Error> listen(const asio::ip::tcp::endpoint& endpoint);
  // Serves one connection accepted elsewhere (a TLS stream, a test pipe).
  void serve(net::Stream stream, asio::any_io_executor ex, PeerAddresses addresses = {});

  // Stops accepting, sends GOAWAY, lets running calls finish within `grace`, then
  // cancels what is left and closes.
  asio::awaitable<void> shutdown(Clock::duration grace);
  // Stops accepting and drops every connection at once, without GOAWAY.
  void abort();
  // Stopped once the server no longer accepts by its own doing: shut down or
  // aborted, or an accept failure that no retry can mend (serve_error then
  // holds it). From any thread.
  std::stop_token serving_ended() const;
  // The accept failure that ended serving; none while serving, or when the
  // server was stopped. Read it once serving_ended() has fired.
  std::optional<Error> serve_error() const;
  std::size_t connection_count() const;
  // Message bytes all connections hold for their open streams, both directions.
  std::size_t buffered_bytes() const;
  // The room all connections' receive rings keep (H2Session::kept_ring_bytes).
  std::size_t kept_ring_bytes() const;
  // The server's own bookkeeping (accepting, serve, shutdown, connection_count) runs
  // here; give the server a strand when the io_context runs on several threads.
  const asio::any_io_executor& executor() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::rpc
