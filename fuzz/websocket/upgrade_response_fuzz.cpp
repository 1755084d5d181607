// The bytes a WebSocket client reads from the server it dialled: the HTTP/1.1
// answer to its upgrade request, and whatever follows the head. The exchange and
// the acceptance check run as an attempt runs them, over an in-memory stream that
// hands the input out in chunks whose size the first byte chooses.
//
// Checked: the request went out whole; an accepted upgrade is a 101 carrying the
// accept value of the key we sent (the known value for that key, not one this
// code computes), and a 101 with that value is accepted; a refusal is one of the
// handshake's errors; the bytes read past the head are exactly those that follow
// it in the input, nothing dropped or doubled, and the frame reader takes them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/write.hpp>

#include "support/max_len.h"
#include "websocket/client.h"
#include "websocket/frame.h"

namespace {

namespace asio = boost::asio;
using namespace vorn::websocket;
using boost::system::error_code;
using Kind = vorn::config::ConfigError::Kind;

// The sample key of RFC 6455 and its accept value.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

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
class ServerBytes final : public vorn::net::StreamLayer {
 public:
  ServerBytes(asio::any_io_executor ex, std::shared_ptr<Wire> wire) : ex_(std::move(ex)), wire_(std::move(wire)) {}
  asio::any_io_executor executor() override { return ex_; }
  void read_some(asio::mutable_buffer buf, vorn::net::IoHandler handler) override {
    Wire& w = *wire_;
    if (w.read == w.input.size()) return complete(std::move(handler), asio::error::eof, 0);
    const std::size_t n = std::min({buf.size(), w.chunk, w.input.size() - w.read});
    std::memcpy(buf.data(), w.input.data() + w.read, n);
    w.read += n;
    complete(std::move(handler), {}, n);
  }
  void write_some(asio::const_buffer buf, vorn::net::IoHandler handler) override {
    wire_->written.append(static_cast<const char*>(buf.data()), buf.size());
    complete(std::move(handler), {}, buf.size());
  }
  void close() override {}
  vorn::net::StreamInfo info() const override { return {}; }

 private:
  void complete(vorn::net::IoHandler handler, error_code ec, std::size_t n) {
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  asio::any_io_executor ex_;
  std::shared_ptr<Wire> wire_;
};

asio::awaitable<void> exchange(std::shared_ptr<vorn::net::Stream> stream, const UpgradeRequest& request,
                               std::optional<std::expected<UpgradeResponse, error_code>>& out) {
  out = co_await exchange_upgrade(std::move(stream), request);
}

// Kept out of the extern "C" function: g++ 12 mis-mangles coroutine lambdas there.
int run_one(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto wire = std::make_shared<Wire>();
  wire->chunk = 1 + data[0] % 128;
  wire->input = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);

  UpgradeRequest request;
  request.uri = "http://server.test:8080/ws";
  request.headers = {{"host", "server.test:8080"},
                     {"upgrade", "websocket"},
                     {"connection", "Upgrade"},
                     {"sec-websocket-key", std::string(kKey)},
                     {"sec-websocket-version", "13"}};
  std::ostringstream expected_request;
  expected_request << to_beast(request);

  asio::io_context io;
  auto stream = std::make_shared<vorn::net::Stream>(std::make_unique<ServerBytes>(io.get_executor(), wire));
  std::optional<std::expected<UpgradeResponse, error_code>> result;
  asio::co_spawn(io, exchange(stream, request, result), asio::detached);
  stream.reset();
  io.run();
  check(result.has_value());
  check(wire->written == expected_request.str());
  if (!*result) return 0;  // the head did not parse, or the input ended first

  UpgradeResponse& response = **result;
  // The head is complete: it ends at the first blank line, and what was read
  // beyond it is the leftover, byte for byte.
  const std::size_t end = wire->input.find("\r\n\r\n");
  check(end != std::string_view::npos);
  const std::size_t head = end + 4;
  check(head <= wire->read);
  check(std::string_view(reinterpret_cast<const char*>(response.leftover.data()), response.leftover.size()) ==
        wire->input.substr(head, wire->read - head));

  const unsigned status = response.status;
  std::optional<std::string> accept;
  if (auto it = response.headers.find("sec-websocket-accept"); it != response.headers.end()) accept = it->value();
  const std::vector<std::uint8_t> leftover = response.leftover;
  auto ws = accept_upgrade(std::move(response), kKey);
  if (ws) {
    check(status == 101);
    check(accept == kAccept);
    check(ws->role == Role::Client);
    check(ws->leftover == leftover);
    check(ws->stream != nullptr);
    // The frame reader starts from those bytes.
    FrameDecoder decoder(Role::Client);
    if (!ws->leftover.empty()) (void)decoder.feed(ws->leftover);
    for (int i = 0; i < 64; ++i) {
      auto ev = decoder.poll();
      if (!ev || !*ev) break;
    }
  } else {
    const Kind k = ws.error().kind;
    if (status != 101) {
      check(k == Kind::WebSocketHandshakeStatus && ws.error().status == status);
    } else {
      check(accept != kAccept);
      check(k == (accept ? Kind::WebSocketAcceptMismatch : Kind::WebSocketMissingAcceptHeader));
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run_one(data, size); }

// Inputs up to 16 KiB unless the run says otherwise: past the parser's 8 KiB
// head limit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char max_len[] = "-max_len=16384";
  return vorn::fuzz::default_max_len(argc, argv, max_len);
}
