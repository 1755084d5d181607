// The stored login credentials record and the OIDC client's file helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "auth/credentials.h"
#include "base/error.h"
#include "base/log.h"

namespace vorn::auth {
namespace {

TEST(StoredCredentialsTest, ReadingAndBothWriters) {
  auto c = read_stored_credentials("id_token: i\naccess_token: a\nrefresh_token: r\nclient_id: c\nissuer: https://id\nextra: 1\n");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->token_endpoint, "");
  EXPECT_EQ(c->refresh_token, "r");
  EXPECT_EQ(write_stored_credentials(*c, AbsentToken::Omit),
            "id_token: i\naccess_token: a\nrefresh_token: r\nclient_id: c\nissuer: https://id");
  StoredCredentials none = *c;
  none.access_token.reset();
  none.refresh_token.reset();
  none.token_endpoint = "https://id/token";
  EXPECT_EQ(write_stored_credentials(none, AbsentToken::Omit),
            "id_token: i\nclient_id: c\nissuer: https://id\ntoken_endpoint: https://id/token");
  std::string rotated = write_stored_credentials(none, AbsentToken::WriteNull);
  EXPECT_EQ(rotated, "id_token: i\naccess_token: ~\nrefresh_token: ~\nclient_id: c\nissuer: https://id\ntoken_endpoint: https://id/token");
  EXPECT_EQ(read_stored_credentials(rotated).value(), none);

  EXPECT_NE(read_stored_credentials("id_token: i\nissuer: x\n").error().display().find("client_id"), std::string::npos);
  EXPECT_NE(read_stored_credentials("client_id: c\n").error().display().find("issuer"), std::string::npos);
  EXPECT_FALSE(read_stored_credentials("client_id: c\nclient_id: d\nissuer: x\n").has_value());
  std::string d = debug(*c);
  EXPECT_EQ(d.find("a\""), std::string::npos);
  EXPECT_EQ(d.find(": \"r\""), std::string::npos);
}

// A record that does not read says where and why, never with a token of it: the
// error may reach a log or a terminal that others see.
TEST(StoredCredentialsTest, RefusalsNeverShowTheTokens) {
  const std::string token = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0LXJlZnJlc2gtdG9rZW4.c2ln";
  const std::string rest = "client_id: c\nissuer: https://id\n";
  for (const std::string& text : {"id_token: !!int " + token + "\n" + rest,
                                  "id_token: i\naccess_token: !!bool " + token + "\n" + rest,
                                  "id_token: i\nrefresh_token: !!null " + token + "\n" + rest,
                                  "id_token: i\nrefresh_token: !!float " + token + "\n" + rest}) {
    auto c = read_stored_credentials(text);
    ASSERT_FALSE(c.has_value()) << text;
    const std::string shown = base::chain(c.error());
    EXPECT_EQ(shown.find("c2VjcmV0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("invalid value for tag !!"), std::string::npos) << shown;
    EXPECT_NE(shown.find("line"), std::string::npos) << shown;
  }
  // A token that lost the blank after "!!" is read as a tag: the tag is not
  // shown either.
  auto c = read_stored_credentials("id_token: i\naccess_token: !!" + token + "\n" + rest);
  ASSERT_FALSE(c.has_value());
  const std::string shown = base::chain(c.error());
  EXPECT_EQ(shown.find("c2VjcmV0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("unsupported tag"), std::string::npos) << shown;
  EXPECT_NE(shown.find("line 2"), std::string::npos) << shown;
}

TEST(StoredCredentialsTest, FileHelpers) {
  EXPECT_EQ(oidc::lock_file_path("dir/rt.txt"), "dir/rt.txt.lock");
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(oidc::credentials_file_path(), "/h/.vornctl/credentials.yaml");
  ::unsetenv("HOME");
  EXPECT_FALSE(oidc::credentials_file_path().has_value());
  if (home) ::setenv("HOME", saved.c_str(), 1);

  std::string path = ::testing::TempDir() + "/token-file";
  log::CaptureSink logs;
  std::ofstream(path) << "  tok\n";
  EXPECT_EQ(oidc::read_token_file(path).value(), "tok");
  std::ofstream(path) << "\u00A0tok\u2003\n";  // Unicode white space goes too
  EXPECT_EQ(oidc::read_token_file(path).value(), "tok");
  std::ofstream(path) << " \n\t";
  EXPECT_EQ(oidc::read_token_file(path).error().display(), "no identity provider configured");
  EXPECT_TRUE(logs.contains("token file " + path + " is empty"));
  // UTF-16 (with its byte-order mark) is not a readable token file.
  std::ofstream(path, std::ios::binary) << std::string("\xFF\xFEt\0o\0k\0", 8);
  EXPECT_FALSE(oidc::read_token_file(path).has_value());
  EXPECT_EQ(logs.find("failed to read token file " + path + ": stream did not contain valid UTF-8").size(), 1u);
  EXPECT_FALSE(oidc::read_token_file("/nonexistent/file").has_value());
  EXPECT_EQ(logs.find("failed to read token file /nonexistent/file: No such file or directory").size(), 1u);
}

}  // namespace
}  // namespace vorn::auth
