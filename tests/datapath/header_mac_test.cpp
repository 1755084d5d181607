// Header MAC: the canonical input, sign and verify, and the receive/send rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <thread>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/cpu.h"
#include "datapath/header_mac.h"
#include "datapath/link_ecdh/constants.h"
#include "proto/codec.h"

namespace vorn::datapath {
namespace {

using proto::VornHeader;

LinkHmacSession key_of(std::uint8_t fill) {
  std::vector<std::uint8_t> k(32, fill);
  return *LinkHmacSession::from_key(k);
}

proto::Name full_name(std::string a, std::string b, std::string c) {
  proto::Name n;
  n.name = proto::EncodedName{11, 22, 33, proto::NameId{44, 55}};
  n.str_name = proto::StringName{std::move(a), std::move(b), std::move(c)};
  return n;
}

VornHeader typical_header() {
  VornHeader h;
  h.source = full_name("org", "ns", "alice");
  h.destination = full_name("org", "ns", "bob");
  h.identity = "token-abc";
  h.fanout = 1;
  h.version = "3.4.3";
  h.ttl = 8;
  h.recv_from = 3;
  h.forward_to = std::nullopt;
  h.incoming_conn = 7;
  h.error = false;
  return h;
}

// A link's key (and its raw bytes, for OpenSSL) and link id, for the tests
// that carry a memo from call to call across keys and links.
struct KeyedLink {
  const LinkHmacSession* key;
  const std::vector<std::uint8_t>* raw;
  const std::string* link;
};

// OpenSSL's HMAC of `h`'s canonical input on `on`: what every tag must be.
proto::Bytes openssl_tag(const KeyedLink& on, const VornHeader& h) {
  std::vector<std::uint8_t> input;
  header_mac::encode_mac_input(input, h, *on.link);
  unsigned char want[32];
  unsigned int want_len = 0;
  HMAC(EVP_sha256(), on.raw->data(), static_cast<int>(on.raw->size()), input.data(), input.size(), want, &want_len);
  return proto::Bytes(want, want + 32);
}

TEST(HeaderMac, ErrorTexts) {
  using K = HeaderMacError::Kind;
  EXPECT_EQ(HeaderMacError(K::KeyTooShort).display(), "header_mac key must be at least 32 bytes");
  EXPECT_EQ(HeaderMacError(K::EmptyLinkId).display(), "link_id must not be empty");
  EXPECT_EQ(HeaderMacError(K::MissingTag).display(), "missing VORN header integrity tag");
  EXPECT_EQ(HeaderMacError(K::InvalidTagLength).display(), "invalid integrity tag length");
  EXPECT_EQ(HeaderMacError(K::VerificationFailed).display(), "VORN header integrity verification failed");
  EXPECT_EQ(HeaderMacError(K::KeyAgreement).display(), "inter-node link key agreement failed");
  const auto gen = HeaderMacError::key_generation_failed("ml-kem-768 keygen");
  EXPECT_EQ(gen.display(), "key generation failed");
  EXPECT_EQ(gen.debug(), "KeyGenerationFailed(\"ml-kem-768 keygen\")");
  EXPECT_EQ(gen.cause(), nullptr);
  EXPECT_FALSE(LinkHmacSession::from_key(std::vector<std::uint8_t>(31, 1)));
}

// The input layout byte for byte, for a header with one of each kind of field.
TEST(HeaderMac, CanonicalInputLayout) {
  VornHeader h;
  proto::Name src;
  src.name = proto::EncodedName{1, 2, 3, proto::NameId{4, 5}};
  h.source = src;  // encoded part with id, no string part: 44 bytes
  h.identity = "id";
  h.fanout = 0x01020304;
  h.recv_from = 0;
  h.error = true;
  h.ttl = 9;
  std::vector<std::uint8_t> in;
  header_mac::encode_mac_input(in, h, "L");

  std::vector<std::uint8_t> want(header_mac::kDomainLabel, header_mac::kDomainLabel + header_mac::kDomainLabelBytes);
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
  auto u64 = [&](std::uint64_t v) { for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
  u32(1); want.push_back('L');
  want.insert(want.end(), {1, 1}); u64(1); u64(2); u64(3); want.push_back(1); u64(4); u64(5); want.push_back(0);
  want.push_back(0);  // destination absent
  u32(2); want.push_back('i'); want.push_back('d');
  u32(0x01020304);
  want.push_back(1); u64(0);  // recv_from present, 0
  want.push_back(0);          // forward_to absent
  want.insert(want.end(), {1, 1});  // error present, true
  u32(9);
  EXPECT_EQ(in, want);
  EXPECT_EQ(header_mac::kDomainLabel[14], 0);
}

TEST(HeaderMac, SignThenVerifyAndDeterminism) {
  const auto key = key_of(7);
  VornHeader h = typical_header();
  ASSERT_TRUE(header_mac::sign(key, h, "link-1"));
  ASSERT_TRUE(h.header_mac);
  EXPECT_EQ(h.header_mac->size(), 32u);
  const auto first = *h.header_mac;
  EXPECT_TRUE(header_mac::verify(key, h, "link-1"));
  ASSERT_TRUE(header_mac::sign(key, h, "link-1"));  // re-signing a signed header
  EXPECT_EQ(*h.header_mac, first);

  VornHeader empty;  // both names absent
  ASSERT_TRUE(header_mac::sign(key, empty, "link-1"));
  EXPECT_TRUE(header_mac::verify(key, empty, "link-1"));
}

TEST(HeaderMac, EmptyLinkIdLeavesTheHeaderAlone) {
  const auto key = key_of(7);
  VornHeader h = typical_header();
  h.header_mac = proto::Bytes{1, 2, 3};
  auto r = header_mac::sign(key, h, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HeaderMacError::Kind::EmptyLinkId);
  EXPECT_EQ(*h.header_mac, (proto::Bytes{1, 2, 3}));
  EXPECT_EQ(header_mac::verify(key, h, "").error().kind(), HeaderMacError::Kind::EmptyLinkId);
}

// Every covered field changes the tag; the uncovered ones do not.
TEST(HeaderMac, CoveredAndUncoveredFields) {
  const auto key = key_of(9);
  const std::string link = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  struct Change {
    const char* what;
    std::function<void(VornHeader&)> apply;
  };
  const Change covered[] = {
      {"source component", [](VornHeader& h) { h.source->name->component_1 ^= 1; }},
      {"source id", [](VornHeader& h) { h.source->name->name_id->id_1 ^= 1; }},
      {"source id removed", [](VornHeader& h) { h.source->name->name_id.reset(); }},
      {"source string", [](VornHeader& h) { h.source->str_name->str_component_2 += "x"; }},
      {"source strings moved", [](VornHeader& h) {
         h.source->str_name->str_component_0 = "orgn";
         h.source->str_name->str_component_1 = "s";
       }},
      {"source absent", [](VornHeader& h) { h.source.reset(); }},
      {"destination component", [](VornHeader& h) { h.destination->name->component_0 ^= 1; }},
      {"destination encoded part absent", [](VornHeader& h) { h.destination->name.reset(); }},
      {"identity", [](VornHeader& h) { h.identity = "token-abd"; }},
      {"fanout", [](VornHeader& h) { h.fanout = 2; }},
      {"ttl", [](VornHeader& h) { h.ttl = 7; }},
      {"recv_from value", [](VornHeader& h) { h.recv_from = 4; }},
      {"recv_from absent", [](VornHeader& h) { h.recv_from.reset(); }},
      {"forward_to zero", [](VornHeader& h) { h.forward_to = 0; }},
      {"error true", [](VornHeader& h) { h.error = true; }},
      {"error absent", [](VornHeader& h) { h.error.reset(); }},
  };
  for (const auto& c : covered) {
    SCOPED_TRACE(c.what);
    VornHeader h = typical_header();
    ASSERT_TRUE(header_mac::sign(key, h, link));
    c.apply(h);
    auto r = header_mac::verify(key, h, link);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HeaderMacError::Kind::VerificationFailed);
  }
  const Change uncovered[] = {
      {"version", [](VornHeader& h) { h.version = "9.9.9"; }},
      {"incoming_conn", [](VornHeader& h) { h.incoming_conn = 99; }},
      {"e2e_header_sig", [](VornHeader& h) { h.e2e_header_sig = proto::Bytes{1, 2}; }},
  };
  for (const auto& c : uncovered) {
    SCOPED_TRACE(c.what);
    VornHeader h = typical_header();
    ASSERT_TRUE(header_mac::sign(key, h, link));
    c.apply(h);
    EXPECT_TRUE(header_mac::verify(key, h, link));
  }
  // Another link id or another link's key.
  VornHeader h = typical_header();
  ASSERT_TRUE(header_mac::sign(key, h, link));
  EXPECT_EQ(header_mac::verify(key, h, link + "x").error().kind(), HeaderMacError::Kind::VerificationFailed);
  EXPECT_EQ(header_mac::verify(key_of(10), h, link).error().kind(), HeaderMacError::Kind::VerificationFailed);
}

TEST(HeaderMac, TagShapeIsCheckedFirst) {
  const auto key = key_of(1);
  VornHeader h = typical_header();
  EXPECT_EQ(header_mac::verify(key, h, "l").error().kind(), HeaderMacError::Kind::MissingTag);
  for (std::size_t len : {0u, 31u, 33u}) {
    h.header_mac = proto::Bytes(len, 0);
    EXPECT_EQ(header_mac::verify(key, h, "l").error().kind(), HeaderMacError::Kind::InvalidTagLength) << len;
  }
  h.header_mac = proto::Bytes(32, 0);
  EXPECT_EQ(header_mac::verify(key, h, "l").error().kind(), HeaderMacError::Kind::VerificationFailed);
}

// Long texts outgrow the per-thread buffer's first 512 bytes and are still
// covered whole: a change in the last byte is seen.
TEST(HeaderMac, LongFieldsAreEncodedWhole) {
  const auto key = key_of(3);
  const std::string long_link(700, 'l');
  VornHeader h = typical_header();
  h.identity = std::string(900, 'i');
  h.source->str_name->str_component_2 = std::string(600, 's');
  ASSERT_TRUE(header_mac::sign(key, h, long_link));
  EXPECT_TRUE(header_mac::verify(key, h, long_link));
  h.identity.back() = 'j';
  EXPECT_FALSE(header_mac::verify(key, h, long_link));
  h.identity.back() = 'i';
  EXPECT_FALSE(header_mac::verify(key, h, std::string(699, 'l') + "m"));
}

// The tag is OpenSSL's HMAC over the canonical input, for headers whose input
// ends on and around every block boundary and runs over many blocks.
TEST(HeaderMac, TagIsTheHmacOfTheCanonicalInput) {
  const std::vector<std::uint8_t> raw(32, 0x42);
  const auto key = *LinkHmacSession::from_key(raw);
  for (std::size_t identity = 0; identity <= 200; ++identity) {
    for (const std::string link : {"L", "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab"}) {
      VornHeader h = typical_header();
      h.identity = std::string(identity, 'i');
      ASSERT_TRUE(header_mac::sign(key, h, link));
      std::vector<std::uint8_t> input;
      header_mac::encode_mac_input(input, h, link);
      unsigned char want[32];
      unsigned int want_len = 0;
      HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()), input.data(), input.size(), want, &want_len);
      ASSERT_EQ(*h.header_mac, proto::Bytes(want, want + 32)) << "identity " << identity << " link " << link;
    }
  }
}

// Tags computed for a burst are the ones sign() gives each header alone, for
// bursts of many sizes, headers of many lengths and shapes (each optional part
// of the names and the error flag present or not) and hop fields that differ
// from the header's own.
TEST(HeaderMac, BurstTagsAreEachHeadersOwnTag) {
  const auto key = key_of(0x5a);
  const std::string link = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  for (const std::size_t burst : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{17},
                                  std::size_t{64}, std::size_t{133}}) {
    std::vector<VornHeader> headers(burst);
    std::vector<std::array<std::uint8_t, 32>> tags(burst);
    std::vector<header_mac::TagRequest> requests;
    for (std::size_t i = 0; i < burst; ++i) {
      headers[i] = typical_header();
      headers[i].identity = std::string(i * 7 % 300, 'i');
      headers[i].destination->str_name->str_component_2 = std::string(i % 90, 'd');
      switch (i % 7) {
        case 1: headers[i].source.reset(); break;
        case 2: headers[i].destination->str_name.reset(); break;
        case 3: headers[i].source->name.reset(); break;
        case 4: headers[i].destination->name->name_id.reset(); break;
        case 5: headers[i].error = true; break;
        case 6: headers[i].error.reset(); headers[i].destination.reset(); break;
        default: break;
      }
      const header_mac::ReceivedHopFields hop{i % 3 == 0 ? std::nullopt : std::optional<std::uint64_t>(i),
                                              i % 5 == 0 ? std::optional<std::uint64_t>(i * 11) : std::nullopt,
                                              static_cast<std::uint32_t>(i % 9)};
      requests.push_back({&headers[i], hop, tags[i].data()});
    }
    header_mac::compute_tags(key, link, requests);
    for (std::size_t i = 0; i < burst; ++i) {
      VornHeader alone = headers[i];
      alone.recv_from = requests[i].hop.recv_from;
      alone.forward_to = requests[i].hop.forward_to;
      alone.ttl = requests[i].hop.ttl;
      ASSERT_TRUE(header_mac::sign(key, alone, link));
      ASSERT_EQ(*alone.header_mac, proto::Bytes(tags[i].begin(), tags[i].end())) << "burst " << burst << " #" << i;
    }
  }
}

// Headers whose input is too long to be hashed beside the others (a long
// identity or name) are mixed into a burst at several places and in several
// numbers, down to too few short ones left for the side-by-side pass: every
// tag is still the header's own, on the portable path too.
TEST(HeaderMac, BurstTagsWithOverlongHeadersMixedIn) {
  const auto key = key_of(0x33);
  const std::string link = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  struct Case {
    std::size_t burst;
    std::size_t long_every;  // every n-th header, from the first, is overlong
  };
  for (const Case c : {Case{16, 1}, Case{16, 2}, Case{16, 5}, Case{17, 16}, Case{40, 3}, Case{9, 9}}) {
    for (bool portable : {false, true}) {
      crypto::force_portable_code(portable);
      std::vector<VornHeader> headers(c.burst);
      std::vector<std::array<std::uint8_t, 32>> tags(c.burst);
      std::vector<header_mac::TagRequest> requests;
      for (std::size_t i = 0; i < c.burst; ++i) {
        headers[i] = typical_header();
        if (i % c.long_every == 0) {
          if (i % 2 == 0)
            headers[i].identity = std::string(1000 + i, 't');
          else
            headers[i].source->str_name->str_component_1 = std::string(1500, 's');
        }
        requests.push_back({&headers[i], {std::nullopt, i, static_cast<std::uint32_t>(i)}, tags[i].data()});
      }
      header_mac::compute_tags(key, link, requests);
      for (std::size_t i = 0; i < c.burst; ++i) {
        VornHeader alone = headers[i];
        alone.recv_from.reset();
        alone.forward_to = i;
        alone.ttl = static_cast<std::uint32_t>(i);
        ASSERT_TRUE(header_mac::sign(key, alone, link));
        ASSERT_EQ(*alone.header_mac, proto::Bytes(tags[i].begin(), tags[i].end()))
            << "burst " << c.burst << " every " << c.long_every << " #" << i << " portable " << portable;
      }
    }
  }
  // Identities one byte apart across several hundred bytes: some header's
  // input is exactly as long as a lane's buffer holds, and its neighbours one
  // byte shorter and longer, whatever the rest of the input weighs. Every
  // other header is a short one, so a lane written past its end shows in the
  // tag of the header its neighbour lane hashes next.
  for (bool portable : {false, true}) {
    crypto::force_portable_code(portable);
    constexpr std::size_t kFirst = 500, kCount = 800;
    std::vector<VornHeader> headers(kCount, typical_header());
    std::vector<std::array<std::uint8_t, 32>> tags(kCount);
    std::vector<header_mac::TagRequest> requests;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (i % 2 == 1) headers[i].identity = std::string(kFirst + i / 2, 'b');
      requests.push_back({&headers[i], {std::nullopt, std::nullopt, 1}, tags[i].data()});
    }
    header_mac::compute_tags(key, link, requests);
    for (std::size_t i = 0; i < kCount; ++i) {
      VornHeader alone = headers[i];
      alone.recv_from.reset();
      alone.forward_to.reset();
      alone.ttl = 1;
      ASSERT_TRUE(header_mac::sign(key, alone, link));
      ASSERT_EQ(*alone.header_mac, proto::Bytes(tags[i].begin(), tags[i].end()))
          << "header " << i << " with an identity of " << headers[i].identity.size() << " bytes, portable " << portable;
    }
  }
  crypto::force_portable_code(false);
}

// A burst of one flow shares its input, and a header whose input equals the
// previous hashed one's takes that tag: each burst below is runs of one header
// with single headers changed in one covered field (a byte of a text, a
// component, an id, the identity, fanout, error, a hop field) at the first,
// middle, lane-boundary and last places, runs longer than the copies kept
// between two passes, and an overlong header inside a run. Every tag must be
// the header's own: a tag reused for a header that differs shows here.
TEST(HeaderMac, BurstTagsOfOneFlowWithSingleChanges) {
  const auto key = key_of(0x6c);
  const std::string link = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  using Change = std::function<void(VornHeader&, header_mac::ReceivedHopFields&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"source text byte", [](VornHeader& h, auto&) { h.source->str_name->str_component_2[0] = 'A'; }},
      {"destination text byte", [](VornHeader& h, auto&) { h.destination->str_name->str_component_0[2] = 'h'; }},
      {"source component", [](VornHeader& h, auto&) { h.source->name->component_1 ^= 1; }},
      {"destination id", [](VornHeader& h, auto&) { h.destination->name->name_id->id_1 ^= 0x100; }},
      {"destination id absent", [](VornHeader& h, auto&) { h.destination->name->name_id.reset(); }},
      {"source texts absent", [](VornHeader& h, auto&) { h.source->str_name.reset(); }},
      {"identity byte", [](VornHeader& h, auto&) { h.identity.back() = 'x'; }},
      {"fanout", [](VornHeader& h, auto&) { h.fanout = 2; }},
      {"error", [](VornHeader& h, auto&) { h.error = true; }},
      {"recv_from", [](VornHeader&, header_mac::ReceivedHopFields& hop) { hop.recv_from = 4; }},
      {"forward_to", [](VornHeader&, header_mac::ReceivedHopFields& hop) { hop.forward_to = 0; }},
      {"ttl", [](VornHeader&, header_mac::ReceivedHopFields& hop) { hop.ttl = 7; }},
      {"overlong identity", [](VornHeader& h, auto&) { h.identity = std::string(1200, 'o'); }},
  };
  struct Case {
    std::size_t burst;
    std::vector<std::size_t> changed;  // the places of the changed headers
  };
  const std::vector<Case> cases = {
      {2, {1}},          {2, {0}},           {9, {4}},           {16, {0, 15}},
      {33, {15, 16}},    {64, {63}},         {64, {31, 32, 33}}, {150, {0, 70, 149}},
      {200, {}},         {130, {65, 66, 129}},
      // Two flows taking turns, and in runs of two.
      {9, {1, 3, 5, 7}}, {12, {0, 2, 4, 6, 8, 10}}, {70, {2, 3, 6, 7, 10, 11, 64, 65, 68, 69}},
  };
  for (bool portable : {false, true}) {
    crypto::force_portable_code(portable);
    for (const auto& [what, change] : changes) {
      for (const Case& c : cases) {
        std::vector<VornHeader> headers(c.burst, typical_header());
        std::vector<std::array<std::uint8_t, 32>> tags(c.burst);
        std::vector<header_mac::TagRequest> requests;
        std::unique_ptr<bool[]> same(new bool[c.burst]());
        const auto is_changed = [&](std::size_t i) {
          return std::find(c.changed.begin(), c.changed.end(), i) != c.changed.end();
        };
        for (std::size_t i = 0; i < c.burst; ++i) {
          header_mac::ReceivedHopFields hop{3, std::nullopt, 8};
          if (is_changed(i)) change(headers[i], hop);
          requests.push_back({&headers[i], hop, tags[i].data(), &same[i]});
        }
        header_mac::compute_tags(key, link, requests);
        for (std::size_t i = 0; i < c.burst; ++i) {
          // A header has its predecessor's input when both or neither changed.
          const bool want_same = i > 0 && is_changed(i) == is_changed(i - 1);
          ASSERT_EQ(same[i], want_same) << what << ", burst " << c.burst << " #" << i << " portable " << portable;
          VornHeader alone = headers[i];
          alone.recv_from = requests[i].hop.recv_from;
          alone.forward_to = requests[i].hop.forward_to;
          alone.ttl = requests[i].hop.ttl;
          ASSERT_TRUE(header_mac::sign(key, alone, link));
          ASSERT_EQ(*alone.header_mac, proto::Bytes(tags[i].begin(), tags[i].end()))
              << what << ", burst " << c.burst << " #" << i << " portable " << portable;
        }
      }
    }
  }
  crypto::force_portable_code(false);
}

// Two headers of a burst that differ only in their tokens, in one byte at any
// place, for tokens of every length around the word sizes the comparison
// steps by: never taken for one flow (each gets its own tag), while equal
// tokens are.
TEST(HeaderMac, BurstTagsTellTokensApartByAnyByte) {
  const auto key = key_of(0x3d);
  const std::string link = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  for (const std::size_t len : {1u, 7u, 8u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 48u, 63u, 120u, 129u}) {
    std::string token(len, 'k');
    for (std::size_t i = 0; i < len; ++i) token[i] = static_cast<char>('a' + (i * 7) % 26);
    // -1: the same token.
    for (std::ptrdiff_t at = -1; at < static_cast<std::ptrdiff_t>(len); ++at) {
      std::vector<VornHeader> headers(2, typical_header());
      headers[0].identity = token;
      headers[1].identity = token;
      if (at >= 0) headers[1].identity[static_cast<std::size_t>(at)] ^= 0x20;
      std::array<std::array<std::uint8_t, 32>, 2> tags{};
      bool same[2] = {false, false};
      std::vector<header_mac::TagRequest> requests;
      for (std::size_t i = 0; i < 2; ++i)
        requests.push_back({&headers[i], {headers[i].recv_from, headers[i].forward_to, headers[i].ttl}, tags[i].data(),
                            &same[i]});
      header_mac::compute_tags(key, link, requests);
      ASSERT_EQ(same[1], at < 0) << "length " << len << ", byte " << at;
      for (std::size_t i = 0; i < 2; ++i) {
        VornHeader alone = headers[i];
        ASSERT_TRUE(header_mac::sign(key, alone, link));
        ASSERT_EQ(*alone.header_mac, proto::Bytes(tags[i].begin(), tags[i].end()))
            << "length " << len << ", byte " << at << " #" << i;
      }
    }
  }
}

// The headers of a burst as a reader checks them or a hop signs them for its
// next link carry tags already: the same one copied into each, a tag of
// their own each, or none. Whatever they carry, each header's tag is its own
// input's: headers that differ by a token's byte, a name's byte or a hop
// field are hashed apart even when they carry one tag (a tag proves nothing
// of the input it came with), and a header that repeats the input before it
// and carries its tag takes its hash, as before.
TEST(HeaderMac, BurstTagsOfHeadersThatCarryTagsAreEachHeadersOwn) {
  const std::vector<std::uint8_t> raw(32, 0x4e);
  const auto key = *LinkHmacSession::from_key(raw);
  const std::string link = "6b0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  const KeyedLink on{&key, &raw, &link};
  using Change = std::function<void(VornHeader&)>;
  // What the odd headers (every other one) change from the header before them.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"nothing", nullptr},
      {"the token's last byte", [](VornHeader& h) { h.identity.back() ^= 1; }},
      {"the token's first byte", [](VornHeader& h) { h.identity.front() ^= 1; }},
      {"a source text byte", [](VornHeader& h) { h.source->str_name->str_component_2[0] ^= 1; }},
      {"the ttl", [](VornHeader& h) { h.ttl = 3; }},
  };
  enum class Carried { One, Own, None, Some };
  const std::pair<const char*, Carried> carried[] = {
      {"one tag copied into each", Carried::One},
      {"a tag of its own each", Carried::Own},
      {"no tag", Carried::None},
      {"tags on every other one", Carried::Some},
  };
  for (const auto& [what, change] : changes) {
    for (const auto& [tags_what, tags_kind] : carried) {
      for (const std::size_t burst : {2, 3, 9, 17}) {
        for (const bool memo_kept : {false, true}) {
          std::vector<VornHeader> headers(burst);
          for (std::size_t i = 0; i < burst; ++i) {
            VornHeader& h = headers[i];
            if (i % 2 == 1) {
              h = headers[i - 1];
              if (change) change(h);
            } else {
              h = typical_header();
              h.identity = std::string(230 + i, 't') + std::to_string(1000 + i);
            }
            if (tags_kind == Carried::One || (tags_kind == Carried::Some && i % 2 == 0))
              h.header_mac.emplace(32, 0x77);
            else if (tags_kind == Carried::Own)
              h.header_mac.emplace(32, static_cast<std::uint8_t>(i));
            else
              h.header_mac.reset();
          }
          std::vector<std::array<std::uint8_t, 32>> tags(burst);
          const std::unique_ptr<bool[]> same(new bool[burst]());
          std::vector<header_mac::TagRequest> requests;
          for (std::size_t i = 0; i < burst; ++i)
            requests.push_back({&headers[i], {headers[i].recv_from, headers[i].forward_to, headers[i].ttl},
                                tags[i].data(), &same[i]});
          header_mac::TagMemo memo;
          header_mac::compute_tags(key, link, requests, memo_kept ? &memo : nullptr);
          for (std::size_t i = 0; i < burst; ++i) {
            ASSERT_EQ(proto::Bytes(tags[i].begin(), tags[i].end()), openssl_tag(on, headers[i]))
                << "header " << i << " of " << burst << ", odd ones change " << what << ", " << tags_what;
          }
          // A repeat carrying the tag of the header before it is found out
          // (one hash for both); one changed never is.
          if (tags_kind == Carried::One || tags_kind == Carried::None) {
            for (std::size_t i = 1; i < burst; i += 2)
              EXPECT_EQ(same[i], change == nullptr)
                  << "header " << i << " of " << burst << ", odd ones change " << what << ", " << tags_what;
          }
        }
      }
    }
  }
}

// A hop checks the tag a header came with and signs it for its next link in one
// pass: the same outcome as verify of the header as it arrived, then sign, for
// link ids and identities of many lengths; a refused header is left untouched.
TEST(HeaderMac, VerifyThenSignIsVerifyAndSign) {
  const auto in_key = key_of(5);
  const auto out_key = key_of(6);
  for (std::size_t in_len : {1u, 36u, 100u, 300u}) {
    for (std::size_t out_len : {1u, 36u, 37u, 250u}) {
      for (std::size_t identity : {0u, 48u, 320u, 1000u}) {
        SCOPED_TRACE(testing::Message() << in_len << "/" << out_len << "/" << identity);
        const std::string in_link(in_len, 'a'), out_link(out_len, 'b');
        VornHeader arrived = typical_header();
        arrived.identity = std::string(identity, 't');
        arrived.forward_to = 12;
        ASSERT_TRUE(header_mac::sign(in_key, arrived, in_link));
        const header_mac::ReceivedHopFields received{arrived.recv_from, arrived.forward_to, arrived.ttl};
        // What the hop changes before it signs.
        VornHeader h = arrived;
        h.ttl -= 1;
        h.recv_from.reset();
        h.forward_to.reset();
        h.incoming_conn = 2;
        EXPECT_FALSE(header_mac::verify(in_key, h, in_link));  // the changed fields are covered
        EXPECT_TRUE(header_mac::verify(in_key, h, received, in_link));

        VornHeader want = h;
        ASSERT_TRUE(header_mac::sign(out_key, want, out_link));
        ASSERT_TRUE(header_mac::verify_then_sign(in_key, in_link, received, out_key, h, out_link));
        EXPECT_EQ(h, want);

        // Refusals: another hop field as received, another link, another key.
        const header_mac::ReceivedHopFields wrong_ttl{received.recv_from, received.forward_to, received.ttl + 1};
        const header_mac::ReceivedHopFields no_forward{received.recv_from, std::nullopt, received.ttl};
        struct Refusal {
          const char* what;
          const LinkHmacSession* key;
          std::string link;
          header_mac::ReceivedHopFields fields;
        };
        const Refusal refusals[] = {{"ttl", &in_key, in_link, wrong_ttl},
                                    {"forward_to", &in_key, in_link, no_forward},
                                    {"link id", &in_key, in_link + "x", received},
                                    {"key", &out_key, in_link, received}};
        for (const auto& r : refusals) {
          SCOPED_TRACE(r.what);
          VornHeader again = arrived;
          again.ttl -= 1;
          const VornHeader before = again;
          auto refused = header_mac::verify_then_sign(*r.key, r.link, r.fields, out_key, again, out_link);
          ASSERT_FALSE(refused);
          EXPECT_EQ(refused.error().kind(), HeaderMacError::Kind::VerificationFailed);
          EXPECT_EQ(again, before);
        }
      }
    }
  }
  // The tag's shape and the link ids are checked as verify and sign check them.
  VornHeader h = typical_header();
  const header_mac::ReceivedHopFields fields{h.recv_from, h.forward_to, h.ttl};
  EXPECT_EQ(header_mac::verify_then_sign(in_key, "l", fields, out_key, h, "m").error().kind(),
            HeaderMacError::Kind::MissingTag);
  h.header_mac = proto::Bytes(31, 0);
  EXPECT_EQ(header_mac::verify_then_sign(in_key, "l", fields, out_key, h, "m").error().kind(),
            HeaderMacError::Kind::InvalidTagLength);
  ASSERT_TRUE(header_mac::sign(in_key, h, "l"));
  EXPECT_EQ(header_mac::verify_then_sign(in_key, "", fields, out_key, h, "m").error().kind(),
            HeaderMacError::Kind::EmptyLinkId);
  const VornHeader signed_in = h;
  EXPECT_EQ(header_mac::verify_then_sign(in_key, "l", fields, out_key, h, "").error().kind(),
            HeaderMacError::Kind::EmptyLinkId);
  EXPECT_EQ(h, signed_in);
}

// A hop forwarding a flow, one publication at a time (fresh tokens, repeats,
// forgeries, overlong inputs): its check's input is gathered before routing
// (recall), then hashed alone (mac_pending, for a next link that signs
// nothing) or beside the next link writer's signature (check_and_sign). Each
// check decides as verify() does, the memo only ever answers with the tag an
// independent HMAC gives for the input, a header that passes carries exactly
// sign()'s tag for the writer's link and that writer leaves it as it is, and
// a refused one is left as it came, for the writer to sign; a copy of a
// header signed for the writer, and any other writer, sign it again.
TEST(HeaderMac, AHopsCheckPairedWithTheWritersSignatureIsVerifyAndSign) {
  const std::vector<std::uint8_t> in_raw(32, 0x71);
  const auto in_key = *LinkHmacSession::from_key(in_raw);
  const auto out_key = std::make_shared<const LinkHmacSession>(key_of(0x72));
  const auto other_key = std::make_shared<const LinkHmacSession>(key_of(0x73));
  const std::string in_link = "5a0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  const auto hmac_of = [&](const VornHeader& h, const header_mac::ReceivedHopFields& hop) {
    VornHeader as_received = h;
    as_received.recv_from = hop.recv_from;
    as_received.forward_to = hop.forward_to;
    as_received.ttl = hop.ttl;
    std::vector<std::uint8_t> input;
    header_mac::encode_mac_input(input, as_received, in_link);
    unsigned char tag[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), in_raw.data(), static_cast<int>(in_raw.size()), input.data(), input.size(), tag, &len);
    return proto::Bytes(tag, tag + 32);
  };
  // Replayed: a fresh token under the tag the header before it came with
  // (the tag the memo holds).
  enum class Step { Fresh, Repeat, Forged, ForgedRepeat, Replayed };
  const Step steps[] = {Step::Fresh,  Step::Repeat, Step::Forged, Step::ForgedRepeat, Step::Fresh, Step::Forged,
                        Step::Forged, Step::Fresh,  Step::Repeat, Step::Replayed,     Step::Fresh, Step::Replayed};
  // Destination texts that put the routing end before and after block
  // boundaries and past the kept start; identities up to an input longer
  // than the memo holds; out link ids short, usual and long.
  for (const std::size_t text : {std::size_t{1}, std::size_t{21}, std::size_t{86}, std::size_t{300}}) {
    for (const std::size_t identity : {std::size_t{0}, std::size_t{250}, std::size_t{1000}}) {
      for (const std::size_t out_link_len : {std::size_t{1}, std::size_t{36}, std::size_t{250}}) {
        for (const bool alone : {false, true}) {
          SCOPED_TRACE(testing::Message() << text << "/" << identity << "/" << out_link_len << (alone ? " alone" : ""));
          const std::string out_link(out_link_len, 'o');
          header_mac::WriterSigning writer;
          writer.install(out_key, out_link);
          header_mac::WriterSigning other;
          other.install(other_key, "other-link");
          header_mac::TagMemo memo;
          std::size_t n = 0;
          VornHeader previous;
          for (const Step step : steps) {
            const bool forged = step == Step::Forged || step == Step::ForgedRepeat || step == Step::Replayed;
            VornHeader arrived = previous;
            if (step == Step::Fresh || step == Step::Forged || step == Step::Replayed) {
              arrived = typical_header();
              arrived.destination->str_name->str_component_2 = std::string(text, 'd');
              arrived.identity = std::string(identity, 't') + std::to_string(100000 + n++);
              arrived.forward_to = 4;
              ASSERT_TRUE(header_mac::sign(in_key, arrived, in_link));
              if (step == Step::Replayed) arrived.header_mac = previous.header_mac;
            }
            if (step != Step::Replayed) previous = arrived;
            if (forged && step != Step::Replayed) arrived.header_mac->back() ^= 0x20;
            const header_mac::ReceivedHopFields received{arrived.recv_from, arrived.forward_to, arrived.ttl};
            proto::Message m;
            m.message_type.emplace(proto::Publish{});
            VornHeader& h = std::get<proto::Publish>(*m.message_type).header.emplace(arrived);
            // What the hop changes before the next link's tag.
            h.ttl -= 1;
            h.recv_from.reset();
            h.forward_to.reset();
            VornHeader want = h;
            ASSERT_TRUE(header_mac::sign(*out_key, want, out_link));
            const VornHeader before = h;
            std::array<std::uint8_t, 32> tag{};
            const header_mac::TagRequest one{&h, received, tag.data()};
            bool passed = false;
            bool paired = false;
            if (memo.recall(in_key, in_link, one)) {
              EXPECT_EQ(proto::Bytes(tag.begin(), tag.end()), hmac_of(h, received)) << "the memo's tag";
              passed = std::equal(tag.begin(), tag.end(), h.header_mac->begin());
            } else if (alone || !memo.pending()) {
              if (memo.pending()) {
                memo.mac_pending(tag.data());
                EXPECT_EQ(proto::Bytes(tag.begin(), tag.end()), hmac_of(h, received));
                passed = std::equal(tag.begin(), tag.end(), h.header_mac->begin());
              } else {
                passed = header_mac::verify(in_key, h, received, in_link).has_value();
              }
            } else {
              paired = true;
              auto checked = writer.check_and_sign(in_key, in_link, received, h, &memo);
              passed = checked.has_value();
              if (!checked) {
                EXPECT_EQ(checked.error().kind(), HeaderMacError::Kind::VerificationFailed);
              }
            }
            EXPECT_EQ(passed, !forged) << "step " << static_cast<int>(step);
            EXPECT_EQ(passed, header_mac::verify(in_key, before, received, in_link).has_value());
            if (paired && passed) {
              EXPECT_EQ(h, want) << "signed for the writer's link";
              // A copy is signed for no writer: changed and sent on, it gets its own tag.
              proto::Message copy = m;
              std::get<proto::Publish>(*copy.message_type).header->ttl -= 1;
              writer.apply(copy);
              EXPECT_TRUE(header_mac::verify(*out_key, *std::get<proto::Publish>(*copy.message_type).header, out_link));
              proto::Message elsewhere = m;
              std::get<proto::Publish>(*elsewhere.message_type).header->signed_for = std::move(h.signed_for);
              other.apply(elsewhere);
              EXPECT_TRUE(header_mac::verify(*other_key, *std::get<proto::Publish>(*elsewhere.message_type).header,
                                             "other-link"));
              h.signed_for = std::move(std::get<proto::Publish>(*elsewhere.message_type).header->signed_for);
              // The writer takes the tag as signed for it, without a hash of its own.
              h.header_mac->front() ^= 1;
              proto::Message* const as_is[] = {&m};
              ASSERT_TRUE(writer.apply_run(as_is));
              writer.apply(m);
              EXPECT_NE(h, want) << "sent as it was";
              h.header_mac->front() ^= 1;
            } else {
              EXPECT_EQ(h, before) << "left as it came";
            }
            proto::Message* const run[] = {&m};
            ASSERT_TRUE(writer.apply_run(run));
            EXPECT_EQ(h, want) << "what the writer sends";
          }
        }
      }
    }
  }
}

// A link's writer signs what it writes once a key is installed: each routed
// header gets the tag sign() gives it (a stale one replaced), other messages
// and anything before the install stay as they are, and an install without
// key or id, or a second one, changes nothing.
TEST(HeaderMac, WriterSigningSignsRoutedHeadersOnceInstalled) {
  const auto key = std::make_shared<const LinkHmacSession>(key_of(9));
  const auto other = std::make_shared<const LinkHmacSession>(key_of(10));
  const std::string link = "0f1e2d3c-aaaa-4bbb-8ccc-0123456789ab";
  VornHeader stale = typical_header();
  stale.header_mac = proto::Bytes(32, 0xEE);
  const auto wrap = [](auto member) {
    proto::Message m;
    m.message_type.emplace(std::move(member));
    return m;
  };
  proto::Publish publish;
  publish.header = stale;
  publish.session = proto::SessionHeader{1, 1, 2, 3};
  proto::Publish headless;
  headless.session = proto::SessionHeader{};
  struct Case {
    const char* what;
    proto::Message message;
    bool signed_by_writer;
  } cases[] = {
      {"publication with a stale tag", wrap(publish), true},
      {"subscribe without a tag", wrap(proto::Subscribe{typical_header(), 4}), true},
      {"unsubscribe", wrap(proto::Unsubscribe{typical_header(), 5}), true},
      {"publication without a header", wrap(headless), false},
      {"link message", wrap(proto::Link{proto::LinkType{proto::LinkNegotiationPayload{}}}), false},
      {"subscription ack", wrap(proto::SubscriptionAck{1, true, ""}), false},
      {"no member", proto::Message{}, false},
  };
  const auto header_of = [](proto::Message& m) -> VornHeader* {
    if (!m.message_type) return nullptr;
    return std::visit(
        [](auto& member) -> VornHeader* {
          if constexpr (requires { member.header; })
            return member.header ? &*member.header : nullptr;
          else
            return nullptr;
        },
        *m.message_type);
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    header_mac::WriterSigning signing;
    proto::Message m = c.message;
    signing.apply(m);
    EXPECT_EQ(m, c.message) << "nothing is signed before the install";
    signing.install(nullptr, link);
    signing.install(key, "");
    EXPECT_FALSE(signing.installed());
    signing.install(key, link);
    signing.install(other, link + "-other");  // the first install stays
    ASSERT_TRUE(signing.installed());
    signing.apply(m);
    proto::Message want = c.message;
    if (c.signed_by_writer) {
      ASSERT_TRUE(header_mac::sign(*key, *header_of(want), link));
      EXPECT_TRUE(header_mac::verify(*key, *header_of(m), link));
    }
    EXPECT_EQ(m, want);
  }
}

// A run signed together gets what apply() gives each message alone: routed
// headers of many lengths (some too long to be hashed beside the others),
// mixed with messages that carry none, in a run longer than one group of
// requests; before the install nothing changes.
TEST(HeaderMac, WriterSigningARunIsApplyToEachMessage) {
  const auto key = std::make_shared<const LinkHmacSession>(key_of(11));
  const std::string link = "0f1e2d3c-aaaa-4bbb-8ccc-0123456789ab";
  std::vector<proto::Message> run;
  for (std::size_t i = 0; i < 150; ++i) {
    VornHeader h = typical_header();
    h.identity = std::string(i % 4 == 3 ? 1200 + i : i * 3, 'i');
    if (i % 2 == 0) h.header_mac = proto::Bytes(32, 0xEE);  // a stale tag to replace
    h.ttl = static_cast<std::uint32_t>(i);
    proto::Message m;
    switch (i % 5) {
      case 0: m.message_type.emplace(proto::Subscribe{h, i}); break;
      case 1: m.message_type.emplace(proto::SubscriptionAck{i, true, ""}); break;
      default: {
        proto::Publish p;
        p.header = h;
        m.message_type.emplace(std::move(p));
      }
    }
    run.push_back(std::move(m));
  }
  std::vector<proto::Message*> pointers;
  for (auto& m : run) pointers.push_back(&m);
  header_mac::WriterSigning signing;
  const std::vector<proto::Message> before = run;
  EXPECT_FALSE(signing.apply_run(pointers));
  EXPECT_EQ(run, before);
  signing.install(key, link);
  ASSERT_TRUE(signing.apply_run(pointers));
  for (std::size_t i = 0; i < run.size(); ++i) {
    proto::Message want = before[i];
    signing.apply(want);
    ASSERT_EQ(run[i], want) << "message " << i;
  }
}

// A writer's memo carries the last tag from one call to the next: the first
// header of the next call takes it only when its whole input is the same.
// Each case: a call ending in the typical header, then a call of one or more
// headers starting with a changed one (or the same one), then a third call;
// every tag must be the header's own, under the key and link of its call.
TEST(HeaderMac, BurstTagsCarriedBetweenCallsByAMemoAreEachHeadersOwn) {
  const auto key = key_of(0x5d);
  const auto other_key = key_of(0x5e);
  const std::string link = "4f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  using Change = std::function<void(VornHeader&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"nothing", [](VornHeader&) {}},
      {"source text byte", [](VornHeader& h) { h.source->str_name->str_component_2[0] = 'A'; }},
      {"destination id", [](VornHeader& h) { h.destination->name->name_id->id_1 ^= 0x100; }},
      {"identity byte", [](VornHeader& h) { h.identity.back() = 'x'; }},
      {"identity same length", [](VornHeader& h) { h.identity = "token-abd"; }},
      {"fanout", [](VornHeader& h) { h.fanout = 2; }},
      {"error", [](VornHeader& h) { h.error = true; }},
      {"recv_from", [](VornHeader& h) { h.recv_from = 4; }},
      {"forward_to", [](VornHeader& h) { h.forward_to = 0; }},
      {"ttl", [](VornHeader& h) { h.ttl = 7; }},
      {"overlong identity", [](VornHeader& h) { h.identity = std::string(1200, 'o'); }},
  };
  struct Call {
    const LinkHmacSession* key;
    std::string link_id;
  };
  const std::vector<std::vector<Call>> sequences = {
      {{&key, link}, {&key, link}, {&key, link}},
      {{&key, link}, {&other_key, link}, {&key, link}},
      {{&key, link}, {&key, "5f0c1d2e-aaaa-4bbb-8ccc-0123456789ab"}, {&key, link}},
  };
  for (const auto& [what, change] : changes) {
    for (const std::size_t second_burst : {1, 3}) {
      for (const auto& calls : sequences) {
        header_mac::TagMemo memo;
        for (std::size_t c = 0; c < calls.size(); ++c) {
          // The first call ends with the typical header, the second starts
          // with the changed one, the third starts with the typical one again.
          std::vector<VornHeader> headers;
          if (c == 0) headers = {typical_header(), typical_header()};
          if (c == 1) {
            headers.assign(second_burst, typical_header());
            change(headers[0]);
          }
          if (c == 2) headers = {typical_header()};
          std::vector<std::array<std::uint8_t, 32>> tags(headers.size());
          std::vector<header_mac::TagRequest> requests;
          for (std::size_t i = 0; i < headers.size(); ++i)
            requests.push_back({&headers[i], {headers[i].recv_from, headers[i].forward_to, headers[i].ttl}, tags[i].data()});
          header_mac::compute_tags(*calls[c].key, calls[c].link_id, requests, &memo);
          for (std::size_t i = 0; i < headers.size(); ++i) {
            VornHeader alone = headers[i];
            ASSERT_TRUE(header_mac::sign(*calls[c].key, alone, calls[c].link_id));
            ASSERT_EQ(*alone.header_mac, proto::Bytes(tags[i].begin(), tags[i].end()))
                << what << ", call " << c << " #" << i << " of " << headers.size();
          }
        }
      }
    }
  }
}

// A memo also carries the hash of a routing start (label, link id, names) to
// the next call. A flow of one-message calls, each header with a token of its
// own, goes through routes that share that start or differ inside it by one
// byte of equal length (a name's text, its id), through another key and
// another link id of the same length, and through names whose end falls
// before, on and after each block boundary: every tag must be OpenSSL's HMAC
// of the header's own canonical input under its call's key and link.
TEST(HeaderMac, TagsResumedFromAMemosRoutingStartAreEachHeadersOwn) {
  const std::vector<std::uint8_t> raw(32, 0x61), other_raw(32, 0x62);
  const auto key = *LinkHmacSession::from_key(raw);
  const auto other_key = *LinkHmacSession::from_key(other_raw);
  const std::string link = "4f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  const std::string other_link = "4f0c1d2e-aaaa-4bbb-8ccc-0123456789ac";
  using Change = std::function<void(VornHeader&)>;
  const std::vector<std::pair<const char*, Change>> routes = {
      {"the route", [](VornHeader&) {}},
      {"source text byte", [](VornHeader& h) { h.source->str_name->str_component_0[0] = 'O'; }},
      {"source hash", [](VornHeader& h) { h.source->name->component_1 ^= 1; }},
      {"destination id", [](VornHeader& h) { h.destination->name->name_id->id_0 ^= 1; }},
      {"destination last text byte", [](VornHeader& h) { h.destination->str_name->str_component_2.back() = 'C'; }},
      {"no destination texts", [](VornHeader& h) { h.destination->str_name.reset(); }},
      {"no source", [](VornHeader& h) { h.source.reset(); }},
  };
  const KeyedLink calls[] = {{&key, &raw, &link}, {&other_key, &other_raw, &link}, {&key, &raw, &other_link}};
  // Destination texts of these lengths put the routing end before, on and
  // after the second, third and fourth block boundaries.
  for (const std::size_t text : {std::size_t{1}, std::size_t{20}, std::size_t{21}, std::size_t{22}, std::size_t{84},
                                 std::size_t{85}, std::size_t{86}, std::size_t{150}, std::size_t{300}}) {
    header_mac::TagMemo memo;
    std::size_t n = 0;
    // Each route between two of the plain one, under each call's key and
    // link: a call's first header has the start the call before ended with.
    for (const KeyedLink& call : calls) {
      for (const auto& [what, change] : routes) {
        for (int repeat = 0; repeat < 2; ++repeat) {
          for (const bool changed : {false, true, false}) {
            VornHeader h = typical_header();
            h.destination->str_name->str_component_2 = std::string(text, 'd');
            h.identity = std::string(200, 't') + std::to_string(1000 + n++);
            if (changed) change(h);
            std::array<std::uint8_t, 32> tag{};
            const header_mac::TagRequest one[] = {{&h, {h.recv_from, h.forward_to, h.ttl}, tag.data()}};
            header_mac::compute_tags(*call.key, *call.link, one, &memo);
            ASSERT_EQ(proto::Bytes(tag.begin(), tag.end()), openssl_tag(call, h))
                << what << " changed " << changed << " text " << text << " repeat " << repeat << " link " << *call.link;
          }
        }
      }
    }
  }
}

// Bursts of one flow's headers each with a fresh token (a session's
// acknowledgements or messages through a link), carried from call to call by
// a memo: hashed two by two below the lanes' worth, by the lanes above, each
// going on from the memo's kept routing start. Tokens of several lengths give
// the two of a pair other block counts and tails. One header of a burst may take another route (a changed name byte
// early or late, no destination texts, no source) at the burst's start, in
// its middle or at its end, and a call may come under another key or link:
// every tag must still be OpenSSL's HMAC of that header's own input.
TEST(HeaderMac, BurstTagsOfOneFlowGoingOnFromAKeptStartAreEachHeadersOwn) {
  const std::vector<std::uint8_t> raw(32, 0x71), other_raw(32, 0x72);
  const auto key = *LinkHmacSession::from_key(raw);
  const auto other_key = *LinkHmacSession::from_key(other_raw);
  const std::string link = "7a0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  const std::string other_link = "7a0c1d2e-aaaa-4bbb-8ccc-0123456789ac";
  using Change = std::function<void(VornHeader&)>;
  const std::vector<std::pair<const char*, Change>> odd_ones = {
      {"none", nullptr},
      {"source first text byte", [](VornHeader& h) { h.source->str_name->str_component_0[0] = 'O'; }},
      {"source hash", [](VornHeader& h) { h.source->name->component_2 ^= 1; }},
      {"destination last text byte", [](VornHeader& h) { h.destination->str_name->str_component_2.back() = 'Z'; }},
      {"no destination texts", [](VornHeader& h) { h.destination->str_name.reset(); }},
      {"no source", [](VornHeader& h) { h.source.reset(); }},
  };
  const KeyedLink calls[] = {{&key, &raw, &link}, {&key, &raw, &link}, {&other_key, &other_raw, &link},
                             {&key, &raw, &other_link}};
  std::size_t n = 0;
  // Destination texts that end the routing start before, on and after block
  // boundaries; bursts of one pair, of pairs and one left over, on either
  // side of where the lanes take over, and around the lane count.
  for (const std::size_t text : {std::size_t{1}, std::size_t{21}, std::size_t{85}, std::size_t{150}}) {
    header_mac::TagMemo memo;
    for (const std::size_t burst : {2, 3, 5, 8, 9, 10, 11, 16, 17, 40}) {
      for (const auto& [what, change] : odd_ones) {
        for (const std::size_t at : {std::size_t{0}, burst / 2, burst - 1}) {
          for (const KeyedLink& call : calls) {
            std::vector<VornHeader> headers(burst);
            std::vector<std::array<std::uint8_t, 32>> tags(burst);
            std::vector<header_mac::TagRequest> requests;
            for (std::size_t i = 0; i < burst; ++i) {
              VornHeader& h = headers[i];
              h = typical_header();
              h.destination->str_name->str_component_2 = std::string(text, 'd');
              // Fresh tokens of several lengths: no two inputs alike.
              h.identity = std::string(150 + (n % 7) * 13, 't') + std::to_string(100000 + n);
              ++n;
              if (change && i == at) change(h);
            }
            for (std::size_t i = 0; i < burst; ++i)
              requests.push_back({&headers[i], {headers[i].recv_from, headers[i].forward_to, headers[i].ttl},
                                  tags[i].data()});
            header_mac::compute_tags(*call.key, *call.link, requests, &memo);
            for (std::size_t i = 0; i < burst; ++i) {
              ASSERT_EQ(proto::Bytes(tags[i].begin(), tags[i].end()), openssl_tag(call, headers[i]))
                  << "header " << i << " of " << burst << ", odd one " << what << " at " << at << ", text " << text
                  << ", link " << *call.link;
            }
          }
        }
      }
    }
  }
}

// A token hashed ahead (prepare_next_identity) into the last input a writer
// signed on this thread. Each case runs on a thread of its own, as what is
// kept is per thread: writers sign headers of one route, tokens are prepared
// in between, and every tag must be OpenSSL's HMAC of the header's own input
// under its writer's key and link, whatever the header shares with what was
// prepared: the token, a part of it, the names, the per-hop fields, the key
// or the link id.
TEST(HeaderMac, WriterTagsAfterATokenHashedAheadAreEachHeadersOwn) {
  const std::string link = "4f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  const std::string other_link = "4f0c1d2e-aaaa-4bbb-8ccc-0123456789ac";
  struct Writer {
    std::vector<std::uint8_t> raw;
    std::string link;
    header_mac::WriterSigning signing;
    header_mac::TagMemo memo;
    Writer(std::uint8_t fill, std::string link_id) : raw(32, fill), link(std::move(link_id)) {
      signing.install(std::make_shared<const LinkHmacSession>(*LinkHmacSession::from_key(raw)), link);
    }
    // Signs `h` as the link's writer signs a run of one, and checks the tag.
    void check(const VornHeader& h, const std::string& what) { check_run({h}, what); }
    // Signs `hs` as the link's writer signs a run of them, and checks each tag.
    void check_run(const std::vector<VornHeader>& hs, const std::string& what) {
      std::vector<proto::Message> ms(hs.size());
      std::vector<proto::Message*> run;
      for (std::size_t i = 0; i < hs.size(); ++i) {
        proto::Publish p;
        p.header = hs[i];
        ms[i].message_type.emplace(std::move(p));
        run.push_back(&ms[i]);
      }
      ASSERT_TRUE(signing.apply_run(run, {}, &memo)) << what;
      for (std::size_t i = 0; i < hs.size(); ++i) {
        std::vector<std::uint8_t> input;
        header_mac::encode_mac_input(input, hs[i], link);
        unsigned char want[32];
        unsigned int want_len = 0;
        HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()), input.data(), input.size(), want, &want_len);
        EXPECT_EQ(*std::get<proto::Publish>(*ms[i].message_type).header->header_mac, proto::Bytes(want, want + 32))
            << what << ", header " << i << " of " << hs.size();
      }
    }
  };
  // A token of `len` characters, told apart by `n`.
  const auto token = [](std::size_t n, std::size_t len = 250) {
    std::string t(len, 'a');
    for (std::size_t i = 0; i < len; ++i) t[i] = static_cast<char>('A' + (i * 7 + n * 13) % 26);
    return t;
  };
  const auto with = [](std::string identity) {
    VornHeader h = typical_header();
    h.identity = std::move(identity);
    return h;
  };
  // Where the token's bytes hashed ahead end: the input's whole blocks up to
  // the token's end, less the bytes before the token.
  const auto hashed_of_token = [&](const std::string& t) {
    std::vector<std::uint8_t> input;
    header_mac::encode_mac_input(input, with(t), link);
    const auto at = static_cast<std::size_t>(std::search(input.begin(), input.end(), t.begin(), t.end()) - input.begin());
    return (at + t.size()) / 64 * 64 - at;
  };
  // The writer signs a first header, then the next token is hashed ahead.
  const auto signed_then_prepared = [&](Writer& a) {
    a.check(with(token(0)), "first");
    header_mac::prepare_next_identity(token(1));
  };
  using Case = std::function<void()>;
  const std::vector<std::pair<const char*, Case>> cases = {
      {"the prepared tokens, one after another",
       [&] {
         Writer a(1, link);
         a.check(with(token(0)), "first");
         for (std::size_t n = 1; n < 4; ++n) {
           header_mac::prepare_next_identity(token(n));
           a.check(with(token(n)), "token " + std::to_string(n));
         }
       }},
      {"a token that differs in its first byte",
       [&] {
         Writer a(1, link);
         signed_then_prepared(a);
         std::string t = token(1);
         t[0] = 'z';
         a.check(with(t), "changed");
         a.check(with(token(1)), "the prepared one after it");
       }},
      {"a token that differs in the last byte hashed ahead, or the first after it",
       [&] {
         for (const std::size_t past : {0, 1}) {
           Writer a(1, link);
           a.check(with(token(0)), "first");
           header_mac::prepare_next_identity(token(1));
           std::string t = token(1);
           t[hashed_of_token(t) - 1 + past] ^= 1;
           a.check(with(t), past == 0 ? "last hashed byte" : "first byte after");
         }
       }},
      {"a token that differs in its last byte",
       [&] {
         Writer a(1, link);
         signed_then_prepared(a);
         std::string t = token(1);
         t.back() = 'z';
         a.check(with(t), "changed");
       }},
      {"another destination text of the same length",
       [&] {
         Writer a(1, link);
         signed_then_prepared(a);
         VornHeader h = with(token(1));
         h.destination->str_name->str_component_2 = "bod";
         a.check(h, "changed");
       }},
      {"other hop fields after the prepared token",
       [&] {
         Writer a(1, link);
         signed_then_prepared(a);
         VornHeader h = with(token(1));
         h.ttl = 3;
         h.forward_to = 12;
         h.error = true;
         a.check(h, "changed");
       }},
      {"another ttl after the prepared token (an input of the same length)",
       [&] {
         Writer a(1, link);
         signed_then_prepared(a);
         VornHeader h = with(token(1));
         h.ttl = 3;
         a.check(h, "changed");
       }},
      {"another writer's key, the same link id",
       [&] {
         Writer a(1, link);
         Writer b(2, link);
         signed_then_prepared(a);
         b.check(with(token(1)), "other key");
         a.check(with(token(1)), "then the writer it was hashed for");
       }},
      {"the same key on another link id of the same length",
       [&] {
         Writer a(1, link);
         Writer c(1, other_link);
         signed_then_prepared(a);
         c.check(with(token(1)), "other link");
       }},
      {"a token prepared twice, the first one carried",
       [&] {
         Writer a(1, link);
         signed_then_prepared(a);
         header_mac::prepare_next_identity(token(2));
         a.check(with(token(1)), "first prepared");
       }},
      {"the prepared token signed twice",
       [&] {
         Writer a(1, link);
         signed_then_prepared(a);
         a.check(with(token(1)), "once");
         a.check(with(token(1)), "twice");
       }},
      {"a token prepared before anything was signed here",
       [&] {
         header_mac::prepare_next_identity(token(1));
         Writer a(1, link);
         a.check(with(token(1)), "first");
       }},
      {"the writer it was hashed for gone, with its key, and another signing",
       [&] {
         {
           Writer a(1, link);
           a.check(with(token(0)), "first");
         }
         header_mac::prepare_next_identity(token(1));
         Writer d(3, link);
         d.check(with(token(1)), "new writer");
       }},
      {"a writer's key is not kept alive by what is kept for it",
       [&] {
         std::weak_ptr<const LinkHmacSession> kept;
         {
           auto key = std::make_shared<const LinkHmacSession>(key_of(4));
           kept = key;
           header_mac::WriterSigning signing;
           signing.install(std::move(key), link);
           header_mac::TagMemo memo;
           proto::Message m;
           proto::Publish p;
           p.header = with(token(0));
           m.message_type.emplace(std::move(p));
           proto::Message* const one[] = {&m};
           ASSERT_TRUE(signing.apply_run(one, {}, &memo));
           header_mac::prepare_next_identity(token(1));
         }
         EXPECT_TRUE(kept.expired());
         header_mac::prepare_next_identity(token(2));
         Writer d(5, link);
         d.check(with(token(2)), "a writer after it");
       }},
      {"an overlong token, then one of everyday length",
       [&] {
         Writer a(1, link);
         a.check(with(token(0)), "first");
         header_mac::prepare_next_identity(std::string(1200, 'o'));
         a.check(with(std::string(1200, 'o')), "overlong");
         header_mac::prepare_next_identity(token(1));
         a.check(with(token(1)), "everyday");
       }},
      {"runs of several headers with the prepared token at each place in them, or nowhere",
       [&] {
         for (const std::size_t len : {2, 3, 4, 7}) {
           for (std::size_t at = 0; at <= len; ++at) {
             Writer a(1, link);
             a.check(with(token(0)), "first");
             header_mac::prepare_next_identity(token(1));
             std::vector<VornHeader> run;
             for (std::size_t i = 0; i < len; ++i) run.push_back(with(token(i == at ? 1 : 10 + i, 200 + i * 23)));
             a.check_run(run, "run of " + std::to_string(len) + ", prepared at " + std::to_string(at));
           }
         }
       }},
      {"tokens of every length up to two blocks and more",
       [&] {
         Writer a(1, link);
         a.check(with(token(0, 0)), "empty");
         for (std::size_t len = 0; len < 140; ++len) {
           header_mac::prepare_next_identity(token(len, len));
           a.check(with(token(len, len)), "length " + std::to_string(len));
         }
       }},
  };
  for (const auto& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.first);
      c.second();
    }).join();
  }
}

// What a run's signing tells its writer: for each message, whether its header
// has the covered fields of the header before it, messages without a header
// skipped over. Nothing is told before install, and a span too short for the
// run is left alone (all false).
TEST(HeaderMac, WriterSigningARunTellsWhichHeadersRepeatThePreviousOne) {
  const auto key = std::make_shared<const LinkHmacSession>(key_of(12));
  const std::string link = "1f1e2d3c-aaaa-4bbb-8ccc-0123456789ab";
  VornHeader a = typical_header();
  VornHeader b = a;
  b.ttl += 1;
  VornHeader a_elsewhere = a;
  a_elsewhere.incoming_conn = 77;  // not covered: the same input as a
  const auto publish = [](const VornHeader& h) {
    proto::Message m;
    proto::Publish p;
    p.header = h;
    m.message_type.emplace(std::move(p));
    return m;
  };
  proto::Message ack;
  ack.message_type.emplace(proto::SubscriptionAck{1, true, ""});
  proto::Message subscribe;
  subscribe.message_type.emplace(proto::Subscribe{b, 9});
  std::vector<proto::Message> run = {publish(a),  publish(a), ack,        publish(a_elsewhere), publish(b),
                                     subscribe,   proto::Message{}, publish(b), publish(a),      publish(a)};
  const std::vector<bool> want = {false, true, false, true, false, true, false, true, false, true};
  std::vector<proto::Message*> pointers;
  for (auto& m : run) pointers.push_back(&m);
  header_mac::WriterSigning signing;
  bool same[10];
  std::fill(std::begin(same), std::end(same), true);
  EXPECT_FALSE(signing.apply_run(pointers, same));
  for (std::size_t i = 0; i < run.size(); ++i) EXPECT_FALSE(same[i]) << "before install, message " << i;
  signing.install(key, link);
  ASSERT_TRUE(signing.apply_run(pointers, same));
  for (std::size_t i = 0; i < run.size(); ++i) EXPECT_EQ(same[i], want[i]) << "message " << i;
  std::fill(std::begin(same), std::end(same), true);
  ASSERT_TRUE(signing.apply_run(pointers, std::span<bool>(same, 4)));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(same[i]) << "short span, message " << i;
  for (std::size_t i = 4; i < 10; ++i) EXPECT_TRUE(same[i]) << "past the span, message " << i;
}

// Headers whose tokens were stamped by a provider that makes each token once
// (HeaderMark::stamp_fresh_identity): two stampings are told apart by their
// marks alone, so equal headers of two stampings are each hashed, which only
// the marks can decide (their bytes are the same). Headers of one stamping,
// or where either has none, are still compared and found the same; every tag
// is the header's own either way.
TEST(HeaderMac, WriterSigningTellsTwoStampingsOfFreshTokensApartByTheirMarks) {
  const auto key = std::make_shared<const LinkHmacSession>(key_of(13));
  const std::string link = "2f1e2d3c-aaaa-4bbb-8ccc-0123456789ab";
  const auto stamped = [](const proto::HeaderMark& stamping) {
    VornHeader h = typical_header();
    h.identity = std::string(250, 't');
    h.mark.stamp_fresh_identity(stamping);
    return h;
  };
  const proto::HeaderMark one = proto::HeaderMark::fresh();
  const proto::HeaderMark two = proto::HeaderMark::fresh();
  VornHeader unstamped = stamped(one);
  unstamped.mark.clear();
  VornHeader other_token = stamped(two);
  other_token.identity.back() = 'u';
  struct Case {
    const char* name;
    VornHeader first;
    VornHeader second;
    bool same;
  };
  const Case cases[] = {
      {"two stampings, equal bytes", stamped(one), stamped(two), false},
      {"two stampings, other tokens", stamped(one), other_token, false},
      {"one stamping", stamped(one), stamped(one), true},
      {"a copy without the stamping", stamped(one), unstamped, true},
      {"neither stamped", unstamped, unstamped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<proto::Message> run(2);
    for (std::size_t i = 0; i < 2; ++i) {
      proto::Publish p;
      p.header = i == 0 ? c.first : c.second;
      run[i].message_type.emplace(std::move(p));
    }
    proto::Message* pointers[] = {&run[0], &run[1]};
    header_mac::WriterSigning signing;
    signing.install(key, link);
    bool same[2] = {true, false};
    ASSERT_TRUE(signing.apply_run(pointers, same));
    EXPECT_FALSE(same[0]);
    EXPECT_EQ(same[1], c.same);
    for (std::size_t i = 0; i < 2; ++i) {
      VornHeader alone = i == 0 ? c.first : c.second;
      ASSERT_TRUE(header_mac::sign(*key, alone, link));
      EXPECT_EQ(*std::get<proto::Publish>(*run[i].message_type).header->header_mac, *alone.header_mac) << i;
    }
  }
}

// Headers as a reader has them: read from the wire, so those read from the
// same bytes carry one mark and are compared in their hop words alone. A
// header changed after it was read, through any path that changes what the
// tag covers, or read from other bytes, must still get its own tag; one
// changed only in what the tag leaves out gets the flow's.
VornHeader read_back(const VornHeader& h) {
  proto::Message m;
  proto::Publish p;
  p.header = h;
  m.message_type.emplace(std::move(p));
  auto read = proto::decode(proto::encode(m));
  EXPECT_TRUE(read.has_value());
  return *std::get<proto::Publish>(*read->message_type).header;
}

TEST(HeaderMac, BurstTagsOfHeadersReadFromTheWireWithSingleChanges) {
  const auto key = key_of(0x3d);
  const std::string link = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  struct Change {
    const char* what;
    // Applied to a header once read, or to the header written (the reader
    // then reads other bytes).
    std::function<void(VornHeader&)> after_reading;
    std::function<void(VornHeader&)> before_writing;
    bool covered = true;  // false: the flow's tag still holds
  };
  const auto renamed = [](VornHeader& h) {
    proto::Name n = *h.source;
    n.str_name->str_component_2[0] = 'A';
    h.set_source(std::move(n));
  };
  const auto retargeted = [](VornHeader& h) {
    proto::Name n = *h.destination;
    n.name->name_id->id_1 ^= 0x100;
    h.set_destination(std::move(n));
  };
  const auto retokened = [](VornHeader& h) {
    std::string t = h.identity;
    t.back() = 'x';
    h.set_identity(t);
  };
  const std::vector<Change> changes = {
      {"source, set", renamed, nullptr},
      {"destination, set", retargeted, nullptr},
      {"identity, set", retokened, nullptr},
      {"identity, same length, set", [](VornHeader& h) { h.set_identity(std::string(h.identity.size(), 'q')); },
       nullptr},
      {"fanout", [](VornHeader& h) { h.fanout = 2; }, nullptr},
      {"error", [](VornHeader& h) { h.error = true; }, nullptr},
      {"error absent", [](VornHeader& h) { h.error.reset(); }, nullptr},
      {"ttl", [](VornHeader& h) { h.ttl -= 1; }, nullptr},
      {"recv_from", [](VornHeader& h) { h.recv_from = 4; }, nullptr},
      {"forward_to", [](VornHeader& h) { h.forward_to = 0; }, nullptr},
      {"source, read", nullptr, [](VornHeader& h) { h.source->str_name->str_component_2[0] = 'A'; }},
      {"destination id, read", nullptr, [](VornHeader& h) { h.destination->name->name_id->id_0 ^= 1; }},
      {"identity, read", nullptr, [](VornHeader& h) { h.identity.back() = 'x'; }},
      {"incoming_conn", [](VornHeader& h) { h.incoming_conn = 70; }, nullptr, false},
      {"version, read", nullptr, [](VornHeader& h) { h.version = "3.4.4"; }, false},
      {"tag", [](VornHeader& h) { h.header_mac = proto::SmallBytes(std::vector<std::uint8_t>(32, 9)); }, nullptr,
       false},
  };
  struct Case {
    std::size_t burst;
    std::vector<std::size_t> changed;
  };
  const std::vector<Case> cases = {
      {2, {1}}, {2, {0}}, {9, {4}}, {16, {0, 15}}, {64, {31, 32, 33}}, {70, {65}},
      // Two flows taking turns, and in runs of two.
      {9, {1, 3, 5, 7}}, {12, {2, 3, 6, 7, 10, 11}},
  };
  const VornHeader flow = typical_header();
  for (const Change& change : changes) {
    VornHeader other = flow;
    if (change.before_writing) change.before_writing(other);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(change.what) + ", burst " + std::to_string(c.burst));
      const auto is_changed = [&](std::size_t i) {
        return std::find(c.changed.begin(), c.changed.end(), i) != c.changed.end();
      };
      std::vector<VornHeader> headers;
      for (std::size_t i = 0; i < c.burst; ++i) {
        headers.push_back(read_back(is_changed(i) ? other : flow));
        if (is_changed(i) && change.after_reading) change.after_reading(headers.back());
      }
      // The flow's headers are marked, or the case would not reach the marks.
      ASSERT_TRUE(std::any_of(headers.begin(), headers.end(), [](const VornHeader& h) { return h.mark.known(); }));
      std::vector<std::array<std::uint8_t, 32>> tags(c.burst);
      std::vector<header_mac::TagRequest> requests;
      std::unique_ptr<bool[]> same(new bool[c.burst]());
      for (std::size_t i = 0; i < c.burst; ++i)
        requests.push_back({&headers[i], {headers[i].recv_from, headers[i].forward_to, headers[i].ttl},
                            tags[i].data(), &same[i]});
      header_mac::compute_tags(key, link, requests);
      for (std::size_t i = 0; i < c.burst; ++i) {
        const bool want_same = i > 0 && (!change.covered || is_changed(i) == is_changed(i - 1));
        EXPECT_EQ(same[i], want_same) << "#" << i;
        VornHeader alone = headers[i];
        ASSERT_TRUE(header_mac::sign(key, alone, link));
        EXPECT_EQ(*alone.header_mac, proto::Bytes(tags[i].begin(), tags[i].end())) << "#" << i;
      }
    }
  }
}

// The writer's signing of a run of messages read from the wire, some of them
// copies (a publication sent to several links) and some changed after
// reading: every header gets the tag sign() gives it alone.
TEST(HeaderMac, WriterSigningARunReadFromTheWireSignsEachHeaderAsItIs) {
  const auto key = std::make_shared<const LinkHmacSession>(key_of(21));
  const std::string link = "2f2e2d3c-aaaa-4bbb-8ccc-0123456789ab";
  const auto publish = [](const VornHeader& h) {
    proto::Message m;
    proto::Publish p;
    p.header = h;
    m.message_type.emplace(std::move(p));
    return m;
  };
  const VornHeader flow = read_back(typical_header());
  std::vector<proto::Message> run;
  for (int i = 0; i < 6; ++i) run.push_back(publish(read_back(typical_header())));
  run.push_back(publish(flow));  // a copy
  run.push_back(publish(flow));
  std::get<proto::Publish>(*run[2].message_type).header->set_identity("token-abd");
  std::get<proto::Publish>(*run[3].message_type).header->fanout = 3;
  std::get<proto::Publish>(*run[4].message_type).header->ttl = 1;
  proto::Name moved = *flow.destination;
  moved.str_name->str_component_1 = "nt";
  std::get<proto::Publish>(*run[7].message_type).header->set_destination(moved);
  const std::vector<bool> want = {false, true, false, false, false, false, true, false};
  std::vector<proto::Message*> pointers;
  for (auto& m : run) pointers.push_back(&m);
  header_mac::WriterSigning signing;
  signing.install(key, link);
  bool same[8];
  ASSERT_TRUE(signing.apply_run(pointers, same));
  for (std::size_t i = 0; i < run.size(); ++i) {
    EXPECT_EQ(same[i], want[i]) << "message " << i;
    VornHeader alone = *std::get<proto::Publish>(*run[i].message_type).header;
    alone.header_mac.reset();
    ASSERT_TRUE(header_mac::sign(*key, alone, link));
    EXPECT_EQ(alone.header_mac, std::get<proto::Publish>(*run[i].message_type).header->header_mac) << "message " << i;
  }
}

// Receive rules. The mended fault: with a key installed, a header whose tag was
// stripped (absent or empty) is refused in non-strict mode too.
// The receive table row by row: the message kind, whether a tag is present, the
// key and the mode decide, and each refusal is the data-path error its row names.
TEST(HeaderMac, InboundRulesFollowTheTableRowByRow) {
  const auto key = key_of(5);
  const std::string link = "link-9";
  VornHeader signed_h = typical_header();
  ASSERT_TRUE(header_mac::sign(key, signed_h, link));
  VornHeader stripped = signed_h;
  stripped.header_mac.reset();
  VornHeader emptied = signed_h;
  emptied.header_mac = proto::Bytes{};
  VornHeader forged = signed_h;
  forged.ttl = 200;
  VornHeader short_tag = signed_h;
  short_tag.header_mac->pop_back();

  using K = header_mac::CheckedKind;
  using E = DataPathError;
  constexpr std::size_t kOk = std::variant_npos;
  struct Case {
    const char* name;
    K kind;
    bool with_key;
    const VornHeader* header;
    bool strict;
    std::size_t refused;  // the DataPathError variant, or kOk
    const char* text;
  };
  const std::size_t negotiation = E::Kind(E::NegotiationError{}).index();
  const std::size_t awaiting = E::Kind(E::HeaderMacAwaitingLinkNegotiation{}).index();
  const std::size_t integrity = E::Kind(E::HeaderIntegrity{ForeignError::of(HeaderMacError(HeaderMacError::Kind::MissingTag))}).index();
  const Case cases[] = {
      // Publish, no key.
      {"publish, no key, strict", K::Publish, false, &signed_h, true, negotiation,
       "link negotiation error strict header MAC required but link HMAC session is not installed"},
      {"publish, no key, lenient, tagged", K::Publish, false, &signed_h, false, awaiting,
       "header MAC requires completed link negotiation on connection 4"},
      {"publish, no key, lenient, untagged", K::Publish, false, &stripped, false, kOk, nullptr},
      // Publish, keyed: always verified.
      {"publish, keyed, signed, strict", K::Publish, true, &signed_h, true, kOk, nullptr},
      {"publish, keyed, signed, lenient", K::Publish, true, &signed_h, false, kOk, nullptr},
      {"publish, keyed, stripped, lenient", K::Publish, true, &stripped, false, integrity,
       "VORN header integrity: missing VORN header integrity tag"},
      {"publish, keyed, stripped, strict", K::Publish, true, &stripped, true, integrity,
       "VORN header integrity: missing VORN header integrity tag"},
      {"publish, keyed, emptied", K::Publish, true, &emptied, false, integrity,
       "VORN header integrity: invalid integrity tag length"},
      {"publish, keyed, 31-byte tag", K::Publish, true, &short_tag, false, integrity,
       "VORN header integrity: invalid integrity tag length"},
      {"publish, keyed, forged", K::Publish, true, &forged, false, integrity,
       "VORN header integrity: VORN header integrity verification failed"},
      // Subscription, no tag.
      {"subscription, untagged, strict", K::Subscription, true, &stripped, true, negotiation,
       "link negotiation error empty HMAC is not allowed in strict verification mode"},
      {"subscription, untagged, keyed, lenient", K::Subscription, true, &stripped, false, kOk, nullptr},
      {"subscription, emptied, keyed, lenient", K::Subscription, true, &emptied, false, kOk, nullptr},
      {"subscription, untagged, no key, lenient", K::Subscription, false, &stripped, false, kOk, nullptr},
      // Subscription, tagged.
      {"subscription, tagged, no key, strict", K::Subscription, false, &signed_h, true, negotiation,
       "link negotiation error strict header MAC required but link HMAC session is not installed"},
      {"subscription, tagged, no key, lenient", K::Subscription, false, &forged, false, kOk, nullptr},
      {"subscription, tagged, keyed", K::Subscription, true, &signed_h, true, kOk, nullptr},
      {"subscription, forged, keyed, lenient", K::Subscription, true, &forged, false, integrity,
       "VORN header integrity: VORN header integrity verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = header_mac::verify_inbound(c.with_key ? &key : nullptr, *c.header, link, c.strict, c.kind, 4);
    if (c.refused == kOk) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().index(), c.refused) << r.error().debug();
    EXPECT_EQ(r.error().display(), c.text);
  }
  // A keyed link without a known (or with an empty) link id cannot verify anything.
  for (std::optional<std::string_view> id : {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    auto no_id = header_mac::verify_inbound(&key, signed_h, id, false, K::Publish, 3);
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().display(), "header MAC requires completed link negotiation on connection 3");
  }
  // The refusal keeps the header-MAC error for callers that know its type.
  auto forged_r = header_mac::verify_inbound(&key, forged, link, false, K::Publish, 4);
  ASSERT_FALSE(forged_r);
  const auto* mac = forged_r.error().get<E::HeaderIntegrity>()->error.get<HeaderMacError>();
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(mac->kind(), HeaderMacError::Kind::VerificationFailed);
}

TEST(HeaderMac, OutboundRules) {
  const auto key = key_of(6);
  VornHeader h = typical_header();
  h.header_mac = proto::Bytes(32, 0xee);  // a stale tag from the previous hop
  ASSERT_TRUE(header_mac::prepare_outbound(&key, h, "link-2", true, 1));
  EXPECT_TRUE(header_mac::verify(key, h, "link-2"));

  VornHeader unsigned_h = typical_header();
  unsigned_h.header_mac = proto::Bytes(32, 0xee);
  ASSERT_TRUE(header_mac::prepare_outbound(nullptr, unsigned_h, "link-2", false, 1));
  EXPECT_FALSE(unsigned_h.header_mac.has_value());

  auto strict = header_mac::prepare_outbound(nullptr, unsigned_h, "link-2", true, 1);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(),
            "link negotiation error strict header MAC required but link HMAC session is not installed");
  auto awaiting = header_mac::prepare_outbound(&key, unsigned_h, std::nullopt, false, 7);
  ASSERT_FALSE(awaiting);
  EXPECT_TRUE(awaiting.error().is<DataPathError::HeaderMacAwaitingLinkNegotiation>());
  EXPECT_EQ(awaiting.error().display(), "header MAC requires completed link negotiation on connection 7");
  auto empty = header_mac::prepare_outbound(&key, unsigned_h, "", false, 7);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "header MAC requires completed link negotiation on connection 7");
}

}  // namespace
}  // namespace vorn::datapath
