// Typed messages over the byte-buffer calls. A message type plugs in by
// specialising `Codec<T>` with
//   static void encode(const T&, Bytes& out);   // appends the encoding
//   static std::expected<T, Status> decode(std::span<const std::uint8_t>);
// so our own protobuf codec (and later the controller packages) ride the same calls.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "rpc/frame.h"
#include "rpc/status.h"

namespace vorn::rpc {

namespace asio = boost::asio;

template <class T>
struct Codec;

template <class T>
concept HasCodec = requires(const T& v, Bytes& out, std::span<const std::uint8_t> in) {
  Codec<T>::encode(v, out);
  { Codec<T>::decode(in) } -> std::same_as<std::expected<T, Status>>;
};

// Encodes straight behind the frame prefix: one buffer, no copy of the message.
template <HasCodec T>
Bytes encode_frame_of(const T& message) {
  Bytes frame;
  std::size_t start = begin_frame(frame);
  Codec<T>::encode(message, frame);
  seal_frame(frame, start);
  return frame;
}

// Works on ClientCall and ServerCall alike.
template <HasCodec T, class Call>
asio::awaitable<bool> write_message(Call& call, const T& message) {
  // The codecs append to plain byte vectors; a typed call's messages are few
  // and small (the data plane's bursts go through its Batcher), so the frame
  // is copied into the buffer type the HTTP/2 layer queues.
  const Bytes frame = encode_frame_of(message);
  co_return co_await call.write_frame(FrameBytes(frame.begin(), frame.end()));
}

// nullopt at the end of the stream; a decode failure as its status.
template <HasCodec T, class Call>
asio::awaitable<std::optional<std::expected<T, Status>>> read_message(Call& call) {
  auto bytes = co_await call.read();
  if (!bytes) co_return std::nullopt;
  co_return Codec<T>::decode(*bytes);
}

}  // namespace vorn::rpc
