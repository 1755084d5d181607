// The hybrid TLS 1.3 key exchange X25519MLKEM768 (group 0x11EC) as an OpenSSL 3
// provider built into the program: a key manager and a KEM over our ML-KEM-768 and
// OpenSSL's X25519, announced to libssl through the "TLS-GROUP" capability.
//
// Wire layout, ML-KEM first in every piece:
//   client share  = ML-KEM-768 encapsulation key (1184) || X25519 public key (32)
//   server share  = ML-KEM-768 ciphertext (1088)         || X25519 public key (32)
//   shared secret = ML-KEM-768 secret (32)               || X25519 secret (32)
//
// The provider is registered and activated in OpenSSL's default library context,
// the one every SSL_CTX of this program is made in; nothing is written to or read
// from the system's OpenSSL configuration for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::crypto::x25519mlkem768 {

inline constexpr std::string_view kGroupName = "X25519MLKEM768";
inline constexpr std::uint16_t kGroupId = 0x11EC;
inline constexpr std::size_t kClientShareBytes = 1184 + 32;
inline constexpr std::size_t kServerShareBytes = 1088 + 32;
inline constexpr std::size_t kSecretBytes = 32 + 32;

// Registers the provider and activates it, together with OpenSSL's own default
// provider (activating any provider by hand stops OpenSSL from activating the
// default one by itself). Runs once per process; later calls return the first
// result at once. Must run before the SSL_CTX that should offer the group is made:
// libssl reads the providers' groups when a context is created.
bool install_provider();

}  // namespace vorn::crypto::x25519mlkem768
