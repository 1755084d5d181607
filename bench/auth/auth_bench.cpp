// Token verification: our full JWT verification per algorithm, a bare OpenSSL
// signature check of the same bytes, the cached path of a repeated token, the
// policy check of one claim, and npm jose's jwtVerify timed in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "command_output.h"
#include "auth/builder.h"
#include "auth/jwt_middleware.h"

namespace vorn::auth {
namespace {

using jose::Algorithm;
using jose::KeyKind;

// One algorithm's signing key, a verifier for it and a token it accepts. parts stays empty until
// fixture() fills it, because it refers to the text in token and must be split from the copy
// stored here.
struct Fixture {
  Algorithm alg;
  jose::Key priv;
  JwtVerifier verifier;
  std::string token;
  jose::Parts parts;
  std::vector<CandidateKey> candidates;
};

// Signs a token with a fresh key, or with the fixed secret for HMAC, and builds a verifier that
// accepts it. Each value() throws if a setup step fails, so no benchmark runs on a half-built
// fixture.
Fixture make(Algorithm alg, KeyKind kind) {
  jose::Key priv = kind == KeyKind::Hmac ? jose::Key::hmac("0123456789abcdef0123456789abcdef") : jose::Key::generate(kind).value();
  config::auth::Key key{alg, config::auth::KeyFormat::Pem, {}};
  // HMAC has no public half, so the verifier gets the same secret text that priv was made from;
  // the two literals must stay equal or the HS256 token fails verification.
  key.key = config::auth::KeyData::data(kind == KeyKind::Hmac ? std::string("0123456789abcdef0123456789abcdef") : priv.public_pem());
  auto verifier = JwtBuilder().issuer("https://issuer.test").audience({"vorn"}).public_key(key).build_verifier().value();
  std::string header = std::string(R"({"alg":")") + std::string(jose::algorithm_name(alg)) + R"(","typ":"JWT"})";
  // iss and aud repeat what the builder was told to require, and exp lies decades after iat, so
  // the token does not expire during a run.
  std::string claims = R"({"sub":"agent","iss":"https://issuer.test","aud":["vorn"],"iat":1700000000,"exp":4102444800})";
  std::string token = jose::encode(alg, priv, header, claims).value();
  // Resolved once here, so that BM_VerifyToken can pass the candidates in and leave key lookup out
  // of its timing.
  auto candidates = verifier.try_resolve_keys(token).value();
  return Fixture{alg, priv, std::move(verifier), token, {}, std::move(candidates)};
}

// The first call builds all four fixtures, RSA key generation included, so callers fetch theirs
// before the timed loop. which must be 0 to 3: 0 is HS256, 1 ES256, 2 RS256 and 3 EdDSA, the order
// the DenseRange(0, 3) registrations rely on.
Fixture& fixture(int which) {
  static Fixture f[] = {make(Algorithm::HS256, KeyKind::Hmac), make(Algorithm::ES256, KeyKind::EcP256),
                        make(Algorithm::RS256, KeyKind::Rsa), make(Algorithm::EdDSA, KeyKind::Ed25519)};
  // The parts view the fixture's own token text.
  if (f[which].parts.signing_input.empty()) f[which].parts = jose::split(f[which].token).value();
  return f[which];
}

// The full path: split, header checks, signature, claim rules, cache insertion.
void BM_VerifyToken(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(jose::algorithm_name(f.alg)));
  for (auto _ : state) {
    auto r = f.verifier.verify_with_keys(f.token, f.candidates);
    if (!r) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyToken)->DenseRange(0, 3);

// OpenSSL alone on the same signed bytes and signature: the floor for any verifier.
void BM_BareOpenSslVerify(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(jose::algorithm_name(f.alg)));
  auto in = reinterpret_cast<const unsigned char*>(f.parts.signing_input.data());
  std::size_t n = f.parts.signing_input.size();
  std::vector<unsigned char> sig(f.parts.signature.begin(), f.parts.signature.end());
  // A JOSE ES256 signature is r and s as 32 raw bytes each, while OpenSSL expects a DER sequence
  // of the two integers. Bytes 0 to 31 become r and bytes 32 to 63 become s.
  if (f.alg == Algorithm::ES256) {  // DER once, outside the loop
    ECDSA_SIG* es = ECDSA_SIG_new();
    // set0 hands both numbers over to es, so ECDSA_SIG_free releases them and they must not be
    // freed separately.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer itself; it is copied into sig and then
    // released with OPENSSL_free.
    int len = i2d_ECDSA_SIG(es, &der);
    sig.assign(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  EVP_PKEY* pub = nullptr;
  // HS256 has no public key, so the holder stays empty and pub stays null, which the HMAC branch
  // does not read. The holder is declared outside the loop to keep the key alive while pub is in
  // use.
  auto pub_holder = f.alg == Algorithm::HS256 ? std::optional<jose::Key>() : jose::Key::public_from_pem(f.priv.public_pem()).value();
  if (pub_holder) pub = pub_holder->pkey();
  for (auto _ : state) {
    bool ok;
    if (f.alg == Algorithm::HS256) {
      unsigned char mac[32];
      unsigned int len = 0;
      HMAC(EVP_sha256(), f.priv.secret().data(), static_cast<int>(f.priv.secret().size()), in, n, mac, &len);
      // HMAC with SHA-256 yields 32 bytes, the whole signature of an HS256 token.
      ok = CRYPTO_memcmp(mac, sig.data(), 32) == 0;
    } else {
      // The context is made and freed in each iteration, so its cost is part of the figure.
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // Ed25519 does its own hashing and OpenSSL requires a null digest for it; ES256 and RS256
      // both use SHA-256.
      ok = EVP_DigestVerifyInit(ctx, nullptr, f.alg == Algorithm::EdDSA ? nullptr : EVP_sha256(), nullptr, pub) == 1 &&
           EVP_DigestVerify(ctx, sig.data(), sig.size(), in, n) == 1;
      EVP_MD_CTX_free(ctx);
    }
    if (!ok) state.SkipWithError("bare verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOpenSslVerify)->DenseRange(0, 3);

// A token presented again: one cache lookup and a decode of its claims.
void BM_CachedToken(benchmark::State& state) {
  Fixture& f = fixture(1);
  // This call puts the token in the cache, so the loop times repeats and not the first signature
  // check.
  if (!f.verifier.try_verify(f.token)) state.SkipWithError("first verification failed");
  for (auto _ : state) {
    auto r = f.verifier.try_verify(f.token);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedToken);

// The same for the server layer, which wants the claims as a metadata map.
void BM_CachedTokenClaimsMap(benchmark::State& state) {
  Fixture& f = fixture(1);
  (void)f.verifier.try_verify(f.token);
  for (auto _ : state) {
    auto r = f.verifier.try_get_claims_map(f.token);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedTokenClaimsMap);

// One CEL claim comparison as the policy layer runs it (claims map to JSON, evaluate).
void BM_CelClaimComparison(benchmark::State& state) {
  // Compiled once before the loop; only the conversion to JSON and the evaluation are timed.
  auto p = compile_policy({config::auth::PolicySource::Kind::Cel, R"(claims.sub == "agent")"}).value();
  MetadataMap claims;
  claims.inner["sub"] = MetadataValue::of_string("agent");
  // The policy reads sub alone; iss and exp are there to give the conversion more than one entry
  // to work on.
  claims.inner["iss"] = MetadataValue::of_string("https://issuer.test");
  claims.inner["exp"] = MetadataValue::of_uint(4102444800);
  for (auto _ : state) {
    auto j = metadata_map_to_json(claims);
    auto r = policy::evaluate(p, *j);
    // An empty r is an evaluation error, and a false value is a denial; either one marks the run
    // as failed.
    if (!r || !*r) state.SkipWithError("policy did not allow");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CelClaimComparison);

// Runs the timing script with node and prints its figures, or one line saying why there are none.
// Missing tools do not fail the benchmark.
void print_jose_figures() {
  if (std::string(VORN_NODE_EXECUTABLE).empty() || access(VORN_INTEROP_DIR "/node_modules/jose", F_OK) != 0) {
    std::printf("jose: not measured (node or tests/interop/node_modules missing)\n");
    return;
  }
  // The quotes keep a path with spaces as one shell word.
  const std::string cmd = std::string("'") + VORN_NODE_EXECUTABLE + "' '" + VORN_INTEROP_DIR + "/jose_timing.mjs'";
  const std::string out = vorn::bench::command_output(cmd);
  // With exceptions turned off, bad or empty output gives a discarded value, which the is_object
  // test catches.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) {
    std::printf("jose: timing script gave no figures\n");
    return;
  }
  std::printf("jose 6.3.1 jwtVerify (same run), us per token:");
  // An algorithm absent from the script's output prints as 0.00.
  for (const char* alg : {"HS256", "ES256", "RS256", "EdDSA"}) std::printf(" %s %.2f", alg, j.value(alg, 0.0));
  std::printf("\n");
}

}  // namespace
}  // namespace vorn::auth

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vorn::auth::print_jose_figures();
  return 0;
}
