// DATA frame sizes between our server and a peer written with nghttp2's own client
// session: frames above 16 KiB from a peer that may send them are taken, and ours
// follow the SETTINGS_MAX_FRAME_SIZE the peer announced, so a 16 KiB message with
// its prefix leaves in one frame whenever the peer allows it. Messages packed
// several to a frame or split across frames at any byte arrive whole and in order
// both ways, and a burst written at once stays within the peer's frame size and
// window.
#include <nghttp2/nghttp2.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cpu_contention.h"
#include "net/stream.h"
#include "raw_h2.h"
#include "rpc_test_support.h"

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;

// One echo call from a peer that announces `max_frame` and, once it knows our
// settings, sends its request in frames as large as we allow.
struct FramePeer {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  nghttp2_session* session = nullptr;
  std::string request;             // one gRPC frame
  std::size_t request_sent = 0;
  std::size_t send_upto = SIZE_MAX;  // bytes of the request it may send so far (see send_upto_more)
  std::string echoed;              // DATA bytes of the response
  std::vector<std::size_t> sent_frames, received_frames;  // DATA payload lengths
  // The peer's DATA frames take these sizes in turn (each within what the windows
  // and our frame size allow); empty: as large as allowed.
  std::vector<std::size_t> chunks;
  std::size_t next_chunk = 0;
  std::size_t stream_window_updates = 0;  // WINDOW_UPDATE frames for a stream, from us
  std::size_t pings_answered = 0;         // PING ACKs from us
  bool broken = false;

  FramePeer(std::uint16_t port, std::uint32_t max_frame, std::uint32_t stream_window = 1u << 20,
            std::int32_t connection_window = 1 << 20) {
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    // A server that stops answering fails the case instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
      auto* self = static_cast<FramePeer*>(ud);
      if (f->hd.type == NGHTTP2_DATA && f->hd.length > 0) self->received_frames.push_back(f->hd.length);
      if (f->hd.type == NGHTTP2_WINDOW_UPDATE && f->hd.stream_id != 0) ++self->stream_window_updates;
      if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) != 0) ++self->pings_answered;
      return 0;
    });
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
      if (f->hd.type == NGHTTP2_DATA && f->hd.length > 0) static_cast<FramePeer*>(ud)->sent_frames.push_back(f->hd.length);
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* ud) {
          static_cast<FramePeer*>(ud)->echoed.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_data_source_read_length_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t, int32_t session_window, int32_t stream_window,
                uint32_t peer_max_frame, void* ud) -> ssize_t {
          auto* self = static_cast<FramePeer*>(ud);
          ssize_t n = std::min<ssize_t>({session_window, stream_window, peer_max_frame});
          if (!self->chunks.empty())
            n = std::min<ssize_t>(n, static_cast<ssize_t>(self->chunks[self->next_chunk++ % self->chunks.size()]));
          return std::max<ssize_t>(1, n);
        });
    nghttp2_session_client_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
                                   {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, max_frame}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 2);
    // More connection window than the default 64 KiB, so the echo is never held
    // (unless a case asks for the default).
    if (connection_window > 65535)
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, connection_window);
  }
  ~FramePeer() { nghttp2_session_del(session); }

  void flush() {
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
      boost::system::error_code ec;
      asio::write(sock, asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) broken = true;
    }
  }
  // One blocking read, fed to the session; false once the connection is gone.
  bool read_once() {
    std::vector<uint8_t> buf(1 << 16);
    boost::system::error_code ec;
    std::size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    return nghttp2_session_mem_recv(session, buf.data(), n) >= 0;
  }
  // Exchanges frames until `done` holds or the connection fails.
  template <class Done>
  void run_until(Done done) {
    while (!broken && !done()) {
      flush();
      if (done() || !read_once()) break;
    }
  }

  // Sends what the windows allow, then PINGs until two answers in a row let no
  // more out: by then our server has taken in everything sent before them, and
  // any WINDOW_UPDATE that answers it has arrived ahead of the second answer.
  void send_while_allowed() {
    for (int idle_rounds = 0; idle_rounds < 2 && !broken;) {
      const std::size_t before = request_sent;
      nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
      const std::size_t answer = pings_answered + 1;
      run_until([&] { return pings_answered >= answer; });
      flush();
      idle_rounds = request_sent == before ? idle_rounds + 1 : 0;
    }
  }

  // Lets `more` bytes of the request go beyond what it sent so far.
  void send_upto_more(std::size_t more) {
    send_upto = request_sent + more;
    nghttp2_session_resume_data(session, 1);
  }

  void open_echo(const char* path = "/t.S/Echo") {
    std::vector<nghttp2_nv> nv = test::echo_request_headers();
    for (auto& h : nv)
      if (std::string_view(reinterpret_cast<const char*>(h.name), h.namelen) == ":path") {
        h.value = reinterpret_cast<uint8_t*>(const_cast<char*>(path));
        h.valuelen = std::strlen(path);
      }
    nghttp2_data_provider dp{};
    dp.source.ptr = this;
    dp.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t*, nghttp2_data_source* src,
                          void*) -> ssize_t {
      auto* self = static_cast<FramePeer*>(src->ptr);
      std::size_t n = std::min(len, std::min(self->request.size(), self->send_upto) - self->request_sent);
      if (n == 0) return NGHTTP2_ERR_DEFERRED;  // the stream stays open; the echo comes back on it
      std::memcpy(buf, self->request.data() + self->request_sent, n);
      self->request_sent += n;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), &dp, nullptr);
  }
};

std::string grpc_frame_of(std::size_t size) {
  std::string f(5 + size, '\0');
  for (std::size_t i = 0; i < size; ++i) f[5 + i] = static_cast<char>('a' + i % 26);
  f[1] = static_cast<char>(size >> 24);
  f[2] = static_cast<char>(size >> 16);
  f[3] = static_cast<char>(size >> 8);
  f[4] = static_cast<char>(size);
  return f;
}

TEST(Framing, DataFramesFollowTheSizeThePeerAnnounced) {
  struct Case {
    std::uint32_t peer_max_frame;
    std::size_t message;
    std::size_t frames;  // DATA frames of the echo: the message and its prefix
  };
  const Case cases[] = {
      {16384, 16384, 2},       // the HTTP/2 default: prefix and message do not fit one frame
      {1u << 20, 16384, 1},    // a peer that allows more gets the 16 KiB message in one frame
      {1u << 20, 40000, 1},
      {16384, 40000, 3},
      {1u << 20, 200000, 4},   // beyond our largest frame, 64 KiB pieces
  };
  asio::io_context io;
  Server server(io.get_executor());
  server.add_method("/t.S/Echo", test::echo_each);
  const std::uint16_t port = server.listen(test::loopback())->port();
  std::thread serving([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "peer max frame " << c.peer_max_frame << ", message " << c.message);
    FramePeer peer(port, c.peer_max_frame);
    peer.request = grpc_frame_of(c.message);
    // Our SETTINGS first, so the request is cut by what we allow, not the default.
    peer.run_until([&] { return nghttp2_session_get_remote_settings(peer.session, NGHTTP2_SETTINGS_MAX_FRAME_SIZE) > 16384; });
    peer.open_echo();
    peer.run_until([&] { return peer.echoed.size() >= peer.request.size(); });
    EXPECT_FALSE(peer.broken);
    EXPECT_EQ(peer.echoed, peer.request);
    // We announce room for the whole request in one frame, and took it so.
    EXPECT_EQ(peer.sent_frames.size(), 1u);
    const std::size_t ours_at_most = c.peer_max_frame > 16384 ? std::size_t{64} << 10 : 16384;
    EXPECT_EQ(peer.received_frames.size(), c.frames);
    for (std::size_t len : peer.received_frames) EXPECT_LE(len, ours_at_most);
  }
  io.stop();
  serving.join();
}

// Echoes each burst of requests in one write, as the data plane's writer does: the
// frames of a burst leave packed into as few DATA frames as the peer allows.
asio::awaitable<Status> echo_bursts(ServerCall& call) {
  InboundMessages burst;
  while (co_await call.read_batch(burst, 64u << 10)) {
    FrameBytes out;
    for (const InboundMessage& m : burst) {
      const std::size_t start = begin_frame(out);
      out.insert(out.end(), m.bytes().begin(), m.bytes().end());
      seal_frame(out, start);
    }
    burst.clear();
    if (!co_await call.write_frame(std::move(out))) break;
  }
  co_return Status::ok();
}

TEST(Framing, PackedAndSplitMessagesArriveWholeAndInOrderWithinThePeersLimits) {
  struct Case {
    const char* what;
    std::uint32_t peer_max_frame;
    std::uint32_t peer_window;           // the peer's stream window for our echo
    std::vector<std::size_t> sizes;      // message sizes, in turn
    std::size_t count;
    std::vector<std::size_t> chunks;     // the peer's DATA frame sizes, in turn
    bool packs;                          // fewer echoed DATA frames than messages
  };
  const Case cases[] = {
      {"many small messages to a frame", 16384, 1u << 20, {100}, 200, {}, true},
      {"odd splits and a small window", 16384, 1000, {300, 1, 0, 2000, 17}, 40, {7, 1, 300, 5}, false},
      {"messages larger than a frame", 16384, 65535, {40000}, 3, {16384, 999}, false},
      {"mixed sizes, large frames", 1u << 20, 1u << 20, {10, 70000, 5, 1000}, 30, {}, false},
  };
  asio::io_context io;
  Server server(io.get_executor());
  server.add_method("/t.S/Bursts", echo_bursts);
  const std::uint16_t port = server.listen(test::loopback())->port();
  std::thread serving([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FramePeer peer(port, c.peer_max_frame, c.peer_window);
    peer.chunks = c.chunks;
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < c.count; ++i) {
      std::string m = grpc_frame_of(c.sizes[i % c.sizes.size()]).substr(5);
      // Each message distinct, so a lost, doubled or reordered one shows.
      for (std::size_t k = 0; k < m.size() && k < 4; ++k) m[k] = static_cast<char>((i >> (8 * k)) & 0xff);
      messages.push_back(m);
      std::string f = grpc_frame_of(m.size());
      peer.request += f.substr(0, 5) + m;
    }
    peer.run_until([&] { return nghttp2_session_get_remote_settings(peer.session, NGHTTP2_SETTINGS_MAX_FRAME_SIZE) > 16384; });
    peer.open_echo("/t.S/Bursts");
    peer.run_until([&] { return peer.echoed.size() >= peer.request.size(); });
    EXPECT_FALSE(peer.broken);

    // Our side of the exchange: the request cut as the peer chose, taken whole.
    if (!c.chunks.empty()) {
      EXPECT_GT(peer.sent_frames.size(), c.count / 2);
    }
    // The echo: every frame within the peer's frame size and window (nghttp2 would
    // also have failed the session on a flow-control breach).
    for (std::size_t len : peer.received_frames) {
      EXPECT_LE(len, c.peer_max_frame);
      EXPECT_LE(len, c.peer_window);
    }
    if (c.packs) {
      EXPECT_LT(peer.received_frames.size(), c.count);
    }
    // Window goes back as the handler reads, but in large steps: a request far
    // below our 4 MiB stream window needs no WINDOW_UPDATE at all, let alone one
    // per message.
    EXPECT_EQ(peer.stream_window_updates, 0u);
    Deframer deframer(16u << 20);
    InboundMessages echoed;
    std::size_t bytes = 0;
    EXPECT_FALSE(deframer.feed({reinterpret_cast<const std::uint8_t*>(peer.echoed.data()), peer.echoed.size()},
                               echoed, bytes));
    EXPECT_FALSE(deframer.mid_message());
    ASSERT_EQ(echoed.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
      EXPECT_EQ(std::string(echoed[i].bytes().begin(), echoed[i].bytes().end()), messages[i]) << "message " << i;
  }
  io.stop();
  serving.join();
}

// Answers a request of two 4-byte big-endian numbers, a batch size and a message
// size, with one write of that many bytes of gRPC frames: messages of that size,
// the last one shorter so the batch ends exactly there. Each message's bytes
// carry its index and offset, so a byte lost, doubled or moved shows.
FrameBytes batch_of(std::size_t total, std::size_t message) {
  FrameBytes out;
  for (std::size_t i = 0; out.size() < total; ++i) {
    const std::size_t left = total - out.size();
    const std::size_t body = left - kFramePrefix < message + kFramePrefix ? left - kFramePrefix : message;
    const std::size_t start = begin_frame(out);
    for (std::size_t k = 0; k < body; ++k) out.push_back(static_cast<std::uint8_t>(i * 31 + k));
    seal_frame(out, start);
  }
  return out;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

asio::awaitable<Status> answer_with_batch(ServerCall& call) {
  auto request = co_await call.read();
  if (!request || request->size() != 8) co_return Status(StatusCode::InvalidArgument, "want 8 bytes");
  if (!co_await call.write_frame(batch_of(be32(request->data()), be32(request->data() + 4))))
    co_return Status(StatusCode::Cancelled, "gone");
  co_return Status::ok();
}

std::string batch_request(std::uint32_t total, std::uint32_t message) {
  std::string body(8, '\0');
  for (int k = 0; k < 4; ++k) {
    body[k] = static_cast<char>(total >> (24 - 8 * k));
    body[4 + k] = static_cast<char>(message >> (24 - 8 * k));
  }
  std::string f = grpc_frame_of(8);
  return f.substr(0, 5) + body;
}

// A socket that takes at most `limit` bytes per write, however many buffers a
// gathered write hands it: writes end inside a frame header, inside a message,
// at the seam of two buffers, as a full socket buffer would cut them.
class ShortWrites final : public net::StreamLayer {
 public:
  // `writes` counts the calls, gathered or not; the test keeps its own share,
  // as the server may drop the layer once the peer has gone.
  ShortWrites(asio::ip::tcp::socket sock, std::size_t limit, std::shared_ptr<std::atomic<std::size_t>> writes)
      : sock_(std::move(sock)), limit_(limit), writes_(std::move(writes)) {}
  asio::any_io_executor executor() override { return sock_.get_executor(); }
  void read_some(asio::mutable_buffer buf, net::IoHandler handler) override {
    sock_.async_read_some(buf, std::move(handler));
  }
  void write_some(asio::const_buffer buf, net::IoHandler handler) override {
    ++*writes_;
    sock_.async_write_some(asio::buffer(buf.data(), std::min(buf.size(), limit_)), std::move(handler));
  }
  bool gathers() const override { return true; }
  void write_gather(const net::GatherBuffers& bufs, net::IoHandler handler) override {
    std::vector<asio::const_buffer> part;
    std::size_t left = limit_;
    for (const asio::const_buffer& b : bufs) {
      if (left == 0) break;
      part.push_back(asio::buffer(b.data(), std::min(left, b.size())));
      left -= part.back().size();
    }
    ++*writes_;
    sock_.async_write_some(part, std::move(handler));
  }
  void close() override {
    boost::system::error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_both, ec);
    sock_.close(ec);
  }
  net::StreamInfo info() const override { return {}; }

 private:
  asio::ip::tcp::socket sock_;
  std::size_t limit_;
  std::shared_ptr<std::atomic<std::size_t>> writes_;
};

// One batch written at once, against what the peer allows: DATA frames never
// above the peer's frame size, our own 64 KiB largest frame, or the windows; a
// batch cut at exactly the frame size where it fits; a window that runs out
// inside the batch holds the rest until the peer gives window back; and writes
// the socket takes only in part lose, double or move no byte.
TEST(Framing, OneBatchLeavesWithinThePeersLimitsAndArrivesWhole) {
  constexpr std::size_t kOurs = 64u << 10;  // the largest DATA frame we send
  struct Case {
    const char* what;
    std::uint32_t peer_max_frame;
    std::uint32_t stream_window;
    std::int32_t connection_window;  // 65535: the HTTP/2 default, never raised
    std::uint32_t batch;             // bytes of gRPC frames in the one write
    std::uint32_t message;
    std::size_t write_limit;         // 0: writes as the socket takes them
    std::size_t frames;              // DATA frames expected; 0: not fixed by the case
  };
  const Case cases[] = {
      {"a batch one byte below our largest frame", 1u << 20, 1u << 20, 1 << 20, kOurs - 1, 1000, 0, 1},
      {"a batch of exactly our largest frame", 1u << 20, 1u << 20, 1 << 20, kOurs, 1000, 0, 1},
      {"a batch one byte above it", 1u << 20, 1u << 20, 1 << 20, kOurs + 1, 1000, 0, 2},
      {"four of our frames exactly", 1u << 20, 1u << 20, 1 << 20, 4 * kOurs, 1000, 0, 4},
      {"a peer at the 16 KiB default, exact multiple", 16384, 1u << 20, 1 << 20, 4 * 16384, 1000, 0, 4},
      {"a peer at the 16 KiB default, one byte more", 16384, 1u << 20, 1 << 20, 4 * 16384 + 1, 1000, 0, 5},
      {"a peer that allows barely more than the default", 16385, 1u << 20, 1 << 20, 3 * 16385, 16380, 0, 3},
      {"the stream window closes mid-batch", 1u << 20, 20000, 1 << 20, 200000, 1000, 0, 0},
      {"the default connection window closes mid-batch", 1u << 20, 1u << 20, 65535, 300000, 3000, 0, 0},
      {"writes cut every 7 bytes", 16384, 1u << 20, 1 << 20, 100000, 1000, 7, 7},
      {"writes cut inside the second frame header", 1u << 20, 1u << 20, 1 << 20, 3 * kOurs, 40000, kOurs + 4, 3},
      {"short writes and a closing window at once", 16384, 30000, 1 << 20, 150000, 777, 4099, 0},
  };
  asio::io_context io;
  Server server(io.get_executor());
  server.add_method("/t.S/Batch", answer_with_batch);
  asio::ip::tcp::acceptor acceptor(io, test::loopback());
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::thread serving([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's connection is served through its own layer, so the write limit
    // is the case's.
    const auto writes = std::make_shared<std::atomic<std::size_t>>(0);
    bool served = false;
    std::promise<void> accepted;
    acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket sock) {
      if (!ec) {
        auto owned = std::make_unique<ShortWrites>(std::move(sock), c.write_limit ? c.write_limit : SIZE_MAX, writes);
        server.serve(net::Stream(std::move(owned)), io.get_executor());
        served = true;
      }
      accepted.set_value();
    });
    FramePeer peer(port, c.peer_max_frame, c.stream_window, c.connection_window);
    accepted.get_future().wait();
    ASSERT_TRUE(served);
    peer.request = batch_request(c.batch, c.message);
    peer.run_until([&] { return nghttp2_session_get_remote_settings(peer.session, NGHTTP2_SETTINGS_MAX_FRAME_SIZE) > 16384; });
    peer.open_echo("/t.S/Batch");
    peer.run_until([&] { return peer.echoed.size() >= c.batch; });
    EXPECT_FALSE(peer.broken);
    const FrameBytes want = batch_of(c.batch, c.message);
    ASSERT_EQ(peer.echoed.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const std::uint8_t*>(peer.echoed.data())));
    const std::size_t limit = std::min<std::size_t>({c.peer_max_frame, kOurs, c.stream_window,
                                                     static_cast<std::size_t>(c.connection_window)});
    std::size_t sum = 0;
    for (std::size_t len : peer.received_frames) {
      EXPECT_LE(len, limit);
      sum += len;
    }
    EXPECT_EQ(sum, c.batch);
    if (c.frames != 0) {
      EXPECT_EQ(peer.received_frames.size(), c.frames);
    } else {
      // The window ran out before the batch did: more frames than the frame size
      // alone would need, the rest sent as the peer gave window back.
      EXPECT_GT(peer.received_frames.size(), (c.batch + limit - 1) / limit - 1);
      EXPECT_GT(std::min<std::size_t>(c.stream_window, static_cast<std::size_t>(c.connection_window)), 0u);
    }
    // The limited layer did cut: a batch this large cannot leave in so few calls.
    if (c.write_limit != 0) {
      EXPECT_GE(writes->load() * c.write_limit, c.batch);
    }
  }
  io.stop();
  serving.join();
}

// A server whose one method takes messages only as far as the test allows
// (all of them once told so), checking each against `body_of`; past what is
// allowed it waits without reading.
struct GatedReader {
  std::function<std::string(std::size_t)> body_of;
  asio::io_context io;
  Server server;
  std::atomic<std::size_t> allowed{0}, taken{0}, wrong{0};
  std::atomic<bool> all{false};
  std::shared_ptr<Event> gate = std::make_shared<Event>(io.get_executor());
  std::uint16_t port = 0;
  std::thread serving;

  // `contended`: the serving thread is marked as its runtime's loop marks a
  // thread lately kept from its CPU (base::CpuContention).
  explicit GatedReader(std::function<std::string(std::size_t)> body, ServerOptions options = {},
                       bool contended = false)
      : body_of(std::move(body)), server(io.get_executor(), options) {
    server.add_method("/t.S/Gated", [this](ServerCall& call) -> asio::awaitable<Status> {
      for (;;) {
        while (!all && taken >= allowed) co_await wait_event(*gate);
        auto m = co_await call.read();
        if (!m) break;
        if (std::string(m->begin(), m->end()) != body_of(taken)) ++wrong;
        ++taken;
      }
      co_return Status::ok();
    });
    port = server.listen(test::loopback())->port();
    serving = std::thread([this, contended] {
      base::CpuContention::set_here(contended);
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~GatedReader() {
    io.stop();
    serving.join();
  }
  void let_take(std::size_t n, bool to_the_end = false) {
    asio::post(io, [this, n, to_the_end] {
      allowed = n;
      all = to_the_end;
      notify(*gate);
    });
  }
  // Bounded, so that a stream that stalls fails the case instead of hanging it.
  bool wait_taken(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (taken < n && wrong == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return taken >= n;
  }
  // A peer that has our settings and has opened the call, with `request` to send.
  std::unique_ptr<FramePeer> open(std::string request) {
    auto peer = std::make_unique<FramePeer>(port, 1u << 20);
    peer->request = std::move(request);
    peer->run_until(
        [&] { return nghttp2_session_get_remote_settings(peer->session, NGHTTP2_SETTINGS_MAX_FRAME_SIZE) > 16384; });
    peer->open_echo("/t.S/Gated");
    return peer;
  }
};

std::string body_at(std::size_t i, std::size_t size) {
  std::string b(size, '\0');
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<char>((i >> (8 * (k % 4))) + k);
  return b;
}

// `count` messages of body_at(i, body), framed one after another.
std::string gated_request(std::size_t count, std::size_t body) {
  std::string request;
  for (std::size_t i = 0; i < count; ++i) request += grpc_frame_of(body).substr(0, kFramePrefix) + body_at(i, body);
  return request;
}

// What a writer sends while the reader takes nothing (the first fill: the
// window the stream opened with), and then, once the reader has taken all of
// that and is not yet back for more, what the stream grants it (the fill
// behind).
struct Fills {
  std::size_t first = 0, behind = 0;
};
Fills fill_then_fill_behind(GatedReader& reader, FramePeer& peer, std::size_t frame) {
  Fills fills;
  peer.send_while_allowed();
  fills.first = peer.request_sent;
  reader.let_take(fills.first / frame);
  if (!reader.wait_taken(fills.first / frame)) {
    ADD_FAILURE() << "the reader never took the first fill";
    return fills;
  }
  peer.send_while_allowed();
  fills.behind = peer.request_sent - fills.first;
  return fills;
}

// The reader takes all there is from here on: the rest of `count` messages
// arrives whole and in order.
void expect_the_rest_arrives(GatedReader& reader, FramePeer& peer, std::size_t count) {
  reader.let_take(0, true);
  for (int round = 0; round < 20 && peer.request_sent < peer.request.size() && !peer.broken; ++round)
    peer.send_while_allowed();
  EXPECT_EQ(peer.request_sent, peer.request.size());
  EXPECT_TRUE(reader.wait_taken(count));
  EXPECT_FALSE(peer.broken);
  EXPECT_EQ(reader.taken, count);
  EXPECT_EQ(reader.wrong, 0u);
}

// A reader that falls behind a fast writer. The stream's whole window (4 MiB)
// then lies unread at our end, where small messages past the read buffers a
// connection may pin are copied one by one and read long after they arrived:
// once behind, the stream grants a window of stream_behind_window, so no more
// than that and stream_recv_buffer lie unread after the first fill; a reader
// that has caught up (finds the stream empty) gets the window back, doubled
// each time, up to the whole of it. Every message arrives whole and in order
// across the window's changes.
TEST(Framing, AReaderBehindIsGrantedASmallWindowAndGetsTheWholeOneBackOnceCaughtUp) {
  constexpr std::size_t kBody = 1000, kFrame = kFramePrefix + kBody, kCount = 24000;
  const SessionOptions defaults;
  ASSERT_GT(defaults.stream_window, defaults.stream_behind_window);
  GatedReader reader([](std::size_t i) { return body_at(i, kBody); });
  auto peer = reader.open(gated_request(kCount, kBody));

  // Nothing read: the first fill is the window the stream opened with.
  // All of it read, the reader not yet back for more: what comes after it is
  // the small window's worth and the read buffer's, not another whole window.
  const Fills fills = fill_then_fill_behind(reader, *peer, kFrame);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_GE(fills.first, defaults.stream_window);
  EXPECT_GT(fills.behind, 0u);
  EXPECT_LE(fills.behind, defaults.stream_behind_window + defaults.stream_recv_buffer + 2 * kFrame);

  // Read as it comes, the writer sending less at a time than the reader may
  // leave unread: each time the reader has taken all there is, the window grows.
  // Stopped again, the reader is sent what the window it was granted holds: the
  // whole one again, far more than a cut one.
  reader.let_take(0, true);
  for (int round = 0; round < 6 && !peer->broken; ++round) {
    ASSERT_TRUE(reader.wait_taken(peer->request_sent / kFrame));
    peer->send_upto_more(defaults.stream_recv_buffer / 2);
    peer->send_while_allowed();
  }
  ASSERT_TRUE(reader.wait_taken(peer->request_sent / kFrame));
  const std::size_t caught_up_at = peer->request_sent;
  reader.let_take(caught_up_at / kFrame);
  ASSERT_TRUE(reader.wait_taken(caught_up_at / kFrame));
  peer->send_upto_more(SIZE_MAX / 2);
  peer->send_while_allowed();
  EXPECT_GE(peer->request_sent - caught_up_at, std::size_t{defaults.stream_window} / 2);

  expect_the_rest_arrives(reader, *peer, kCount);
}

// A reader behind on a thread lately kept from its CPU is behind for want of
// turns, and the window it grants is the wider stream_contended_window: more
// comes after the first fill than a reader behind on a thread that runs when it
// wants is sent, yet no more than that window and stream_recv_buffer. Every
// message arrives whole and in order.
TEST(Framing, AReaderBehindOnAThreadKeptFromItsCpuIsGrantedTheWiderWindow) {
  constexpr std::size_t kBody = 1000, kFrame = kFramePrefix + kBody, kCount = 9000;
  const SessionOptions defaults;
  ASSERT_GT(defaults.stream_contended_window, defaults.stream_behind_window);
  const std::size_t small_bound = defaults.stream_behind_window + defaults.stream_recv_buffer + 2 * kFrame;
  struct Case {
    const char* thread;
    bool contended;
    std::size_t at_least, at_most;
  };
  for (const Case c : {Case{"runs when it wants", false, 1, small_bound},
                       Case{"kept from its CPU", true, small_bound + 1,
                            defaults.stream_contended_window + defaults.stream_recv_buffer + 2 * kFrame}}) {
    SCOPED_TRACE(c.thread);
    GatedReader reader([](std::size_t i) { return body_at(i, kBody); }, {}, c.contended);
    auto peer = reader.open(gated_request(kCount, kBody));
    const Fills fills = fill_then_fill_behind(reader, *peer, kFrame);
    EXPECT_GE(fills.first, defaults.stream_window);
    EXPECT_GE(fills.behind, c.at_least);
    EXPECT_LE(fills.behind, c.at_most);
    expect_the_rest_arrives(reader, *peer, kCount);
  }
}

// Messages each larger than the receive buffer, read as they come, are no
// reader behind: the stream keeps its whole window, and once the reader
// stops, the writer fills all of it.
TEST(Framing, MessagesLargerThanTheReceiveBufferReadAsTheyComeLeaveTheWindowWhole) {
  ServerOptions options;
  options.session.stream_window = 1u << 20;
  options.session.stream_recv_buffer = 64u << 10;
  options.session.stream_behind_window = 64u << 10;
  constexpr std::size_t kLarge = 100u << 10, kFrame = kFramePrefix + kLarge, kCount = 40;
  GatedReader reader([](std::size_t i) { return body_at(i, kLarge); }, options);
  std::string request;
  for (std::size_t i = 0; i < kCount; ++i) request += grpc_frame_of(kLarge).substr(0, kFramePrefix) + body_at(i, kLarge);
  auto peer = reader.open(std::move(request));
  reader.let_take(0, true);
  for (std::size_t i = 0; i < 12 && !peer->broken; ++i) {
    peer->send_upto_more(kFrame);
    peer->send_while_allowed();
    ASSERT_TRUE(reader.wait_taken(i + 1));
  }
  // The reader waits for one more message, takes it, and stops.
  const std::size_t before = peer->request_sent;
  reader.let_take(before / kFrame + 1);
  peer->send_upto_more(SIZE_MAX / 2);
  peer->send_while_allowed();
  EXPECT_GE(peer->request_sent - before, std::size_t{options.session.stream_window} / 2);
  reader.let_take(0, true);
  for (int round = 0; round < 20 && peer->request_sent < peer->request.size() && !peer->broken; ++round)
    peer->send_while_allowed();
  EXPECT_TRUE(reader.wait_taken(kCount));
  EXPECT_FALSE(peer->broken);
  EXPECT_EQ(reader.wrong, 0u);
}

}  // namespace
}  // namespace vorn::rpc
