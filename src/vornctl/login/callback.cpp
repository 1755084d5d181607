#include "vornctl/login/callback.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "auth/token_time.h"
#include "base/deadline.h"
#include "base/log.h"
#include "base/utf8.h"

namespace vorn::vornctl::login {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "vornctl::commands::login";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space, "%XX" a byte, anything else itself; then the bytes as UTF-8.
std::string form_unescape(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return base::lossy_utf8(bytes);
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

std::string reply(std::string_view status_line, std::string_view body) {
  return fmt::format("{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status_line, body.size(), body);
}

}  // namespace

std::string request_target(std::string_view bytes) {
  std::string text = base::lossy_utf8(bytes);
  std::string_view line(text);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (word == 1 && i > start) return std::string(line.substr(start, i - start));
  }
  return "/";
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair_text = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair_text.empty()) continue;
    auto eq = pair_text.find('=');
    std::string_view name = pair_text.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair_text.substr(eq + 1);
    out.emplace_back(form_unescape(name), form_unescape(value));
  }
  return out;
}

std::variant<OtherPath, CallbackParams> read_callback_request(std::string_view bytes, std::string_view redirect_path) {
  std::string url = "http://localhost" + request_target(bytes);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) parsed = boost::urls::parse_uri("http://localhost/");
  std::string_view path = parsed->encoded_path();
  if ((path.empty() ? std::string_view("/") : path) != redirect_path) return OtherPath{};
  CallbackParams params;
  if (!parsed->has_query()) return params;
  for (auto& [name, value] : form_decode(parsed->encoded_query())) {
    if (name == "code") params.code = std::move(value);
    else if (name == "state") params.state = std::move(value);
    else if (name == "error") params.error = std::move(value);
    else if (name == "error_description") params.error_description = std::move(value);
  }
  return params;
}

std::string not_found_reply() { return reply("HTTP/1.1 404 Not Found", ""); }
std::string success_reply() {
  return reply("HTTP/1.1 200 OK", "<html><body>Authentication complete. You may close this tab.</body></html>");
}
std::string state_refused_reply() { return provider_error_reply("state mismatch"); }
std::string provider_error_reply(std::string_view error) {
  return reply("HTTP/1.1 400 Bad Request", fmt::format("<html><body>Sign-in failed: {}</body></html>", html_escape(error)));
}

Clock::time_point deadline_after(Clock::time_point now, std::uint64_t seconds) {
  return base::deadline_after(now, auth::secs(seconds));
}

// What the listener's tasks share. Only touched on `strand`.
struct CallbackListener::Session {
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::string redirect_path;
  // The state this run sent: a redirect carrying another is refused (any local
  // process can connect, and must not end the run for the browser).
  std::string expected_state;
  // The first request on the redirect path, or why the wait ended.
  std::optional<LoginResult<CallbackParams>> outcome;
  // Open connections, oldest first, so the end of the wait can close them all
  // and a full listener the one that has waited longest.
  std::vector<tcp::socket*> connections;
  std::size_t tasks = 0;  // connection tasks not yet finished
  // Never expires: cancelling it wakes the waiting loop.
  asio::steady_timer wake;

  Session(asio::any_io_executor ex, std::string path)
      : strand(asio::make_strand(ex)), acceptor(strand), redirect_path(std::move(path)), wake(strand) {}

  void finish(LoginResult<CallbackParams> result) {
    if (!outcome) outcome = std::move(result);
    wake.cancel();
  }
};

namespace {

using Session = CallbackListener::Session;

asio::awaitable<void> write_reply(tcp::socket& socket, asio::steady_timer& timer, std::string bytes) {
  using namespace asio::experimental::awaitable_operators;
  // A failed or stalled write is ignored: the outcome does not depend on it.
  auto written = co_await (asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  (void)written;
}

// One connection: one read within its own deadline, one reply, closed.
asio::awaitable<void> serve_connection(Session* s, tcp::socket socket, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  s->connections.push_back(&socket);
  asio::steady_timer timer(s->strand);
  const auto now = Clock::now();
  timer.expires_at(deadline - now > kConnectionReadLimit ? now + kConnectionReadLimit : deadline);
  std::array<char, kCallbackReadSize> buffer;
  auto read = co_await (socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // A connection that sends nothing and closes its side has read nothing: its
  // request line is empty, its target "/".
  const bool got = read.index() == 0 && (!std::get<0>(std::get<0>(read)) || std::get<0>(std::get<0>(read)) == asio::error::eof);
  if (got && !s->outcome) {
    const std::size_t n = std::get<1>(std::get<0>(read));
    auto request = read_callback_request(std::string_view(buffer.data(), n), s->redirect_path);
    if (std::holds_alternative<OtherPath>(request)) {
      log::debug(kTarget, "request for another path answered 404");
      co_await write_reply(socket, timer, not_found_reply());
    } else if (const auto& state = std::get<CallbackParams>(request).state;
               state && !constant_time_equal(*state, s->expected_state)) {
      log::debug(kTarget, "redirect with another state refused; still waiting");
      co_await write_reply(socket, timer, state_refused_reply());
    } else {
      auto& params = std::get<CallbackParams>(request);
      std::string bytes = params.error ? provider_error_reply(*params.error) : success_reply();
      co_await write_reply(socket, timer, std::move(bytes));
      log::debug(kTarget, "browser redirect received");
      s->finish(std::move(params));
    }
  } else if (read.index() == 1) {
    log::debug(kTarget, "connection sent no request line in time; closed");
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  std::erase(s->connections, &socket);
}

void task_done(Session* s) {
  --s->tasks;
  s->wake.cancel();
}

asio::awaitable<LoginResult<CallbackParams>> serve(Session* s, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline_timer(s->strand);
  deadline_timer.expires_at(deadline);
  while (!s->outcome) {
    s->wake.expires_at(Clock::time_point::max());
    auto next = co_await (s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                          deadline_timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          s->wake.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 1) {
      if (!std::get<0>(std::get<1>(next))) s->finish(std::unexpected(CliError{std::string(kTimeoutMessage), nullptr}));
      continue;
    }
    if (next.index() == 2) continue;  // a connection finished; the loop looks at the outcome
    auto& [ec, socket] = std::get<0>(next);
    if (ec) {
      s->finish(std::unexpected(CliError{"accepting connection", base::io_cause(ec)}));
      continue;
    }
    // Counted by tasks: a task lists its connection only once it runs.
    if (s->tasks >= kMaxCallbackConnections && !s->connections.empty()) {
      // The browser sends its request at once; whoever has sent nothing for
      // longest makes room, never the newcomer.
      log::debug(kTarget, "too many callback connections; the oldest closed unanswered");
      tcp::socket* oldest = s->connections.front();
      s->connections.erase(s->connections.begin());
      boost::system::error_code ignored;
      oldest->close(ignored);
    }
    ++s->tasks;
    asio::co_spawn(s->strand, serve_connection(s, std::move(socket), deadline), [s](std::exception_ptr) { task_done(s); });
  }
  boost::system::error_code ignored;
  s->acceptor.close(ignored);
  for (tcp::socket* socket : s->connections) socket->close(ignored);
  while (s->tasks > 0) {
    s->wake.expires_at(Clock::time_point::max());
    auto waited = co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
  }
  co_return std::move(*s->outcome);
}

}  // namespace

LoginResult<CallbackListener> CallbackListener::bind(asio::any_io_executor ex, const RedirectTarget& target,
                                                     std::string expected_state) {
  auto session = std::make_shared<Session>(ex, target.path);
  session->expected_state = std::move(expected_state);
  std::string host = target.host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, target.port);
  } else {
    tcp::resolver resolver(ex);
    auto results = resolver.resolve(host, std::to_string(target.port), ec);
    if (!ec)
      for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  const std::string what = fmt::format("binding {}:{}", target.host, target.port);
  if (endpoints.empty()) return std::unexpected(login_error(what, "could not resolve to any address"));
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::acceptor& a = session->acceptor;
    boost::system::error_code e;
    a.open(endpoint.protocol(), e);
    if (!e) a.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) a.bind(endpoint, e);
    if (!e) a.listen(asio::socket_base::max_listen_connections, e);
    if (!e) return CallbackListener(std::move(session));
    boost::system::error_code ignored;
    a.close(ignored);
    last = e;
  }
  return std::unexpected(CliError{what, base::io_cause(last)});
}

std::uint16_t CallbackListener::port() const {
  boost::system::error_code ec;
  auto endpoint = session_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

asio::awaitable<LoginResult<CallbackParams>> CallbackListener::wait(Clock::time_point deadline) {
  auto served = co_await asio::co_spawn(session_->strand, serve(session_.get(), deadline), asio::use_awaitable);
  co_return served;
}

}  // namespace vorn::vornctl::login
