#include "datapath/header_mac.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/constant_time.h"
#include "crypto/cpu.h"
#include "datapath/link_hmac_session.h"
#include "datapath/link_ecdh/constants.h"
#include "proto/short_copy.h"

namespace vorn::datapath {

namespace header_mac {

namespace {

// The MAC input is written field by field into a sink: a hash stream, a pair of
// them, or a byte vector. Integers are little-endian; texts carry a u32 length.
template <class T>
inline T to_le(T v) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
  return v;
}

template <class Sink>
struct Writer {
  Sink& sink;

  void bytes(const void* p, std::size_t n) { sink.put(p, n); }
  void u8(std::uint8_t v) { sink.put(&v, 1); }
  void u32(std::uint32_t v) {
    v = to_le(v);
    sink.put(&v, 4);
  }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    if (!s.empty()) sink.put(s.data(), s.size());
  }
  void opt_u64(const std::optional<std::uint64_t>& v) {
    std::uint8_t b[9] = {0};
    if (!v) return sink.put(b, 1);
    b[0] = 1;
    const std::uint64_t le = to_le(*v);
    std::memcpy(b + 1, &le, 8);
    sink.put(b, 9);
  }
  void name(const std::optional<proto::Name>& n) {
    // The fixed-size part goes to the sink in one piece: presence, the encoded
    // part and its flags, up to the string part's flag.
    std::uint8_t b[3 + 24 + 1 + 16];
    std::size_t len = 0;
    const auto put64 = [&](std::uint64_t v) {
      v = to_le(v);
      std::memcpy(b + len, &v, 8);
      len += 8;
    };
    if (!n) {
      b[0] = 0;
      return sink.put(b, 1);
    }
    b[len++] = 1;
    if (!n->name) {
      b[len++] = 0;
    } else {
      b[len++] = 1;
      put64(n->name->component_0);
      put64(n->name->component_1);
      put64(n->name->component_2);
      if (!n->name->name_id) {
        b[len++] = 0;
      } else {
        b[len++] = 1;
        put64(n->name->name_id->id_0);
        put64(n->name->name_id->id_1);
      }
    }
    b[len++] = n->str_name ? 1 : 0;
    sink.put(b, len);
    if (n->str_name) {
      text(n->str_name->str_component_0);
      text(n->str_name->str_component_1);
      text(n->str_name->str_component_2);
    }
  }
};

// The input in three runs: the label and link id, the fields a hop leaves as
// they are, and the per-hop fields a hop rewrites. A hop that checks a header
// from one link and signs it for another shares the middle run between both.
template <class Sink>
void encode_link(Sink&& sink, std::string_view link_id) {
  Writer<std::remove_reference_t<Sink>> w{sink};
  w.bytes(kDomainLabel, sizeof kDomainLabel);
  w.text(link_id);
}

template <class Sink>
void encode_fixed(Sink&& sink, const proto::VornHeader& header) {
  Writer<std::remove_reference_t<Sink>> w{sink};
  w.name(header.source);
  w.name(header.destination);
  w.text(header.identity);
  w.u32(header.fanout);
}

template <class Sink>
void encode_hop(Sink&& sink, const proto::VornHeader& header, const ReceivedHopFields& hop) {
  Writer<std::remove_reference_t<Sink>> w{sink};
  w.opt_u64(hop.recv_from);
  w.opt_u64(hop.forward_to);
  if (!header.error) {
    w.u8(0);
  } else {
    w.u8(1);
    w.u8(*header.error ? 1 : 0);
  }
  // ttl last, out of field order: hops rewrite it, and keeping it at the end is
  // the layout both ends have always agreed on.
  w.u32(hop.ttl);
}

ReceivedHopFields hop_fields(const proto::VornHeader& h) { return {h.recv_from, h.forward_to, h.ttl}; }

struct StreamSink {
  crypto::HmacSha256Stream* stream;
  void put(const void* p, std::size_t n) const { stream->update(p, n); }
};
struct VectorSink {
  std::vector<std::uint8_t>* out;
  void put(const void* p, std::size_t n) const {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out->insert(out->end(), b, b + n);
  }
};
// The run both inputs share is gathered in small pieces and handed to the pair
// in few large ones: each piece would otherwise be copied into both lanes on
// its own.
class BothSink {
 public:
  explicit BothSink(crypto::HmacSha256Pair& pair) : pair_(pair) {}
  BothSink(const BothSink&) = delete;
  BothSink& operator=(const BothSink&) = delete;
  ~BothSink() { flush(); }

  void put(const void* p, std::size_t n) {
    if (n <= sizeof staged_ - used_) {
      std::memcpy(staged_ + used_, p, n);
      used_ += n;
      return;
    }
    flush();
    if (n >= sizeof staged_) return pair_.update(p, n);
    std::memcpy(staged_, p, n);
    used_ = n;
  }

 private:
  void flush() {
    if (used_ != 0) pair_.update(staged_, used_);
    used_ = 0;
  }
  crypto::HmacSha256Pair& pair_;
  std::size_t used_ = 0;
  std::uint8_t staged_[128];
};
struct FirstSink {
  crypto::HmacSha256Pair* pair;
  void put(const void* p, std::size_t n) const { pair->update_first(p, n); }
};
struct SecondSink {
  crypto::HmacSha256Pair* pair;
  void put(const void* p, std::size_t n) const { pair->update_second(p, n); }
};

// The header is hashed as it is encoded: no buffer holds the whole input.
void compute_tag(const LinkHmacSession& key, const proto::VornHeader& header, const ReceivedHopFields& hop,
                 std::string_view link_id, std::span<std::uint8_t, kTagBytes> out) {
  crypto::HmacSha256Stream stream(key.key());
  const StreamSink sink{&stream};
  encode_link(sink, link_id);
  encode_fixed(sink, header);
  encode_hop(sink, header, hop);
  stream.finish(out);
}

void store_tag(proto::VornHeader& header, const std::uint8_t (&tag)[kTagBytes]) {
  // Its storage is reused, so re-signing a header that already carries a tag
  // (every forwarded one) allocates nothing.
  if (header.header_mac && header.header_mac->size() == kTagBytes) {
    // A tag over a tag (every copy a writer signs again): its bytes alone.
    std::memcpy(header.header_mac->data(), tag, kTagBytes);
  } else if (header.header_mac) {
    header.header_mac->assign(tag, tag + kTagBytes);
  } else {
    header.header_mac.emplace(tag, tag + kTagBytes);
  }
}

std::expected<void, HeaderMacError> check_carried(const proto::VornHeader& header, std::string_view link_id) {
  if (link_id.empty()) return std::unexpected(HeaderMacError(HeaderMacError::Kind::EmptyLinkId));
  if (!header.header_mac) return std::unexpected(HeaderMacError(HeaderMacError::Kind::MissingTag));
  if (header.header_mac->size() != kTagBytes)
    return std::unexpected(HeaderMacError(HeaderMacError::Kind::InvalidTagLength));
  return {};
}

}  // namespace

void encode_mac_input(std::vector<std::uint8_t>& out, const proto::VornHeader& header, std::string_view link_id) {
  const VectorSink sink{&out};
  encode_link(sink, link_id);
  encode_fixed(sink, header);
  encode_hop(sink, header, hop_fields(header));
}

std::expected<void, HeaderMacError> sign(const LinkHmacSession& key, proto::VornHeader& header,
                                         std::string_view link_id) {
  if (link_id.empty()) return std::unexpected(HeaderMacError(HeaderMacError::Kind::EmptyLinkId));
  // The old tag is not part of the input.
  std::uint8_t tag[kTagBytes];
  compute_tag(key, header, hop_fields(header), link_id, tag);
  store_tag(header, tag);
  return {};
}

std::expected<void, HeaderMacError> verify(const LinkHmacSession& key, const proto::VornHeader& header,
                                           std::string_view link_id) {
  return verify(key, header, hop_fields(header), link_id);
}

std::expected<void, HeaderMacError> verify(const LinkHmacSession& key, const proto::VornHeader& header,
                                           const ReceivedHopFields& received, std::string_view link_id) {
  if (auto ok = check_carried(header, link_id); !ok) return ok;
  std::uint8_t tag[kTagBytes];
  compute_tag(key, header, received, link_id, tag);
  if (!crypto::constant_time_equal_32(tag, header.header_mac->data()))
    return std::unexpected(HeaderMacError(HeaderMacError::Kind::VerificationFailed));
  return {};
}

std::expected<void, HeaderMacError> verify_then_sign(const LinkHmacSession& in_key, std::string_view in_link_id,
                                                     const ReceivedHopFields& received,
                                                     const LinkHmacSession& out_key, proto::VornHeader& header,
                                                     std::string_view out_link_id) {
  if (auto ok = check_carried(header, in_link_id); !ok) return ok;
  if (out_link_id.empty()) return std::unexpected(HeaderMacError(HeaderMacError::Kind::EmptyLinkId));
  crypto::HmacSha256Pair pair(in_key.key(), out_key.key());
  encode_link(FirstSink{&pair}, in_link_id);
  encode_link(SecondSink{&pair}, out_link_id);
  encode_fixed(BothSink(pair), header);
  encode_hop(FirstSink{&pair}, header, received);
  encode_hop(SecondSink{&pair}, header, hop_fields(header));
  std::uint8_t expected[kTagBytes];
  std::uint8_t tag[kTagBytes];
  pair.finish(expected, tag);
  if (!crypto::constant_time_equal_32(expected, header.header_mac->data()))
    return std::unexpected(HeaderMacError(HeaderMacError::Kind::VerificationFailed));
  store_tag(header, tag);
  return {};
}

namespace {
// A header's MAC input is a few hundred bytes; one with a longer identity or
// names than this is hashed on its own.
constexpr std::size_t kLaneInputBytes = TagMemo::kInputBytes;

// The lanes' inputs are written straight from the header's fields, their length
// worked out first: the same bytes as the sinks above write, in whole words and
// without a check or a call per field.
std::size_t name_input_bytes(const std::optional<proto::Name>& n) {
  if (!n) return 1;
  std::size_t len = 3;  // presence, the encoded part's flag, the string part's flag
  if (n->name) len += 24 + 1 + (n->name->name_id ? 16 : 0);
  if (n->str_name)
    len += 12 + n->str_name->str_component_0.size() + n->str_name->str_component_1.size() +
           n->str_name->str_component_2.size();
  return len;
}

// The input past the label and link id.
std::size_t header_input_bytes(const proto::VornHeader& h, const ReceivedHopFields& hop) {
  return name_input_bytes(h.source) + name_input_bytes(h.destination) + 4 + h.identity.size() + 4 +
         (hop.recv_from ? 9 : 1) + (hop.forward_to ? 9 : 1) + (h.error ? 2 : 1) + 4;
}

[[gnu::always_inline]] inline std::uint8_t* put_u32(std::uint8_t* p, std::uint32_t v) {
  v = to_le(v);
  std::memcpy(p, &v, 4);
  return p + 4;
}
[[gnu::always_inline]] inline std::uint8_t* put_u64(std::uint8_t* p, std::uint64_t v) {
  v = to_le(v);
  std::memcpy(p, &v, 8);
  return p + 8;
}
[[gnu::always_inline]] inline std::uint8_t* put_text(std::uint8_t* p, std::string_view s) {
  p = put_u32(p, static_cast<std::uint32_t>(s.size()));
  proto::copy_short(p, s.data(), s.size());
  return p + s.size();
}
[[gnu::always_inline]] inline std::uint8_t* put_opt_u64(std::uint8_t* p, const std::optional<std::uint64_t>& v) {
  if (!v) {
    *p = 0;
    return p + 1;
  }
  *p = 1;
  return put_u64(p + 1, *v);
}
[[gnu::noinline]] std::uint8_t* put_name(std::uint8_t* p, const std::optional<proto::Name>& n) {
  if (!n) {
    *p = 0;
    return p + 1;
  }
  *p++ = 1;
  if (!n->name) {
    *p++ = 0;
  } else {
    *p++ = 1;
    p = put_u64(p, n->name->component_0);
    p = put_u64(p, n->name->component_1);
    p = put_u64(p, n->name->component_2);
    if (!n->name->name_id) {
      *p++ = 0;
    } else {
      *p++ = 1;
      p = put_u64(p, n->name->name_id->id_0);
      p = put_u64(p, n->name->name_id->id_1);
    }
  }
  if (!n->str_name) {
    *p++ = 0;
    return p;
  }
  *p++ = 1;
  p = put_text(p, n->str_name->str_component_0);
  p = put_text(p, n->str_name->str_component_1);
  return put_text(p, n->str_name->str_component_2);
}

// The input's per-hop fields, the last run of header_input_bytes.
std::size_t hop_input_bytes(const proto::VornHeader& h, const ReceivedHopFields& hop) {
  return (hop.recv_from ? 9 : 1) + (hop.forward_to ? 9 : 1) + (h.error ? 2 : 1) + 4;
}

// Writes exactly hop_input_bytes(h, hop) bytes at `p`.
[[gnu::always_inline]] inline std::uint8_t* put_hop_input(std::uint8_t* p, const proto::VornHeader& h,
                                                         const ReceivedHopFields& hop) {
  p = put_opt_u64(p, hop.recv_from);
  p = put_opt_u64(p, hop.forward_to);
  if (!h.error) {
    *p++ = 0;
  } else {
    *p++ = 1;
    *p++ = *h.error ? 1 : 0;
  }
  return put_u32(p, hop.ttl);
}

// Writes exactly header_input_bytes(h, hop) bytes at `p`.
std::uint8_t* put_header_input(std::uint8_t* p, const proto::VornHeader& h, const ReceivedHopFields& hop) {
  p = put_name(p, h.source);
  p = put_name(p, h.destination);
  p = put_text(p, h.identity);
  p = put_u32(p, h.fanout);
  return put_hop_input(p, h, hop);
}

// The label and link id that start every input, at `p`; returns their length.
std::size_t put_link_prefix(std::uint8_t* p, std::string_view link_id) {
  std::memcpy(p, kDomainLabel, kDomainLabelBytes);
  std::uint8_t* at = put_u32(p + kDomainLabelBytes, static_cast<std::uint32_t>(link_id.size()));
  if (!link_id.empty()) std::memcpy(at, link_id.data(), link_id.size());
  return kDomainLabelBytes + 4 + link_id.size();
}

// Whether two requests hash the same input: the fields the input is made of
// are equal, the names part by part and text by text, as Name's own equality
// compares them. Cheapest first: the fields a hop rewrites, then the texts
// and names.
[[gnu::always_inline]] inline bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && proto::equal_short(a.data(), b.data(), a.size());
}
// EncodedName's equality, its words combined before one test.
[[gnu::always_inline]] inline bool same_encoded(const std::optional<proto::EncodedName>& a,
                                                const std::optional<proto::EncodedName>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  const std::uint64_t words = (a->component_0 ^ b->component_0) | (a->component_1 ^ b->component_1) |
                              (a->component_2 ^ b->component_2);
  if (words != 0 || a->name_id.has_value() != b->name_id.has_value()) return false;
  return !a->name_id || ((a->name_id->id_0 ^ b->name_id->id_0) | (a->name_id->id_1 ^ b->name_id->id_1)) == 0;
}
[[gnu::always_inline]] inline bool same_name(const std::optional<proto::Name>& a, const std::optional<proto::Name>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (!same_encoded(a->name, b->name)) return false;
  if (a->str_name.has_value() != b->str_name.has_value()) return false;
  if (!a->str_name) return true;
  const proto::StringName& x = *a->str_name;
  const proto::StringName& y = *b->str_name;
  return same_text(x.str_component_0, y.str_component_0) && same_text(x.str_component_1, y.str_component_1) &&
         same_text(x.str_component_2, y.str_component_2);
}
// Identity tokens of different senders meet here when a burst to one link
// carries messages of several: compared without an early exit, so how long
// the comparison takes says nothing of how much of one token another shares.
// Every message of a burst meets this, so it is inline: equal_in_full reads
// four words a step, the last ending at the last byte; its work depends on the
// length alone, which is not secret.
[[gnu::always_inline]] inline bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && proto::equal_in_full(a.data(), b.data(), a.size());
}
// The names and tokens of two headers, the part of the comparison marked
// headers skip: a call of its own, so the common case stays small inline.
// The tokens first: a session's messages carry the same names and a fresh
// token each, which this tells apart without comparing the names. (It takes
// as long whatever the tokens share; that they differ, the hash that follows
// shows anyway.)
[[gnu::noinline]] bool same_names_and_token(const proto::VornHeader& x, const proto::VornHeader& y) {
  return same_secret(x.identity, y.identity) && same_name(x.source, y.source) && same_name(x.destination, y.destination);
}
// Whether `x` carries a tag of a MAC's size other than the kTagBytes at
// `tag`. Tags are public: they go over the wire as they are.
[[gnu::always_inline]] inline bool carries_other_tag(const proto::VornHeader& x, const std::uint8_t* tag) {
  if (!x.header_mac || x.header_mac->size() != kTagBytes) return false;
  std::uint64_t a[4], b[4];
  std::memcpy(a, x.header_mac->data(), kTagBytes);
  std::memcpy(b, tag, kTagBytes);
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) != 0;
}
// Whether both headers carry a tag of a MAC's size and the two differ.
[[gnu::always_inline]] inline bool carry_other_tags(const proto::VornHeader& x, const proto::VornHeader& y) {
  return y.header_mac && y.header_mac->size() == kTagBytes && carries_other_tag(x, y.header_mac->data());
}
// Whether two requests are known to hash the same input; false may also
// mean not worked out, and each is then hashed, to the same tag.
[[gnu::always_inline]] inline bool same_input(const TagRequest& a, const TagRequest& b) {
  const proto::VornHeader& x = *a.header;
  const proto::VornHeader& y = *b.header;
  // The per-hop words first, combined before one test.
  const bool hop_same = ((a.hop.ttl ^ b.hop.ttl) | (x.fanout ^ y.fanout)) == 0 &&
                        a.hop.recv_from == b.hop.recv_from && a.hop.forward_to == b.hop.forward_to &&
                        x.error == y.error;
  // Two headers of one reading of the same bytes (see HeaderMark) have the
  // same names and token. That the marks match tells only that the bytes
  // were the same, which the shared tag tells anyway, nothing of the tokens.
  if (!hop_same) return false;
  if (x.mark.same_as(y.mark)) return true;
  // Headers that came with other tags (a check's, or a hop's tags from the
  // link before this one) are not compared further: one input under one key
  // has one tag, so they came with other inputs, under other keys, or one
  // tag is false, and were their inputs the same after all, each is hashed.
  // A flow with a fresh token per message carries a fresh tag with each,
  // and is told apart here without its tokens compared in full. Equal tags
  // prove nothing (a tag can be copied): the tokens and names decide.
  if (carry_other_tags(x, y)) return false;
  // Tokens of two stampings that each made one afresh differ: that is known
  // from where they came from, not from their bytes, which are not read.
  if (x.mark.identities_differ(y.mark)) return false;
  return same_names_and_token(x, y);
}


// The bytes, in whole blocks (at most TagMemo::kStartBytes), that all of the
// `n` inputs begin with inside their routing start (label, link id and
// names: `routing[i]` bytes of input i): 0 when they share less than a block.
// Only those public bytes are compared, never a token's.
std::size_t shared_routing_start(const crypto::HmacSha256Job* jobs, const std::size_t* routing, std::size_t n) {
  std::size_t bytes = std::min(routing[0], TagMemo::kStartBytes) / 64 * 64;
  for (std::size_t i = 1; i < n && bytes != 0; ++i) {
    if (routing[i] < bytes) bytes = std::min(routing[i], TagMemo::kStartBytes) / 64 * 64;
    if (bytes != 0 && std::memcmp(jobs[i].data, jobs[0].data, bytes) != 0) return 0;
  }
  return bytes;
}
}  // namespace

// A side-by-side pass of the lanes costs about what a full one does, and a
// pair of hashes run side by side about 0.7 of two one after the other: below
// this many jobs, pairs cost less (measured with header_mac_bench's bursts of
// fresh-token headers). A CPU without the lanes hashes every burst in pairs.
constexpr std::size_t kPairedBelow = 11;
static_assert(kPairedBelow <= crypto::HmacSha256Key::kLanes + 1);

// compute_tags with room for kLanes inputs at once. The lanes' buffers are a
// large stack frame, below which the hashing runs: a call of one request
// takes the one-lane frame, so its input and the hash's own frames lie in
// stack lines that the thread's other work keeps warm.
template <std::size_t kLanes>
void compute_tags_in(const LinkHmacSession& key, std::string_view link_id, std::span<const TagRequest> requests,
                     TagMemo* memo) {
  const auto one = [&](const TagRequest& r) {
    compute_tag(key, *r.header, r.hop, link_id, std::span<std::uint8_t, kTagBytes>(r.out, kTagBytes));
  };
  const std::size_t prefix = kDomainLabelBytes + 4 + link_id.size();
  // A single header is hashed as it is encoded. Past that the inputs are
  // gathered whole: a CPU without the lanes still gets them in one piece each,
  // as mac_many then hashes each on its own.
  if (requests.empty()) return;
  if (memo != nullptr) memo->pending_key_ = nullptr;
  if ((requests.size() < 2 && memo == nullptr) || prefix > kLaneInputBytes) {
    for (const TagRequest& r : requests) one(r);
    if (memo != nullptr) memo->forget();
    return;
  }
  alignas(64) std::uint8_t inputs[kLanes][kLaneInputBytes];
  crypto::HmacSha256Job jobs[kLanes];
  // The messages of one flow (one route, one sender) have the same routing
  // fields, and so the same input and the same tag: a header whose fields
  // equal those of the previous one hashed takes that tag, copied once it is
  // computed, with no input gathered and no lane of its own. A burst of one
  // flow costs one hash.
  struct Copy {
    std::uint8_t* to;
    const std::uint8_t* from;
  };
  constexpr std::size_t kCopies = 64;
  Copy copies[kCopies];
  std::size_t copied = 0;
  const TagRequest* last = nullptr;  // the previous request hashed
  // The one hashed before `last`: two flows taking turns on a link (two
  // senders to one receiver) cost one hash each, not one per message.
  const TagRequest* before_last = nullptr;
  // The input of `last` where it lies in its lane, while it is still there
  // (null when it was hashed on its own); and whether it came from the memo.
  const std::uint8_t* last_input = nullptr;
  std::size_t last_len = 0;
  bool last_from_memo = false;
  // Every input starts with the same label and link id: each lane's buffer
  // gets them once, the first time it is used, and keeps them.
  std::size_t prefixed = 0;
  std::size_t queued = 0;
  // Per job: the bytes of its input up to the end of the names.
  std::size_t routing[kLanes];
  const auto flush = [&] {
    // Fewer jobs than are worth the lanes are hashed two by two: with a
    // memo, each goes on from the routing start it shares with the one
    // before it.
    if (memo != nullptr && (queued < kPairedBelow || !crypto::use_avx512())) {
      memo->mac_resuming_many(key, jobs, routing, queued);
    } else if (const std::size_t start = shared_routing_start(jobs, routing, queued); memo != nullptr && start != 0) {
      // One flow's messages (a burst of one sender's, each with a fresh
      // token) share their label, link id and names: every lane goes on
      // from the hash of those whole blocks, kept in the memo.
      memo->start_.take(key, jobs[0].data, start)
          .mac_many(key.key(), std::span<const crypto::HmacSha256Job>(jobs, queued));
    } else {
      key.key().mac_many(std::span<const crypto::HmacSha256Job>(jobs, queued));
    }
    for (std::size_t i = 0; i < copied; ++i) std::memcpy(copies[i].to, copies[i].from, kTagBytes);
    queued = 0;
    copied = 0;
  };
  for (const TagRequest& r : requests) {
    if (last != nullptr && same_input(r, *last)) {
      // The previous request's input was the last one hashed, or equal to it.
      if (r.same_as_previous != nullptr) *r.same_as_previous = true;
      copies[copied++] = {r.out, last->out};
      if (copied == kCopies) flush();
      continue;
    }
    if (before_last != nullptr && same_input(r, *before_last)) {
      // The flow before goes on: its tag, and it is the last one again. Its
      // input may no longer be in its lane, so the memo is not refilled.
      copies[copied++] = {r.out, before_last->out};
      std::swap(last, before_last);
      last_input = nullptr;
      last_from_memo = false;
      if (copied == kCopies) flush();
      continue;
    }
    const bool first = last == nullptr;
    before_last = last;
    last = &r;
    last_input = nullptr;
    last_from_memo = false;
    const std::size_t len = prefix + header_input_bytes(*r.header, r.hop);
    if (len > kLaneInputBytes) {
      one(r);
      continue;
    }
    std::uint8_t* input = inputs[queued];
    if (queued == prefixed) {
      std::memcpy(input, kDomainLabel, kDomainLabelBytes);
      std::uint8_t* at = put_u32(input + kDomainLabelBytes, static_cast<std::uint32_t>(link_id.size()));
      if (!link_id.empty()) std::memcpy(at, link_id.data(), link_id.size());
      ++prefixed;
    }
    (void)put_header_input(input + prefix, *r.header, r.hop);
    // The whole input is compared, link id and token included, and without
    // an early exit: the token is a secret. A flow with a fresh token per
    // message compares its whole input here every time and never matches, so
    // the comparison reads a block of words a step (equal_in_full).
    if (first && memo != nullptr && memo->key_ == &key && memo->len_ == len &&
        proto::equal_in_full(memo->held_input(), input, len)) {
      std::memcpy(r.out, memo->tag_, kTagBytes);
      last_from_memo = true;
      continue;
    }
    routing[queued] = prefix + name_input_bytes(r.header->source) + name_input_bytes(r.header->destination);
    jobs[queued++] = {input, len, r.out};
    last_input = input;
    last_len = len;
    if (queued == kLanes) flush();
  }
  if (queued != 0 || copied != 0) flush();
  if (memo == nullptr || last_from_memo) return;
  if (last_input == nullptr) {
    memo->forget();
    return;
  }
  memo->key_ = &key;
  memo->len_ = last_len;
  memo->pending_key_ = nullptr;
  std::memcpy(memo->held_input(), last_input, last_len);
  std::memcpy(memo->tag_, last->out, kTagBytes);
}

void compute_tags(const LinkHmacSession& key, std::string_view link_id, std::span<const TagRequest> requests,
                  TagMemo* memo) {
  if (requests.size() == 1)
    compute_tags_in<1>(key, link_id, requests, memo);
  else
    compute_tags_in<crypto::HmacSha256Key::kLanes>(key, link_id, requests, memo);
}

namespace {

// The writer that signed last on this thread, as prepare_next_identity needs
// it: its key and its last input up to the identity (the label, link id and
// names) and after it (the per-hop fields); once a next identity is
// prepared, the input with it in place of the last one, the hash of its
// whole blocks up to the identity's end, and the tag of all of it.
struct NextIdentity {
  // The writer's key, not kept alive by this: once it is gone a key made
  // later at its address is never taken for it.
  std::weak_ptr<const LinkHmacSession> key;
  const LinkHmacSession* key_at = nullptr;
  std::size_t routing = 0;  // bytes of input before the identity's length; 0: nothing kept
  std::size_t tail = 0;     // bytes of the last input after its identity, in tail_bytes
  std::size_t hashed = 0;   // bytes of input that `start` absorbed; 0: none prepared
  std::size_t whole = 0;    // bytes of the input prepared, whose tag is `tag`
  std::uint8_t tag[kTagBytes];
  std::uint8_t tail_bytes[32];
  crypto::HmacSha256Prefix start;
  alignas(64) std::uint8_t input[TagMemo::kInputBytes];
};

NextIdentity& next_identity() {
  thread_local NextIdentity next;
  return next;
}

// The tag of a writer's input from what was prepared ahead: the whole tag
// where the input is the one prepared, else the hash of its start where the
// input begins with what was hashed (true; else the caller computes it).
// Either way this input's routing and per-hop bytes are kept for the next
// identity. `routing` is below TagMemo::kInputBytes (the input fits a lane).
bool mac_from_next_identity(const std::shared_ptr<const LinkHmacSession>& writer_key, const std::uint8_t* input,
                            std::size_t len, std::size_t routing, std::span<std::uint8_t, kTagBytes> tag) {
  NextIdentity& next = next_identity();
  const LinkHmacSession& key = *writer_key;
  bool done = false;
  if (next.hashed != 0) {
    // The token lies in the bytes compared: all of them are read. The caller
    // holds `key`: while the one kept lives, no other is at its address.
    const bool same_key = next.key_at == &key && !next.key.expired();
    if (same_key && next.whole == len && proto::equal_in_full(next.input, input, len)) {
      std::memcpy(tag.data(), next.tag, kTagBytes);
      done = true;
    } else if (same_key && next.hashed <= len && proto::equal_in_full(next.input, input, next.hashed)) {
      next.start.mac(key.key(), input, len, tag);
      done = true;
    }
    next.hashed = 0;
    next.whole = 0;
    next.start.clear();
  }
  if (next.key_at != &key || next.key.expired()) {
    next.key = writer_key;
    next.key_at = &key;
    next.routing = 0;
  }
  // The label, link id and names: routing fields, compared as they come.
  if (next.routing != routing || std::memcmp(next.input, input, routing) != 0) {
    std::memcpy(next.input, input, routing);
    next.routing = routing;
  }
  // The per-hop fields after the identity, whose length is written before it.
  std::uint32_t identity = 0;
  std::memcpy(&identity, input + routing, 4);
  identity = to_le(identity);
  const std::size_t after = routing + 4 + identity;
  next.tail = after <= len && len - after <= sizeof next.tail_bytes ? len - after : 0;
  if (next.tail != 0) std::memcpy(next.tail_bytes, input + after, next.tail);
  return done;
}

}  // namespace

void prepare_next_identity(std::string_view identity) {
  NextIdentity& next = next_identity();
  if (next.hashed != 0) {
    next.hashed = 0;
    next.whole = 0;
    next.start.clear();
  }
  if (next.routing == 0 || next.tail == 0) return;
  const std::shared_ptr<const LinkHmacSession> key = next.key.lock();
  if (!key) return;
  const std::size_t end = next.routing + 4 + identity.size();
  if (end + next.tail > TagMemo::kInputBytes || end < 64) return;
  std::uint8_t* at = put_u32(next.input + next.routing, static_cast<std::uint32_t>(identity.size()));
  std::memcpy(at, identity.data(), identity.size());
  std::memcpy(at + identity.size(), next.tail_bytes, next.tail);
  const std::size_t blocks = end / 64;
  next.start.set(key->key(), next.input, blocks);
  next.hashed = blocks * 64;
  // The next header's per-hop fields are most likely the last one's.
  next.whole = end + next.tail;
  next.start.mac(key->key(), next.input, next.whole, next.tag);
}

void TagMemo::mac_resuming(const LinkHmacSession& key, const std::uint8_t* input, std::size_t len,
                           std::size_t routing, std::uint8_t* out) {
  if (writer_key_ != nullptr && writer_key_->get() == &key &&
      mac_from_next_identity(*writer_key_, input, len, routing, std::span<std::uint8_t, kTagBytes>(out, kTagBytes)))
    return;
  mac_from_start(key, input, len, routing, out);
}

void TagMemo::mac_from_start(const LinkHmacSession& key, const std::uint8_t* input, std::size_t len,
                             std::size_t routing, std::uint8_t* out) {
  const std::span<std::uint8_t, kTagBytes> tag(out, kTagBytes);
  const std::size_t blocks = std::min(routing, kStartBytes) / 64;
  if (blocks == 0) {
    key.key().mac(std::span<const std::uint8_t>(input, len), tag);
    return;
  }
  start_.take(key, input, routing).mac(key.key(), input, len, tag);
}

void TagMemo::mac_resuming_many(const LinkHmacSession& key, const crypto::HmacSha256Job* jobs,
                                const std::size_t* routing, std::size_t n) {
  const bool prepared = writer_key_ != nullptr && writer_key_->get() == &key;
  // A job left waiting for a partner; kNone: none.
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t waiting = kNone;
  const crypto::HmacSha256Prefix none;
  for (std::size_t i = 0; i < n; ++i) {
    const crypto::HmacSha256Job& job = jobs[i];
    // In job order, as one by one: what the writer prepared ahead is looked
    // at (and the writer's last input kept for its next token) job by job.
    if (prepared && mac_from_next_identity(*writer_key_, job.data, job.len, routing[i],
                                           std::span<std::uint8_t, kTagBytes>(job.out, kTagBytes)))
      continue;
    if (waiting == kNone) {
      waiting = i;
      continue;
    }
    const crypto::HmacSha256Job& first = jobs[waiting];
    const std::size_t first_blocks = std::min(routing[waiting], kStartBytes) / 64;
    const std::size_t second_blocks = std::min(routing[i], kStartBytes) / 64;
    // The two routing starts: one kept start serves both when they are the
    // same bytes (one flow's messages; public fields, compared as they come).
    // Another start for the second would displace the first's, so the
    // second then hashes from the key, which gives the same tag.
    const crypto::HmacSha256Prefix* first_start = &none;
    const crypto::HmacSha256Prefix* second_start = &none;
    if (first_blocks != 0) {
      first_start = &start_.take(key, first.data, routing[waiting]);
      if (second_blocks == first_blocks && std::memcmp(first.data, job.data, first_blocks * 64) == 0)
        second_start = first_start;
    } else if (second_blocks != 0) {
      second_start = &start_.take(key, job.data, routing[i]);
    }
    crypto::HmacSha256Prefix::mac_two(key.key(), *first_start, first.data, first.len,
                                      std::span<std::uint8_t, kTagBytes>(first.out, kTagBytes), key.key(),
                                      *second_start, job.data, job.len,
                                      std::span<std::uint8_t, kTagBytes>(job.out, kTagBytes));
    waiting = kNone;
  }
  if (waiting != kNone)
    mac_from_start(key, jobs[waiting].data, jobs[waiting].len, routing[waiting], jobs[waiting].out);
}

const crypto::HmacSha256Prefix& TagMemo::KeptStart::take(const LinkHmacSession& with, const std::uint8_t* at,
                                                         std::size_t routing) {
  const std::size_t blocks = std::min(routing, kStartBytes) / 64;
  // The label, the link id and the names: routing fields, compared as they
  // come (no token byte lies in whole blocks before the routing end).
  const std::size_t bytes = blocks * 64;
  if (key != &with || prefix.blocks() != blocks || std::memcmp(input, at, bytes) != 0) {
    prefix.set(with.key(), at, blocks);
    std::memcpy(input, at, bytes);
    key = &with;
  }
  return prefix;
}

bool TagMemo::recall(const LinkHmacSession& key, std::string_view link_id, const TagRequest& r) {
  pending_key_ = nullptr;
  const std::size_t prefix = kDomainLabelBytes + 4 + link_id.size();
  const std::size_t len = prefix + header_input_bytes(*r.header, r.hop);
  if (len > kInputBytes) {
    // Hashed on its own wherever it is hashed, as compute_tags does.
    forget();
    return false;
  }
  std::uint8_t* input = inputs_[held_ ^ 1];
  (void)put_link_prefix(input, link_id);
  (void)put_header_input(input + prefix, *r.header, r.hop);
  // Compared in full, as compute_tags compares: the token is a secret.
  if (key_ == &key && len_ == len && !carries_other_tag(*r.header, tag_) &&
      proto::equal_in_full(inputs_[held_], input, len)) {
    std::memcpy(r.out, tag_, kTagBytes);
    return true;
  }
  pending_key_ = &key;
  pending_len_ = len;
  pending_routing_ = prefix + name_input_bytes(r.header->source) + name_input_bytes(r.header->destination);
  pending_prefix_ = prefix;
  pending_hop_ = len - hop_input_bytes(*r.header, r.hop);
  return false;
}

void TagMemo::mac_pending(std::uint8_t* out) {
  mac_resuming(*pending_key_, inputs_[held_ ^ 1], pending_len_, pending_routing_, out);
  learn(out);
}

void TagMemo::learn(const std::uint8_t* tag) {
  if (pending_key_ == nullptr) return;
  held_ ^= 1;
  key_ = pending_key_;
  len_ = pending_len_;
  std::memcpy(tag_, tag, kTagBytes);
  pending_key_ = nullptr;
}

std::expected<void, HeaderMacError> verify_then_sign(TagMemo* memo, const LinkHmacSession& in_key,
                                                     std::string_view in_link_id, const ReceivedHopFields& received,
                                                     const LinkHmacSession& out_key, proto::VornHeader& header,
                                                     std::string_view out_link_id) {
  if (memo == nullptr || memo->pending_key_ != &in_key)
    return verify_then_sign(in_key, in_link_id, received, out_key, header, out_link_id);
  if (auto ok = check_carried(header, in_link_id); !ok) return ok;
  if (out_link_id.empty()) return std::unexpected(HeaderMacError(HeaderMacError::Kind::EmptyLinkId));
  const ReceivedHopFields out_hop = hop_fields(header);
  // The next link's input: its label and link id, the run both inputs share
  // (the names, token and fanout, as the check's input holds them), its
  // per-hop fields.
  const std::uint8_t* input = memo->inputs_[memo->held_ ^ 1];
  const std::size_t shared = memo->pending_hop_ - memo->pending_prefix_;
  const std::size_t out_prefix = kDomainLabelBytes + 4 + out_link_id.size();
  const std::size_t out_len = out_prefix + shared + hop_input_bytes(header, out_hop);
  std::uint8_t in_tag[kTagBytes];
  std::uint8_t out_tag[kTagBytes];
  if (out_len > TagMemo::kInputBytes) {
    memo->mac_pending(in_tag);
    if (!crypto::constant_time_equal_32(in_tag, header.header_mac->data()))
      return std::unexpected(HeaderMacError(HeaderMacError::Kind::VerificationFailed));
    return sign(out_key, header, out_link_id);
  }
  // On the stack, whose lines the thread keeps warm.
  alignas(64) std::uint8_t out[TagMemo::kInputBytes];
  (void)put_link_prefix(out, out_link_id);
  std::memcpy(out + out_prefix, input + memo->pending_prefix_, shared);
  (void)put_hop_input(out + out_prefix + shared, header, out_hop);
  const std::size_t in_routing = memo->pending_routing_;
  const std::size_t out_routing = out_prefix + (in_routing - memo->pending_prefix_);
  const crypto::HmacSha256Prefix none;
  const crypto::HmacSha256Prefix& in_start =
      in_routing >= 64 ? memo->start_.take(in_key, input, in_routing) : none;
  const crypto::HmacSha256Prefix& out_start =
      out_routing >= 64 ? memo->out_start_.take(out_key, out, out_routing) : none;
  crypto::HmacSha256Prefix::mac_two(in_key.key(), in_start, input, memo->pending_len_,
                                    std::span<std::uint8_t, kTagBytes>(in_tag, kTagBytes), out_key.key(), out_start,
                                    out, out_len, std::span<std::uint8_t, kTagBytes>(out_tag, kTagBytes));
  // The memo holds the check's input with the tag it hashes to, as a check
  // that hashed it alone leaves it.
  memo->learn(in_tag);
  if (!crypto::constant_time_equal_32(in_tag, header.header_mac->data()))
    return std::unexpected(HeaderMacError(HeaderMacError::Kind::VerificationFailed));
  store_tag(header, out_tag);
  return {};
}

namespace {
std::uint32_t next_writer_stamp() {
  static std::atomic<std::uint32_t> next{0};
  std::uint32_t stamp = next.fetch_add(1, std::memory_order_relaxed) + 1;
  if (stamp == 0) stamp = next.fetch_add(1, std::memory_order_relaxed) + 1;  // zero is none
  return stamp;
}
}  // namespace

void WriterSigning::install(std::shared_ptr<const LinkHmacSession> key, std::string_view link_id) {
  if (!key || link_id.empty() || installed()) return;
  auto* fresh = new Installed{std::move(key), std::string(link_id), next_writer_stamp()};
  const Installed* none = nullptr;
  if (!state_.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) delete fresh;
}

void WriterSigning::apply(proto::Message& message) const {
  const Installed* s = state_.load(std::memory_order_acquire);
  if (s == nullptr || !message.message_type) return;
  std::visit(
      [s](auto& member) {
        if constexpr (requires { member.header; }) {
          if (member.header && member.header->signed_for.value() != s->stamp)
            (void)sign(*s->key, *member.header, s->link_id);
        }
      },
      *message.message_type);
}

bool WriterSigning::apply_run(std::span<proto::Message* const> messages, std::span<bool> same_as_previous,
                              TagMemo* memo) const {
  std::fill(same_as_previous.begin(), same_as_previous.end(), false);
  const Installed* s = state_.load(std::memory_order_acquire);
  if (s == nullptr) return false;
  const bool report = same_as_previous.size() >= messages.size();
  // In groups of a fixed size, so the requests and tags live on the stack.
  // The requests are built as they are asked for: a run of one message
  // (every message of a flow with one in flight) writes one, not a group's
  // worth of defaults over cold stack lines.
  constexpr std::size_t kGroup = 64;
  union Requests {
    Requests() {}
    TagRequest at[kGroup];
  } made;
  TagRequest* const requests = made.at;
  proto::VornHeader* headers[kGroup];
  // Header k of the group takes the tag of request tag_of[k].
  std::uint8_t tag_of[kGroup];
  std::uint8_t tags[kGroup][kTagBytes];
  std::size_t n = 0;
  std::size_t asked = 0;
  const auto flush = [&] {
    if (memo != nullptr) memo->writer_key_ = &s->key;
    compute_tags(*s->key, s->link_id, std::span<const TagRequest>(requests, asked), memo);
    if (memo != nullptr) memo->writer_key_ = nullptr;
    for (std::size_t k = 0; k < n; ++k) store_tag(*headers[k], tags[tag_of[k]]);
    n = 0;
    asked = 0;
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    proto::Message* message = messages[i];
    if (!message->message_type) continue;
    proto::VornHeader* header = std::visit(
        [](auto& member) -> proto::VornHeader* {
          if constexpr (requires { member.header; }) {
            if (member.header) return &*member.header;
          }
          return nullptr;
        },
        *message->message_type);
    if (header == nullptr) continue;
    if (header->signed_for.value() == s->stamp) {
      // Signed for this link where it was checked. The headers on either
      // side of it are not next to each other: the group ends here.
      if (n != 0) flush();
      continue;
    }
    // A copy of the header before it in the group (the copies of one prepared
    // publication, a forwarded burst of one reading): the mark stands for the
    // names and the token, and the words a hop rewrites are compared, so its
    // MAC input is that header's and it takes that tag without a request of
    // its own. A group's first header is compared with nothing: it starts its
    // own call to compute_tags.
    if (n != 0 && same_reading_and_hop(*header, *headers[n - 1])) {
      tag_of[n] = tag_of[n - 1];
      if (report) same_as_previous[i] = true;
    } else {
      tag_of[n] = static_cast<std::uint8_t>(asked);
      ::new (static_cast<void*>(&requests[asked]))
          TagRequest{header, hop_fields(*header), tags[asked], report ? &same_as_previous[i] : nullptr};
      ++asked;
    }
    headers[n] = header;
    if (++n == kGroup) flush();
  }
  if (n != 0) flush();
  return true;
}

std::expected<void, HeaderMacError> WriterSigning::check_and_sign(const LinkHmacSession& in_key,
                                                                  std::string_view in_link_id,
                                                                  const ReceivedHopFields& received,
                                                                  proto::VornHeader& header, TagMemo* pending) const {
  const Installed* s = state_.load(std::memory_order_acquire);
  header.signed_for.clear();
  if (s == nullptr) return verify(in_key, header, received, in_link_id);
  auto checked = verify_then_sign(pending, in_key, in_link_id, received, *s->key, header, s->link_id);
  if (checked) header.signed_for.set(s->stamp);
  return checked;
}

namespace {
std::unexpected<DataPathError> negotiation_error(std::string_view text) {
  return std::unexpected(DataPathError(DataPathError::NegotiationError{std::string(text)}));
}
std::unexpected<DataPathError> integrity(HeaderMacError e) {
  return std::unexpected(DataPathError(DataPathError::HeaderIntegrity{ForeignError::of(std::move(e))}));
}
std::unexpected<DataPathError> awaiting(std::uint64_t conn_index) {
  return std::unexpected(DataPathError(DataPathError::HeaderMacAwaitingLinkNegotiation{conn_index}));
}
}  // namespace

std::expected<void, DataPathError> verify_inbound(const LinkHmacSession* session, const proto::VornHeader& header,
                                                  std::optional<std::string_view> link_id, bool strict,
                                                  CheckedKind kind, std::uint64_t conn_index) {
  const bool has_tag = header.header_mac.has_value() && !header.header_mac->empty();
  const bool must_check = kind == CheckedKind::Publish || has_tag;
  if (!must_check) {
    if (strict) return negotiation_error(kStrictEmptyTag);
    return {};
  }
  if (session == nullptr) {
    if (strict) return negotiation_error(kStrictSessionMissing);
    if (kind == CheckedKind::Publish && has_tag) return awaiting(conn_index);
    return {};
  }
  if (!link_id || link_id->empty()) return awaiting(conn_index);
  if (auto r = verify(*session, header, *link_id); !r) return integrity(std::move(r.error()));
  return {};
}

std::expected<void, DataPathError> prepare_outbound(const LinkHmacSession* session, proto::VornHeader& header,
                                                    std::optional<std::string_view> link_id, bool strict,
                                                    std::uint64_t conn_index) {
  if (session == nullptr) {
    if (strict) return negotiation_error(kStrictSessionMissing);
    header.header_mac.reset();
    return {};
  }
  if (!link_id || link_id->empty()) return awaiting(conn_index);
  if (auto r = sign(*session, header, *link_id); !r) return integrity(std::move(r.error()));
  return {};
}

}  // namespace header_mac
}  // namespace vorn::datapath
