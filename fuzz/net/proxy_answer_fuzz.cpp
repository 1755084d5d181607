// The bytes an HTTP CONNECT tunnel reads from the proxy: its answer to our
// CONNECT, and whatever follows the answer's head (the destination's first
// bytes). The tunnel connector runs over an in-memory stream to the proxy that
// hands the input out in chunks whose size the first byte chooses; the stream it
// returns is then read to its end.
//
// Checked: the CONNECT request went out as built; a tunnel is made only on a
// 2xx answer whose head is complete within the limit, and reading the tunnel
// gives exactly the bytes after that head, nothing dropped or doubled; a 407
// head is "authorization required"; every refusal is a tunnel error with its
// fixed, printable text.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/max_len.h"
#include "net/tunnel.h"

namespace {

namespace asio = boost::asio;
using namespace vorn::net;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Wire {
  std::string_view input;
  std::size_t chunk = 1;
  std::size_t read = 0;  // bytes of input handed out so far
  std::string written;
};

// Reads give out the input, then EOF; writes are recorded.
class ProxyBytes final : public StreamLayer {
 public:
  ProxyBytes(asio::any_io_executor ex, std::shared_ptr<Wire> wire) : ex_(std::move(ex)), wire_(std::move(wire)) {}
  asio::any_io_executor executor() override { return ex_; }
  void read_some(asio::mutable_buffer buf, IoHandler handler) override {
    Wire& w = *wire_;
    if (w.read == w.input.size()) return complete(std::move(handler), asio::error::eof, 0);
    const std::size_t n = std::min({buf.size(), w.chunk, w.input.size() - w.read});
    std::memcpy(buf.data(), w.input.data() + w.read, n);
    w.read += n;
    complete(std::move(handler), {}, n);
  }
  void write_some(asio::const_buffer buf, IoHandler handler) override {
    wire_->written.append(static_cast<const char*>(buf.data()), buf.size());
    complete(std::move(handler), {}, buf.size());
  }
  void close() override {}
  StreamInfo info() const override { return {}; }

 private:
  void complete(IoHandler handler, error_code ec, std::size_t n) {
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  asio::any_io_executor ex_;
  std::shared_ptr<Wire> wire_;
};

struct Outcome {
  bool done = false;
  std::optional<Error> error;
  std::string tunnelled;  // what reading the tunnel gave, to its end
};

asio::awaitable<void> open_and_read(Connector connector, asio::any_io_executor ex, Outcome& out) {
  auto stream = co_await connector(ex);
  if (!stream) {
    out.error = stream.error();
  } else {
    char buf[97];
    for (;;) {
      auto [ec, n] = co_await stream->read_some(asio::buffer(buf));
      out.tunnelled.append(buf, n);
      if (ec) break;
    }
  }
  out.done = true;
}

// The end of the answer's head as the proxy wrote it: after the first empty
// line past the status line (lines end in LF, a CR before it is dropped).
std::optional<std::size_t> head_end(std::string_view in) {
  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    const std::size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = in.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;
    if (!first && line.empty()) return pos;
    first = false;
  }
}

// Kept out of the extern "C" function: g++ 12 mis-mangles coroutine lambdas there.
int run_one(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto wire = std::make_shared<Wire>();
  // Up to 8 KiB a read, so one read may bring the whole head and more.
  wire->chunk = data[0] < 128 ? 1 + data[0] : std::size_t{64} * (data[0] - 127);
  wire->input = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view in = wire->input;

  TunnelHeaders headers;
  headers.credentials = "Basic dXNlcjpwYXNz";
  asio::io_context io;
  Connector to_proxy = [wire](asio::any_io_executor ex) -> asio::awaitable<ConnectResult> {
    co_return Stream(std::make_unique<ProxyBytes>(ex, wire));
  };
  Outcome out;
  asio::co_spawn(io, open_and_read(tunnel_connector(to_proxy, "dest.test", 443, headers), io.get_executor(), out),
                 asio::detached);
  io.run();
  check(out.done);
  check(wire->written == tunnel_request("dest.test", 443, headers));

  // The status line's code, when the input has one in the form the tunnel reads.
  std::optional<unsigned> code;
  if (in.size() >= 12 && (in.starts_with("HTTP/1.0 ") || in.starts_with("HTTP/1.1 ")) &&
      std::isdigit(static_cast<unsigned char>(in[9])) && std::isdigit(static_cast<unsigned char>(in[10])) &&
      std::isdigit(static_cast<unsigned char>(in[11])))
    code = static_cast<unsigned>((in[9] - '0') * 100 + (in[10] - '0') * 10 + (in[11] - '0'));
  const std::optional<std::size_t> end = head_end(in);

  if (!out.error) {
    check(code && *code >= 200 && *code <= 299);
    check(end && *end <= kMaxTunnelResponseHead);
    // Everything after the head reaches the tunnel's reader, in order, once.
    check(out.tunnelled == in.substr(*end));
    return 0;
  }
  const Error& e = *out.error;
  check(e.kind() == Error::Kind::Tunnel);
  const TunnelFailure f = e.tunnel_failure();
  check(f == TunnelFailure::UnexpectedEof || f == TunnelFailure::Unsuccessful ||
        f == TunnelFailure::AuthorizationRequired || f == TunnelFailure::HeadersTooLong);
  const std::string text = e.display();
  check(text == "tunnel error: " + std::string(tunnel_failure_text(f)));
  for (const char c : text) check(c >= 0x20 && c < 0x7f);
  if (f == TunnelFailure::AuthorizationRequired) check(code == 407u && end.has_value());
  if (f == TunnelFailure::UnexpectedEof) check(!end && wire->read == in.size());
  if (f == TunnelFailure::HeadersTooLong) check(wire->read >= kMaxTunnelResponseHead);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run_one(data, size); }

// Inputs up to 16 KiB unless the run says otherwise: past the 8 KiB head limit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char max_len[] = "-max_len=16384";
  return vorn::fuzz::default_max_len(argc, argv, max_len);
}
