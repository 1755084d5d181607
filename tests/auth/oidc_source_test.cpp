// The configuration's choice of token source: token file, inline refresh token,
// client secret, else the stored login (HOME only), in that order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "auth/interop_peer.h"
#include "auth/oidc_source.h"
#include "auth/refresh_token.h"

namespace vorn::auth::oidc {
namespace {

using ACE = config::auth::AuthConfigError;
using refresh_token::RefreshTokenProvider;

// HOME pointed at a fresh directory for one test.
struct FakeHome {
  // Clears whatever an earlier run left at this path, then makes the `.vornctl` directory that
  // credentials() writes into. The old HOME is copied before setenv replaces it, since the pointer
  // from getenv may not outlive that call.
  FakeHome() : dir(test::temp_path("oidc-home")) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/.vornctl");
    if (const char* h = std::getenv("HOME")) saved = h;
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~FakeHome() {
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Replaces the whole stored record on each call. A failed ASSERT returns only from this helper,
  // so the calling test still runs on after it.
  void credentials(const StoredCredentials& c) const {
    ASSERT_TRUE(refresh_token::write_file_atomic(dir + "/.vornctl/credentials.yaml",
                                                 write_stored_credentials(c, AbsentToken::Omit)));
  }
  std::string dir;
  // Stays empty when HOME was not set at all, which tells the destructor to unset it rather than
  // restore a value.
  std::optional<std::string> saved;
};

// Sets no client id and no token or secret, so each test adds just what its case needs.
config::auth::oidc::Config base_config() {
  config::auth::oidc::Config c;
  c.issuer_url = "https://id.example.com";
  return c;
}

// Starts with all three configured credentials present and removes the winner at each step, so
// every choice is made while the lower-ranked ones are still set.
TEST(OidcSource, ChoosesTheKindInOrder) {
  FakeHome home;
  std::string file = home.dir + "/rt";
  // The file ends in a newline, but the token expected below is "rt-from-file" without it.
  ASSERT_TRUE(refresh_token::write_file_atomic(file, "rt-from-file\n"));

  auto c = base_config();
  c.refresh_token_file = file;
  c.refresh_token = "inline";
  c.client_secret = "secret";
  EXPECT_EQ(build_provider(c).error().kind, ACE::Kind::AuthOidcEmptyClientId);  // before the file is read
  c.client_id = "cli";
  auto from_file = build_provider(c);
  ASSERT_TRUE(from_file);
  // Null if another kind was chosen. The pointer refers into `from_file`, which must outlive its
  // use.
  auto* rt = std::get_if<RefreshTokenProvider>(&from_file->kind());
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->current_refresh_token(), "rt-from-file");
  EXPECT_TRUE(rt->settings().reloader && rt->settings().persister);

  c.refresh_token_file.reset();
  auto inline_token = build_provider(c);
  ASSERT_TRUE(inline_token);
  rt = std::get_if<RefreshTokenProvider>(&inline_token->kind());
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->current_refresh_token(), "inline");
  // An inline token gets neither hook, while the file source above has both.
  EXPECT_FALSE(rt->settings().reloader || rt->settings().persister);

  c.refresh_token.reset();
  auto cc = build_provider(c);
  ASSERT_TRUE(cc);
  EXPECT_TRUE(std::holds_alternative<OidcTokenProvider>(cc->kind()));
  EXPECT_EQ(cc->get_token().error().kind, AuthError::Kind::GetTokenError);  // nothing before initialize

  // The client id is still "cli" and "x" selects the refresh-token source, so the issuer's scheme
  // is what is left to fail.
  c.client_secret.reset();
  c.issuer_url = "http://id.example.com";  // refused by the provider: an internal error with its cause
  c.refresh_token = "x";
  auto insecure = build_provider(c);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().kind, ACE::Kind::AuthInternalError);
}

// No client id is configured here, yet the error is not the empty-client-id one: that check does
// not come first when no credential is configured.
TEST(OidcSource, StoredLoginIsTheLastChoice) {
  FakeHome home;
  auto c = base_config();
  EXPECT_EQ(build_provider(c).error().kind, ACE::Kind::IdentityProviderNotConfigured);  // no file

  StoredCredentials rec{"id", "at", std::nullopt, "stored-cli", "https://id.example.com", ""};
  home.credentials(rec);
  EXPECT_EQ(build_provider(c).error().kind, ACE::Kind::IdentityProviderNotConfigured);  // no refresh token

  rec.refresh_token = "stored-rt";
  // With a refresh token now stored, the issuer mismatch is the only reason left for the refusal
  // below.
  home.credentials(rec);
  c.issuer_url = "https://other.example.com";
  EXPECT_EQ(build_provider(c).error().kind, ACE::Kind::IdentityProviderNotConfigured);  // another issuer

  c.issuer_url = "";
  auto stored = build_provider(c);
  ASSERT_TRUE(stored);
  auto* rt = std::get_if<RefreshTokenProvider>(&stored->kind());
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->current_refresh_token(), "stored-rt");
  // The configuration never set a client id, so this value can come only from the stored record.
  EXPECT_EQ(rt->settings().client_id, "stored-cli");
  EXPECT_EQ(rt->settings().issuer_url, "https://id.example.com");
  EXPECT_TRUE(rt->settings().persister);
  EXPECT_FALSE(rt->settings().reloader);
}

}  // namespace
}  // namespace vorn::auth::oidc
