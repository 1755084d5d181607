/*
 * Accepts TCP connections, runs TLS on them when configured, and turns each HTTP/2 stream into a
 * coroutine that checks the request, runs the layers and calls the handler registered for its
 * path. The accept loop, handshakes and calls share one State and hold it by shared_ptr, so it can
 * outlive the Server that made it. The accept loop runs on the server's executor, while a session
 * and its calls run on the connection's executor, and work that crosses over is posted. Setting
 * the stopping flag and closing the acceptor ends the accept loop.
 */
#include "rpc/server.h"

#include <atomic>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/executor_pool.h"
#include "base/log.h"
#include "net/accept_backoff.h"
#include "rpc/deadline.h"

namespace vorn::rpc {

namespace {
constexpr std::string_view kLogTarget = "vorn_rpc::server";

// Per-connection call slots when a concurrency limit is set.
struct Slots {
  explicit Slots(const asio::any_io_executor& ex) : event(ex) {}
  // A plain integer is enough, as the calls that change it all run on their connection's executor.
  std::uint32_t in_use = 0;
  Event event;
};
}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::any_io_executor e, ServerOptions o) : ex(std::move(e)), options(std::move(o)) {}
  asio::any_io_executor ex;
  ServerOptions options;
  std::unordered_map<std::string, Handler> routes;
  std::vector<ServerLayer> layers;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  // Weak, so the list never keeps a session alive; entries of finished sessions stay until prune
  // drops them.
  std::vector<std::weak_ptr<H2Session>> connections;
  // Atomic because the accept loop raises it on the server's executor and the handshake lowers it
  // on the connection's.
  std::atomic<std::size_t> handshaking{0};  // accepted, TLS handshake not yet done
  bool stopping = false;
  // Requested when the accept loop ends (see Server::serving_ended); the error
  // is written before.
  std::stop_source serving;
  std::optional<Error> serve_error;
  Clock::time_point cap_logged{};  // the last "cap reached" warning: one a second at most

  // Connections that count against the cap: served ones not on their way out,
  // and those in their TLS handshake.
  bool at_cap() {
    // With max_connections at 100, 97 live sessions and 3 handshakes reach the cap. A session
    // being evicted is left out of the count, so its place is free as soon as it is claimed.
    prune();
    std::size_t live = handshaking.load(std::memory_order_relaxed);
    for (auto& w : connections)
      if (auto c = w.lock(); c && !c->evicting()) ++live;
    return live >= options.max_connections;
  }
  // At the cap, the connection idle longest (holding no stream) makes room for
  // the new one: it is closed at once, its descriptor with it (a GOAWAY and
  // its linger would keep one open for each client that came meanwhile, so a
  // flood of new connections would take the descriptors the cap guards). A
  // client with no call loses nothing and connects again when it calls.
  // Connections with calls running are never taken, so a client that connects
  // and calls is served while idle connections fill the cap. False when every
  // connection holds a call.
  bool evict_idle() {
    std::shared_ptr<H2Session> oldest;
    for (auto& w : connections) {
      auto c = w.lock();
      if (!c || c->evicting() || !c->holds_no_stream()) continue;
      if (!oldest || c->idle_since() < oldest->idle_since()) oldest = std::move(c);
    }
    // Finding the oldest and claiming it are separate steps, so the claim can still fail. The next
    // oldest is not tried then, and the caller turns the new client away.
    if (!oldest || !oldest->claim_for_eviction()) return false;
    log::debug(kLogTarget, "connection cap reached: closing the connection idle longest");
    // The session is ended on its own executor, and the captured shared_ptr keeps it alive until
    // that runs.
    asio::post(oldest->executor(), [oldest]() {
      oldest->terminate(Error::with_text(Error::Kind::ConnectionClosed, "closed to make room under the connection cap"));
    });
    return true;
  }

  void prune() {
    // Both tests are needed: a closed session may still be held by a running call, so its weak_ptr
    // has not expired yet.
    std::erase_if(connections, [](const std::weak_ptr<H2Session>& w) {
      auto c = w.lock();
      return !c || c->closed();
    });
  }

  static PeerAddresses addresses_of(const net::Stream& stream) {
    net::StreamInfo info = stream.info();
    return PeerAddresses{info.remote, info.local};
  }

  void serve(net::Stream stream, asio::any_io_executor cex, PeerAddresses addresses) {
    // A TLS connection arrives here through a post after its handshake, and the server may have
    // been stopped in the meantime.
    if (stopping) {
      stream.close();
      return;
    }
    // The stream callback holds the state weakly, so an open connection alone does not keep it
    // alive. Once the state is gone, the callback starts no more calls.
    std::weak_ptr<State> weak = shared_from_this();
    // Made once per connection and shared by its streams, so concurrency_limit bounds the calls of
    // one connection, not of the whole server.
    auto slots = std::make_shared<Slots>(cex);
    auto conn = H2Session::create(
        cex, std::move(stream), H2Session::Role::Server, options.session,
        [weak, slots, addresses](H2Session& c, const std::shared_ptr<StreamState>& st) {
          auto self = weak.lock();
          if (!self) return;
          asio::co_spawn(c.executor(), self->handle(c.shared_from_this(), st, slots, addresses), asio::detached);
        });
    prune();
    connections.push_back(conn);
    conn->start();
    // A client that connects and stays silent is closed once the handshake time is up.
    auto guard = std::make_shared<asio::steady_timer>(cex);
    guard->expires_after(options.handshake_timeout);
    // The session is held weakly, so the timer does not prolong its life. The timer itself is kept
    // alive by its own handler; it is not cancelled when the session becomes ready, but fires and
    // finds nothing to do.
    std::weak_ptr<H2Session> weak_conn = conn;
    guard->async_wait([guard, weak_conn](error_code ec) {
      if (ec) return;
      if (auto c = weak_conn.lock(); c && !c->ready() && !c->closed()) {
        log::debug(kLogTarget, "closing a connection that sent no HTTP/2 preface and SETTINGS in time");
        c->terminate(Error::with_text(Error::Kind::HandshakeFailed, "no preface and SETTINGS before the deadline"));
      }
    });
  }

  // The TLS handshake of one accepted connection, beside further accepts; its
  // failure is the client's problem and is logged at DEBUG only.
  asio::awaitable<void> handshake(net::Stream tcp, asio::any_io_executor cex) {
    auto self = shared_from_this();
    // The limit closes the socket of a client that stays silent, so neither the
    // handshake nor its place under the cap outlasts it.
    // Named, not temporaries of the co_await: g++ 12 destroys those twice.
    auto accept = net::tls_accept(std::move(tcp), options.tls, std::vector<std::string>{"h2"},
                                  std::chrono::duration_cast<net::Clock::duration>(options.handshake_timeout));
    auto tls = co_await std::move(accept);
    // Lowered before the result is looked at, so a failed handshake gives back its place under the
    // cap too.
    handshaking.fetch_sub(1, std::memory_order_relaxed);
    if (!tls) {
      log::debug(kLogTarget, "tls accept error", log::kv("error", base::chain(tls.error())));
      co_return;
    }
    PeerAddresses addresses = addresses_of(*tls);
    // Goes back to the server's executor, because serve changes the connection list that the
    // accept loop also uses.
    asio::post(ex, [self, stream = std::move(*tls), cex, addresses]() mutable {
      self->serve(std::move(stream), cex, addresses);
    });
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    // However the loop ends, whoever watches the server hears of it.
    struct Ended {
      std::stop_source& serving;
      ~Ended() { serving.request_stop(); }
    } const ended{serving};
    net::AcceptBackoff backoff;
    while (!stopping && acceptor) {
      // The connection lives on one executor alone, chosen as it arrives: the
      // runtime's next context, or a strand of its own when `ex` has no pool
      // (it may run on many threads).
      auto [ec, sock] = co_await net::accept_placed(*acceptor, ex);
      // The stop may have come while the accept was pending; a socket accepted by then is closed
      // as it goes out of scope.
      if (stopping) co_return;
      if (ec) {
        // Closing the acceptor ends the pending accept with this error. No serve_error is
        // recorded, which tells an ordinary stop from a lasting failure.
        if (ec == asio::error::operation_aborted) co_return;
        if (net::accept_failure_is_lasting(ec)) {
          // The listening socket is gone as such: no retry can mend it.
          serve_error = Error::with_text(Error::Kind::ConnectionClosed, "accept failed: " + ec.message());
          co_return;
        }
        log::warn(kLogTarget, "accept failed", log::kv("error", ec.message()));
        co_await backoff.pause(ex);
        continue;
      }
      backoff.reset();
      // Zero means no cap. The order of the tests matters, since evict_idle closes a connection as
      // a side effect and may run only when the cap is reached.
      if (options.max_connections > 0 && at_cap() && !evict_idle()) {
        if (auto now = Clock::now(); now - cap_logged >= std::chrono::seconds(1)) {
          cap_logged = now;
          log::warn(kLogTarget, "grpc connection cap reached; rejecting client",
                    log::kv("max_connections", options.max_connections));
        }
        error_code ignored;
        sock.close(ignored);
        continue;
      }
      net::apply_tcp_options(sock, options.accepted);
      asio::any_io_executor cex = sock.get_executor();
      net::Stream stream = net::Stream::of(std::move(sock));
      if (options.tls) {
        // Counted before the coroutine starts, so the next accept already sees this connection in
        // at_cap. The handshake coroutine lowers the count again.
        handshaking.fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(cex, handshake(std::move(stream), cex), asio::detached);
        continue;
      }
      PeerAddresses addresses = addresses_of(stream);
      serve(std::move(stream), cex, addresses);
    }
  }

  asio::awaitable<void> handle(std::shared_ptr<H2Session> conn, std::shared_ptr<StreamState> st,
                               std::shared_ptr<Slots> slots, PeerAddresses addresses) {
    // The checks go from the outside in: method and content type are refused with an HTTP status,
    // an unsupported encoding with a gRPC status, then come the layers, the route and the slot. A
    // refused call returns before it takes a slot.
    auto self = shared_from_this();
    const HeaderList& h = st->headers;
    const std::string* method = find_header(h, ":method");
    const std::string* path = find_header(h, ":path");
    const std::string* ct = find_header(h, "content-type");
    if (method == nullptr || *method != "POST") {
      conn->refuse_http(*st, 405, {{"allow", "POST"}});
      co_return;
    }
    if (ct == nullptr || !ct->starts_with("application/grpc")) {
      conn->refuse_http(*st, 415, {});
      co_return;
    }
    if (const std::string* enc = find_header(h, "grpc-encoding"); enc != nullptr && *enc != "identity") {
      conn->finish_server_stream(*st,
                                 Status(StatusCode::Unimplemented, "grpc-encoding " + *enc + " is not supported"),
                                 {{"grpc-accept-encoding", "identity"}});
      co_return;
    }
    RequestHead head;
    head.path = path ? *path : std::string();
    if (const std::string* a = find_header(h, ":authority")) head.authority = *a;
    head.metadata = metadata_from_headers(h);
    head.addresses = addresses;
    if (const std::string* t = find_header(h, "grpc-timeout")) {
      if (auto d = parse_timeout(*t)) {
        head.deadline = deadline_after(Clock::now(), *d);
        // Armed before the layers and the wait for a slot, so time spent in either counts against
        // the client's timeout.
        conn->arm_deadline(st, head.deadline);
      }
    }
    // Layers run in the order they were added and the first refusal ends the call. They come
    // before the route lookup, so a refusal also wins over an unknown path.
    for (const auto& layer : layers) {
      std::optional<Refusal> refusal = co_await layer(head);
      if (!refusal) continue;
      if (auto* http = std::get_if<HttpRefusal>(&*refusal))
        conn->refuse_http(*st, http->status, http->headers);
      else
        conn->finish_server_stream(*st, std::get<Status>(*refusal), {});
      co_return;
    }
    auto route = routes.find(head.path);
    if (route == routes.end()) {
      conn->finish_server_stream(*st, Status(StatusCode::Unimplemented), {});
      co_return;
    }
    if (options.concurrency_limit) {
      // The count is tested again after each wake-up, because another waiting call may have taken
      // the freed slot first. With a limit of 2, a third call stays here until in_use falls to 1.
      while (slots->in_use >= *options.concurrency_limit && !st->cancelled && !st->closed && !conn->closed())
        co_await wait_event(slots->event);
      if (st->cancelled || st->closed) co_return;
    }
    // Nothing suspends between the test above and this line, so two calls on the connection's
    // executor cannot both take the last slot.
    ++slots->in_use;
    // The copy lives in this coroutine's frame, so whatever the handler captured stays valid while
    // it is suspended.
    Handler handler = route->second;
    ServerCall call(conn, st, std::move(head));
    Status status;
    // A standard exception is turned into a status here so that finish and the release of the slot
    // still run. Its text goes to the log, while the client gets a fixed message.
    try {
      status = co_await handler(call);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "handler failed", log::kv("path", call.request().path), log::kv("error", e.what()));
      status = Status(StatusCode::Unknown, "handler failed");
    }
    call.finish(status);
    --slots->in_use;
    notify(slots->event);
  }
};

ServerCall::ServerCall(std::shared_ptr<H2Session> conn, std::shared_ptr<StreamState> st, RequestHead head)
    : conn_(std::move(conn)), st_(std::move(st)), head_(std::move(head)) {}

asio::awaitable<std::optional<Bytes>> ServerCall::read() { co_return co_await conn_->read(st_); }

asio::awaitable<bool> ServerCall::read_batch(InboundMessages& out, std::size_t max_bytes) {
  co_return co_await conn_->read_batch(st_, out, max_bytes);
}

void ServerCall::recycle(InboundMessages& done) { conn_->recycle(*st_, done); }

void ServerCall::stop_reading(InboundMessages& done) { conn_->stop_reading(*st_, done); }

void ServerCall::send_initial_metadata() {
  // Makes repeated calls harmless: write_frame calls this before each message, and only the first
  // one sends headers.
  if (st_->response_submitted) return;
  HeaderList headers{{":status", "200"}, {"content-type", "application/grpc"}};
  if (!append_metadata(headers, initial_)) {
    conn_->finish_server_stream(*st_, Status(StatusCode::Internal, "invalid initial metadata"), {});
    return;
  }
  conn_->send_response_headers(*st_, headers);
}

bool ServerCall::charge(std::size_t bytes) { return conn_->charge(*st_, bytes); }

asio::awaitable<bool> ServerCall::write(std::span<const std::uint8_t> message) {
  co_return co_await write_frame(make_frame(message));
}

asio::awaitable<bool> ServerCall::write_frame(FrameBytes framed) {
  // The limit applies to the message without its frame prefix, so the frame must hold at least
  // kFramePrefix bytes or the subtraction wraps. With a limit of 100, a message of 101 bytes ends
  // the call with "(101 vs. 100)".
  std::size_t len = framed.size() - kFramePrefix;
  if (len > conn_->options().max_send_message) {
    conn_->finish_server_stream(*st_,
                                Status(StatusCode::ResourceExhausted,
                                       "Sent message larger than max (" + std::to_string(len) + " vs. " +
                                           std::to_string(conn_->options().max_send_message) + ")"),
                                {});
    co_return false;
  }
  send_initial_metadata();
  co_return co_await conn_->write(st_, std::move(framed));
}

bool ServerCall::writes_at_once() const { return st_->response_submitted && conn_->writes_at_once(*st_); }

bool ServerCall::write_frame_now(FrameBytes& framed) {
  // Refusing here neither sends anything nor finishes the stream, and the frame is left as it was.
  // The caller can still pass it to write_frame, which sends the headers or reports the size.
  if (framed.size() - kFramePrefix > conn_->options().max_send_message || !writes_at_once()) return false;
  return conn_->write_now(*st_, framed);
}

asio::awaitable<void> ServerCall::wait_done() {
  // The local copy keeps the stream state alive across the waits, even if the ServerCall is gone
  // by then.
  auto st = st_;
  // Also ends when this wait itself is cancelled (it often races another operation).
  auto cs = co_await asio::this_coro::cancellation_state;
  while (!st->cancelled && !st->closed && !st->local_finished) {
    co_await wait_event(st->event);
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void ServerCall::cancel() {
  if (st_->closed || st_->local_finished) return;
  // The flags are set before the notify, so a coroutine woken in wait_done sees the call as over
  // and leaves its loop.
  st_->local_finished = true;
  st_->cancelled = true;
  conn_->reset(*st_, 0x8 /* CANCEL */);
  notify(st_->event);
}

void ServerCall::finish(const Status& status) {
  HeaderList trailing;
  // Trailing metadata that cannot be sent replaces the handler's status with Internal.
  if (!append_metadata(trailing, trailing_)) {
    conn_->finish_server_stream(*st_, Status(StatusCode::Internal, "invalid trailing metadata"), {});
    return;
  }
  if (!st_->response_submitted) {
    // Trailers-only: initial metadata travels in the one block.
    HeaderList initial;
    if (append_metadata(initial, initial_)) trailing.insert(trailing.begin(), initial.begin(), initial.end());
  }
  conn_->finish_server_stream(*st_, status, trailing);
}

Server::Server(asio::any_io_executor ex, ServerOptions options)
    : state_(std::make_shared<State>(std::move(ex), std::move(options))) {}

Server::~Server() {
  // Only accepting stops here; sessions already running are not told to close. Use shutdown or
  // abort first to end them.
  state_->stopping = true;
  if (state_->acceptor) {
    error_code ec;
    state_->acceptor->close(ec);
  }
}

// Adding a path again replaces its handler. Calls read the routes and layers without a lock, so
// both should be filled before the server takes connections.
void Server::add_method(std::string path, Handler handler) { state_->routes[std::move(path)] = std::move(handler); }
void Server::add_layer(ServerLayer layer) { state_->layers.push_back(std::move(layer)); }

std::expected<asio::ip::tcp::endpoint, Error> Server::listen(const asio::ip::tcp::endpoint& endpoint) {
  error_code ec;
  asio::ip::tcp::acceptor acc(state_->ex);
  acc.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first error. On failure
  // the local acceptor closes itself and the state is left unchanged.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error::with_text(Error::Kind::BindFailed, ec.message()));
  // Asked of the socket because the port may differ from the one requested: binding to port 0 lets
  // the system choose.
  auto local = acc.local_endpoint(ec);
  state_->acceptor.emplace(std::move(acc));
  auto st = state_;
  // The lambda holds the state, so it survives a Server destroyed before the loop has begun to
  // run.
  asio::co_spawn(state_->ex, [st]() { return st->accept_loop(); }, asio::detached);
  return local;
}

void Server::serve(net::Stream stream, asio::any_io_executor ex, PeerAddresses addresses) {
  state_->serve(std::move(stream), std::move(ex), addresses);
}

// Ends the sessions without a grace period and returns at once; the terminations run later on each
// session's executor.
void Server::abort() {
  auto st = state_;
  st->stopping = true;
  if (st->acceptor) {
    error_code ec;
    st->acceptor->close(ec);
  }
  st->prune();
  for (auto& w : st->connections)
    if (auto c = w.lock())
      asio::post(c->executor(), [c]() { c->terminate(Error::with_text(Error::Kind::ShuttingDown, "server aborted")); });
}

const asio::any_io_executor& Server::executor() const { return state_->ex; }

std::stop_token Server::serving_ended() const { return state_->serving.get_token(); }
std::optional<Error> Server::serve_error() const {
  // The error is written before the stop is requested, so it is read only once that request is
  // seen. An empty result means either still serving or ended without a lasting accept failure.
  if (!state_->serving.stop_requested()) return std::nullopt;
  return state_->serve_error;
}

std::size_t Server::buffered_bytes() const {
  std::size_t total = 0;
  for (auto& w : state_->connections)
    if (auto c = w.lock()) total += c->buffered_bytes();
  return total;
}

std::size_t Server::kept_ring_bytes() const {
  std::size_t total = 0;
  for (auto& w : state_->connections)
    if (auto c = w.lock()) total += c->kept_ring_bytes();
  return total;
}

std::size_t Server::connection_count() const {
  // Pruned first, so sessions that have closed are not counted.
  state_->prune();
  return state_->connections.size();
}

// Stops accepting, sends each session a goaway, and waits for the sessions to close. Those left
// when the grace period ends have their calls cancelled, and the coroutine returns without waiting
// for that to finish.
asio::awaitable<void> Server::shutdown(Clock::duration grace) {
  auto st = state_;
  st->stopping = true;
  if (st->acceptor) {
    error_code ec;
    st->acceptor->close(ec);
  }
  st->prune();
  for (auto& w : st->connections)
    if (auto c = w.lock()) asio::post(c->executor(), [c]() { c->goaway(); });
  auto deadline = deadline_after(Clock::now(), grace);
  asio::steady_timer tick(st->ex);
  // Polls every 10 ms and returns early once no session is left. The sleep is not shortened to fit
  // the deadline, so the wait can overrun it by about one tick.
  while (Clock::now() < deadline) {
    st->prune();
    if (st->connections.empty()) co_return;
    tick.expires_after(std::chrono::milliseconds(10));
    error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  st->prune();
  for (auto& w : st->connections)
    if (auto c = w.lock())
      asio::post(c->executor(), [c]() {
        c->cancel_all(Error::with_text(Error::Kind::ShuttingDown, "server shutdown deadline passed"));
      });
  log::info(kLogTarget, "server shutdown cancelled the calls still running",
            log::kv("connections", st->connections.size()));
}

}  // namespace vorn::rpc
