// What hostile WebSocket peers make a node hold, read from the process's resident
// memory (/proc/self/statm), for one link and for N links at once, against a
// listener with the node's default settings, all on loopback in this process:
//  - announce: each link sends the 14 bytes of a frame header announcing
//    64 MiB - 1 and nothing more (the data plane's own handler, processor_handler);
//  - partial:  each link announces 64 MiB - 1 and sends 8 MiB of it (the same);
//  - after_burst: each link sends one whole 10 MiB frame, then stays idle; its
//    links are kept up by a consumer that takes every item, as a negotiated link's
//    task does (the data plane would end a link whose first message is not its
//    negotiation, and with it what the link held).
// Counters: grown_MiB (resident growth while the links are up), per_link_MiB, and
// refused (links the listener closed before they sent all they meant to).
// One iteration per case: the figure is a state reached, not a rate.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <deque>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "datapath/message_processor.h"
#include "support/resident_memory.h"
#include "websocket/frame.h"
#include "websocket/server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace vorn;
constexpr std::size_t kMiB = 1024 * 1024;

using vorn::test::resident_bytes;

enum class Pattern { Announce, Partial, AfterBurst };

asio::awaitable<void> take_every_item(datapath::LinkStream link) {
  while (auto item = co_await link.inbound.receive()) (void)item;
}

std::vector<std::uint8_t> header_of(std::uint64_t length) {
  std::array<std::uint8_t, websocket::kMaxHeaderSize> h{};
  const std::size_t n = websocket::write_frame_header(h, websocket::Opcode::Binary, true, length,
                                                      std::array<std::uint8_t, 4>{0, 0, 0, 0});
  return {h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n)};
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// One hostile link: upgrade, then the pattern's bytes. False when the listener
// closed it before everything was written.
asio::awaitable<bool> hostile(tcp::socket& s, std::uint16_t port, Pattern pattern) {
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  const std::string upgrade =
      "GET /link HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(upgrade), asio::use_awaitable);
  std::string head(256, '\0');
  auto [rec, rn] = co_await s.async_read_some(asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return false;
  const std::uint64_t announced = pattern == Pattern::AfterBurst ? 10 * kMiB : websocket::kMaxMessageSize - 1;
  const std::size_t payload = pattern == Pattern::Announce ? 0 : pattern == Pattern::Partial ? 8 * kMiB : 10 * kMiB;
  auto h = header_of(announced);
  auto [hec, hn] = co_await asio::async_write(s, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;
  static const std::vector<std::uint8_t> zeros(64 * 1024, 0);
  for (std::size_t left = payload; left > 0;) {
    const std::size_t k = std::min(left, zeros.size());
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(zeros.data(), k), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    left -= k;
  }
  co_return true;
}

void BM_HostileLinks(benchmark::State& state, Pattern pattern, int links) {
  for (auto _ : state) {
    asio::io_context io;
    auto processor = datapath::MessageProcessor::create(io.get_executor(),
                                                        datapath::ProcessorSettings::basic("bench-node", false));
    base::CancellationToken stop;
    config::ServerConfig sc;
    sc.endpoint = "ws://127.0.0.1:0/link";
    websocket::WsConnectionHandler keep = [](websocket::WebSocket ws, std::optional<tcp::endpoint>,
                                             std::optional<tcp::endpoint>) -> asio::awaitable<void> {
      auto link = websocket::start_ws_byte_stream(std::move(ws), base::CancellationToken{});
      asio::co_spawn(co_await asio::this_coro::executor, take_every_item(std::move(link)), asio::detached);
    };
    auto bound = websocket::start_server(
        io.get_executor(), sc, pattern == Pattern::AfterBurst ? keep : websocket::processor_handler(processor), stop);
    if (!bound) {
      state.SkipWithError("listener did not start");
      return;
    }
    std::size_t before = 0;
    std::size_t after = 0;
    int refused = 0;
    std::deque<tcp::socket> sockets;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await pause(std::chrono::milliseconds(50));
          before = resident_bytes();
          for (int i = 0; i < links; ++i) {
            sockets.emplace_back(io);
            if (!co_await hostile(sockets.back(), bound->port(), pattern)) ++refused;
          }
          co_await pause(std::chrono::milliseconds(300));
          after = resident_bytes();
          for (auto& s : sockets) s.close();
          stop.cancel();
          processor->drain();
          co_await pause(std::chrono::milliseconds(100));
          io.stop();
        },
        asio::detached);
    io.run();
    const double grown = after > before ? static_cast<double>(after - before) / kMiB : 0.0;
    state.counters["grown_MiB"] = grown;
    state.counters["per_link_MiB"] = grown / links;
    state.counters["refused"] = refused;
  }
}

const char* const kPatternNames[] = {"announce", "partial", "after_burst"};

void register_cases() {
  for (int p = 0; p < 3; ++p)
    for (int n : {1, 12, 40})
      benchmark::RegisterBenchmark(fmt::format("BM_HostileLinks/{}/{}", kPatternNames[p], n).c_str(), BM_HostileLinks,
                                   static_cast<Pattern>(p), n)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
}

const int registered = (register_cases(), 0);

}  // namespace
