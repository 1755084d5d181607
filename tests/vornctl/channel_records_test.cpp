// Signed channel records: the exact payload bytes and JSON text of each kind,
// signatures checked with OpenSSL's own Ed25519 verifier, the owner rule, and
// where a record comes from (a key file here, or bytes read as they are).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "support/ed25519_key.h"
#include "vornctl/channel_manager/grant.h"
#include "vornctl/channel_manager/records.h"

namespace vorn::vornctl::channel_manager {
namespace {

using namespace std::string_literals;
using grant::ChannelGrant;
using grant::CreateChannelRequest;
using grant::DeleteChannelRequest;
using grant::GrantAction;

using TestKey = vorn::test::Ed25519Key;
TestKey test_key(std::uint8_t seed_byte) { return vorn::test::seeded_ed25519_key(seed_byte); }

// OpenSSL's verifier over the public key alone: independent of the signing code.
bool openssl_verifies(const std::vector<std::uint8_t>& public_key, const std::string& payload,
                      const std::string& signature_b64) {
  auto sig = base::base64_decode(signature_b64);
  if (!sig) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(payload.data()),
                                   payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

auth::SigningKey signing_key(const TestKey& k) {
  auto key = auth::SigningKey::from_pem(k.pem);
  EXPECT_TRUE(key);
  return *key;
}

// The signed JSON with its signature taken out, and the signature.
std::pair<std::string, std::string> split_signature(const std::string& json) {
  const std::string marker = ",\"signature\":\"";
  const auto at = json.rfind(marker);
  EXPECT_NE(at, std::string::npos) << json;
  std::string sig = json.substr(at + marker.size());
  sig.pop_back();  // }
  sig.pop_back();  // "
  return {json.substr(0, at) + "}", sig};
}

TEST(ChannelRecords, PayloadsAndJsonOfEveryKind) {
  const TestKey k = test_key(7);
  const auth::SigningKey key = signing_key(k);

  ChannelGrant g{"acme/ns/room", "acme/ns/bob", GrantAction::Delete, "member", 1700000300, "n-1"};
  CreateChannelRequest bare{"cm-1", "acme/ns/room", key.did(), false, std::nullopt, std::nullopt, 1700000300, "n-2"};
  CreateChannelRequest full{"cm-1", "a\"b\\c", key.did(), true, 0, ""s, 5, "n-3"};
  DeleteChannelRequest d{"cm-1", "acme/ns/room", 0, "n-4"};

  struct Case {
    const char* what;
    std::string payload;
    std::string expected_payload;
    std::expected<std::string, grant::GrantError> signed_json;
    std::string expected_json_without_signature;
  } cases[] = {
      {"grant for removal", g.signing_payload(), "VORN-CHANNEL-GRANT/1\0acme/ns/room\0acme/ns/bob\0delete\0member\0"
                                                 "1700000300\0n-1"s,
       g.sign(key),
       R"({"channel":"acme/ns/room","invitee":"acme/ns/bob","action":"delete","role":"member","not_after":1700000300,"nonce":"n-1"})"},
      {"create without ttl or callback", bare.signing_payload(),
       "VORN-CHANNEL-CREATE/1\0cm-1\0acme/ns/room\0"s + key.did() + "\0false\0\0\0001700000300\0n-2"s, bare.sign(key),
       R"({"audience":"cm-1","channel":"acme/ns/room","owner":")" + key.did() +
           R"(","mls_enabled":false,"not_after":1700000300,"nonce":"n-2"})"},
      {"create with ttl 0, empty callback, quote and backslash", full.signing_payload(),
       "VORN-CHANNEL-CREATE/1\0cm-1\0a\"b\\c\0"s + key.did() + "\0true\0000\0\0005\0n-3"s, full.sign(key),
       R"({"audience":"cm-1","channel":"a\"b\\c","owner":")" + key.did() +
           R"(","mls_enabled":true,"ttl_seconds":0,"owner_callback_name":"","not_after":5,"nonce":"n-3"})"},
      {"delete", d.signing_payload(), "VORN-CHANNEL-DELETE/1\0cm-1\0acme/ns/room\0" "0\0n-4"s, d.sign(key),
       R"({"audience":"cm-1","channel":"acme/ns/room","not_after":0,"nonce":"n-4"})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.payload, c.expected_payload) << c.what;
    ASSERT_TRUE(c.signed_json) << c.what << ": " << c.signed_json.error().display();
    auto [rest, sig] = split_signature(*c.signed_json);
    EXPECT_EQ(rest, c.expected_json_without_signature) << c.what;
    EXPECT_EQ(sig.size(), 88u) << c.what;
    EXPECT_EQ(sig.substr(86), "==") << c.what;
    EXPECT_TRUE(openssl_verifies(k.public_key, c.expected_payload, sig)) << c.what;
    EXPECT_TRUE(nlohmann::json::accept(*c.signed_json)) << c.what;
  }
  // Deterministic: the same record signs to the same bytes.
  EXPECT_EQ(*g.sign(key), *g.sign(key));
}

TEST(ChannelRecords, ControlCharactersAreEscapedAndNulIsRefused) {
  EXPECT_EQ(grant::json_string("t\tn\nr\rb\bf\f\x01\x1f é"), R"("t\tn\nr\rb\bf\f\u0001\u001f é")");
  const auth::SigningKey key = signing_key(test_key(9));
  ChannelGrant g{"acme/ns/room\0x"s, "acme/ns/bob", GrantAction::Add, "member", 1, "n"};
  auto r = g.sign(key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), grant::GrantError::Kind::MalformedGrant);
  DeleteChannelRequest d{"cm", "room", 1, "n\0"s};
  EXPECT_FALSE(d.sign(key));
}

TEST(ChannelRecords, ACreateRequestsOwnerMustBeTheSigningKeysDidKey) {
  const auth::SigningKey key = signing_key(test_key(3));
  std::string upper = key.did();
  upper[10] = static_cast<char>(std::isupper(static_cast<unsigned char>(upper[10])) ? std::tolower(upper[10])
                                                                                    : std::toupper(upper[10]));
  std::string changed = key.did();
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  for (const std::string& owner : {upper, changed, signing_key(test_key(4)).did()}) {
    CreateChannelRequest req{"cm", "room", owner, true, std::nullopt, std::nullopt, 1, "n"};
    auto r = req.sign(key);
    ASSERT_FALSE(r) << owner;
    EXPECT_EQ(r.error().display(), "malformed: a signed create request's owner must be the signing key's did:key");
    EXPECT_EQ(r.error().debug(), R"(MalformedGrant("a signed create request's owner must be the signing key's did:key"))");
  }
}

class RecordSources : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorn-records-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    key_path_ = write("owner.pem", key_.pem);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
  TestKey key_ = test_key(11);
  std::string key_path_;
};

TEST_F(RecordSources, SignedHereTheRecordCarriesOwnerExpiryNonceAndRole) {
  const std::uint64_t before = unix_now();
  auto made = create_request({key_path_, "cm-1", std::nullopt}, {"acme/ns/room", true, std::nullopt, std::nullopt});
  ASSERT_TRUE(made) << made.error().display();
  const auto j = nlohmann::json::parse(made->bytes);
  const std::string did = signing_key(key_).did();
  EXPECT_EQ(made->owner, did);
  EXPECT_EQ(j["owner"], did);
  EXPECT_EQ(j["audience"], "cm-1");
  EXPECT_GE(j["not_after"].get<std::uint64_t>(), before + 300);
  EXPECT_LE(j["not_after"].get<std::uint64_t>(), unix_now() + 300);
  EXPECT_EQ(j["nonce"].get<std::string>().size(), 36u);
  auto again = create_request({key_path_, "cm-1", std::nullopt}, {"acme/ns/room", true, std::nullopt, std::nullopt});
  EXPECT_NE(nlohmann::json::parse(again->bytes)["nonce"], j["nonce"]);

  auto g = participant_grant({key_path_, std::nullopt}, "acme/ns/room", "acme/ns/bob", GrantAction::Add);
  ASSERT_TRUE(g);
  const auto gj = nlohmann::json::parse(*g);
  EXPECT_EQ(gj["role"], "member");
  EXPECT_EQ(gj["action"], "add");
  auto [rest, sig] = split_signature(*g);
  ChannelGrant rebuilt{"acme/ns/room", "acme/ns/bob", GrantAction::Add, "member", gj["not_after"].get<std::uint64_t>(),
                       gj["nonce"].get<std::string>()};
  EXPECT_TRUE(openssl_verifies(key_.public_key, rebuilt.signing_payload(), sig));
}

TEST_F(RecordSources, RecordsSignedElsewhereAreSentByteForByte) {
  const std::string raw = "not json at all\n";
  const std::string file = write("req.json", raw);
  auto made = create_request({std::nullopt, std::nullopt, file}, {"room", true, std::nullopt, std::nullopt});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->bytes, raw);
  EXPECT_FALSE(made->owner);
  EXPECT_EQ(*delete_request({std::nullopt, "ignored", file}, "room"), raw);
  EXPECT_EQ(*participant_grant({std::nullopt, file}, "room", "bob", GrantAction::Delete), raw);
  EXPECT_EQ(*read_signed_input(write("empty", "")), "");

  // "./-" is a file named "-"; "-" itself is standard input.
  write("-", "from the file");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_EQ(*read_signed_input("./-"), "from the file");
  std::FILE* in = std::freopen((dir_ / "req.json").c_str(), "rb", stdin);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(*read_signed_input("-"), raw);
  std::filesystem::current_path(cwd);
}

TEST_F(RecordSources, FailuresNameTheirCause) {
  const auto bytes_of = [](std::expected<CreateRecord, CliError> r) -> std::expected<std::string, CliError> {
    if (!r) return std::unexpected(r.error());
    return r->bytes;
  };
  const std::string missing = (dir_ / "missing.pem").string();
  const std::string not_a_key = write("cert.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  struct Case {
    const char* what;
    std::expected<std::string, CliError> got;
    std::string text;
  } cases[] = {
      {"key without audience: the audience comes first, the missing file is never read",
       delete_request({missing, std::nullopt, std::nullopt}, "room"), "--audience is needed to sign with --key"},
      {"neither key nor request file", delete_request({}, "room"), "--key or --signed-request-file is required"},
      {"neither key nor grant file", participant_grant({}, "room", "bob", GrantAction::Add),
       "--key or --grant-file is required"},
      {"key file missing", participant_grant({missing, std::nullopt}, "room", "bob", GrantAction::Add),
       "failed to read key file: " + missing},
      {"not an Ed25519 key", delete_request({not_a_key, "cm", std::nullopt}, "room"),
       "not an Ed25519 PKCS#8 PEM key: " + not_a_key},
      {"request file missing", delete_request({std::nullopt, std::nullopt, missing}, "room"),
       "failed to read signed request file: " + missing},
      {"grant file missing", participant_grant({std::nullopt, missing}, "room", "bob", GrantAction::Add),
       "failed to read signed request file: " + missing},
      // A path that opens but cannot be read is a read failure, not an empty key or record.
      {"key path is a directory", delete_request({dir_.string(), "cm", std::nullopt}, "room"),
       "failed to read key file: " + dir_.string()},
      {"request path is a directory",
       bytes_of(create_request({std::nullopt, std::nullopt, dir_.string()}, {"room", true, std::nullopt, std::nullopt})),
       "failed to read signed request file: " + dir_.string()},
      {"grant path is a directory", participant_grant({std::nullopt, dir_.string()}, "room", "bob", GrantAction::Delete),
       "failed to read signed request file: " + dir_.string()},
      // A path that never ends is refused once it passes the bound, not read
      // until the process runs out of memory.
      {"key path without an end", delete_request({"/dev/zero", "cm", std::nullopt}, "room"),
       "failed to read key file: /dev/zero"},
      {"request path without an end",
       bytes_of(create_request({std::nullopt, std::nullopt, "/dev/zero"}, {"room", true, std::nullopt, std::nullopt})),
       "failed to read signed request file: /dev/zero"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().text, c.text) << c.what;
  }
  auto dir = load_signing_key(dir_.string());
  ASSERT_FALSE(dir);
  ASSERT_TRUE(dir.error().source);
  EXPECT_EQ(dir.error().source->text, std::strerror(EISDIR));
  auto endless = load_signing_key("/dev/zero");
  ASSERT_FALSE(endless);
  ASSERT_TRUE(endless.error().source);
  EXPECT_EQ(endless.error().source->text, std::strerror(EFBIG));
  auto bad = load_signing_key(not_a_key);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().source);
  EXPECT_EQ(bad.error().source->text.rfind("invalid Ed25519 key: ", 0), 0u) << bad.error().source->text;
}

}  // namespace
}  // namespace vorn::vornctl::channel_manager
