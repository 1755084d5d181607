// The protobuf codec of the data plane's messages.
//
// Bytes follow the standard proto3 wire format with our own fixed choices: fields
// in number order with a oneof at its lowest member (so `Message` writes its member
// before the metadata entries), implicit scalars left out at their defaults,
// `optional` scalars and message fields written whenever set, unknown fields
// dropped. Decoding checks UTF-8, wire types and a nesting budget of 100, and
// reports failures with the path of enclosing fields.
//
// The templates are instantiated in codec.cpp for every message of messages.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "proto/errors.h"
#include "proto/encoded_header_memo.h"
#include "proto/messages.h"
#include "proto/size_cache.h"

namespace vorn::proto {

// Exact length of the encoding.
template <class T>
std::size_t encoded_len(const T& message);

// Appends the encoding to `buf`, measuring the message once. A gRPC frame is made
// by pushing the 5-byte prefix first and patching its length after this call.
template <class T>
std::expected<void, EncodeError> encode(const T& message, Bytes& buf);

// Writes the encoding at the start of `dst` (a frame buffer, for instance) and
// returns the bytes written; writes nothing when it does not fit.
template <class T>
std::expected<std::size_t, EncodeError> encode_into(const T& message, std::span<std::uint8_t> dst);

// One allocation of exactly encoded_len bytes.
template <class T>
Bytes encode_to_vec(const T& message);

// The whole input as one message.
template <class T>
std::expected<T, DecodeError> decode_as(std::span<const std::uint8_t> bytes);

// As decode_as, for input that `owner` keeps alive: application data comes out
// as slices of the input (SharedBytes) that keep `owner` alive, not as copies.
template <class T>
std::expected<T, DecodeError> decode_shared(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner);

// Applies the input to an existing value; on failure the value is unchanged.
template <class T>
std::expected<void, DecodeError> merge(T& message, std::span<const std::uint8_t> bytes);

// A message measured once, for a writer that needs the exact size before the
// bytes (to decide whether a frame still fits its batch): size() is known from
// construction and append_to writes without walking the message again to size
// it. It refers to the message, which must outlive it unchanged.
//
// With a memo (see encoded_header_memo.h), a routing header equal to one the
// memo remembers is copied from it, and one encoded afresh is remembered
// there; the bytes are the same either way. Such an encoder writes once, and
// before another encoder on the same memo is built: the size pass notes which
// of the memo's entries to copy, and each write moves the memo on.
class MessageEncoder {
 public:
  explicit MessageEncoder(const Message& message, EncodedHeaderMemo* memo = nullptr);
  MessageEncoder(const MessageEncoder&) = delete;
  MessageEncoder& operator=(const MessageEncoder&) = delete;

  std::size_t size() const { return size_; }
  // Appends exactly size() bytes, growing `buf` once.
  std::expected<void, EncodeError> append_to(Bytes& buf) const;
  // Writes exactly size() bytes at `dst`, which must have room for them.
  void write_to(std::uint8_t* dst) const;

 private:
  const Message& message_;
  wire::SizeCache cache_;
  std::size_t size_;
};

// The operations the transports use: decode copies what it keeps out of the
// input; decode_shared of a frame handed over whole keeps the application data
// in the frame, which then lives as long as the message or a copy of it.
Bytes encode(const Message& message);
std::expected<Message, DecodeError> decode(std::span<const std::uint8_t> bytes);
std::expected<Message, DecodeError> decode_shared(std::shared_ptr<const Bytes> frame);
// As decode_shared, for a message lying in memory `owner` keeps alive (a slice of
// a larger buffer): application data too large to be held inline is a slice of
// it that shares `owner`; the rest is copied. `owner` is shared only by the data
// that needs it, so a message without such data costs no count on it.
std::expected<Message, DecodeError> decode_slice(std::span<const std::uint8_t> bytes,
                                                 const std::shared_ptr<const void>& owner);
// Decodes `bytes` into `out`, an empty message (no type, no metadata: built
// from std::nullopt and an empty map, which zeroes nothing), where it lies: the same result or error as decode (with `owner`, as decode_slice or
// decode_shared), for a receiver that builds each message in the slot it will
// be handled from. False with `err` set when the bytes do not decode; `out` then
// holds a part of the message and is to be discarded.
bool decode_into(Message& out, std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>* owner,
                 DecodeError& err);

// Lets go of what `m` holds, but for a publication's routing header that
// carries a mark a later reading can carry again (HeaderMark::rememberable):
// that one stays, for decode_reusing to take over when the next bytes decoded
// into `m` hold the same reading. A header too long for the decoder's memo is
// never taken over, so it goes too (with the token it holds). Left
// an empty message or a publication holding its header alone.
void keep_publish_header(Message& m) noexcept;

// As decode_into, into `out` as keep_publish_header left it (or an empty
// message): a kept header is reused when the publication decoded has a
// header with that reading's mark (only the fields the mark does not stand
// for are written), else replaced. A publication in the layout our encoder
// gives an application's is read in one straight pass (written_publish.h),
// anything else by the general decoder. The result equals decode's. False with
// `err` set when the bytes do not decode; `out` is then an empty message.
// Slices of the bytes take their shares of `*owner` from `shares` when given:
// a reader decoding a read's messages one after another passes the same one.
bool decode_reusing(Message& out, std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>* owner,
                    DecodeError& err, SliceShares* shares = nullptr);

}  // namespace vorn::proto
