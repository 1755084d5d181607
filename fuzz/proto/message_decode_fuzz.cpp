// Arbitrary bytes into the Message decoder. Whatever decodes must encode to its
// announced length, decode again to an equal value, and survive every reader the
// data plane applies to received messages. Decoded from a shared frame (the
// application data left in it), it must equal the copying decode, and once
// forwarded its bytes must equal the arrived ones outside the fields a node
// rewrites. Fields taken in the order the codec writes them must decode as
// searching every field by number does: the same value, or the same error; and
// decoded in place, as a link's receiver does, they must decode as decode does,
// whether the straight decode of our own publications' layout takes them or
// leaves them to the general decoder, into an empty slot or one that kept a
// header.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "proto/codec.h"
#include "proto/debug.h"
#include "proto/header_integrity.h"
#include "proto/messages.h"
#include "proto/schema.h"
#include "proto/written_publish.h"

namespace {

using namespace vorn::proto;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "message_decode_fuzz: %s\n", what);
  std::abort();
}

void read_everything(Message& m) {
  (void)m.validate();
  (void)debug_string(m);
  (void)m.get_src();
  (void)m.get_dst();
  (void)m.get_session_message_type();
  (void)m.extract_heartbeat();
  (void)m.extract_group_update();
  (void)m.extract_link_negotiation();
  (void)build_header_integrity_aad(m);
  if (auto h = m.get_vorn_header(); h) {
    if ((*h)->source) (void)(*h)->source->display();
    if ((*h)->destination) (void)(*h)->destination->display();
  }
  (void)m.decrease_ttl();
  (void)m.clear_forwarding();
}

// What a node rewrites on a message it forwards; false for a message without a
// routing header.
bool forward(Message& m) {
  if (!m.get_vorn_header_mut()) return false;
  (void)m.set_incoming_conn(7);
  (void)m.decrease_ttl();
  (void)m.clear_forwarding();
  (**m.get_vorn_header_mut()).header_mac = Bytes(32, 0x5A);
  return true;
}

void check_shared_frame(Message copied) {
  // Map entries leave in each map's own order (every map draws its own hash
  // seed), so bytes compare only with at most one.
  if (copied.metadata.size() > 1) copied.metadata.clear();
  const Bytes canonical = encode(copied);
  auto shared = decode_shared(std::make_shared<const Bytes>(canonical));
  if (!shared) die("canonical bytes do not decode from a shared frame");
  if (!(*shared == copied)) die("shared-frame decode differs from the copying decode");
  if (encode(*shared) != canonical) die("shared-frame decode re-encodes differently");
  Message reference = copied;
  const Message arrived = *shared;
  if (!forward(*shared)) return;
  (void)forward(reference);
  if (encode(*shared) != encode(reference)) die("forwarded bytes depend on how the frame was decoded");
  **shared->get_vorn_header_mut() = **arrived.get_vorn_header();
  if (encode(*shared) != canonical) die("forwarded bytes differ outside the rewritten header");
}

// The decode with every field found by number, as a reference for the
// decoder's first pass over fields in write order.
std::expected<Message, DecodeError> decode_by_search(const std::uint8_t* data, std::size_t size) {
  std::expected<Message, DecodeError> out{std::in_place};
  wire::Cursor c{data, data + size, nullptr, false};
  DecodeError err;
  if (!wire::merge_body(*out, c, c.end, wire::kRecursionLimit, err)) out = std::unexpected(std::move(err));
  return out;
}

void check_field_order(const std::uint8_t* data, std::size_t size, const std::expected<Message, DecodeError>& first) {
  const auto searched = decode_by_search(data, size);
  if (searched.has_value() != first.has_value()) die("decoding in write order and by search disagree on success");
  if (first) {
    if (!(*searched == *first)) die("decoding in write order and by search give different values");
  } else if (searched.error().display() != first.error().display()) {
    die("decoding in write order and by search give different errors");
  }
}

// A link's receiver decodes each message straight into the slot it keeps it
// in: twice over, so that the second reading copies a routing header
// remembered from the reads before it, it must give decode's value or error.
void check_in_place(std::span<const std::uint8_t> bytes, const std::expected<Message, DecodeError>& first) {
  for (int i = 0; i < 2; ++i) {
    Message in_place(std::nullopt, Metadata{});
    DecodeError err;
    const bool decoded = decode_into(in_place, bytes, nullptr, err);
    if (decoded != first.has_value()) die("decoding in place and decode disagree on success");
    if (decoded ? !(in_place == *first) : err.display() != first.error().display())
      die("decoding in place and decode give different results");
  }
}

// The slot a link's receiver decodes into: empty, or holding the header a
// released publication kept (from these bytes, when they are one, so that
// the straight path can take it over; and from a fixed publication's, whose
// mark the input's header does not carry).
std::vector<Message> receiver_slots(std::span<const std::uint8_t> bytes) {
  std::vector<Message> slots;
  slots.emplace_back(std::nullopt, Metadata{});
  static const Bytes fixed = [] {
    Message m;
    Publish p;
    p.header = VornHeader::make(Name::from_strings("org", "fuzz", "a"), Name::from_strings("org", "fuzz", "b"), "t");
    m.message_type = std::move(p);
    return encode(m);
  }();
  for (const std::span<const std::uint8_t> from : {bytes, std::span<const std::uint8_t>(fixed)}) {
    Message slot(std::nullopt, Metadata{});
    DecodeError err;
    // The third reading of the same bytes is the first a kept header serves.
    for (int i = 0; i < 3; ++i) {
      keep_publish_header(slot);
      if (!decode_reusing(slot, from, nullptr, err)) break;
    }
    keep_publish_header(slot);
    if (slot.message_type) slots.push_back(std::move(slot));
  }
  return slots;
}

void check_written_publish(std::span<const std::uint8_t> bytes, const std::expected<Message, DecodeError>& first) {
  const auto owner = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  const std::shared_ptr<const void> any = owner;
  for (const Message& slot : receiver_slots(bytes)) {
    for (const std::shared_ptr<const void>* o : {static_cast<const std::shared_ptr<const void>*>(nullptr), &any}) {
      Message straight = slot;
      DecodeError err;
      if (decode_written_publish(straight, *owner, o, err)) {
        if (!first) die("the straight decode takes what decode refuses");
        if (!(straight == *first)) die("the straight decode and decode give different values");
      } else if (!(straight == slot) && (straight.message_type || !straight.metadata.empty())) {
        die("the straight decode left what it did not take changed");
      }
      Message reused = slot;
      DecodeError reuse_err;
      const bool decoded = decode_reusing(reused, *owner, o, reuse_err);
      if (decoded != first.has_value()) die("decoding into a receiver's slot and decode disagree on success");
      if (decoded ? !(reused == *first) : reuse_err.display() != first.error().display())
        die("decoding into a receiver's slot and decode give different results");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode(std::span<const std::uint8_t>(data, size));
  check_field_order(data, size, first);
  check_in_place(std::span<const std::uint8_t>(data, size), first);
  check_written_publish(std::span<const std::uint8_t>(data, size), first);
  if (!first) {
    if (first.error().display().empty()) die("empty decode error text");
    return 0;
  }
  const Bytes bytes = encode(*first);
  if (bytes.size() != first->encoded_len()) die("encoded_len differs from the encoding");
  auto second = decode(bytes);
  if (!second) die("re-encoded message does not decode");
  if (!(*second == *first)) die("re-decoded message differs");
  check_shared_frame(*second);
  read_everything(*second);
  return 0;
}
