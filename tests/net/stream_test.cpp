// Gathered writes on the erased stream: a plain socket takes several buffers per
// call and says so; a layer that does not is given them one at a time. Either way
// every byte arrives, in order, however many buffers (more than one call takes)
// and however they are sized. A gathering socket is handed a whole batch in one
// call, not 16 buffers or 64 KiB at a time.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "net/stream.h"
#include "net_test_support.h"

namespace vorn::net {
namespace {

// A layer that passes one buffer at a time, as a TLS or tunnel layer does.
class OneAtATime final : public StreamLayer {
 public:
  explicit OneAtATime(Stream inner) : inner_(std::move(inner)) {}
  asio::any_io_executor executor() override { return inner_.get_executor(); }
  void read_some(asio::mutable_buffer buf, IoHandler handler) override { inner_.async_read_some(buf, std::move(handler)); }
  void write_some(asio::const_buffer buf, IoHandler handler) override {
    ++writes;
    inner_.async_write_some(buf, std::move(handler));
  }
  void close() override { inner_.close(); }
  StreamInfo info() const override { return inner_.info(); }
  int writes = 0;

 private:
  Stream inner_;
};

TEST(StreamGather, EveryBufferArrivesInOrderWhetherTheLayerGathersOrNot) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t repeat;
  };
  const Case cases[] = {
      {"two buffers", {9, 16384}, 1},
      {"empty ones among them", {0, 5, 0, 0, 70000, 1}, 3},
      {"more buffers than one call takes", {9, 3000, 1, 2048}, 60},
  };
  for (bool plain : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (plain ? ", plain socket" : ", one-at-a-time layer"));
      asio::io_context io;
      test::run_test(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [client, server] = co_await test::connected_sockets();
        Stream writer = Stream::of(std::move(client));
        OneAtATime* layer = nullptr;
        if (!plain) {
          auto wrapped = std::make_unique<OneAtATime>(std::move(writer));
          layer = wrapped.get();
          writer = Stream(std::move(wrapped));
        }
        EXPECT_EQ(writer.gathers(), plain);

        std::string expected;
        std::vector<std::string> storage;
        for (std::size_t r = 0; r < c.repeat; ++r)
          for (std::size_t size : c.sizes) {
            std::string piece(size, '\0');
            for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (storage.size() + i) % 26);
            expected += piece;
            storage.push_back(std::move(piece));
          }
        std::vector<asio::const_buffer> bufs;
        for (const auto& s : storage) bufs.push_back(asio::buffer(s));

        // Read while writing: the whole write may be more than the socket buffers hold.
        std::string got(expected.size(), '\0');
        bool read_done = false;
        error_code rec;
        auto reader = [&]() -> asio::awaitable<void> {
          auto [e, m] = co_await asio::async_read(server, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
          rec = e;
          read_done = true;
        };
        asio::co_spawn(ex, reader(), asio::detached);
        auto [ec, n] = co_await writer.write_all(bufs);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, expected.size());
        for (int i = 0; i < 1000 && !read_done; ++i) co_await test::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(read_done);
        EXPECT_FALSE(rec);
        EXPECT_TRUE(got == expected);
        // The non-gathering layer saw one buffer per call, at least one per piece.
        if (layer != nullptr) {
          std::size_t pieces = 0;
          for (const auto& s : storage) pieces += s.empty() ? 0 : 1;
          EXPECT_GE(static_cast<std::size_t>(layer->writes), pieces);
        }
      });
    }
  }
}

// A plain socket's layer that notes what each write call was handed.
class Recording final : public AsioLayer<asio::ip::tcp::socket> {
 public:
  using AsioLayer::AsioLayer;
  void write_some(asio::const_buffer buf, IoHandler handler) override {
    calls.push_back({1, buf.size()});
    AsioLayer::write_some(buf, std::move(handler));
  }
  void write_gather(const GatherBuffers& bufs, IoHandler handler) override {
    calls.push_back({bufs.size(), asio::buffer_size(bufs)});
    AsioLayer::write_gather(bufs, std::move(handler));
  }
  struct Call {
    std::size_t buffers, bytes;
  };
  std::vector<Call> calls;
};

TEST(StreamGather, AGatheringSocketIsHandedAWholeBatchInOneCall) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::size_t> messages16k, small;
  for (int i = 0; i < 16; ++i) messages16k.insert(messages16k.end(), {9, 16384 + 5});
  for (int i = 0; i < 100; ++i) small.push_back(100);
  const Case cases[] = {
      {"one buffer above 64 KiB", {200000}},
      {"sixteen 16 KiB messages with their frame headers", messages16k},
      {"more buffers than one sendmsg takes", small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = co_await test::connected_sockets();
      auto layer = std::make_unique<Recording>(std::move(client));
      Recording* recorded = layer.get();
      Stream writer(std::move(layer));

      std::vector<std::string> storage;
      std::string expected;
      for (std::size_t size : c.sizes) {
        storage.emplace_back(size, static_cast<char>('a' + storage.size() % 26));
        expected += storage.back();
      }
      std::vector<asio::const_buffer> bufs;
      for (const auto& piece : storage) bufs.push_back(asio::buffer(piece));

      std::string got(expected.size(), '\0');
      bool read_done = false;
      auto reader = [&]() -> asio::awaitable<void> {
        auto [e, m] = co_await asio::async_read(server, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(e);
        read_done = true;
      };
      asio::co_spawn(ex, reader(), asio::detached);
      error_code ec;
      std::size_t n = 0;
      if (bufs.size() == 1) {
        std::tie(ec, n) = co_await writer.write_all(bufs.front());
      } else {
        std::tie(ec, n) = co_await writer.write_all(bufs);
      }
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, expected.size());
      for (int i = 0; i < 1000 && !read_done; ++i) co_await test::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(read_done);
      EXPECT_TRUE(got == expected);

      // The first call carries every buffer one sendmsg can take, whatever their bytes.
      if (recorded->calls.empty()) {
        ADD_FAILURE() << "the layer was never asked to write";
        co_return;
      }
      const std::size_t first = std::min(c.sizes.size(), GatherBuffers::kMax);
      std::size_t first_bytes = 0;
      for (std::size_t i = 0; i < first; ++i) first_bytes += c.sizes[i];
      EXPECT_EQ(recorded->calls.front().buffers, first);
      EXPECT_EQ(recorded->calls.front().bytes, first_bytes);
    });
  }
}

}  // namespace
}  // namespace vorn::net
