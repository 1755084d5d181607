// One end of a link negotiation against a peer the input steers. The peer holds
// real keys (made from the input) and builds the honest request or reply, which
// the input then bends field by field: another link id or version, a public key
// or ML-KEM share of the wrong length or with flipped bits, a missing share.
// With the first byte's raw bit the input is instead a whole encoded message,
// delivered as the peer's one message. With its TLS bit, the input bends a key
// share of the hybrid TLS group instead (X25519MLKEM768, the provider that
// keys the TLS under the links): a client's share as a server takes it, or a
// server's share as the client opens it.
//
// Checked after every exchange:
// - a key is installed only from a 32-byte X25519 share, and (hybrid) a
//   1088-byte ciphertext or an encapsulation key that passes the modulus check;
// - strict and post-quantum ends never finish without a key, and an end that
//   finishes has a link id and a version;
// - the responder answers only a request it accepted, echoing its link id, with
//   a public key exactly when it keyed the link;
// - when the peer's shares went out untouched, both ends hold the same key: a
//   header the peer signs verifies, and a hybrid key differs from the classic
//   one over the same X25519 secret;
// - a header whose tag or covered fields differ from what was signed is refused;
// - a TLS share is taken only at its exact size (and a client's only with its
//   ML-KEM key in range), an untouched share gives both sides one secret, and
//   a changed server share changes only the half of the secret it feeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/evp.h>

#include "support/fuzz_input.h"
#include "crypto/ml_kem.h"
#include "crypto/openssl_handles.h"
#include "crypto/x25519.h"
#include "crypto/x25519_mlkem768_provider.h"
#include "datapath/header_mac.h"
#include "datapath/link_ecdh/link_ecdh.h"
#include "datapath/negotiation.h"
#include "proto/codec.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace vorn::datapath;
using namespace vorn::datapath::negotiation;
using Result = std::expected<NegotiatedPeer, NegotiationError>;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "link_negotiation_fuzz: %s\n", what);
  std::abort();
}

using vorn::fuzz::Input;

const std::string kLinkId = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";

// The peer's long-term material for this input.
struct PeerKeys {
  crypto::X25519PrivateKey x25519;
  crypto::X25519PublicKey x25519_public{};
  std::optional<crypto::mlkem768::KeyPair> kem;
};

PeerKeys peer_keys(std::span<const std::uint8_t> seed) {
  std::array<std::uint8_t, 32> raw{};
  if (!seed.empty()) std::memcpy(raw.data(), seed.data(), std::min<std::size_t>(seed.size(), raw.size()));
  PeerKeys k;
  auto priv = crypto::X25519PrivateKey::from_bytes(raw);
  if (!priv) die("peer X25519 key refused");
  k.x25519 = std::move(*priv);
  auto pub = k.x25519.public_key();
  if (!pub) die("peer X25519 public key");
  k.x25519_public = *pub;
  std::array<std::uint8_t, 32> z{};
  z.fill(0x5c);
  k.kem.emplace(crypto::mlkem768::keypair_from_seed(raw, z));
  return k;
}

crypto::X25519PrivateKey copy_of(std::span<const std::uint8_t> seed) {
  std::array<std::uint8_t, 32> raw{};
  if (!seed.empty()) std::memcpy(raw.data(), seed.data(), std::min<std::size_t>(seed.size(), raw.size()));
  return std::move(*crypto::X25519PrivateKey::from_bytes(raw));
}

void flip(std::vector<std::uint8_t>& b, std::uint16_t at, std::uint8_t mask) {
  if (b.empty()) return;
  b[at % b.size()] ^= (mask == 0 ? 1 : mask);
}

// Bends the peer's honest payload as the input says.
void mutate(proto::LinkNegotiationPayload& p, Input& in) {
  const unsigned ops = in.u8() % 6;
  for (unsigned i = 0; i < ops && !in.empty(); ++i) {
    switch (in.u8() % 12) {
      case 0: p.link_id = in.text(); break;
      case 1: p.vorn_version = in.text(); break;
      case 2: p.is_reply = !p.is_reply; break;
      case 3: p.link_ecdh_public_key = in.bytes(in.u8() % 40); break;
      case 4: {
        const std::uint16_t at = in.u8();
        flip(p.link_ecdh_public_key, at, in.u8());
        break;
      }
      case 5: p.link_kem_payload.reset(); break;
      case 6:
        if (p.link_kem_payload) p.link_kem_payload->resize(in.u16() % 1300, in.u8());
        break;
      case 7:
        if (p.link_kem_payload) {
          const std::uint16_t at = in.u16();
          flip(*p.link_kem_payload, at, in.u8());
        }
        break;
      case 8: p.connection_type = static_cast<std::int8_t>(in.u8()); break;
      case 9: p.node_id = in.text(); break;
      case 10: p.deployment_name = in.text(); break;
      case 11: p.link_kem_payload = in.bytes(in.u16() % 1300); break;
    }
  }
}

proto::Message message_of(const proto::LinkNegotiationPayload& p) {
  return build_negotiation_message(proto::Message::builder(), p.link_id, p.vorn_version, p.is_reply,
                                   p.link_ecdh_public_key, p.link_kem_payload, p.connection_type, p.node_id,
                                   p.deployment_name);
}

const proto::LinkNegotiationPayload* payload_in(const proto::Message& m) {
  if (!m.message_type) return nullptr;
  const auto* link = std::get_if<proto::Link>(&*m.message_type);
  if (link == nullptr || !link->link_type) return nullptr;
  return std::get_if<proto::LinkNegotiationPayload>(&*link->link_type);
}

proto::Name name_of(std::string s, std::uint64_t n) {
  proto::Name name;
  name.name = proto::EncodedName{n, n + 1, n + 2, proto::NameId{n + 3, n + 4}};
  name.str_name = proto::StringName{"org", "ns", std::move(s)};
  return name;
}

// The header checks, with the key the node installed and (where the peer's
// shares went out untouched) the one the peer holds.
void check_headers(const Result& result, const LinkState& link, const LinkHmacSession* peer_key,
                   const LinkHmacSession* peer_classic_key, bool hybrid, Input& in) {
  proto::VornHeader h;
  h.source = name_of(in.text(), in.u8());
  h.destination = name_of(in.text(), in.u8());
  h.identity = in.text();
  if ((in.u8() & 3) == 0) h.identity.append(in.u8() * 5u, 't');  // past one lane's input now and then
  h.fanout = in.u8();
  h.version = "3.4.3";
  h.ttl = in.u8();
  h.recv_from = in.u8();
  h.incoming_conn = 1;
  h.error = (in.u8() & 1) != 0;
  const LinkHmacSession* node_key = link.link_hmac_session.get();

  if (!result || node_key == nullptr) {
    // No key: a strict link takes no publication, tag or not.
    h.header_mac = proto::SmallBytes(in.bytes(32));
    auto r = header_mac::verify_inbound(nullptr, h, link.link_id, true, header_mac::CheckedKind::Publish, 0);
    if (r) die("a strict link without a key accepted a publication");
    return;
  }
  if (!link.link_id || link.link_id->empty()) die("a keyed link has no link id");
  const std::string_view id = *link.link_id;

  // The node's own signature verifies under its key.
  proto::VornHeader signed_h = h;
  if (!header_mac::sign(*node_key, signed_h, id)) die("sign refused a non-empty link id");
  if (!header_mac::verify_inbound(node_key, signed_h, id, true, header_mac::CheckedKind::Publish, 0))
    die("a header signed with the link's key did not verify");

  if (peer_key != nullptr) {
    proto::VornHeader from_peer = h;
    if (!header_mac::sign(*peer_key, from_peer, id)) die("peer sign failed");
    if (!header_mac::verify_inbound(node_key, from_peer, id, true, header_mac::CheckedKind::Publish, 0))
      die("both ends sent untouched shares but hold different keys");
    if (from_peer.header_mac != signed_h.header_mac) die("same key, different tags");
  }
  if (hybrid && peer_classic_key != nullptr) {
    proto::VornHeader classic = h;
    (void)header_mac::sign(*peer_classic_key, classic, id);
    if (header_mac::verify(*node_key, classic, id)) die("a hybrid key equals the classic key");
  }

  // A tag from the input: accepted only when it is the signed one.
  proto::VornHeader forged = h;
  auto tag = in.bytes(in.u8() % 40);
  forged.header_mac = proto::SmallBytes(tag);
  const bool same_tag = signed_h.header_mac && tag.size() == signed_h.header_mac->size() &&
                        std::memcmp(tag.data(), signed_h.header_mac->data(), tag.size()) == 0;
  if (header_mac::verify_inbound(node_key, forged, id, true, header_mac::CheckedKind::Publish, 0).has_value() !=
      same_tag)
    die("a tag was judged otherwise than by equality with the signed one");

  // A covered field changed after signing: refused.
  proto::VornHeader changed = signed_h;
  switch (in.u8() % 5) {
    case 0: changed.identity += 'x'; break;
    case 1: changed.ttl ^= 1; break;
    case 2: changed.fanout += 1; break;
    case 3: changed.source = name_of("other", 99); break;
    case 4: changed.error = !changed.error.value_or(false); break;
  }
  std::vector<std::uint8_t> a, b;
  header_mac::encode_mac_input(a, signed_h, id);
  header_mac::encode_mac_input(b, changed, id);
  if (a != b && header_mac::verify(*node_key, changed, id)) die("a changed header kept its tag");
  // The same header on another link: refused.
  if (header_mac::verify(*node_key, signed_h, std::string(id) + "-other")) die("a tag verified for another link id");

  // A burst of headers, as a link's reader and writer hash them together
  // (repeats, a flow taking turns with another, per-hop changes, long ones):
  // each tag is the one sign() gives it alone, with a memo or without, and a
  // hop's check-then-sign refuses what does not verify and signs what does.
  const std::size_t n = 1 + in.u8() % 6;
  std::vector<proto::VornHeader> run;
  run.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // One reading's copies share its mark; a changed name or token is another reading.
    proto::VornHeader x = run.empty() ? h : run[in.u8() % run.size()];
    if (run.empty()) x.mark = proto::HeaderMark::fresh();
    switch (in.u8() % 6) {
      case 0: break;
      case 1: x.ttl = in.u8(); break;
      case 2: x.recv_from = in.u8(); x.forward_to = std::nullopt; break;
      case 3: x.forward_to = in.u8(); break;
      case 4: x.mark.clear(); x.identity = in.text(); break;
      case 5: x.mark.clear(); x.identity.append(in.u8() * 5u, 'u'); break;
    }
    run.push_back(std::move(x));
  }
  std::vector<std::array<std::uint8_t, 32>> alone(n), batched(n), remembered(n);
  std::vector<header_mac::TagRequest> reqs(n);
  for (std::size_t i = 0; i < n; ++i) {
    proto::VornHeader x = run[i];
    if (!header_mac::sign(*node_key, x, id) || !x.header_mac || x.header_mac->size() != 32) die("sign gave no tag");
    std::memcpy(alone[i].data(), x.header_mac->data(), 32);
    reqs[i].header = &run[i];
    reqs[i].hop = {run[i].recv_from, run[i].forward_to, run[i].ttl};
    reqs[i].out = batched[i].data();
  }
  header_mac::compute_tags(*node_key, id, reqs);
  if (batched != alone) die("a burst's tags differ from the tags of the headers alone");
  static header_mac::TagMemo memo;
  memo.forget();
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < n; ++i) reqs[i].out = remembered[i].data();
    header_mac::compute_tags(*node_key, id, reqs, &memo);
    if (remembered != alone) die("a burst's tags with a memo differ from the tags of the headers alone");
  }
  memo.forget();
  const LinkHmacSession& out_key = peer_key != nullptr ? *peer_key : *node_key;
  const std::string out_id = std::string(id) + "-next";
  for (std::size_t i = 0; i < n; ++i) {
    proto::VornHeader x = run[i];
    const bool good = (in.u8() & 3) != 0;
    x.header_mac = proto::SmallBytes(alone[i].data(), alone[i].data() + 32);
    if (!good) (*x.header_mac)[in.u8() % 32] ^= 0x01;
    const header_mac::ReceivedHopFields hop{x.recv_from, x.forward_to, x.ttl};
    header_mac::TagRequest r{&x, hop, remembered[i].data()};
    const bool hit = memo.recall(*node_key, id, r);
    if (!hit) {
      auto checked = header_mac::verify_then_sign(&memo, *node_key, id, hop, out_key, x, out_id);
      if (checked.has_value() != good) die("check-then-sign judged a tag otherwise than verify does");
      if (checked && !header_mac::verify(out_key, x, out_id)) die("check-then-sign wrote a tag the next link refuses");
    } else if (remembered[i] != alone[i]) {
      die("a memo recalled another header's tag");
    }
  }

  // The link's writer signing the run where it lies (twice, its memo carried
  // over, a token prepared ahead or not): every tag is sign()'s. A header a
  // hop checked and signed for this writer keeps that tag, one that failed
  // the check is signed by the writer all the same.
  header_mac::WriterSigning writer;
  writer.install(link.link_hmac_session, id);
  std::vector<proto::Message> msgs(n);
  std::vector<proto::Message*> ptrs;
  for (std::size_t i = 0; i < n; ++i) {
    auto& pub = msgs[i].message_type.emplace(std::in_place_type<proto::Publish>);
    std::get<proto::Publish>(pub).header = run[i];
    ptrs.push_back(&msgs[i]);
  }
  auto tag_of = [](proto::Message& m) -> const std::uint8_t* {
    auto& hdr = std::get<proto::Publish>(*m.message_type).header;
    return hdr->header_mac && hdr->header_mac->size() == 32 ? hdr->header_mac->data() : nullptr;
  };
  static header_mac::TagMemo writer_memo;
  writer_memo.forget();
  std::array<bool, 8> same{};
  for (int pass = 0; pass < 2; ++pass) {
    if ((in.u8() & 1) != 0) header_mac::prepare_next_identity(run[in.u8() % n].identity);
    for (auto& m : msgs) std::get<proto::Publish>(*m.message_type).header->header_mac.reset();
    if (!writer.apply_run(ptrs, std::span<bool>(same.data(), n), &writer_memo)) die("an installed writer signed nothing");
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* t = tag_of(msgs[i]);
      if (t == nullptr || std::memcmp(t, alone[i].data(), 32) != 0) die("the writer's tag differs from sign()'s");
      if (same[i] && i > 0 && alone[i] != alone[i - 1]) die("a header reported as the one before it has another tag");
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    proto::VornHeader& x = *std::get<proto::Publish>(*msgs[i].message_type).header;
    x.header_mac.reset();
    (void)header_mac::sign(out_key, x, out_id);  // as it arrived from the previous link
    const bool good = (in.u8() & 3) != 0;
    if (!good) (*x.header_mac)[0] ^= 0x80;
    const header_mac::ReceivedHopFields hop{x.recv_from, x.forward_to, x.ttl};
    auto checked = writer.check_and_sign(out_key, out_id, hop, x);
    if (checked.has_value() != good) die("a hop's check judged a tag otherwise than verify does");
    writer.apply(msgs[i]);
    const std::uint8_t* t = tag_of(msgs[i]);
    if (t == nullptr || std::memcmp(t, alone[i].data(), 32) != 0) die("after a hop's check the writer's tag is not sign()'s");
  }
}

struct Run {
  LinkState link;
  NegotiationSettings settings;
  Result result = std::unexpected(NegotiationError{"not run"});
  std::vector<proto::Message> node_sent;
  std::optional<proto::Message> peer_sent;
};

// Runs the node's end; `peer` is a coroutine that reads what the node sent
// (from `node_out`) and writes the peer's one message to `peer_in`.
template <class Peer>
void run(Run& r, Peer&& peer) {
  asio::io_context io;
  auto [to_node, node_in] = make_queue<InboundItem>(io.get_executor(), 4);
  auto [node_send, node_out] = make_queue<LinkItem>(io.get_executor(), 4);
  asio::co_spawn(
      io,
      [&, in = std::move(node_in), out = std::move(node_send)]() mutable -> asio::awaitable<void> {
        r.result = co_await negotiate_link(r.link, in, out, r.settings);
        out.reset();
      },
      asio::detached);
  asio::co_spawn(io, peer(std::move(node_out), std::move(to_node)), asio::detached);
  io.run();
}

void check_outcome_common(const Run& r) {
  if (!r.result) {
    if (r.result.error().text.empty()) die("an error without text");
    return;
  }
  if (!r.link.negotiated_version) die("finished without a version");
  if (!r.link.link_id || r.link.link_id->empty()) die("finished without a link id");
  if ((r.link.require_header_mac || r.settings.enforce_pqc) && !r.link.link_hmac_session)
    die("a strict or post-quantum end finished without a key");
}

// ---- the hybrid TLS group's shares ------------------------------------------------

namespace tls {

namespace x = crypto::x25519mlkem768;

using Pkey = crypto::openssl::Pkey;
using Ctx = crypto::openssl::PkeyCtx;
using Bytes = std::vector<std::uint8_t>;

Pkey generate(bool keypair) {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, x::kGroupName.data(), nullptr));
  if (!ctx) return nullptr;
  if ((keypair ? EVP_PKEY_keygen_init(ctx.get()) : EVP_PKEY_paramgen_init(ctx.get())) != 1) return nullptr;
  if (EVP_PKEY_CTX_set_group_name(ctx.get(), x::kGroupName.data()) != 1) return nullptr;
  EVP_PKEY* out = nullptr;
  if ((keypair ? EVP_PKEY_generate(ctx.get(), &out) : EVP_PKEY_paramgen(ctx.get(), &out)) != 1) return nullptr;
  return Pkey(out);
}

Bytes share_of(EVP_PKEY* key) {
  unsigned char* p = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// A server's key holding only the client's share, or nothing when it is refused.
Pkey from_share(const Bytes& share) {
  Pkey peer = generate(false);
  if (!peer) die("no parameters for the hybrid group");
  if (EVP_PKEY_set1_encoded_public_key(peer.get(), share.data(), share.size()) != 1) return nullptr;
  return peer;
}

struct Encapsulated {
  Bytes ciphertext, secret;
};
std::optional<Encapsulated> encapsulate(EVP_PKEY* peer) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr));
  if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1) return std::nullopt;
  std::size_t ct_len = 0, ss_len = 0;
  if (EVP_PKEY_encapsulate(ctx.get(), nullptr, &ct_len, nullptr, &ss_len) != 1) return std::nullopt;
  Encapsulated e{Bytes(ct_len), Bytes(ss_len)};
  if (EVP_PKEY_encapsulate(ctx.get(), e.ciphertext.data(), &ct_len, e.secret.data(), &ss_len) != 1) return std::nullopt;
  e.ciphertext.resize(ct_len);
  e.secret.resize(ss_len);
  return e;
}

std::optional<Bytes> decapsulate(EVP_PKEY* key, const Bytes& ct) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1) return std::nullopt;
  std::size_t len = 0;
  if (EVP_PKEY_decapsulate(ctx.get(), nullptr, &len, ct.data(), ct.size()) != 1) return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_decapsulate(ctx.get(), out.data(), &len, ct.data(), ct.size()) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

// One client key for the run, its share and one encapsulation to it.
struct Client {
  Pkey key;
  Bytes share;
  Encapsulated enc;
};
const Client& client() {
  static const Client c = [] {
    if (!x::install_provider()) die("the hybrid group's provider did not install");
    Client out;
    out.key = generate(true);
    if (!out.key) die("no key of the hybrid group");
    out.share = share_of(out.key.get());
    if (out.share.size() != x::kClientShareBytes) die("a client share of the wrong size");
    Pkey peer = from_share(out.share);
    if (!peer) die("an honest client share was refused");
    auto enc = encapsulate(peer.get());
    if (!enc) die("no encapsulation to an honest share");
    out.enc = std::move(*enc);
    return out;
  }();
  return c;
}

void bend(Bytes& b, Input& in) {
  const unsigned ops = 1 + in.u8() % 4;
  for (unsigned i = 0; i < ops && !in.empty(); ++i) {
    switch (in.u8() % 5) {
      case 0:
        if (!b.empty()) b[in.u16() % b.size()] ^= static_cast<std::uint8_t>(1u << (in.u8() % 8));
        break;
      case 1: b.resize(in.u16() % 1300); break;
      case 2: {  // a run of bytes written over
        const std::size_t at = b.empty() ? 0 : in.u16() % b.size();
        auto run = in.bytes(in.u8() % 40);
        for (std::size_t k = 0; k < run.size() && at + k < b.size(); ++k) b[at + k] = run[k];
        break;
      }
      case 3: b = in.bytes(in.u16() % 1300); break;
      case 4:
        if (b.size() > 32) std::fill(b.end() - 32, b.end(), 0);  // the X25519 part all zeros
        break;
    }
  }
}

bool same_part(const Bytes& a, const Bytes& b, std::size_t from, std::size_t to) {
  return a.size() >= to && b.size() >= to && std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
}

void run(Input& in) {
  const Client& c = client();
  if ((in.u8() & 1) == 0) {
    // A server taking a client's share.
    Bytes share = c.share;
    bend(share, in);
    Pkey peer = from_share(share);
    if (!peer) return;
    if (share.size() != x::kClientShareBytes) die("a client share of the wrong size was taken");
    if (!crypto::mlkem768::check_encapsulation_key(std::span<const std::uint8_t>(share.data(), 1184)))
      die("a client share whose ML-KEM key is out of range was taken");
    auto enc = encapsulate(peer.get());
    if (!enc) return;
    if (enc->ciphertext.size() != x::kServerShareBytes || enc->secret.size() != x::kSecretBytes)
      die("an encapsulation of the wrong size");
    if (share == c.share) {
      auto opened = decapsulate(c.key.get(), enc->ciphertext);
      if (!opened || *opened != enc->secret) die("an honest share's encapsulation opens to another secret");
    }
    return;
  }
  // The client opening a server's share.
  Bytes ct = c.enc.ciphertext;
  bend(ct, in);
  auto got = decapsulate(c.key.get(), ct);
  if (!got) return;
  if (ct.size() != x::kServerShareBytes) die("a server share of the wrong size was opened");
  if (got->size() != x::kSecretBytes) die("a secret of the wrong size");
  if (decapsulate(c.key.get(), ct) != got) die("the same server share opened to two secrets");
  const Bytes& want = c.enc.secret;
  if (same_part(ct, c.enc.ciphertext, 0, 1088) && !std::equal(got->begin(), got->begin() + 32, want.begin()))
    die("an untouched ML-KEM ciphertext gave another ML-KEM secret");
  if (same_part(ct, c.enc.ciphertext, 1088, 1120) && !std::equal(got->begin() + 32, got->end(), want.begin() + 32))
    die("an untouched X25519 share gave another X25519 secret");
}

}  // namespace tls

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t flags = in.u8();
  const bool node_initiates = (flags & 1) != 0;
  const bool strict = (flags & 2) != 0;
  const bool enforce = (flags & 4) != 0;
  const bool raw = (flags & 8) != 0;
  const bool peer_offers_kem = (flags & 16) != 0;
  if ((flags & 32) != 0) {
    tls::run(in);
    return 0;
  }

  Run r;
  r.link.is_outgoing = node_initiates;
  r.link.require_header_mac = strict;
  if (node_initiates) r.link.link_id = kLinkId;
  r.settings = {"node-under-test", "dep", ConnType::Peer, enforce};

  if (raw) {
    auto decoded = proto::decode(in.rest());
    if (!decoded) return 0;
    const proto::LinkNegotiationPayload* found = payload_in(*decoded);
    const std::optional<proto::LinkNegotiationPayload> p =
        found ? std::optional<proto::LinkNegotiationPayload>(*found) : std::nullopt;
    proto::Message m = std::move(*decoded);
    run(r, [&](LinkReceiver out, InboundSender to) -> asio::awaitable<void> {
      InboundItem item(std::move(m));
      (void)co_await to.send(std::move(item));
      while (auto got = co_await out.receive()) r.node_sent.push_back(std::get<proto::Message>(std::move(*got)));
    });
    check_outcome_common(r);
    if (r.result && r.link.link_hmac_session && (!p || p->link_ecdh_public_key.size() != 32))
      die("keyed from a message without a 32-byte share");
    if (r.result && !p) die("finished on a message that is not a negotiation");
    return 0;
  }

  const auto seed = in.bytes(32);
  PeerKeys keys = peer_keys(seed);
  const std::vector<std::uint8_t> honest_pub(keys.x25519_public.begin(), keys.x25519_public.end());
  const std::vector<std::uint8_t> honest_ek(keys.kem->encapsulation_key.begin(), keys.kem->encapsulation_key.end());

  std::optional<crypto::mlkem768::SharedSecret> peer_kem_secret;  // initiator case: what the peer encapsulated
  std::optional<proto::LinkNegotiationPayload> node_request;       // initiator case

  run(r, [&](LinkReceiver out, InboundSender to) -> asio::awaitable<void> {
    proto::LinkNegotiationPayload p;
    p.vorn_version = "3.4.3";
    p.connection_type = 1;
    p.node_id = "peer";
    p.deployment_name = "dep";
    p.link_ecdh_public_key = honest_pub;
    if (node_initiates) {
      auto got = co_await out.receive();
      if (!got) co_return;
      auto& m = std::get<proto::Message>(*got);
      const auto* req = payload_in(m);
      if (req == nullptr) die("the initiator's first message is not a negotiation");
      node_request = *req;
      p.link_id = req->link_id;
      p.is_reply = true;
      if (req->link_kem_payload) {
        std::array<std::uint8_t, 32> m_seed{};
        m_seed.fill(0x3a);
        auto enc = crypto::mlkem768::encapsulate_derand(*req->link_kem_payload, m_seed);
        if (!enc) die("the node offered an encapsulation key that fails the check");
        p.link_kem_payload = proto::Bytes(enc->ciphertext.begin(), enc->ciphertext.end());
        peer_kem_secret.emplace(std::move(enc->shared_secret));
      }
    } else {
      p.link_id = kLinkId;
      p.is_reply = false;
      if (peer_offers_kem || enforce) p.link_kem_payload = honest_ek;
    }
    mutate(p, in);
    r.peer_sent = message_of(p);
    proto::Message copy = *r.peer_sent;
    InboundItem item(std::move(copy));
    (void)co_await to.send(std::move(item));
    while (auto got = co_await out.receive()) r.node_sent.push_back(std::get<proto::Message>(std::move(*got)));
  });
  check_outcome_common(r);
  if (!r.peer_sent) return 0;
  const proto::LinkNegotiationPayload& sent = *payload_in(*r.peer_sent);
  const bool pub_ok = sent.link_ecdh_public_key.size() == 32;
  const bool keyed = r.result && r.link.link_hmac_session != nullptr;
  if (keyed && !pub_ok) die("keyed from an X25519 share that is not 32 bytes");
  if (r.result && pub_ok && !keyed) die("a well-formed share was offered but the link is not keyed");

  std::optional<LinkHmacSession> peer_key;
  std::optional<LinkHmacSession> peer_classic;
  bool hybrid = false;
  const bool pub_intact = sent.link_ecdh_public_key == honest_pub;

  if (node_initiates) {
    if (!node_request) die("no request seen");
    if (node_request->link_id != kLinkId) die("the request carries another link id");
    if (node_request->link_ecdh_public_key.size() != 32) die("the request's public key is not 32 bytes");
    if (enforce != node_request->link_kem_payload.has_value()) die("the request's KEM key does not follow enforce_pqc");
    if (!r.node_sent.empty()) die("the initiator sent more than its request");
    hybrid = enforce;
    if (keyed && hybrid && (!sent.link_kem_payload || sent.link_kem_payload->size() != crypto::mlkem768::kCiphertextBytes))
      die("keyed a hybrid link from a ciphertext of the wrong size");
    if (r.result && sent.link_id != kLinkId) die("accepted a reply for another link id");
    if (r.result && !sent.is_reply) die("accepted a request as the reply");
    if (keyed) {
      auto classic = link_ecdh::derive_classic_key(copy_of(seed), node_request->link_ecdh_public_key, kLinkId);
      if (classic) peer_classic.emplace(std::move(*classic));
      const bool ct_intact = !hybrid || (peer_kem_secret && sent.link_kem_payload &&
                                         node_request->link_kem_payload);
      bool ct_same = false;
      if (hybrid && ct_intact) {
        std::array<std::uint8_t, 32> m_seed{};
        m_seed.fill(0x3a);
        auto again = crypto::mlkem768::encapsulate_derand(*node_request->link_kem_payload, m_seed);
        ct_same = again && std::equal(again->ciphertext.begin(), again->ciphertext.end(),
                                      sent.link_kem_payload->begin(), sent.link_kem_payload->end());
      }
      if (pub_intact && (!hybrid || ct_same)) {
        auto k = hybrid ? link_ecdh::derive_hybrid_key(copy_of(seed), node_request->link_ecdh_public_key,
                                                       *peer_kem_secret, kLinkId)
                        : link_ecdh::derive_classic_key(copy_of(seed), node_request->link_ecdh_public_key, kLinkId);
        if (!k) die("the peer could not derive from the node's own share");
        peer_key.emplace(std::move(*k));
      }
    }
  } else {
    if (!r.result) {
      if (!r.node_sent.empty()) die("the responder answered a request it refused");
    } else {
      if (r.node_sent.size() != 1) die("the responder did not send exactly one reply");
      const auto* reply = payload_in(r.node_sent[0]);
      if (reply == nullptr || !reply->is_reply) die("the responder's answer is not a reply");
      if (reply->link_id != sent.link_id || sent.link_id.empty()) die("the reply does not echo the link id");
      if ((reply->link_ecdh_public_key.size() == 32) != keyed) die("the reply's public key does not match keying");
      if (!keyed && !reply->link_ecdh_public_key.empty()) die("an unkeyed reply carries a key");
      hybrid = reply->link_kem_payload.has_value();
      if (hybrid && !keyed) die("a ciphertext in an unkeyed reply");
      if (enforce && keyed && !hybrid) die("enforce_pqc responder keyed a classic link");
      if (hybrid) {
        if (!sent.link_kem_payload || !crypto::mlkem768::check_encapsulation_key(*sent.link_kem_payload))
          die("encapsulated to a key that fails the check");
        if (reply->link_kem_payload->size() != crypto::mlkem768::kCiphertextBytes) die("a ciphertext of the wrong size");
      }
      if (keyed) {
        auto classic = link_ecdh::derive_classic_key(copy_of(seed), reply->link_ecdh_public_key, sent.link_id);
        if (classic) peer_classic.emplace(std::move(*classic));
        const bool ek_intact = !hybrid || *sent.link_kem_payload == honest_ek;
        if (pub_intact && ek_intact) {
          std::optional<crypto::mlkem768::SharedSecret> ss;
          if (hybrid) {
            auto d = crypto::mlkem768::decapsulate(keys.kem->decapsulation_key, *reply->link_kem_payload);
            if (!d) die("the peer could not decapsulate the reply");
            ss.emplace(std::move(*d));
          }
          auto k = hybrid ? link_ecdh::derive_hybrid_key(copy_of(seed), reply->link_ecdh_public_key, *ss, sent.link_id)
                          : link_ecdh::derive_classic_key(copy_of(seed), reply->link_ecdh_public_key, sent.link_id);
          if (!k) die("the peer could not derive from the reply's share");
          peer_key.emplace(std::move(*k));
        }
      }
    }
  }
  check_headers(r.result, r.link, peer_key ? &*peer_key : nullptr, peer_classic ? &*peer_classic : nullptr, hybrid,
                in);
  return 0;
}
