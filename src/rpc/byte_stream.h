// The byte stream an HTTP/2 connection runs over. Plain TCP today; asio::ssl
// streams, CONNECT tunnels and in-memory pipes plug in through `AsioStream<S>` or
// their own subclass, so the connection never knows what carries its bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

namespace vorn::rpc {

namespace asio = boost::asio;
using boost::system::error_code;

// A bidirectional byte stream; the one owner is the connection that runs over it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> write_all(asio::const_buffer buf) = 0;
  // Ends the stream at once; pending operations complete with an error.
  virtual void close() = 0;
};

// Adapts any Asio AsyncReadStream/AsyncWriteStream with a lowest layer that closes.
template <class S>
class AsioStream final : public ByteStream {
 public:
  explicit AsioStream(S stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    co_return co_await stream_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> write_all(asio::const_buffer buf) override {
    co_return co_await asio::async_write(stream_, buf, asio::as_tuple(asio::use_awaitable));
  }
  void close() override {
    error_code ec;
    auto& lowest = stream_.lowest_layer();
    lowest.shutdown(lowest.shutdown_both, ec);
    lowest.close(ec);
  }
  S& inner() { return stream_; }

 private:
  S stream_;
};

template <class S>
std::unique_ptr<ByteStream> make_stream(S stream) {
  return std::make_unique<AsioStream<S>>(std::move(stream));
}

}  // namespace vorn::rpc
