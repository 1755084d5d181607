// The loopback listener the browser is redirected to, and what it makes of the
// one request line it reads from each connection.
//
// Connections are served side by side, each with its own read deadline: a
// browser's idle preconnect, or any local process that connects and sends
// nothing, cannot hold the callback while the real redirect waits behind it. The
// first request on the redirect path ends the wait; every other connection is
// then closed. All of it runs on the listener's strand, so its state needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vornctl/login/authorization.h"

namespace vorn::vornctl::login {

// A connection gets one read of at most this many bytes; only its request line is used.
inline constexpr std::size_t kCallbackReadSize = 4096;
// How long one connection may take to send its request line, within the overall
// deadline: long enough for any browser, short enough that idle sockets go.
inline constexpr std::chrono::seconds kConnectionReadLimit{10};
// Connections served at once; one more closes the oldest unanswered. A browser
// opens a handful at most.
inline constexpr std::size_t kMaxCallbackConnections = 16;

inline constexpr std::string_view kTimeoutMessage =
    "timed out waiting for browser redirect \u2014 if your browser showed an error, check your --client-id and "
    "--discovery-uri";

// The query values of the browser's redirect.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// The second word of the first line of the bytes read (decoded as UTF-8 with
// U+FFFD for invalid sequences, a trailing CR dropped); "/" when there is none.
std::string request_target(std::string_view bytes);

// The decoded pairs of an application/x-www-form-urlencoded text, in order.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

struct OtherPath {};
// The redirect's parameters when the request's path is exactly `redirect_path`
// (a later pair of the same name wins); OtherPath otherwise.
std::variant<OtherPath, CallbackParams> read_callback_request(std::string_view bytes, std::string_view redirect_path);

// The exact bytes of the three replies.
std::string not_found_reply();
std::string success_reply();
std::string provider_error_reply(std::string_view error);  // the error HTML-escaped in the page
// A 400 "Sign-in failed: state mismatch" page, for a redirect carrying a state
// this run did not send.
std::string state_refused_reply();

// now + seconds, or the clock's last instant when that does not fit: a huge
// timeout waits "for ever" rather than wrapping into the past.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, std::uint64_t seconds);

class CallbackListener {
 public:
  // Binds the redirect's host and port (a name through the system's resolver,
  // each address tried in turn). Fails with "binding <host>:<port>" and the last
  // error, or "could not resolve to any address", beneath it. `expected_state`
  // is the state the authorization request carries.
  static LoginResult<CallbackListener> bind(boost::asio::any_io_executor ex, const RedirectTarget& target,
                                            std::string expected_state);

  // Serves connections until a request on the redirect path (answered 200, or
  // 400 when it carries an error), an accept failure, or the deadline. A request
  // on the redirect path whose state is not the expected one is answered with
  // state_refused_reply() and the wait goes on. A connection that sends nothing
  // and closes is an empty request (target "/"). The listener and every
  // connection are closed when it returns.
  boost::asio::awaitable<LoginResult<CallbackParams>> wait(std::chrono::steady_clock::time_point deadline);

  std::uint16_t port() const;

  struct Session;

 private:
  explicit CallbackListener(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  std::shared_ptr<Session> session_;
};

}  // namespace vorn::vornctl::login
