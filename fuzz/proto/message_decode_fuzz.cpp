// Arbitrary bytes into the Message decoder. Whatever decodes must encode to its
// announced length, decode again to an equal value, and survive every reader the
// data plane applies to received messages.
#include <cstdio>
#include <cstdlib>

#include "proto/codec.h"
#include "proto/debug.h"
#include "proto/header_integrity.h"
#include "proto/messages.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode(std::span<const std::uint8_t>(data, size));
  if (!first) {
    if (first.error().display().empty()) die("empty decode error text");
    return 0;
  }
  const Bytes bytes = encode(*first);
  if (bytes.size() != first->encoded_len()) die("encoded_len differs from the encoding");
  auto second = decode(bytes);
  if (!second) die("re-encoded message does not decode");
  if (!(*second == *first)) die("re-decoded message differs");
  read_everything(*second);
  return 0;
}
