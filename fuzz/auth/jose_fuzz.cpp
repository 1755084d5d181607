// Tokens and key sets as they arrive from outside: a bearer token a client
// presents, a JWKS document an identity provider serves. The first byte picks
// the reading.
//  0: the rest is a compact token, taken apart and verified as it stands.
//  1: the rest is a header and a claims text (split at the first NUL), signed
//     here so that the claim rules after the signature run on any JSON.
//  2: the rest is a key set; every key it yields writes out as a JWK that reads
//     back to a key of the same kind.
//  3: the rest is a shared-secret token, read as it stands and, with its MAC
//     made here, as one whose MAC holds, so that its claims are read too.
// Nothing may throw or abort, and every refusal says why.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "auth/jose.h"
#include "auth/jwt.h"
#include "auth/shared_secret.h"
#include "crypto/hmac.h"

namespace {

using namespace vorn::auth;

void check(bool ok) {
  if (!ok) std::abort();
}

const JwtVerifier& verifier() {
  static const JwtVerifier v = [] {
    JwtCore core;
    core.validation.algorithms = {jose::Algorithm::HS256, jose::Algorithm::HS384, jose::Algorithm::HS512};
    core.validation.iss = std::set<std::string>{"https://issuer.example"};
    core.validation.aud = std::set<std::string>{"vorn"};
    core.decoding_key = std::make_shared<SharedCell<jose::Key>>(jose::Key::hmac("fuzz-secret"));
    return JwtVerifier(std::move(core));
  }();
  return v;
}

void verify_token(std::string_view token) {
  const JwtVerifier& v = verifier();
  if (auto r = v.try_verify(token); !r) check(!r.error().display().empty());
  if (auto r = v.try_get_standard_claims(token); !r) check(!r.error().display().empty());
  if (auto r = v.try_get_claims_map(token); !r) check(!r.error().display().empty());
}

void read_token(std::string_view token) {
  if (auto parts = jose::split(token); !parts) check(!parts.error().display().empty());
  (void)jwt::decode_unverified(token);
  (void)jwt::decode_exp_unverified(token);
  verify_token(token);
}

void sign_and_read(std::string_view text) {
  const std::size_t nul = text.find('\0');
  const std::string_view header = nul == std::string_view::npos ? std::string_view(R"({"alg":"HS256"})") : text.substr(0, nul);
  const std::string_view claims = nul == std::string_view::npos ? text : text.substr(nul + 1);
  static const jose::Key key = jose::Key::hmac("fuzz-secret");
  auto token = jose::encode(jose::Algorithm::HS256, key, header, claims);
  if (!token) return;
  verify_token(*token);
}

void read_key_set(std::string_view text) {
  auto set = jose::parse_jwk_set(text);
  if (!set) {
    check(!set.error().display().empty());
    return;
  }
  for (const jose::Jwk& jwk : *set) {
    (void)jose::jwk_thumbprint(jwk);
    auto key = jose::key_from_jwk(jwk);
    if (!key) continue;
    (void)key->debug();
    auto written = jose::parse_jwk(jose::key_to_jwk_json(*key, jwk.kid, jwk.alg));
    check(written.has_value());
    auto back = jose::key_from_jwk(*written);
    check(back.has_value() && back->kind() == key->kind());
    check(jose::jwk_thumbprint(*written).has_value());
  }
}

constexpr std::string_view kSharedSecret = "fuzz-shared-secret-of-thirty-two-bytes";

void read_shared_secret_token(std::string_view text) {
  static const std::shared_ptr<SharedSecret> secret = *SharedSecret::make("fuzz", std::string(kSharedSecret));
  (void)SharedSecret::parse_token(text);
  if (auto r = secret->verify(text); !r) check(!r.error().display().empty());
  static const vorn::crypto::HmacSha256Key mac_key(
      std::span(reinterpret_cast<const std::uint8_t*>(kSharedSecret.data()), kSharedSecret.size()));
  const auto tag = mac_key.mac(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::string token = std::string(text) + ":" + jose::b64url_encode(std::span<const std::uint8_t>(tag));
  if (auto r = secret->get_claims(token); !r) check(!r.error().display().empty());
  if (auto r = secret->get_credential_claims(token); !r) check(!r.error().display().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A fixed now, so that an input's times mean the same on every run.
  static const bool fixed_clock = [] {
    set_clock_for_test(1'700'000'000);
    return true;
  }();
  (void)fixed_clock;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: read_token(text); break;
    case 1: sign_and_read(text); break;
    case 2: read_key_set(text); break;
    default: read_shared_secret_token(text); break;
  }
  return 0;
}
