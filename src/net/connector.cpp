#include "net/connector.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/run_until.h"

namespace vorn::net {

namespace {

struct TcpTarget {
  std::string host;
  std::uint16_t port;
  TcpOptions options;
};

asio::awaitable<ConnectResult> connect_tcp(std::shared_ptr<const TcpTarget> target, asio::any_io_executor ex) {
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(Error::with_text(Error::Kind::ConnectFailed, rec.message()));
  asio::ip::tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(Error::with_text(Error::Kind::ConnectFailed, cec.message()));
  apply_tcp_options(sock, target->options);
  co_return Stream::of(std::move(sock));
}

// The attempt's result, unless the timeout or a cancellation of the caller comes
// first; the caller never waits for an attempt that lost (run_until).
// With a stage, a timeout's error is the one it names.
asio::awaitable<ConnectResult> bounded(asio::awaitable<ConnectResult> attempt, Clock::duration timeout,
                                       asio::any_io_executor ex, std::shared_ptr<const DialStage> stage = nullptr) {
  auto run = co_await base::run_until(std::move(attempt), ex, timeout);
  switch (run.end) {
    case base::RunEnd::Done: break;
    case base::RunEnd::TimedOut:
      co_return std::unexpected(stage ? stage->timeout_error() : Error(Error::Kind::ConnectTimedOut));
    case base::RunEnd::Stopped:
    case base::RunEnd::Cancelled:
      co_return std::unexpected(
          Error::with_text(Error::Kind::ConnectFailed, error_code(asio::error::operation_aborted).message()));
  }
  if (!run.value) co_return std::unexpected(Error::with_text(Error::Kind::ConnectFailed, "the connect attempt failed"));
  co_return std::move(*run.value);
}

}  // namespace

std::optional<Clock::duration> connect_timeout_of(Clock::duration configured) {
  if (std::chrono::duration_cast<std::chrono::milliseconds>(configured).count() == 0) return std::nullopt;
  return configured;
}

void apply_tcp_options(int fd, const TcpOptions& options) {
  int on = options.no_delay ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (options.keepalive_idle) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
    int idle = static_cast<int>(std::max<std::chrono::seconds::rep>(1, options.keepalive_idle->count()));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  }
  if (options.unsent_limit) {
    const int limit = *options.unsent_limit;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }
}

Connector tcp_connector(std::string host, std::uint16_t port, TcpOptions options) {
  auto target = std::make_shared<const TcpTarget>(TcpTarget{std::move(host), port, options});
  return [target](asio::any_io_executor ex) -> asio::awaitable<ConnectResult> {
    if (target->options.connect_timeout) return bounded(connect_tcp(target, ex), *target->options.connect_timeout, ex);
    return connect_tcp(target, ex);
  };
}

Connector with_connect_timeout(Connector inner, Clock::duration timeout) {
  auto shared = std::make_shared<const Connector>(std::move(inner));
  return [shared, timeout](asio::any_io_executor ex) -> asio::awaitable<ConnectResult> {
    return [](std::shared_ptr<const Connector> c, Clock::duration t, asio::any_io_executor e)
               -> asio::awaitable<ConnectResult> {
      // The attempt holds the connector: it may run on after a timeout has
      // ended this use (and a connector written as a coroutine lambda keeps its
      // captures in the connector).
      auto attempt = [](std::shared_ptr<const Connector> own, asio::any_io_executor at)
          -> asio::awaitable<ConnectResult> { co_return co_await (*own)(at); }(c, e);
      co_return co_await bounded(std::move(attempt), t, e);
    }(shared, timeout, ex);
  };
}

void DialStage::enter(TimeoutError error) {
  const std::lock_guard lock(mu_);
  current_ = std::move(error);
}

void DialStage::leave() {
  TimeoutError gone;
  const std::lock_guard lock(mu_);
  gone.swap(current_);
}

Error DialStage::timeout_error() const {
  const std::lock_guard lock(mu_);
  if (!current_) return Error(Error::Kind::ConnectTimedOut);
  return current_(limit_).as_timeout();
}

Connector with_connect_timeout(StagedConnector make, Clock::duration timeout) {
  auto shared = std::make_shared<const StagedConnector>(std::move(make));
  return [shared, timeout](asio::any_io_executor ex) -> asio::awaitable<ConnectResult> {
    return [](std::shared_ptr<const StagedConnector> m, Clock::duration t, asio::any_io_executor e)
               -> asio::awaitable<ConnectResult> {
      auto stage = std::make_shared<DialStage>(t);
      // Made for this use alone, and held by its attempt as above.
      auto own = std::make_shared<const Connector>((*m)(stage));
      auto attempt = [](std::shared_ptr<const Connector> c, asio::any_io_executor at)
          -> asio::awaitable<ConnectResult> { co_return co_await (*c)(at); }(std::move(own), e);
      co_return co_await bounded(std::move(attempt), t, e, std::move(stage));
    }(shared, timeout, ex);
  };
}

}  // namespace vorn::net
