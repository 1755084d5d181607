// The receive side of one data-plane link, alone on one thread: the bytes a
// publisher's connection carries (DATA frames of 64 KiB, as our client sends them,
// each packed with gRPC frames of publications) are read from memory by a served
// OpenChannel call, which deframes, decodes and queues them on the link, where a
// consumer takes them. No socket, no other thread, no routing: what is left is the
// HTTP/2 and gRPC layers and decode, so callgrind's count per message is the cost
// of those layers.
// Arg: payload bytes. Counters: msgs/s, cpu_us_per_msg, allocs_per_msg.
// Under callgrind, see receive_round for counting one message's instructions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "alloc_count.h"
#include "base/log.h"
#include "dataplane_rpc/open_channel.h"
#include "proto/builder.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using Bytes = std::vector<std::uint8_t>;
using boost::system::error_code;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The peer's bytes, handed to reads as a socket would: each read takes what is
// queued, up to the reader's buffer, across the writes that queued it. A read with
// nothing queued waits for the next push. What the server writes is dropped.
class MemoryStream final : public net::StreamLayer {
 public:
  explicit MemoryStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() override { return ex_; }
  void read_some(asio::mutable_buffer buf, net::IoHandler handler) override {
    if (closed_) return complete(std::move(handler), asio::error::eof, 0);
    if (queued_.empty()) {
      parked_buf_ = buf;
      parked_.emplace(std::move(handler));  // not assigned: Asio's move assignment wraps the handler
      return;
    }
    complete(std::move(handler), {}, take(buf));
  }
  void write_some(asio::const_buffer buf, net::IoHandler handler) override {
    complete(std::move(handler), closed_ ? asio::error::broken_pipe : error_code(), buf.size());
  }
  void close() override {
    closed_ = true;
    if (parked_) complete(unpark(), asio::error::eof, 0);
  }
  net::StreamInfo info() const override { return {}; }

  // `bytes` must stay put until read.
  void push(std::string_view bytes) {
    queued_.push_back(bytes);
    if (parked_) {
      std::size_t n = take(parked_buf_);
      complete(unpark(), {}, n);
    }
  }

 private:
  net::IoHandler unpark() {
    net::IoHandler h(std::move(*parked_));
    parked_.reset();
    return h;
  }
  std::size_t take(asio::mutable_buffer buf) {
    std::size_t n = 0;
    auto* out = static_cast<char*>(buf.data());
    while (n < buf.size() && !queued_.empty()) {
      const std::string_view front = queued_.front();
      const std::size_t k = std::min(buf.size() - n, front.size() - offset_);
      std::memcpy(out + n, front.data() + offset_, k);
      n += k;
      offset_ += k;
      if (offset_ == front.size()) {
        queued_.pop_front();
        offset_ = 0;
      }
    }
    return n;
  }
  void complete(net::IoHandler handler, error_code ec, std::size_t n) {
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  asio::any_io_executor ex_;
  std::deque<std::string_view> queued_;
  std::size_t offset_ = 0;
  std::optional<net::IoHandler> parked_;
  asio::mutable_buffer parked_buf_;
  bool closed_ = false;
};

void frame_header(std::string& out, std::size_t len, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  const char hd[9] = {static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len),
                      static_cast<char>(type),      static_cast<char>(flags),    static_cast<char>(stream >> 24),
                      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(hd, 9);
}

// The client's opening: preface, SETTINGS, an ACK of the server's SETTINGS (so its
// 4 MiB stream window holds), and the request headers of one OpenChannel call, as
// literal HPACK fields.
std::string opening() {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  frame_header(out, 0, 0x4, 0, 0);
  frame_header(out, 0, 0x4, 0x1, 0);
  std::string block;
  const std::pair<std::string_view, std::string_view> fields[] = {
      {":method", "POST"}, {":scheme", "http"}, {":path", dataplane_rpc::kOpenChannelPath},
      {":authority", "127.0.0.1"}, {"content-type", "application/grpc"}, {"te", "trailers"}};
  for (auto [name, value] : fields) {
    block.push_back(0);
    block.push_back(static_cast<char>(name.size()));
    block.append(name);
    block.push_back(static_cast<char>(value.size()));
    block.append(value);
  }
  frame_header(out, block.size(), 0x1, 0x4, 1);
  out += block;
  return out;
}

proto::Message publication(std::size_t payload) {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "bench", "source"))
              .destination(proto::Name::from_strings("org", "bench", "sink"))
              .identity("bench-identity")
              .ttl(8)
              .fanout(1)
              .session_id(1)
              .message_id(1)
              .application_payload("bytes", proto::Bytes(payload, 0x5a))
              .build_publish();
}

// `count` gRPC frames of `message`, cut into DATA frames of stream 1 of at most
// 64 KiB each, the last one cut where the messages end.
std::string data_frames(const proto::Message& message, std::size_t count) {
  const Bytes encoded = message.encode_to_vec();
  std::string grpc;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = encoded.size();
    const char prefix[5] = {0, static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                            static_cast<char>(len)};
    grpc.append(prefix, 5);
    grpc.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  }
  std::string out;
  constexpr std::size_t kFrame = 64u << 10;
  for (std::size_t at = 0; at < grpc.size(); at += kFrame) {
    const std::size_t n = std::min(kFrame, grpc.size() - at);
    frame_header(out, n, 0x0, 0, 1);
    out.append(grpc, at, n);
  }
  return out;
}

// Every message received over all runs, printed at exit: under callgrind with
// --collect-atstart=no --toggle-collect='*receive_round*', the instructions
// counted over this figure are the cost of one message, setup left out.
struct ReceivedTotal {
  std::size_t messages = 0;
  ~ReceivedTotal() { std::fprintf(stderr, "receive_bench: %zu messages received in all runs\n", messages); }
} received_total;

// One round: the peer's bytes queued, then the loop run until the consumer has
// them all. Not inlined, so callgrind can count it alone.
[[gnu::noinline]] void receive_round(asio::io_context& io, MemoryStream& peer, const std::string& round,
                                     const std::size_t& got, std::size_t want, const bool& failed) {
  // The peer writes as our client does, up to 256 KiB at a time.
  for (std::size_t at = 0; at < round.size(); at += 256u << 10)
    peer.push(std::string_view(round).substr(at, 256u << 10));
  while (got < want && !failed) io.run_one();
}

void BM_ReceiveLink(benchmark::State& state) {
  log::set_max_level(log::Level::Warn);
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  const proto::Message message = publication(payload);
  // Each iteration about 1 MiB of messages: well inside the 4 MiB stream window,
  // which the server gives back as the consumer takes them.
  const std::size_t per_round = std::max<std::size_t>(8, (1u << 20) / (message.encoded_len() + 5));
  const std::string round = data_frames(message, per_round);
  const std::string open = opening();

  asio::io_context io(1);
  rpc::Server server(io.get_executor());
  std::optional<datapath::InboundStream> inbound;
  std::optional<datapath::LinkSender> outbound;  // held so the call stays open
  dataplane_rpc::register_dataplane_service(server, [&](dataplane_rpc::IncomingChannel in) -> std::expected<void, rpc::Status> {
    inbound.emplace(std::move(in.link.inbound));
    outbound.emplace(std::move(in.link.outbound));
    return {};
  });
  auto owned = std::make_unique<MemoryStream>(io.get_executor());
  MemoryStream* peer = owned.get();
  server.serve(net::Stream(std::move(owned)), io.get_executor());
  peer->push(open);
  while (!inbound) io.run_one();

  std::size_t got = 0;
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Taken in place, as the data path takes its links' queues; a wait only
        // when the queue is empty.
        const auto take = [&](datapath::InboundItem& item) {
          failed = failed || !item.has_value();
          ++got;
        };
        for (;;) {
          while (inbound->try_consume(take)) {
          }
          if (failed) co_return;
          auto first = co_await inbound->receive();
          if (!first || !*first) {
            failed = true;
            co_return;
          }
          ++got;
        }
      },
      asio::detached);

  std::size_t total = 0;
  double cpu = 0;
  const std::uint64_t allocs = bench::thread_allocations();
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    receive_round(io, *peer, round, got, got + per_round, failed);
    cpu += cpu_seconds() - c0;
    total += per_round;
    received_total.messages += per_round;
    if (failed) {
      state.SkipWithError("the link ended");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_us_per_msg"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(total));
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(bench::thread_allocations() - allocs) / static_cast<double>(total));
  server.abort();
  io.restart();
  io.poll();
  log::set_max_level(log::Level::Info);
}
BENCHMARK(BM_ReceiveLink)->ArgName("payload")->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
