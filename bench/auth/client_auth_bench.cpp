// What a link pays for its Authorization value on every call: a Basic value, a
// static token, an OIDC token read from its source's cache, and a JWT signed for
// the call (per algorithm), all through the one ClientAuthorization the gRPC layer
// and the WebSocket dialler share.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "auth/client_auth.h"

namespace vorn::auth {
namespace {

using config::auth::Algorithm;
using config::auth::JwtKey;
using config::auth::Key;
using config::auth::KeyData;
using config::auth::KeyFormat;

void run(benchmark::State& state, const ClientAuthorization& a) {
  for (auto _ : state) {
    auto v = a.header_value();
    if (!v) {
      state.SkipWithError("no header value");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeaderBasic(benchmark::State& state) { run(state, ClientAuthorization::basic("Basic dXNlcjpwdw==")); }
BENCHMARK(BM_HeaderBasic);

void BM_HeaderOidcCachedToken(benchmark::State& state) {
  oidc::OidcProviderSettings s;
  s.client_id = "bench";
  s.client_secret = "secret";
  s.issuer_url = "https://127.0.0.1:1";
  auto provider = oidc::OidcTokenProvider::create(s).value();
  // A token of the usual JWT size, as an issuer hands it out.
  std::string token(900, 'a');
  auto now = oidc::unix_now();
  provider.cache()->insert(provider.cache_key(), token, now + 3600, now + 2400);
  run(state, ClientAuthorization::bearer(oidc::OidcTokenSource(provider)));
}
BENCHMARK(BM_HeaderOidcCachedToken);

// The token read from its file once; every call copies it out of the provider.
void BM_HeaderStaticToken(benchmark::State& state) {
  char path[] = "/tmp/vorn-bench-token-XXXXXX";
  int fd = ::mkstemp(path);
  std::string token(900, 'a');
  if (fd < 0 || ::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size())) {
    state.SkipWithError("cannot write the token file");
    return;
  }
  ::close(fd);
  auto provider = build_static_provider(config::auth::static_jwt::Config{{path}, {}});
  ::unlink(path);
  if (!provider) {
    state.SkipWithError(provider.error().chain().c_str());
    return;
  }
  run(state, ClientAuthorization::bearer(std::move(*provider)));
}
BENCHMARK(BM_HeaderStaticToken);

// 0 HS256, 1 ES256, 2 EdDSA: a token signed for each call.
void BM_HeaderJwtSignedPerCall(benchmark::State& state) {
  static const std::string kHmac = "0123456789abcdef0123456789abcdef";
  config::auth::jwt::Config c;
  c.claims.audience = std::vector<std::string>{"vorn"};
  c.claims.issuer = "https://issuer.test";
  c.claims.subject = "link";
  switch (state.range(0)) {
    case 0: c.key = JwtKey{JwtKey::Kind::Encoding, Key{Algorithm::HS256, KeyFormat::Pem, KeyData::data(kHmac)}}; break;
    case 1:
      c.key = JwtKey{JwtKey::Kind::Encoding,
                     Key{Algorithm::ES256, KeyFormat::Pem, KeyData::data(jose::Key::generate(jose::KeyKind::EcP256)->private_pem())}};
      break;
    default:
      c.key = JwtKey{JwtKey::Kind::Encoding,
                     Key{Algorithm::EdDSA, KeyFormat::Pem, KeyData::data(jose::Key::generate(jose::KeyKind::Ed25519)->private_pem())}};
  }
  auto signer = build_signer(c);
  if (!signer) {
    state.SkipWithError(signer.error().chain().c_str());
    return;
  }
  run(state, ClientAuthorization::bearer(std::move(*signer)));
}
BENCHMARK(BM_HeaderJwtSignedPerCall)->DenseRange(0, 2);

}  // namespace
}  // namespace vorn::auth

BENCHMARK_MAIN();
