// Message throughput over one data-plane link on loopback, 64 B, 1 KiB and 16 KiB
// application payloads, in one process on one io_context thread:
//  - a WebSocket link (our dialler and listener, WsByteStream both ends)
//  - a gRPC link (OpenChannel on our rpc layer, the same link-stream API)
//  - the npm `ws` package's own echo (its client and server, in node)
// Each iteration sends kBatch Messages and waits for all kBatch echoes, with up to
// the link's queue of them in flight. Counters: msgs/s, MiB/s of payload.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "dataplane_rpc/open_channel.h"
#include "proto/builder.h"
#include "rpc/child_process.h"
#include "websocket/client.h"
#include "websocket/server.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
// Messages sent per iteration. report multiplies by the same constant, so changing it changes an
// iteration's length but leaves the rates correct.
constexpr int kBatch = 2000;

// Builds the one message a whole benchmark case reuses. Only the application payload has the
// requested size; the names and session fields come on top of it, so the bytes on the wire exceed
// what MiB/s counts.
proto::Message payload_message(std::size_t size) {
  proto::Bytes body(size, 0x5a);
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "pub"))
              .destination(proto::Name::from_strings("org", "ns", "sub"))
              .ttl(5)
              .fanout(1)
              .session_id(7)
              .message_id(3)
              .session_message_type(proto::SessionMessageType::Msg)
              .application_payload("bin", std::move(body))
              .build_publish();
}

// Takes the link by value because it is spawned detached: the coroutine frame then owns both
// queues after the accepting handler has returned. It ends when the inbound queue closes, when an
// item carries an error instead of a message, or when the outbound side refuses a send.
asio::awaitable<void> echo(datapath::LinkStream link) {
  while (auto item = co_await link.inbound.receive()) {
    if (!item->has_value()) co_return;
    datapath::LinkItem back(std::move(**item));
    if (!co_await link.outbound.send(std::move(back))) co_return;
  }
}

// One batch: a sender and a receiver on the same link.
void run_batch(asio::io_context& io, datapath::LinkStream& link, const proto::Message& m) {
  int received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kBatch; ++i) {
          // The message is const and shared by the whole batch, so each send builds its own item
          // from it, and that cost is part of the measured time.
          datapath::LinkItem item(m);
          if (!co_await link.outbound.send(std::move(item))) co_return;
        }
      },
      asio::detached);
  // Receiving has to run alongside sending. The link's queues are bounded, so a sender that
  // finished its batch before anyone read the echoes would stall once they filled.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (received < kBatch) {
          auto item = co_await link.inbound.receive();
          if (!item || !item->has_value()) co_return;
          ++received;
        }
        // The listener and the link still have work pending, so run() would not return by itself
        // after the last echo.
        io.stop();
      },
      asio::detached);
  // The previous stop(), from the dial or from the batch before, leaves the context stopped, and
  // run() would return at once without this.
  io.restart();
  io.run();
}

void report(benchmark::State& state, std::size_t size) {
  // Each message counts once although it crosses the link twice. Ten iterations of 1024-byte
  // payloads give 20000 messages and about 19.5 MiB, which kIsRate then divides by the elapsed
  // time.
  const double msgs = static_cast<double>(state.iterations()) * kBatch;
  state.counters["msgs/s"] = benchmark::Counter(msgs, benchmark::Counter::kIsRate);
  state.counters["MiB/s"] = benchmark::Counter(msgs * static_cast<double>(size) / (1024.0 * 1024.0),
                                               benchmark::Counter::kIsRate);
}

void BM_WebSocketLink(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  base::CancellationToken stop;
  config::ServerConfig sc;
  // Port 0 lets the system choose a free port; the dialler below reads the real one from bound.
  sc.endpoint = "ws://127.0.0.1:0/link";
  auto bound = websocket::start_server(
      io.get_executor(), sc,
      [](websocket::WebSocket ws, std::optional<asio::ip::tcp::endpoint>,
         std::optional<asio::ip::tcp::endpoint>) -> asio::awaitable<void> {
        auto link = websocket::start_ws_byte_stream(std::move(ws), base::CancellationToken{});
        asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(link)), asio::detached);
      },
      stop);
  if (!bound) {
    state.SkipWithError("listener did not start");
    return;
  }
  std::optional<datapath::LinkStream> link;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto cfg = config::ClientConfig::with_endpoint(fmt::format("ws://127.0.0.1:{}/link", bound->port()));
        auto ch = co_await websocket::connect_with_retry(cfg, io.get_executor());
        if (ch)
          if (auto ws = (*ch)->take()) link = websocket::start_ws_byte_stream(std::move(*ws), base::CancellationToken{});
        // Runs whether or not the dial worked, so a failure leaves link empty and is reported
        // after run() returns.
        io.stop();
      },
      asio::detached);
  io.run();
  if (!link) {
    state.SkipWithError("dial failed");
    return;
  }
  const auto m = payload_message(size);
  // Only the batches are timed; listening and dialling are already done.
  for (auto _ : state) run_batch(io, *link, m);
  report(state, size);
  stop.cancel();
}

void BM_GrpcLink(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  rpc::Server server(io.get_executor());
  // The handler accepts the channel by returning at once, while the echo goes on as its own
  // coroutine on the same context.
  dataplane_rpc::register_dataplane_service(server, [&io](dataplane_rpc::IncomingChannel in) -> std::expected<void, rpc::Status> {
    asio::co_spawn(io, echo(std::move(in.link)), asio::detached);
    return {};
  });
  auto ep = server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!ep) {
    state.SkipWithError("server did not start");
    return;
  }
  auto channel = std::make_shared<rpc::Channel>(io.get_executor(), net::tcp_connector("127.0.0.1", ep->port()));
  std::optional<datapath::LinkStream> link;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto opened = co_await dataplane_rpc::open_channel(channel, rpc::Clock::now() + std::chrono::seconds(5));
        if (opened) link = std::move(*opened);
        io.stop();
      },
      asio::detached);
  io.run();
  if (!link) {
    state.SkipWithError("open_channel failed");
    return;
  }
  const auto m = payload_message(size);
  for (auto _ : state) run_batch(io, *link, m);
  report(state, size);
  server.abort();
}

// The package's own client and echo server, in node; one run of 20000 round trips
// with 64 in flight per iteration.
void BM_NpmWsEcho(benchmark::State& state) {
  const std::string node = VORN_NODE_EXECUTABLE;
  if (node.empty()) {
    state.SkipWithError("node is not installed");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  double rate = 0;
  for (auto _ : state) {
    rpc::test::ChildProcess peer(
        {node, VORN_INTEROP_DIR "/ws_peer.mjs", "echo-bench", "0", std::to_string(size), "20000"});
    auto line = peer.read_line(std::chrono::seconds(60));
    if (!line || !line->starts_with("RATE ")) {
      state.SkipWithError("ws echo did not report");
      return;
    }
    // Skips the five characters of the prefix, so "RATE 41250.5" gives 41250.5.
    rate = std::stod(line->substr(5));
    (void)peer.wait(std::chrono::seconds(5));
  }
  // The peer reports a finished rate, so it is stored as a plain counter; kIsRate would divide it
  // by time again.
  state.counters["msgs/s"] = rate;
  state.counters["MiB/s"] = rate * static_cast<double>(size) / (1024.0 * 1024.0);
}

BENCHMARK(BM_WebSocketLink)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GrpcLink)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// The iteration count is fixed because each one starts a node process and makes 20000 round trips.
BENCHMARK(BM_NpmWsEcho)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
