// Feeds arbitrary bytes to a server connection as if a client had sent them, in
// chunks whose sizes the input also chooses, with handlers that read, write and
// finish so the call paths run too. Half the inputs get the client preface in
// front so the fuzzer spends its time past the magic.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/max_len.h"
#include "rpc/server.h"

namespace {

using namespace vorn::rpc;

// A byte stream that hands out the input and swallows what the server writes.
class InputStream final : public vorn::net::StreamLayer {
 public:
  InputStream(asio::any_io_executor ex, std::deque<Bytes> chunks) : ex_(std::move(ex)), chunks_(std::move(chunks)) {}
  asio::any_io_executor executor() override { return ex_; }
  void read_some(asio::mutable_buffer buf, vorn::net::IoHandler handler) override {
    if (closed_ || chunks_.empty()) return complete(std::move(handler), asio::error::eof, 0);
    Bytes& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks_.pop_front();
    complete(std::move(handler), {}, n);
  }
  void write_some(asio::const_buffer buf, vorn::net::IoHandler handler) override {
    if (closed_) return complete(std::move(handler), asio::error::broken_pipe, 0);
    complete(std::move(handler), {}, buf.size());
  }
  void close() override { closed_ = true; }
  vorn::net::StreamInfo info() const override { return {}; }

 private:
  // Completions never run inside the initiating call, as with a socket.
  void complete(vorn::net::IoHandler handler, error_code ec, std::size_t n) {
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  asio::any_io_executor ex_;
  std::deque<Bytes> chunks_;
  bool closed_ = false;
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Kept out of the extern "C" function: g++ 12 mis-mangles coroutine lambdas there.
int run_one(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  bool add_preface = (data[0] & 1) != 0;
  std::size_t chunk = 1 + (data[1] % 64) * 16;
  data += 2;
  size -= 2;
  Bytes input;
  if (add_preface) input.assign(kPreface.begin(), kPreface.end());
  input.insert(input.end(), data, data + size);
  std::deque<Bytes> chunks;
  for (std::size_t i = 0; i < input.size(); i += chunk)
    chunks.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(i),
                        input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), i + chunk)));

  asio::io_context io;
  ServerOptions opts;
  // No real time passes per input: nothing the run waits for is a timer. The
  // linger after the last GOAWAY is cut to nothing; keepalive and the idle
  // close are off; deadlines and guards the input arms are left pending and
  // go with the context.
  opts.session.keepalive_interval = std::chrono::milliseconds(0);
  opts.session.max_idle = std::chrono::milliseconds(0);
  opts.session.close_linger = std::chrono::milliseconds(0);
  opts.session.max_recv_message = 4096;
  opts.session.max_header_list_size = 4096;
  {
    Server server(io.get_executor(), opts);
    server.add_method("/a", [](ServerCall& call) -> asio::awaitable<Status> {
      while (auto m = co_await call.read())
        if (!co_await call.write(*m)) break;
      co_return Status(StatusCode::Ok);
    });
    server.add_method("/b", [](ServerCall& call) -> asio::awaitable<Status> {
      call.trailing_metadata().add("x-t-bin", "\x01\x02");
      co_return Status(StatusCode::Internal, "b\n%");
    });
    server.add_layer([](RequestHead& head) -> asio::awaitable<std::optional<Refusal>> {
      if (head.metadata.get("deny")) co_return Refusal(HttpRefusal{401, {{"www-authenticate", "Bearer"}}});
      co_return std::nullopt;
    });
    server.serve(vorn::net::Stream(std::make_unique<InputStream>(io.get_executor(), std::move(chunks))), io.get_executor());
    // Run what is ready until nothing is: the input is read to its end (EOF), the
    // calls it started run as far as they can without time passing. Timers are
    // never waited for (poll takes only those already due).
    while (io.poll() > 0) {
    }
  }
  // What is still pending (timers, parked handlers) is destroyed with the context.
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run_one(data, size); }

// Inputs up to 64 KiB unless the run says otherwise: room for several DATA frames
// and a few streams' worth of messages, where a length taken from the seeds
// (a few hundred bytes) held the fuzzer to one or two frames.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char max_len[] = "-max_len=65536";
  return vorn::fuzz::default_max_len(argc, argv, max_len);
}
