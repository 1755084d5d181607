// The provider and verifier sets: the static-token kind in full, and the kinds'
// answers about MLS keys and identity records.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "auth/auth_provider.h"
#include "auth/shared_secret.h"

namespace vorn::auth {
namespace {

using K = AuthError::Kind;

AuthProvider static_provider(const std::string& token) {
  std::string file = ::testing::TempDir() + "/static-provider-token";
  std::ofstream(file) << token;
  auto built = build_static_provider(config::auth::static_jwt::Config{{file}, {}});
  return AuthProvider(AuthProvider::Kind(std::in_place_type<StaticTokenProvider>, *built));
}

std::string segment(const std::string& json) { return jose::b64url_encode(std::string_view(json)); }

TEST(StaticTokenProviderTest, SubjectReadWithoutVerification) {
  struct Case {
    std::string token;
    std::optional<std::string> id;
    K error = K::TokenInvalid;
  } cases[] = {
      {"h." + segment(R"({"sub":"agent-9"})") + ".not-a-signature", "agent-9"},
      {"h." + segment(R"({"sub":5})") + ".s", std::nullopt, K::TokenInvalidMissingSub},
      {"nodots", std::nullopt, K::JwtTokenInvalid},
      {"h.!!.s", std::nullopt, K::JwtTokenInvalid},
      {"h." + segment("[1]") + ".s", std::nullopt, K::JwtTokenInvalid},
  };
  for (const auto& c : cases) {
    auto p = static_provider(c.token);
    EXPECT_EQ(p.get_token().value(), c.token);
    auto id = p.get_id();
    if (c.id) {
      EXPECT_EQ(id.value(), *c.id) << c.token;
    } else {
      EXPECT_EQ(id.error().kind, c.error) << c.token;
    }
  }
  auto p = static_provider("a.b.c");
  EXPECT_FALSE(p.has_mls_signature_keys());
  EXPECT_EQ(p.get_mls_signature_keys().error().kind, K::MlsNotSupported);
  EXPECT_FALSE(p.export_identity().has_value());
  EXPECT_EQ(std::move(p).set_mls_signature_keys({}).value().get_token().value(), "a.b.c");
  // A replaced token is what later calls return.
  auto sp = build_static_provider(config::auth::static_jwt::Config{{::testing::TempDir() + "/static-provider-token"}, {}}).value();
  sp.replace_token("h." + segment(R"({"sub":"new"})") + ".s");
  EXPECT_EQ(sp.get_id().value(), "new");
  EXPECT_EQ(build_static_provider(config::auth::static_jwt::Config{{"/nonexistent/token"}, {}}).error().kind,
            K::JwtTokenInvalid);
}

TEST(AuthVerifierTest, SharedSecretVerifierAnswersTheSameSyncAndAsync) {
  auto issuer = SharedSecret::make("a", std::string(32, 'k')).value();
  AuthVerifier v(SharedSecret::make("b", std::string(32, 'k')).value());
  std::string good = issuer->get_token().value();
  for (const std::string& token : {good, std::string("x:1:n:c:") + std::string(43, 'A')}) {
    auto sync = v.try_verify(token);
    boost::asio::io_context io;
    std::optional<AuthResult<void>> async;
    boost::asio::co_spawn(io, v.verify(token), [&](std::exception_ptr, AuthResult<void> r) { async = r; });
    io.run();
    ASSERT_TRUE(async.has_value());
    EXPECT_EQ(sync.has_value(), async->has_value());
    if (!sync) {
      EXPECT_NE(sync.error().kind, K::WouldBlockOn);
      EXPECT_EQ(sync.error().kind, async->error().kind);
    }
  }
  EXPECT_EQ(v.try_get_claims(good).value()["sub"], issuer->unique_id());
}

}  // namespace
}  // namespace vorn::auth
