// Feeds arbitrary bytes to a client channel as if the server it dialled had sent
// them: a unary call and/or a streaming call are started, and the input is the
// server's side of the connection (SETTINGS, response HEADERS and trailers, DATA
// with length-prefixed messages, RST_STREAM, GOAWAY, PING, WINDOW_UPDATE ...).
//
// The input comes in two phases, as a server's bytes do: what it sends before the
// client's requests arrive (its SETTINGS, pings), then, once the calls have opened
// their streams, the rest. Then the stream ends (EOF).
//
// Checked once the run is idle: every call has ended with a status (nothing left
// waiting on a connection that is gone), each status's message is valid UTF-8,
// and no message handed to a caller is larger than the receive limit.
//
// Layout: byte 0 chooses (bit 0) an empty SETTINGS frame put in front, (bit 1) a
// unary call, (bit 2) a streaming call, (bit 3) whether that one reads in batches;
// byte 1 the chunk size of the reads; byte 2 how many input bytes form the first
// phase.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/max_len.h"
#include "base/utf8.h"
#include "rpc/channel.h"

namespace {

using namespace vorn::rpc;

constexpr std::size_t kMaxRecv = 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

class ServerBytes;
// The driver's handle on the stream, which the connection owns and may drop first.
struct Gate {
  ServerBytes* stream = nullptr;
};

// What the server sends, in chunks; reads past the first phase wait until the
// driver opens the gate, and the end of the input is EOF. Writes are swallowed.
class ServerBytes final : public vorn::net::StreamLayer {
 public:
  ServerBytes(asio::any_io_executor ex, std::deque<Bytes> first, std::deque<Bytes> second, std::shared_ptr<Gate> gate)
      : ex_(std::move(ex)), first_(std::move(first)), second_(std::move(second)), gate_(std::move(gate)) {
    gate_->stream = this;
  }
  ~ServerBytes() override { gate_->stream = nullptr; }
  asio::any_io_executor executor() override { return ex_; }
  void read_some(asio::mutable_buffer buf, vorn::net::IoHandler handler) override {
    if (closed_) return complete(std::move(handler), asio::error::operation_aborted, 0);
    if (!first_.empty()) return take(first_, buf, std::move(handler));
    if (!open_) {
      parked_.emplace(std::move(handler));
      parked_buf_ = buf;
      return;
    }
    if (second_.empty()) return complete(std::move(handler), asio::error::eof, 0);
    take(second_, buf, std::move(handler));
  }
  void write_some(asio::const_buffer buf, vorn::net::IoHandler handler) override {
    if (closed_) return complete(std::move(handler), asio::error::broken_pipe, 0);
    complete(std::move(handler), {}, buf.size());
  }
  void close() override {
    closed_ = true;
    if (auto h = take_parked()) complete(std::move(*h), asio::error::operation_aborted, 0);
  }
  vorn::net::StreamInfo info() const override { return {}; }

  // The second phase may flow.
  void open() {
    open_ = true;
    if (auto h = take_parked()) read_some(parked_buf_, std::move(*h));
  }

 private:
  std::optional<vorn::net::IoHandler> take_parked() {
    std::optional<vorn::net::IoHandler> h;
    if (parked_) {
      h.emplace(std::move(*parked_));
      parked_.reset();
    }
    return h;
  }
  void take(std::deque<Bytes>& chunks, asio::mutable_buffer buf, vorn::net::IoHandler handler) {
    Bytes& c = chunks.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks.pop_front();
    complete(std::move(handler), {}, n);
  }
  // Completions never run inside the initiating call, as with a socket.
  void complete(vorn::net::IoHandler handler, error_code ec, std::size_t n) {
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  asio::any_io_executor ex_;
  std::deque<Bytes> first_;
  std::deque<Bytes> second_;
  bool open_ = false;
  bool closed_ = false;
  std::optional<vorn::net::IoHandler> parked_;
  asio::mutable_buffer parked_buf_;
  std::shared_ptr<Gate> gate_;
};

void check_status(const Status& s) { check(vorn::base::is_valid_utf8(s.message)); }

void check_metadata(const Metadata& md) {
  for (const auto& e : md.entries()) check(!e.key.empty());
}

asio::awaitable<void> unary_call(Channel& ch, bool& done) {
  const std::uint8_t req[] = {'p', 'i', 'n', 'g'};
  UnaryResult r = co_await ch.unary("/svc/Unary", req);
  check_status(r.status);
  check(r.response.size() <= kMaxRecv);
  if (!r.status.is_ok()) check(r.response.empty());
  check_metadata(r.initial_metadata);
  check_metadata(r.trailing_metadata);
  done = true;
}

asio::awaitable<void> streaming_call(Channel& ch, bool batches, bool& done) {
  auto call = co_await ch.start_call("/svc/Stream");
  if (!call) {
    check_status(call.error());
    done = true;
    co_return;
  }
  const std::uint8_t m1[] = {1, 2, 3};
  if (co_await call->write(m1)) (void)co_await call->write(std::vector<std::uint8_t>(300, 7));
  call->writes_done();
  if (batches) {
    InboundMessages got;
    while (co_await call->read_batch(got, 4096)) {
      for (const auto& m : got) check(m.size() <= kMaxRecv);
      call->recycle(got);
    }
  } else {
    while (auto m = co_await call->read()) check(m->size() <= kMaxRecv);
  }
  Status s = co_await call->finish();
  check_status(s);
  check_metadata(co_await call->initial_metadata());
  check_metadata(call->trailing_metadata());
  done = true;
}

std::deque<Bytes> chunks_of(const Bytes& input, std::size_t chunk) {
  std::deque<Bytes> out;
  for (std::size_t i = 0; i < input.size(); i += chunk)
    out.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(i),
                     input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), i + chunk)));
  return out;
}

// Kept out of the extern "C" function: g++ 12 mis-mangles coroutine lambdas there.
int run_one(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t chunk = 1 + (data[1] % 64) * 16;
  std::size_t split = data[2];
  data += 3;
  size -= 3;
  split = std::min(split, size);
  bool unary = (flags & 2) != 0;
  const bool streaming = (flags & 4) != 0;
  if (!unary && !streaming) unary = true;

  Bytes first;
  // An empty SETTINGS frame: the handshake's half the server owes.
  if (flags & 1) first = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  first.insert(first.end(), data, data + split);
  Bytes second(data + split, data + size);

  asio::io_context io;
  auto gate = std::make_shared<Gate>();
  bool dialled = false;
  ChannelOptions opts;
  // No real time passes per input: nothing the run waits for is a timer.
  opts.session.keepalive_interval = std::chrono::milliseconds(0);
  opts.session.close_linger = std::chrono::milliseconds(0);
  opts.session.ring_settle_period = std::chrono::milliseconds(0);
  opts.session.max_recv_message = kMaxRecv;
  opts.session.stream_recv_buffer = 4096;
  opts.session.max_header_list_size = 4096;
  auto ex = io.get_executor();
  // One connection: a second attempt (after the first died) is refused.
  Connector connector = [&, f = chunks_of(first, chunk), s = chunks_of(second, chunk)](
                            asio::any_io_executor e) -> asio::awaitable<vorn::net::ConnectResult> {
    if (dialled) co_return std::unexpected(vorn::net::Error(vorn::net::Error::Kind::ConnectFailed));
    dialled = true;
    co_return vorn::net::Stream(std::make_unique<ServerBytes>(e, f, s, gate));
  };
  bool unary_done = !unary;
  bool stream_done = !streaming;
  {
    Channel channel(ex, std::move(connector), opts);
    if (unary) asio::co_spawn(ex, unary_call(channel, unary_done), asio::detached);
    if (streaming) asio::co_spawn(ex, streaming_call(channel, (flags & 8) != 0, stream_done), asio::detached);
    // Run what is ready until nothing is (timers are never waited for): the
    // first phase is read, the calls open their streams and send.
    while (io.poll() > 0) {
    }
    if (gate->stream != nullptr) gate->stream->open();
    while (io.poll() > 0) {
    }
    // The input has ended: every call must have its status by now.
    check(unary_done && stream_done);
    channel.close();
    while (io.poll() > 0) {
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run_one(data, size); }

// Inputs up to 64 KiB unless the run says otherwise: room for several frames
// and messages past the limit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char max_len[] = "-max_len=65536";
  return vorn::fuzz::default_max_len(argc, argv, max_len);
}
