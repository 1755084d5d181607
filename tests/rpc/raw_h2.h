// For the suites (and the hostile-pattern benchmark) that speak HTTP/2 to a
// server through nghttp2's own client session: request headers, and a client
// that keeps to HTTP/2's rules while it misbehaves as the caller decides.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vorn::rpc::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The request headers of a gRPC call to `path` (its text must outlive the use).
inline std::vector<nghttp2_nv> request_headers(const char* path) {
  const char* names[][2] = {{":method", "POST"}, {":scheme", "http"}, {":path", path},
                            {":authority", "x"}, {"content-type", "application/grpc"}, {"te", "trailers"}};
  std::vector<nghttp2_nv> nv;
  for (auto& [n, v] : names)
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n)), reinterpret_cast<uint8_t*>(const_cast<char*>(v)),
                  std::strlen(n), std::strlen(v), NGHTTP2_NV_FLAG_NONE});
  return nv;
}
inline std::vector<nghttp2_nv> echo_request_headers() { return request_headers("/t.S/Echo"); }

// One gRPC frame of `size` bytes of 'x'.
inline std::string grpc_frame(std::size_t size) {
  std::string f(5 + size, 'x');
  f[0] = 0;
  f[1] = static_cast<char>(size >> 24);
  f[2] = static_cast<char>(size >> 16);
  f[3] = static_cast<char>(size >> 8);
  f[4] = static_cast<char>(size);
  return f;
}

// A blocking socket driven by an nghttp2 client session; the test decides what it
// submits. GOAWAY codes the server sends are recorded.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  nghttp2_session* session = nullptr;
  std::uint32_t goaway_code = UINT32_MAX;
  bool peer_closed = false;
  int streams_closed = 0;  // streams the server ended or refused, or that we reset
  std::string message;  // one gRPC frame, sent once per stream

  RawClient(std::uint16_t port, std::uint32_t initial_window) {
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    sock.non_blocking(true);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
      if (f->hd.type == NGHTTP2_GOAWAY) static_cast<RawClient*>(ud)->goaway_code = f->goaway.error_code;
      return 0;
    });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t, uint32_t, void* ud) {
      ++static_cast<RawClient*>(ud)->streams_closed;
      return 0;
    });
    nghttp2_session_client_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window},
                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 10000}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 2);
  }
  ~RawClient() { nghttp2_session_del(session); }

  // Opens a call to `path`; with_message: it sends `message` as its request.
  std::int32_t open_echo(bool with_message, const char* path = "/t.S/Echo") {
    const std::vector<nghttp2_nv> nv = request_headers(path);
    nghttp2_data_provider dp{};
    dp.source.ptr = this;
    dp.read_callback = [](nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) -> ssize_t {
      auto* self = static_cast<RawClient*>(src->ptr);
      auto* sent = static_cast<std::size_t*>(nghttp2_session_get_stream_user_data(s, id));
      if (sent == nullptr) return NGHTTP2_ERR_DEFERRED;
      std::size_t n = std::min(len, self->message.size() - *sent);
      std::memcpy(buf, self->message.data() + *sent, n);
      *sent += n;
      (void)flags;
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    };
    auto* sent = sents.emplace_back(std::make_unique<std::size_t>(0)).get();  // bytes of `message` sent
    return nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), with_message ? &dp : nullptr, sent);
  }
  std::vector<std::unique_ptr<std::size_t>> sents;

  // Sends what nghttp2 has and takes what the server sent, for `rounds` passes.
  // `pause`: a millisecond between passes, for the server to answer; a caller
  // that pumps many clients in turn goes without.
  void pump(int rounds, bool pause = true) {
    for (int i = 0; i < rounds && !peer_closed; ++i) {
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
        boost::system::error_code ec;
        std::size_t off = 0;
        while (off < static_cast<std::size_t>(n)) {
          off += sock.write_some(asio::buffer(data + off, static_cast<std::size_t>(n) - off), ec);
          if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
            ec.clear();
            read_available();
          } else if (ec) {
            peer_closed = true;
            return;
          }
        }
      }
      read_available();
      if (pause) std::this_thread::sleep_for(1ms);
    }
  }
  void read_available() {
    uint8_t buf[65536];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) return;
      if (ec) {
        peer_closed = true;
        return;
      }
      auto rv = nghttp2_session_mem_recv(session, buf, n);
      (void)rv;
    }
  }
};

}  // namespace vorn::rpc::test
