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
// Internal to the proto component and its tests: inline, so that the
// receivers' decode_reusing holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "proto/errors.h"
#include "proto/messages.h"
#include "proto/schema.h"
#include "proto/wire.h"

namespace vorn::proto {

namespace written_detail {

using wire::take_delimited;
using wire::take_varint;

// Where the parts of a written publication lie, and its session numbers, as
// the check read them. Only the flags and the numbers start set: every other
// part is written by the check before anything reads it (the header's when
// the check passes, a type's or blob's with its flag), so a frame's decode
// does not first zero-fill the whole record, a block store of its own.
struct WrittenPublish {
  const std::uint8_t* header_at;  // the header's bytes
  std::size_t header_size;
  bool has_session = false;
  bool has_msg = false;
  bool has_type = false;
  bool has_blob = false;
  std::uint64_t session[4] = {0, 0, 0, 0};
  const std::uint8_t* type_at;  // with has_type
  std::size_t type_len;
  const std::uint8_t* blob_at;  // with has_blob
  std::size_t blob_len;
};

// A session number as take_varint reads it. A message id takes three bytes
// from its 16,384th message to its two millionth: read here in line, where
// take_varint leaves everything past two bytes to a call.
[[gnu::always_inline]] inline bool take_session_number(const std::uint8_t*& p, const std::uint8_t* limit,
                                                       std::uint64_t& out) {
  if (limit - p >= 3 && p[0] >= 0x80 && p[1] >= 0x80 && p[2] < 0x80) {
    out = (p[0] & 0x7Fu) | (std::uint64_t{p[1] & 0x7Fu} << 7) | (std::uint64_t{p[2]} << 14);
    p += 3;
    return true;
  }
  return take_varint(p, limit, out);
}

// Whether [p, end) is a publication as described in written_publish.h; `w`
// then says where its parts lie. Reads only.
[[gnu::always_inline]] inline bool read_written_publish(const std::uint8_t* p, const std::uint8_t* end,
                                                         WrittenPublish& w) {
  const std::uint8_t* at = nullptr;
  std::size_t len = 0;
  // The publication field, filling the input: no metadata, nothing after.
  if (p == end || *p != 0x1A) return false;
  ++p;
  if (!take_delimited(p, end, at, len) || p != end) return false;
  const std::uint8_t* q = at;
  const std::uint8_t* const pub_end = at + len;
  // The routing header (its bytes are take_header's to read).
  if (q == pub_end || *q != 0x0A) return false;
  ++q;
  if (!take_delimited(q, pub_end, w.header_at, w.header_size)) return false;
  // The session header: its four numbers in order, each at most once.
  if (q < pub_end && *q == 0x12) {
    ++q;
    if (!take_delimited(q, pub_end, at, len)) return false;
    const std::uint8_t* s = at;
    const std::uint8_t* const s_end = at + len;
    const auto number = [&s, s_end](std::uint8_t key, std::uint64_t& out) __attribute__((always_inline)) {
      if (s < s_end && *s == key) {
        ++s;
        return take_session_number(s, s_end, out);
      }
      return true;
    };
    if (!number(0x08, w.session[0]) || !number(0x10, w.session[1]) || !number(0x18, w.session[2]) ||
        !number(0x20, w.session[3]) || s != s_end)
      return false;
    w.has_session = true;
  }
  // The content: application data, its type and then its bytes.
  if (q < pub_end && *q == 0x1A) {
    ++q;
    if (!take_delimited(q, pub_end, at, len)) return false;
    const std::uint8_t* const c_end = at + len;
    const std::uint8_t* r = at;
    if (r == c_end || *r != 0x0A) return false;
    ++r;
    if (!take_delimited(r, c_end, at, len) || r != c_end) return false;
    const std::uint8_t* t = at;
    const std::uint8_t* const a_end = at + len;
    if (t < a_end && *t == 0x0A) {
      ++t;
      if (!take_delimited(t, a_end, w.type_at, w.type_len)) return false;
      // Checked as merge_string_bytes checks it (`end`: the whole input's).
      if (!wire::is_ascii(w.type_at, w.type_len, end) &&
          !base::is_valid_utf8(std::span(w.type_at, w.type_len))) [[unlikely]]
        return false;
      w.has_type = true;
    }
    if (t < a_end && *t == 0x12) {
      ++t;
      if (!take_delimited(t, a_end, w.blob_at, w.blob_len)) return false;
      w.has_blob = true;
    }
    if (t != a_end) return false;
    w.has_msg = true;
  }
  return q == pub_end;
}

}  // namespace written_detail

// Decodes `bytes` into `out` as decode_reusing does when they are such a
// publication, and returns true: `out` then equals decode(bytes). False when
// they are not, or the header in them does not decode: `out` is then
// unchanged or an empty message (either of which decode_reusing takes), and
// `err` may hold the header's error: the general decoder tells what the bytes
// hold, and sets `err` afresh.
[[gnu::always_inline]] inline bool decode_written_publish(Message& out, std::span<const std::uint8_t> bytes,
                                                          const std::shared_ptr<const void>* owner, DecodeError& err,
                                                          SliceShares* shares = nullptr) {
  written_detail::WrittenPublish w;
  const std::uint8_t* const end = bytes.data() + bytes.size();
  if (!written_detail::read_written_publish(bytes.data(), end, w)) return false;
  // The slot as decode_reusing finds it: a publication's kept header is
  // offered to the header read, anything else makes room for a fresh one.
  Publish* pub = nullptr;
  bool kept = false;
  if (out.message_type) {
    pub = std::get_if<Publish>(&*out.message_type);
    kept = pub != nullptr && pub->header && pub->header->mark.known() && !pub->session && !pub->msg &&
           out.metadata.empty();
    if (!kept) out.message_type.reset();
  }
  out.metadata.clear();
  if (!kept)
    pub = std::get_if<Publish>(&out.message_type.emplace(std::in_place_index<2>, std::nullopt, std::nullopt, std::nullopt));
  // The header's budget is the one merge_body gives a publication's fields
  // (above zero: no recursion limit to report).
  wire::Cursor c{w.header_at, end, owner};
  c.shares = shares;
  if (!wire::take_header_of(pub->header, c, w.header_size, wire::kRecursionLimit - 1, err, kept)) [[unlikely]] {
    out.message_type.reset();
    return false;
  }
  if (w.has_session)
    pub->session.emplace(SessionHeader{static_cast<std::int32_t>(static_cast<std::uint32_t>(w.session[0])),
                                       static_cast<std::int32_t>(static_cast<std::uint32_t>(w.session[1])),
                                       static_cast<std::uint32_t>(w.session[2]),
                                       static_cast<std::uint32_t>(w.session[3])});
  if (w.has_msg) {
    Content& content = pub->msg.emplace(std::nullopt);
    auto& app = *std::get_if<0>(&content.content_type.emplace(std::in_place_index<0>, wire::DefaultBuilt{}));
    if (w.has_type) {
      if (Text::kRelocatable && w.type_len <= Text::kInlineCapacity && app.payload_type.holds_no_buffer())
        app.payload_type.assign_to_empty_inline(w.type_at, w.type_len);
      else
        wire::fill_text(app.payload_type, w.type_at, w.type_len);
    }
    if (w.has_blob) app.blob.assign_slice_to_empty(owner, w.blob_at, w.blob_len, shares);
  }
  return true;
}

}  // namespace vorn::proto
