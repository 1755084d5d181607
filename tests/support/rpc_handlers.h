// Server handlers the rpc suites and benchmarks share: echo, count, fail on demand
// and hang. Each is the plain form; a suite that needs more (metadata, counters)
// writes its own beside these.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "rpc/server.h"

namespace vorn::rpc::test {

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every request message back, until the client ends its side or the call is over.
inline asio::awaitable<Status> echo_each(ServerCall& call) {
  while (auto m = co_await call.read())
    if (!co_await call.write(*m)) break;
  co_return Status::ok();
}

// One request, the same bytes back.
inline asio::awaitable<Status> echo_one(ServerCall& call) {
  auto req = co_await call.read();
  if (!req) co_return Status(StatusCode::InvalidArgument, "no request");
  co_await call.write(*req);
  co_return Status::ok();
}

// Server streaming: the request holds a count n; answers "0" to "n-1".
inline asio::awaitable<Status> count_to(ServerCall& call) {
  auto req = co_await call.read();
  int n = req ? std::stoi(text_of(*req)) : 0;
  for (int i = 0; i < n; ++i)
    if (!co_await call.write(bytes_of(std::to_string(i)))) co_return Status(StatusCode::Cancelled);
  co_return Status::ok();
}

// Fails with the code and message the request names: "<code> <message>".
inline asio::awaitable<Status> fail_as_asked(ServerCall& call) {
  auto req = co_await call.read();
  std::string t = req ? text_of(*req) : "2 none";
  auto sp = t.find(' ');
  co_return Status(static_cast<StatusCode>(std::stoi(t.substr(0, sp))), t.substr(sp + 1));
}

// Never answers; tells `ended` whether the call ended from the outside (a cancel,
// a deadline, a lost connection) once it is over.
inline Handler hang(std::function<void(bool cancelled)> ended) {
  return [ended = std::move(ended)](ServerCall& call) -> asio::awaitable<Status> {
    co_await call.wait_done();
    if (ended) ended(call.cancelled());
    co_return Status(StatusCode::Aborted, "late");
  };
}

}  // namespace vorn::rpc::test
