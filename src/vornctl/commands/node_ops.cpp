#include "vornctl/commands/node_ops.h"

#include <boost/asio/this_coro.hpp>

#include "vornctl/commands/tables.h"

namespace vorn::vornctl::commands::node {

namespace {

namespace ctl = proto::controller;
using control_rpc::ControlChannel;
using control_rpc::Status;

// What a list kind asks with, answers with, and says when it is missing.
template <class Reply>
struct ListKind;
template <>
struct ListKind<ctl::RouteListResponse> {
  using Request = ctl::RouteListRequest;
  static constexpr std::string_view kTimeout = "timeout waiting for route list response";
  static constexpr std::string_view kNoAnswer = "the node ended the stream without a route list response";
  static constexpr std::string_view kCut = "the node ended the stream before the end of its route list";
  static constexpr std::string_view kWhat = "route list";
  static std::string render(const std::vector<ctl::RouteEntry>& entries) { return tables::node_route_listing(entries); }
};
template <>
struct ListKind<ctl::ConnectionListResponse> {
  using Request = ctl::ConnectionListRequest;
  static constexpr std::string_view kTimeout = "timeout waiting for connection list response";
  static constexpr std::string_view kNoAnswer = "the node ended the stream without a connection list response";
  static constexpr std::string_view kCut = "the node ended the stream before the end of its connection list";
  static constexpr std::string_view kWhat = "connection list";
  static std::string render(const std::vector<ctl::ConnectionEntry>& entries) {
    return tables::connection_listing(entries);
  }
};

// The most rows one listing holds. A node that keeps sending batches without
// `done` would otherwise grow the command's memory for as long as it likes.
constexpr std::size_t kMaxListRows = 100'000;

template <class Reply>
asio::awaitable<Output> fetch_list(const config::ClientConfig& cfg, const WarnSink& warn) {
  using Kind = ListKind<Reply>;
  auto conn = co_await connect_node(cfg, warn);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  ctl::ControlMessage request;
  request.message_id = config::default_link_id();  // a fresh UUID v4
  request.payload = typename Kind::Request{};
  auto stream = co_await conn->client().open_control_channel();
  if (!stream) co_return std::unexpected(CliError::from(stream.error()));
  // A refusal shows as the end of the stream; its status is read below.
  (void)co_await stream->send(request);
  stream->writes_done();

  decltype(Reply::entries) entries;
  bool answered = false;
  // One deadline for the whole listing: a node that trickles batches, or other
  // messages, cannot hold the command past its request timeout.
  const CallDeadline bound(co_await asio::this_coro::executor, deadline_after(cfg.request_timeout), stream->call());
  for (;;) {
    auto item = co_await stream->next();
    if (bound.expired()) co_return std::unexpected(CliError{std::string(Kind::kTimeout), nullptr});
    if (!item) co_return std::unexpected(CliError{std::string(answered ? Kind::kCut : Kind::kNoAnswer), nullptr});
    if (!*item) {
      const Status& status = item->error();
      // Before any answer, a status is the node's refusal of the call itself
      // (an expired token, say): it stands as the error, as a refused unary
      // call's would.
      if (!answered) co_return std::unexpected(CliError::from(status));
      co_return std::unexpected(CliError{"stream error: " + status.display(), status.cause()});
    }
    const ctl::ControlMessage& message = **item;
    if (!message.payload) continue;
    const auto* reply = std::get_if<Reply>(&*message.payload);
    if (reply == nullptr) continue;
    answered = true;
    if (reply->entries.size() > kMaxListRows - entries.size())
      co_return std::unexpected(CliError{"the node's " + std::string(Kind::kWhat) + " has more than " +
                                             std::to_string(kMaxListRows) + " rows",
                                         nullptr});
    entries.insert(entries.end(), reply->entries.begin(), reply->entries.end());
    if (reply->done) break;
  }
  co_return Kind::render(entries);
}

}  // namespace

asio::awaitable<Output> list_routes(const config::ClientConfig& cfg, const WarnSink& warn) {
  co_return co_await fetch_list<ctl::RouteListResponse>(cfg, warn);
}

asio::awaitable<Output> list_connections(const config::ClientConfig& cfg, const WarnSink& warn) {
  co_return co_await fetch_list<ctl::ConnectionListResponse>(cfg, warn);
}

}  // namespace vorn::vornctl::commands::node
