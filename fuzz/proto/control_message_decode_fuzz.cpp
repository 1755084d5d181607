// Arbitrary bytes into the decoders of the control-plane messages: the control
// channel's ControlMessage (which a node reads from its control plane and its
// control server reads from any client), and the API answers the command-line
// tool reads. Whatever decodes must encode to its announced length, decode again
// to an equal value and the same bytes, and print its debug form; fields taken in
// the order the codec writes them must decode as searching every field by
// number does: the same value, or the same error.
#include <cstdio>
#include <cstdlib>

#include "proto/control/codec.h"
#include "proto/control/schema.h"

namespace {

using namespace vorn::proto;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "control_message_decode_fuzz: %s\n", what);
  std::abort();
}

template <class T>
std::expected<T, DecodeError> decode_by_search(std::span<const std::uint8_t> bytes) {
  std::expected<T, DecodeError> out{std::in_place};
  wire::Cursor c{bytes.data(), bytes.data() + bytes.size(), nullptr, false};
  DecodeError err;
  if (!wire::merge_body(*out, c, c.end, wire::kRecursionLimit, err)) out = std::unexpected(std::move(err));
  return out;
}

template <class T>
void check(std::span<const std::uint8_t> bytes) {
  const auto first = decode_as<T>(bytes);
  const auto searched = decode_by_search<T>(bytes);
  if (first.has_value() != searched.has_value()) die("decoding in write order and by search disagree on success");
  if (!first) {
    if (first.error().display() != searched.error().display())
      die("decoding in write order and by search give different errors");
    return;
  }
  if (!(*first == *searched)) die("decoding in write order and by search give different values");
  const Bytes encoded = encode_to_vec(*first);
  if (encoded.size() != encoded_len(*first)) die("encoded length differs from the announced one");
  const auto again = decode_as<T>(encoded);
  if (!again) die("our own encoding does not decode");
  if (!(*again == *first)) die("a decoded value does not survive encoding");
  if (encode_to_vec(*again) != encoded) die("re-encoding is not stable");
  (void)debug_string(*first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check<controller::ControlMessage>(bytes);
  check<controller::RouteListResponse>(bytes);
  check<controlplane::NodeEntry>(bytes);
  check<controlplane::RouteEntry>(bytes);
  check<controlplane::SegmentListResponse>(bytes);
  check<channel_manager::ListChannelsResponse>(bytes);
  check<channel_manager::CommandResponse>(bytes);
  return 0;
}
