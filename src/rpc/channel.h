// The client side: a channel is one HTTP/2 connection to one server, opened through
// a connector, on which calls are multiplexed. A lost connection is replaced on the
// next call; calls that were on it end with UNAVAILABLE and the cause.
//
// Calls and the channel run on the channel's executor: spawn the coroutines that use
// them there (it is a strand when the runtime has more threads).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/connector.h"
#include "rpc/errors.h"
#include "rpc/h2_session.h"
#include "rpc/metadata.h"
#include "rpc/status.h"

namespace vorn::rpc {

// Opens the byte stream to the server: plain TCP, a CONNECT tunnel, TLS over either
// (net/connector.h). Its failure becomes ConnectFailed (ConnectTimedOut for a timeout)
// with the connector's error as the cause.
using net::Connector;

// A client request layer: adds or replaces headers of each call before it leaves.
using ClientLayer = std::function<void(std::string_view path, Metadata& metadata)>;

struct ChannelOptions {
  SessionOptions session;
  std::string authority = "localhost";
  std::string scheme = "http";
  std::string user_agent = "vornctl-rpc/0.1";
  std::vector<ClientLayer> layers;
  std::optional<Clock::duration> default_timeout;  // a deadline for calls that set none
  // Bounds one connection attempt: the connector and the HTTP/2 handshake together.
  std::optional<Clock::duration> connect_timeout;
  // Set when the connector bounds each of its uses by connect_timeout itself (a
  // link's connector does, and names the layer whose time ran out, such as a
  // proxy that never answered): the channel then bounds only the HTTP/2
  // handshake, by what is left. A second bound of the same length around the
  // connector would run out first, with a bare timeout.
  bool connector_bounded = false;
  // Bounds the wait for the server's HTTP/2 preface and SETTINGS when no
  // connect_timeout is set, as a server bounds a silent client's.
  Clock::duration handshake_timeout = std::chrono::seconds(10);
  // A deadline for unary calls that set none. Streaming calls never get it: the
  // long-lived data-plane stream must not be cut by a per-request bound.
  std::optional<Clock::duration> request_timeout;
  // Calls waiting for the channel (a connection, a rate-limit slot) at once; further
  // callers wait for room. 0 is taken as 1.
  std::size_t max_pending_calls = 1024;
  // At most `count` calls start per `period`; later ones wait for the next period.
  struct RateLimit {
    std::uint64_t count = 0;
    Clock::duration period{};
  };
  std::optional<RateLimit> rate_limit;
};

struct CallOptions {
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::duration> timeout;  // from the call's start; the earlier bound wins
  Metadata metadata;
};

// One call in progress on the client side. Reads and writes may run in two
// coroutines at once (bidi); each of them alone is sequential.
class ClientCall {
 public:
  ClientCall() = default;
  ClientCall(std::shared_ptr<H2Session> conn, std::shared_ptr<StreamState> st);
  ClientCall(ClientCall&&) noexcept = default;
  ClientCall& operator=(ClientCall&&) noexcept;
  ~ClientCall();

  // Sends one message; waits while the stream's send buffer is full. False when the
  // call is over (see finish()).
  asio::awaitable<bool> write(std::span<const std::uint8_t> message);
  // Sends a message already framed with begin_frame/seal_frame (no copy).
  asio::awaitable<bool> write_frame(FrameBytes framed);
  // For a writer outside its coroutine: true when write_frame_now would send
  // a frame at once (see H2Session::writes_at_once).
  bool writes_at_once() const;
  // Sends `framed` at once where writes_at_once holds and it is within the
  // size limit (true, `framed` taken); else false with `framed` as it was,
  // for write_frame.
  bool write_frame_now(FrameBytes& framed);
  // No more messages from our side.
  void writes_done();
  // The next response message; nullopt at the end of the responses or on failure.
  asio::awaitable<std::optional<Bytes>> read();
  // The response messages queued now, appended to `out` (see H2Session::read_batch);
  // false where read would give nullopt.
  asio::awaitable<bool> read_batch(InboundMessages& out, std::size_t max_bytes);
  // Hands the buffers of read messages back for reuse (see H2Session::recycle).
  void recycle(InboundMessages& done);
  // Waits for the final status; trailing metadata is then available.
  asio::awaitable<Status> finish();
  // Waits for the response headers (or the end of the call).
  asio::awaitable<Metadata> initial_metadata();
  Metadata trailing_metadata() const;
  // Resets the stream; the status becomes CANCELLED.
  void cancel();
  bool valid() const { return st_ != nullptr; }

 private:
  std::shared_ptr<H2Session> conn_;
  std::shared_ptr<StreamState> st_;
};

struct UnaryResult {
  Status status;
  Bytes response;
  Metadata initial_metadata;
  Metadata trailing_metadata;
};

class Channel {
 public:
  Channel(asio::any_io_executor ex, Connector connector, ChannelOptions options = {});

  // Connects if needed and waits until the connection is ready or the deadline passes.
  // The failure cause of the last attempt is kept (see last_error()).
  asio::awaitable<std::expected<void, Error>> wait_for_connected(Clock::time_point deadline);
  // The readiness step of a generated client's call: wait_for_connected, its failure
  // given as the status UNKNOWN "Service was not ready: <the error's text>" with the
  // error as the status's source, so the caller sees why nothing was sent.
  asio::awaitable<std::expected<void, Status>> wait_ready(Clock::time_point deadline);
  // Opens a call. Fails with UNAVAILABLE (and the cause) when no connection can be had.
  asio::awaitable<std::expected<ClientCall, Status>> start_call(std::string_view path, CallOptions options = {});
  // One request, one response.
  asio::awaitable<UnaryResult> unary(std::string_view path, std::span<const std::uint8_t> request,
                                     CallOptions options = {});

  std::optional<Error> last_error() const;
  bool connected() const;
  // Closes the connection; running calls end with UNAVAILABLE.
  void close();
  const asio::any_io_executor& executor() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::rpc
