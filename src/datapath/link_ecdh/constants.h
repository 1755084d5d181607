// The fixed labels of link keying and header MACs. Both ends of every link must
// hold the same bytes, so they are written down once, here, and nothing else in
// the tree spells them.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::datapath::link_ecdh {

// HKDF info of a classic (X25519 only) link key: 26 printable ASCII characters.
inline constexpr std::string_view kClassicKeyLabel = "vorn-link-hmac-x25519-v1.0";
// HKDF info of a hybrid (X25519 + ML-KEM-768) link key: the classic label and a
// three-character suffix, so a hybrid and a classic key never coincide.
inline constexpr std::string_view kHybridKeyLabel = "vorn-link-hmac-x25519-v1.0+pq";

static_assert(kClassicKeyLabel.size() == 26);
static_assert(kHybridKeyLabel.size() == 29);
static_assert(kHybridKeyLabel.substr(0, 26) == kClassicKeyLabel);

// Length of the link's HMAC key material, the HKDF output.
inline constexpr std::size_t kLinkKeyBytes = 32;

}  // namespace vorn::datapath::link_ecdh

namespace vorn::datapath::header_mac {

// Opens every header-MAC input: 14 printable ASCII characters and one zero byte,
// so a tag over a header can never be mistaken for a MAC over anything else.
inline constexpr std::size_t kDomainLabelBytes = 15;
inline constexpr std::uint8_t kDomainLabel[kDomainLabelBytes] = {'v', 'o', 'r', 'n', '-', 'h', 'd', 'r',
                                                  '-', 'm', 'a', 'c', '-', '1', 0};

// Tags are the whole HMAC-SHA256 output, never truncated.
inline constexpr std::size_t kTagBytes = 32;
// The shortest key a LinkHmacSession takes.
inline constexpr std::size_t kMinKeyBytes = 32;

}  // namespace vorn::datapath::header_mac
