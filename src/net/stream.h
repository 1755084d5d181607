// The byte stream every transport runs over, whatever carries it: a TCP socket, a
// CONNECT tunnel through a proxy, TLS over either, TLS inside TLS.
//
// `Stream` is an owning value that is itself an Asio AsyncReadStream and
// AsyncWriteStream, so a layer can be put on top of any stream (asio::ssl::stream
// over a tunnel over TLS to the proxy) and the layers never know what is beneath
// them. Each layer implements `StreamLayer`; `Stream::of` wraps any Asio stream.
// The one owner of a stream is the connection that runs over it; its operations
// complete on the stream's executor, and one read and one write may be in flight
// at once, as with a socket.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "base/executor_pool.h"

namespace vorn::net {

namespace asio = boost::asio;
using boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// What the layers of a stream negotiated, for logs and for callers that check ALPN.
struct StreamInfo {
  std::optional<asio::ip::tcp::endpoint> local;
  std::optional<asio::ip::tcp::endpoint> remote;
  bool tls = false;          // the outermost layer is TLS
  std::string alpn;          // the protocol TLS agreed on; empty without ALPN
  std::string tls_version;   // "TLSv1.3", "TLSv1.2"; empty without TLS
  std::string tls_group;     // the key exchange TLS agreed on ("X25519MLKEM768", "X25519", ...)
};

// The non-empty buffers of one gathered write, held by value: as many as one
// sendmsg takes from Asio (its iovec array holds 64), without an allocation per
// write. What does not fit waits for the next write, as with any partial write.
class GatherBuffers {
 public:
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  static constexpr std::size_t kMax = 64;

  template <class Sequence>
  static GatherBuffers of(const Sequence& buffers) {
    return of(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
  }
  // The buffers from `first`, less the `skip` bytes of it already written.
  template <class Iterator>
  static GatherBuffers of(Iterator first, Iterator last, std::size_t skip = 0) {
    GatherBuffers out;
    for (; first != last && out.n_ < kMax; ++first, skip = 0)
      if (asio::const_buffer b = asio::const_buffer(*first) + skip; b.size() != 0) out.bufs_[out.n_++] = b;
    return out;
  }
  const_iterator begin() const { return bufs_.data(); }
  const_iterator end() const { return bufs_.data() + n_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

 private:
  std::array<asio::const_buffer, kMax> bufs_{};
  std::size_t n_ = 0;
};

// asio::transfer_all, without its 64 KiB cap on each write: a batch of a few
// hundred KiB goes to the kernel in one sendmsg, which takes what the socket
// buffer holds, instead of one call per 64 KiB.
struct TransferAll {
  std::size_t operator()(const error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// One layer of a stack. Reads and writes complete through the handler on the
// layer's executor; close() ends the whole stack at once, so pending operations
// complete with an error.
class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual void read_some(asio::mutable_buffer buf, IoHandler handler) = 0;
  virtual void write_some(asio::const_buffer buf, IoHandler handler) = 0;
  // True when the layer hands several buffers to the kernel in one call (a plain
  // socket's sendmsg), so a writer may gather instead of copying into one buffer.
  // A layer that encrypts or frames would only write them one at a time.
  virtual bool gathers() const { return false; }
  // Writes some bytes of `bufs`, in order; called only where gathers() holds.
  virtual void write_gather(const GatherBuffers& bufs, IoHandler handler) {
    write_some(bufs.empty() ? asio::const_buffer() : *bufs.begin(), std::move(handler));
  }
  virtual void close() = 0;
  virtual StreamInfo info() const = 0;
};

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = Stream;

  Stream() = default;
  explicit Stream(std::unique_ptr<StreamLayer> layer) : layer_(std::move(layer)) {}
  // Wraps an Asio stream (a socket, an asio::ssl::stream<Stream>, ...).
  template <class S>
  static Stream of(S stream);

  explicit operator bool() const { return layer_ != nullptr; }
  executor_type get_executor() const { return layer_->executor(); }
  // asio::ssl::stream<Stream> asks for the lowest layer; a stream is its own.
  Stream& lowest_layer() { return *this; }
  StreamInfo info() const { return layer_ ? layer_->info() : StreamInfo{}; }
  void close() {
    if (layer_) layer_->close();
  }
  StreamLayer* layer() const { return layer_.get(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, StreamLayer* layer, asio::mutable_buffer buf) {
          layer->read_some(buf, IoHandler(std::move(handler)));
        },
        token, layer_.get(), first_buffer<asio::mutable_buffer>(buffers));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, StreamLayer* layer, const ConstBufferSequence& bufs) {
          // A single buffer (most writes) goes the plain way.
          if constexpr (std::is_same_v<ConstBufferSequence, GatherBuffers>) {
            if (layer->gathers() && bufs.size() > 1) {
              layer->write_gather(bufs, IoHandler(std::move(handler)));
              return;
            }
          } else if (layer->gathers() && non_empty(bufs) > 1) {
            layer->write_gather(GatherBuffers::of(bufs), IoHandler(std::move(handler)));
            return;
          }
          layer->write_some(first_buffer<asio::const_buffer>(bufs), IoHandler(std::move(handler)));
        },
        token, layer_.get(), buffers);
  }

  // Coroutine forms for the HTTP/2 session: some bytes in, every byte out.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buf) {
    co_return co_await async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> write_all(asio::const_buffer buf) {
    co_return co_await asio::async_write(*this, buf, TransferAll{}, asio::as_tuple(asio::use_awaitable));
  }
  // Every byte of `bufs`, in order. Where the layer gathers, each sendmsg takes
  // up to GatherBuffers::kMax of them (Asio's composed write would hand it 16),
  // so a batch of 16 KiB messages, two buffers each, goes out in one call.
  // The buffers' memory must stay put until it completes.
  asio::awaitable<std::tuple<error_code, std::size_t>> write_all(const std::vector<asio::const_buffer>& bufs) {
    if (!gathers())
      co_return co_await asio::async_write(*this, bufs, TransferAll{}, asio::as_tuple(asio::use_awaitable));
    std::size_t total = 0, next = 0, skip = 0;
    while (next < bufs.size()) {
      const GatherBuffers part = GatherBuffers::of(bufs.begin() + static_cast<std::ptrdiff_t>(next), bufs.end(), skip);
      if (part.empty()) break;
      auto [ec, n] = co_await async_write_some(part, asio::as_tuple(asio::use_awaitable));
      total += n;
      // A write that takes nothing without an error would never end; Asio's
      // composed write stops there too.
      if (ec || n == 0) co_return std::tuple{ec, total};
      skip += n;
      while (next < bufs.size() && skip >= bufs[next].size()) skip -= bufs[next++].size();
    }
    co_return std::tuple{error_code(), total};
  }
  bool gathers() const { return layer_ && layer_->gathers(); }

 private:
  // A *_some operation moves bytes of one buffer; the first non-empty one is it.
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  template <class Sequence>
  static std::size_t non_empty(const Sequence& buffers) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      n += asio::const_buffer(*it).size() != 0 ? 1 : 0;
    return n;
  }

  std::unique_ptr<StreamLayer> layer_;
};

// Closes what lies beneath an Asio stream: the socket, or the stream a TLS layer
// runs over.
template <class S>
void close_lowest(S& stream) {
  if constexpr (std::is_same_v<S, Stream>) {
    stream.close();
  } else {
    auto& lowest = stream.lowest_layer();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(lowest)>, Stream>) {
      lowest.close();
    } else {
      error_code ec;
      lowest.shutdown(asio::socket_base::shutdown_both, ec);
      lowest.close(ec);
    }
  }
}

// What a socket or a layered stream knows of its endpoints.
template <class S>
StreamInfo info_of(const S& stream) {
  auto& lowest = const_cast<S&>(stream).lowest_layer();
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(lowest)>, Stream>) {
    return lowest.info();
  } else {
    StreamInfo info;
    error_code ec;
    auto l = lowest.local_endpoint(ec);
    if (!ec) info.local = l;
    auto r = lowest.remote_endpoint(ec);
    if (!ec) info.remote = r;
    return info;
  }
}

// The layer for an Asio stream; `describe` lets a TLS layer add what it negotiated.
template <class S>
class AsioLayer : public StreamLayer {
 public:
  explicit AsioLayer(S stream) : stream_(std::move(stream)) {
    // A TCP connection counts as live on its context while its socket does,
    // for the placement of the connections after it (base/executor_pool.h).
    if constexpr (kSocket) seat_ = base::ConnectionSeat(stream_.get_executor());
  }
  asio::any_io_executor executor() override { return stream_.get_executor(); }
  void read_some(asio::mutable_buffer buf, IoHandler handler) override {
    stream_.async_read_some(buf, std::move(handler));
  }
  void write_some(asio::const_buffer buf, IoHandler handler) override {
    stream_.async_write_some(buf, std::move(handler));
  }
  bool gathers() const override { return kSocket; }
  void write_gather(const GatherBuffers& bufs, IoHandler handler) override {
    if constexpr (kSocket) {
      stream_.async_write_some(bufs, std::move(handler));
    } else {
      StreamLayer::write_gather(bufs, std::move(handler));
    }
  }
  void close() override { close_lowest(stream_); }
  StreamInfo info() const override { return info_of(stream_); }
  S& inner() { return stream_; }

 protected:
  // A TCP socket writes a buffer sequence with one sendmsg; a TLS stream would
  // write only its first buffer per call.
  static constexpr bool kSocket = std::is_same_v<S, asio::ip::tcp::socket>;
  S stream_;
  base::ConnectionSeat seat_;
};

template <class S>
Stream Stream::of(S stream) {
  return Stream(std::make_unique<AsioLayer<S>>(std::move(stream)));
}

}  // namespace vorn::net
