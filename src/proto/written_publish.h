// A publication as this codec writes an application's: decoded in one
// straight pass for the links' receivers (decode_reusing), the general decoder
// taking everything else.
//
// Nearly every frame a link receives is a publication of application data in
// the exact layout our encoder gives it: the publication field alone (no
// metadata), and in it the routing header, then perhaps the session header
// (its four numbers in order, each at most once) and perhaps the content
// (application data: its type, then its bytes). Such a frame is first checked
// whole, reading into locals only: every key, length, varint and text as the
// general decoder would read them. Only then is anything stored, in the order
// the general decoder stores it, with the header read by the same step
// (take_header, so the decoder's memory of headers moves on exactly as it
// would). Anything else (another member, metadata, a field repeated, out of
// order, unknown, of another wire type, a length past its message, a bad
// varint or text, a command payload) is left to the general decoder, which
// gives the value or the error. So the input decides the result, never the
// path taken: the proto tests and the message decoding fuzzer check that.
// Internal to the proto component and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "proto/errors.h"
#include "proto/messages.h"

namespace vorn::proto {

// Decodes `bytes` into `out` as decode_reusing does when they are such a
// publication, and returns true: `out` then equals decode(bytes). False when
// they are not, or the header in them does not decode: `out` is then
// unchanged or an empty message (either of which decode_reusing takes), and
// `err` may hold the header's error: the general decoder tells what the bytes
// hold, and sets `err` afresh.
bool decode_written_publish(Message& out, std::span<const std::uint8_t> bytes,
                            const std::shared_ptr<const void>* owner, DecodeError& err);

}  // namespace vorn::proto
