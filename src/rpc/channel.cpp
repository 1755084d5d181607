/*
 * Opens gRPC calls over one shared HTTP/2 connection and follows each to its final status. A call
 * passes a bounded queue, an optional rate limit and ensure(), which starts a connection attempt
 * or joins the running one; only then are its headers built and its stream opened. Callers, the
 * detached attempt and the deadline timers meet in the shared state, which has no lock and so
 * relies on all of them running on the channel's executor. Waiters sleep on one event and recheck
 * their own condition after a wake. A call handle holds its session, so a replaced connection
 * lives on until its calls let go.
 */
#include "rpc/channel.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include "base/log.h"
#include "net/deadline.h"
#include "rpc/deadline.h"

namespace vorn::rpc {

namespace {
constexpr std::string_view kLogTarget = "vorn_rpc::channel";

// The channel's error for a connector's: a timeout stays a timeout (the layer
// that ran out of time, if it names itself, as its cause). Where the
// connector's own words are the channel's ("connect failed", "connect timed
// out"), its causes follow at once, not the same words again.
Error connect_error(const net::Error& e) {
  const Error::Kind kind =
      e.timed_out() ? Error::Kind::ConnectTimedOut : Error::Kind::ConnectFailed;
  if (Error(kind).display() == e.display()) return Error(kind, e.cause());
  return Error(kind, base::to_cause(e));
}
}  // namespace

// Shared by every copy of a channel.
struct Channel::State : std::enable_shared_from_this<Channel::State> {
  // The event is built from the member `ex`, as the parameter `e` has been moved from by then;
  // `ex` must therefore stay declared before `event`.
  State(asio::any_io_executor e, Connector c, ChannelOptions o)
      : ex(std::move(e)), connector(std::move(c)), options(std::move(o)), event(ex) {
    // Wrapped once here: a coroutine lambda reads its captures from the closure, which
    // must outlive every attempt, so it lives in the channel state.
    if (options.connect_timeout && !options.connector_bounded)
      connector = net::with_connect_timeout(std::move(connector), *options.connect_timeout);
  }
  asio::any_io_executor ex;
  Connector connector;
  ChannelOptions options;
  // The last session that became ready; null before the first. It stays here after it is lost, so
  // its failure can still be read, and ready() tells whether it can carry calls.
  std::shared_ptr<H2Session> conn;
  bool connecting = false;
  bool closed = false;
  std::uint64_t attempts = 0;  // finished attempts, so waiters see one end
  std::size_t pending = 0;     // calls between their start and their stream
  // Start of the current rate period; rate_used counts the calls admitted since then.
  Clock::time_point rate_window{};
  std::uint64_t rate_used = 0;
  std::optional<Error> last_error;
  // Shared by callers waiting for a connection and callers waiting for a pending slot, so a wake
  // proves nothing by itself and each wait needs its loop.
  Event event;

  bool ready() const { return conn && conn->usable(); }

  void start_attempt() {
    // At most one attempt runs at a time; callers that arrive meanwhile wait for its end. It is
    // detached, so a caller that gives up does not stop it and a later call can use its
    // connection.
    if (connecting || closed) return;
    connecting = true;
    auto self = shared_from_this();
    asio::co_spawn(ex, [self]() { return self->attempt(); }, asio::detached);
  }

  asio::awaitable<void> attempt() {
    auto self = shared_from_this();
    auto started = Clock::now();
    auto stream = co_await connector(ex);
    if (!stream) {
      last_error = connect_error(stream.error());
    } else {
      auto c = H2Session::create(ex, std::move(*stream), H2Session::Role::Client, options.session);
      c->start();
      // The HTTP/2 handshake is bounded whether or not the attempt has a connect
      // timeout (then by what is left of it): a server that accepts and never
      // sends its SETTINGS would otherwise hold the attempt, and every caller
      // waiting for it, for as long as it stays silent. The limit closes the
      // connection, so the wait below ends whatever the peer does.
      const Clock::time_point handshake_end = options.connect_timeout
                                                  ? deadline_after(started, *options.connect_timeout)
                                                  : deadline_after(Clock::now(), options.handshake_timeout);
      std::optional<net::ClosingDeadline> handshake_limit;
      if (handshake_end != Clock::time_point::max()) {
        // Weak, so that the limit does not itself keep the session alive. The handler checks
        // usable() again because the handshake may have finished just before it runs.
        std::weak_ptr<H2Session> weak = c;
        handshake_limit.emplace(ex, handshake_end - Clock::now(), [weak] {
          if (auto conn = weak.lock(); conn && !conn->usable()) conn->terminate(Error(Error::Kind::ConnectTimedOut));
        });
      }
      auto ready = co_await c->wait_ready();
      // Terminating the session makes wait_ready fail like any broken handshake, so the limit has
      // to be asked whether it fired, and before reset() destroys it. Otherwise a timeout would be
      // reported as HandshakeFailed.
      const bool handshake_timed_out = !ready && handshake_limit && handshake_limit->expired();
      handshake_limit.reset();
      if (handshake_timed_out) {
        last_error = Error(Error::Kind::ConnectTimedOut);
      } else if (ready) {
        // close() reaches only the session in `conn`, and this one is still local to the attempt.
        // If the channel was closed during the handshake, the session must be ended here.
        if (closed) {
          c->terminate(Error(Error::Kind::ShuttingDown));
        } else {
          conn = std::move(c);
          last_error.reset();
        }
      } else {
        last_error = Error(Error::Kind::HandshakeFailed, base::to_cause(ready.error()));
        c->terminate(ready.error());
      }
    }
    if (last_error)
      log::debug(kLogTarget, "connection attempt failed", log::kv("error", base::chain(*last_error)));
    // These three steps run without a suspension between them, so a woken waiter sees the attempt
    // counted and `connecting` already clear, and its next ensure() can start a new attempt.
    connecting = false;
    ++attempts;
    notify(event);
  }

  // Waits for a usable connection or one failed attempt, bounded by the deadline.
  asio::awaitable<std::expected<void, Error>> ensure(Clock::time_point deadline) {
    auto self = shared_from_this();
    if (closed) co_return std::unexpected(Error(Error::Kind::ShuttingDown));
    if (ready()) co_return std::expected<void, Error>();
    // Read before the attempt starts, so that its end is noticed however soon it comes. A caller
    // waits for one attempt only: if `seen` is 4, the wait ends once `attempts` is 5, even if
    // another caller has begun a retry by then.
    std::uint64_t seen = attempts;
    start_attempt();
    asio::steady_timer guard(ex);
    // Shared with the deadline's handler, which runs on the channel's executor
    // and may already be queued when this wait ends for another reason and
    // its frame is gone: cancel() cannot take back a completion it missed.
    const auto expired = std::make_shared<std::atomic<bool>>(false);
    if (deadline != Clock::time_point::max()) {
      guard.expires_at(deadline);
      guard.async_wait([expired, self](error_code ec) {
        if (ec) return;
        expired->store(true);
        notify(self->event);
      });
    }
    while (!ready() && attempts == seen && !expired->load() && !closed) {
      co_await wait_event(event);
      // The waiter was cancelled from outside (a race it lost); the attempt goes on alone.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        guard.cancel();
        co_return std::unexpected(Error::with_text(Error::Kind::ConnectFailed, "wait cancelled"));
      }
    }
    guard.cancel();
    // Readiness is tested first, so a connection that arrives together with the deadline still
    // counts as success.
    if (ready()) co_return std::expected<void, Error>();
    if (closed) co_return std::unexpected(Error(Error::Kind::ShuttingDown));
    // The deadline passed while the attempt was still running, so the cause can only come from an
    // earlier attempt, if one failed. If the attempt ended as well, its own error is returned
    // below.
    if (expired->load() && attempts == seen) {
      base::CausePtr cause = last_error ? base::to_cause(*last_error) : nullptr;
      co_return std::unexpected(Error(Error::Kind::ConnectTimedOut, cause));
    }
    co_return std::unexpected(last_error.value_or(Error(Error::Kind::ConnectFailed)));
  }
};

Channel::Channel(asio::any_io_executor ex, Connector connector, ChannelOptions options)
    : state_(std::make_shared<State>(std::move(ex), std::move(connector), std::move(options))) {}

// The body first runs when awaited, so the Channel must exist until then. From there the copied
// pointer keeps the state alive, even if the Channel is destroyed during the wait.
asio::awaitable<std::expected<void, Error>> Channel::wait_for_connected(Clock::time_point deadline) {
  auto st = state_;
  co_return co_await st->ensure(deadline);
}

asio::awaitable<std::expected<void, Status>> Channel::wait_ready(Clock::time_point deadline) {
  auto st = state_;
  auto connected = co_await st->ensure(deadline);
  if (!connected)
    co_return std::unexpected(Status(StatusCode::Unknown, "Service was not ready: " + connected.error().display(),
                                     base::to_cause(connected.error())));
  co_return std::expected<void, Status>();
}

std::optional<Error> Channel::last_error() const {
  // The failure of an established session comes before that of an attempt, so a lost connection
  // shows up before anything has tried to reconnect.
  if (state_->conn && state_->conn->failure()) return state_->conn->failure();
  return state_->last_error;
}

bool Channel::connected() const { return state_->ready(); }

void Channel::close() {
  // Set before the session is ended and the waiters are woken, so none of them can start a new
  // attempt. An attempt already under way sees the flag when its handshake ends.
  state_->closed = true;
  if (state_->conn) state_->conn->terminate(Error(Error::Kind::ShuttingDown));
  notify(state_->event);
}

const asio::any_io_executor& Channel::executor() const { return state_->ex; }

// Holds one place among the calls waiting for the channel.
struct PendingSlot {
  std::shared_ptr<Channel::State> st;
  ~PendingSlot();
};

asio::awaitable<std::expected<ClientCall, Status>> Channel::start_call(std::string_view path,
                                                                        CallOptions options) {
  auto st = state_;
  Clock::time_point deadline = options.deadline.value_or(Clock::time_point::max());
  // default_timeout applies whenever the call has no timeout, even next to an explicit deadline,
  // and the earlier bound wins: a deadline 10 s away with a 3 s timeout ends after 3 s.
  auto timeout = options.timeout ? options.timeout : st->options.default_timeout;
  if (timeout) deadline = std::min(deadline, deadline_after(Clock::now(), *timeout));

  // The queue of calls waiting for the channel is bounded; a caller beyond it waits.
  while (st->pending >= std::max<std::size_t>(1, st->options.max_pending_calls) && !st->closed) {
    if (Clock::now() >= deadline) co_return std::unexpected(Status(StatusCode::DeadlineExceeded, "Deadline Exceeded"));
    co_await wait_event(st->event);
  }
  // A closed channel also leaves the loop above; ensure() then fails with ShuttingDown, which
  // becomes UNAVAILABLE. From here the slot gives the place back on every way out of the
  // coroutine, and so is held through the rate limit, the connection wait and the opening of the
  // stream.
  ++st->pending;
  PendingSlot slot{st};
  if (const auto& rl = st->options.rate_limit; rl && rl->count > 0) {
    auto now = Clock::now();
    if (now >= deadline_after(st->rate_window, rl->period)) {
      st->rate_window = now;
      st->rate_used = 0;
    }
    while (st->rate_used >= rl->count) {
      asio::steady_timer wait(st->ex);
      wait.expires_at(std::min(deadline, deadline_after(st->rate_window, rl->period)));
      error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (Clock::now() >= deadline) co_return std::unexpected(Status(StatusCode::DeadlineExceeded, "Deadline Exceeded"));
      // Only the first waiter to wake after the period's end opens a new one; the others find it
      // open and compete for what is left. With a count of 2 and three waiters, the first two go
      // and the third sees rate_used at 2 and waits another period.
      if (Clock::now() >= deadline_after(st->rate_window, rl->period)) {
        st->rate_window = Clock::now();
        st->rate_used = 0;
      }
    }
    // Counted before the connection is known to be ready, so a call that then fails to connect has
    // still used its place in the period.
    ++st->rate_used;
  }

  auto connected = co_await st->ensure(deadline);
  if (!connected) {
    // ConnectTimedOut covers both the call's own deadline passing and an attempt that ran into its
    // connect or handshake limit; either one gives DEADLINE_EXCEEDED.
    StatusCode code = connected.error().kind() == Error::Kind::ConnectTimedOut
                          ? StatusCode::DeadlineExceeded
                          : StatusCode::Unavailable;
    co_return std::unexpected(Status(code, connected.error().display(), base::to_cause(connected.error())));
  }

  // Layers run in order on this call's own metadata, each seeing the changes of those before it.
  // They run ahead of append_metadata, so what they add is checked too.
  for (const auto& layer : st->options.layers) layer(path, options.metadata);

  HeaderList headers;
  // Eight is the seven fixed headers below plus grpc-timeout. The names starting with a colon must
  // stay first, as HTTP/2 requires pseudo-headers before regular ones.
  headers.reserve(8 + options.metadata.size());
  headers.push_back({":method", "POST"});
  headers.push_back({":scheme", st->options.scheme});
  headers.push_back({":path", std::string(path)});
  headers.push_back({":authority", st->options.authority});
  headers.push_back({"te", "trailers"});
  headers.push_back({"content-type", "application/grpc"});
  headers.push_back({"user-agent", st->options.user_agent});
  if (deadline != Clock::time_point::max()) {
    // Measured after all the waiting, so the server is told what really remains: a 5 s deadline
    // with 2 s spent connecting sends just under 3 s.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return std::unexpected(Status(StatusCode::DeadlineExceeded, "Deadline Exceeded"));
    headers.push_back({"grpc-timeout", encode_timeout(left)});
  }
  if (!append_metadata(headers, options.metadata))
    co_return std::unexpected(Status(StatusCode::Internal, "invalid metadata key or value"));

  // Nothing suspends between ensure() and this line, so `conn` is still the session found usable.
  // A co_await added in between could let it be lost or replaced.
  auto stream = st->conn->open_stream(headers);
  if (!stream) co_return std::unexpected(stream.error());
  st->conn->arm_deadline(*stream, deadline);
  co_return ClientCall(st->conn, std::move(*stream));
}

PendingSlot::~PendingSlot() {
  --st->pending;
  notify(st->event);
}

asio::awaitable<UnaryResult> Channel::unary(std::string_view path, std::span<const std::uint8_t> request,
                                            CallOptions options) {
  UnaryResult result;
  // Set as the call's own timeout, it takes precedence over default_timeout in start_call: 30 s
  // here and a default of 5 s give 30 s. `path` and `request` are views and must stay valid until
  // the call has used them, which may be after a long connection wait.
  if (!options.timeout && !options.deadline && state_->options.request_timeout) options.timeout = state_->options.request_timeout;
  auto call = co_await start_call(path, std::move(options));
  if (!call) {
    result.status = call.error();
    co_return result;
  }
  // The result can be ignored: false means the call is over, and finish() below reports why.
  co_await call->write(request);
  call->writes_done();
  auto first = co_await call->read();
  std::optional<Bytes> extra;
  // A second read is the only way to notice a surplus message; for a proper unary reply it gives
  // nullopt at the end of the stream.
  if (first) extra = co_await call->read();
  result.status = co_await call->finish();
  result.initial_metadata = co_await call->initial_metadata();
  result.trailing_metadata = call->trailing_metadata();
  // The number of messages matters only under OK; an error status is passed on unchanged, whether
  // or not a message came with it.
  if (result.status.is_ok()) {
    if (!first) {
      result.status = Status(StatusCode::Internal, "Missing response message.");
    } else if (extra) {
      result.status = Status(StatusCode::Internal, "more than one response message for a unary call");
    } else {
      result.response = std::move(*first);
    }
  }
  co_return result;
}

ClientCall::ClientCall(std::shared_ptr<H2Session> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

ClientCall& ClientCall::operator=(ClientCall&& other) noexcept {
  if (this != &other) {
    // The call held so far is cancelled first, or its stream would run on with no handle. The
    // source is left with null pointers, so its destructor does nothing.
    cancel();
    conn_ = std::move(other.conn_);
    st_ = std::move(other.st_);
  }
  return *this;
}

ClientCall::~ClientCall() { cancel(); }

asio::awaitable<bool> ClientCall::write(std::span<const std::uint8_t> message) {
  co_return co_await write_frame(make_frame(message));
}

asio::awaitable<bool> ClientCall::write_frame(FrameBytes framed) {
  if (!st_) co_return false;
  // `framed` must include its prefix, since the subtraction is unsigned and a shorter buffer would
  // wrap to a huge size. The limit applies to the message alone, so one of exactly
  // max_send_message bytes passes.
  if (framed.size() - kFramePrefix > conn_->options().max_send_message) {
    // The first status of a call stands; a later oversized message does not replace it.
    if (!st_->status) {
      st_->status = Status(StatusCode::ResourceExhausted,
                           "Sent message larger than max (" + std::to_string(framed.size() - kFramePrefix) +
                               " vs. " + std::to_string(conn_->options().max_send_message) + ")");
      conn_->reset(*st_, NGHTTP2_CANCEL);
      notify(st_->event);
    }
    co_return false;
  }
  co_return co_await conn_->write(st_, std::move(framed));
}

bool ClientCall::writes_at_once() const { return st_ != nullptr && conn_->writes_at_once(*st_); }

bool ClientCall::write_frame_now(FrameBytes& framed) {
  // An oversized frame is only declined here; the caller's fallback to write_frame then ends the
  // call with RESOURCE_EXHAUSTED.
  if (!st_ || framed.size() - kFramePrefix > conn_->options().max_send_message || !writes_at_once()) return false;
  return conn_->write_now(*st_, framed);
}

void ClientCall::writes_done() {
  if (st_) conn_->end_client_stream(*st_);
}

asio::awaitable<std::optional<Bytes>> ClientCall::read() {
  if (!st_) co_return std::nullopt;
  co_return co_await conn_->read(st_);
}

asio::awaitable<bool> ClientCall::read_batch(InboundMessages& out, std::size_t max_bytes) {
  if (!st_) co_return false;
  co_return co_await conn_->read_batch(st_, out, max_bytes);
}

void ClientCall::recycle(InboundMessages& done) {
  if (conn_ && st_) {
    conn_->recycle(*st_, done);
  } else {
    done.clear();
  }
}

asio::awaitable<Status> ClientCall::finish() {
  if (!st_) co_return Status(StatusCode::Internal, "no call");
  // Local copies keep the stream and session alive if this handle is moved from or destroyed
  // during the wait. Destroying it cancels the call, which sets a status and wakes this loop.
  auto st = st_;
  auto conn = conn_;
  while (!st->status) co_await wait_event(st->event);
  co_return *st->status;
}

// A response without messages may consist of one header block, recognised by trailers as long as
// the headers and starting with ":status", which ordinary trailers cannot contain. It is then
// given only by trailing_metadata(), not twice.
asio::awaitable<Metadata> ClientCall::initial_metadata() {
  if (!st_) co_return Metadata();
  auto st = st_;
  auto conn = conn_;
  while (!st->headers_received && !st->status) co_await wait_event(st->event);
  // In a trailers-only response the one block is the trailers.
  if (st->remote_ended && st->trailers.empty() == false && st->headers.size() == st->trailers.size() &&
      st->trailers.front().name == ":status")
    co_return Metadata();
  co_return metadata_from_headers(st->headers);
}

Metadata ClientCall::trailing_metadata() const {
  if (!st_) return {};
  return metadata_from_headers(st_->trailers);
}

void ClientCall::cancel() {
  if (!st_ || !conn_) return;
  // A finished call already has its status, so cancelling it, directly or through the destructor,
  // changes nothing.
  if (!st_->status) {
    st_->status = Status(StatusCode::Cancelled, "Cancelled");
    conn_->reset(*st_, NGHTTP2_CANCEL);
    notify(st_->event);
  }
}

}  // namespace vorn::rpc
