#include <gtest/gtest.h>

#include "config/auth/authentication.h"
#include "config/client.h"
#include "test_util.h"

namespace vorn::config::auth {
namespace {

using testing::error_of;
using testing::yaml;

ReadResult<client::AuthenticationConfig> client_auth(std::string_view text) {
  return client::read_authentication(yaml(text), Ctx::yaml());
}
ReadResult<server::AuthenticationConfig> server_auth(std::string_view text) {
  return server::read_authentication(yaml(text), Ctx::yaml());
}

std::string write_json(const client::AuthenticationConfig& a) {
  std::string out;
  Writer w = Writer::json(out);
  auto r = client::write_authentication(w, a);
  EXPECT_TRUE(r.has_value());
  return out;
}

TEST(AuthSettings, KindsAndTheirErrors) {
  EXPECT_TRUE(client_auth("type: none\nusername: ignored")->is_none());
  EXPECT_EQ(std::get<basic::Config>(client_auth("type: basic\nusername: u\npassword: p")->kind), (basic::Config{"u", "p"}));
  EXPECT_EQ(std::get<basic::Config>(client_auth("[basic, u, p]")->kind), (basic::Config{"u", "p"}));
  EXPECT_TRUE(client_auth("type: static_jwt\nfile: /t").has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"type: basic\nusername: u", "missing field `password`"},
      {"username: u\npassword: p", "missing field `type`"},
      {"none", "invalid type: string \"none\", expected internally tagged enum AuthenticationConfig"},
      {"type: Basic", "unknown variant `Basic`, expected one of `basic`, `static_jwt`, `jwt`, `oidc`, `none`"},
      {"type: basic\nusername: u\npassword: 5", "invalid type: integer `5`, expected a string"},
      {"type: static_jwt\nsource: {file: /t}", "missing field `file`"},
      {"type: static_jwt\nfile: /t\nduration: 3600", "invalid type: integer `3600`, expected string"},
      {"type: oidc", "missing field `issuer_url`"},
      {"type: oidc\nissuer_url: https://i\ntimeout: 30", "invalid type: integer `30`, expected string"},
      {"[oidc, https://i]", "invalid length 1, expected struct Config with 12 elements"},
      {"[none, x]", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(client_auth(text)), message) << text;
  EXPECT_EQ(error_of(server_auth("type: static_jwt\nfile: /t")),
            "unknown variant `static_jwt`, expected one of `basic`, `jwt`, `oidc`, `none`");
}

TEST(AuthSettings, JwtRecordDefaultsAliasesAndErrors) {
  auto a = client_auth("type: jwt\nkey: {type: autoresolve}");
  ASSERT_TRUE(a.has_value()) << a.error().display();
  const auto& j = std::get<jwt::Config>(a->kind);
  EXPECT_EQ(j.claims, Claims{});
  EXPECT_EQ(j.duration, base::Duration::from_secs(3600));
  EXPECT_FALSE(j.policy || j.subject_binding);
  EXPECT_EQ(write_json(*a),
            "{\"type\":\"jwt\",\"claims\":{\"audience\":null,\"issuer\":null,\"subject\":null,\"custom_claims\":null},"
            "\"duration\":\"1h\",\"key\":{\"type\":\"autoresolve\"}}");

  auto full = client_auth(
      "type: jwt\nclaims: {aud: [b, a], iss: me, sub: you, custom_claims: {n: 1}}\nduration: 1h30m\n"
      "key: {type: decoding, algorithm: RS256, format: jwks, key: {data: '{}'}, extra: 1}\n"
      "policy: {cel: 'true'}\nsubject_binding: warn\n");
  ASSERT_TRUE(full.has_value()) << full.error().display();
  const auto& f = std::get<jwt::Config>(full->kind);
  EXPECT_EQ(*f.claims.audience, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(f.duration, base::Duration::from_secs(5400));
  EXPECT_EQ(f.key.kind, JwtKey::Kind::Decoding);
  EXPECT_EQ(f.key.key.format, KeyFormat::Jwks);
  EXPECT_EQ(*f.subject_binding, IdentityBinding::Warn);
  std::string out = write_json(*full);
  EXPECT_NE(out.find("\"duration\":\"90m\""), std::string::npos);
  EXPECT_NE(out.find("\"key\":{\"type\":\"decoding\",\"algorithm\":\"RS256\",\"format\":\"jwks\",\"key\":{\"data\":\"{}\"}}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"policy\":{\"cel\":\"true\"},\"subject_binding\":\"warn\"}"), std::string::npos) << out;
  auto back = client::read_authentication(testing::json(out), Ctx::json());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, *full);
  auto nulls = client_auth("type: jwt\nkey: {type: autoresolve}\npolicy:\nsubject_binding:\nclaims: {}");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(std::get<jwt::Config>(nulls->kind).policy.has_value());

  const std::pair<std::string, std::string> cases[] = {
      {"type: jwt", "missing field `key`"},
      {"type: jwt\nkey: autoresolve", "invalid type: string \"autoresolve\", expected internally tagged enum JwtKey"},
      {"type: jwt\nkey: {type: autoresolve}\nclaims: {aud: [a], audience: [b]}", "duplicate field `audience`"},
      {"type: jwt\nkey: {type: autoresolve}\nclaims: {iss: a, issuer: b}", "duplicate field `issuer`"},
      {"type: jwt\nkey: {type: autoresolve}\nclaims: {audience: a}", "invalid type: string \"a\", expected a sequence"},
      {"type: jwt\nkey: {type: autoresolve}\nclaims: [~, ~]", "invalid length 2, expected struct Claims with 4 elements"},
      {"type: jwt\nkey: {type: autoresolve}\nclaims: [~, ~, ~, ~, ~]", "invalid length 5, expected struct Claims with 4 elements"},
      {"type: jwt\nkey: {type: autoresolve}\npolicy: {rego: a, cel: b}", "invalid value: map, expected map with a single key"},
      {"type: jwt\nkey: {type: autoresolve}\npolicy: rego", "invalid type: unit variant, expected newtype variant"},
      {"type: jwt\nkey: {type: autoresolve}\npolicy: {lua: x}", "unknown variant `lua`, expected one of `rego`, `rego_file`, `cel`"},
      {"type: jwt\nkey: {type: autoresolve}\nsubject_binding: Warn", "unknown variant `Warn`, expected one of `off`, `warn`, `enforce`"},
      {"type: jwt\nkey: {type: autoresolve}\nduration: 3600", "invalid type: integer `3600`, expected string"},
      {"type: jwt\nkey: {type: decoding, algorithm: RS256}", "missing field `format`"},
      {"type: jwt\nkey: {type: encoding, algorithm: hs256, format: pem, key: {data: s}}",
       "unknown variant `hs256`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, `RS256`, `RS384`, "
       "`RS512`, `PS256`, `PS384`, `PS512`, `EdDSA`"},
      {"type: jwt\nkey: {type: encoding, algorithm: HS256, format: PEM, key: {data: s}}",
       "unknown variant `PEM`, expected one of `pem`, `jwk`, `jwks`"},
      {"type: jwt\nkey: {type: Encoding}", "unknown variant `Encoding`, expected one of `encoding`, `decoding`, `autoresolve`"},
      {"type: jwt\nkey: {type: encoding, algorithm: HS256, format: pem, key: {data: s, file: f}}",
       "invalid value: map, expected map with a single key"},
      {"type: jwt\nkey: {type: encoding, algorithm: HS256, format: pem, key: {}}", "invalid value: map, expected map with a single key"},
      {"type: jwt\nkey: {type: encoding, algorithm: HS256, format: pem, key: data}",
       "invalid type: unit variant, expected newtype variant"},
      {"type: jwt\nkey: {type: encoding, algorithm: HS256, format: pem, key: {blob: x}}",
       "unknown variant `blob`, expected `data` or `file`"},
      {"type: jwt\nkey: {type: encoding, algorithm: HS256, format: pem, key: {data: 123456}}",
       "invalid type: integer `123456`, expected a string"},
      {"type: jwt\nkey: {type: encoding, algorithm: HS256, format: pem, key: !data x}",
       "untagged and internally tagged enums do not support enum input"},
      {"type: jwt\nkey: {type: autoresolve}\ntype: jwt", "duplicate entry with key \"type\""},
  };
  for (const auto& [text, message] : cases) {
    if (message.rfind("duplicate entry", 0) == 0) {
      EXPECT_EQ(error_of(load_yaml(text)), message);
      continue;
    }
    EXPECT_EQ(error_of(client_auth(text)), message) << text;
  }
  auto quoted_secret = client_auth("type: jwt\nkey: {type: encoding, algorithm: HS256, format: pem, key: {data: '123456'}}");
  ASSERT_TRUE(quoted_secret.has_value());
  auto unit_forms = client_auth("type: jwt\nkey: {type: encoding, algorithm: {EdDSA: ~}, format: {pem: {}}, key: {file: /k}}");
  ASSERT_TRUE(unit_forms.has_value()) << unit_forms.error().display();
  EXPECT_EQ(std::get<jwt::Config>(unit_forms->kind).key.key.algorithm, Algorithm::EdDSA);
}

TEST(AuthSettings, OidcDefaultsNullsAndWriting) {
  auto a = client_auth("type: oidc\nissuer_url: https://issuer");
  ASSERT_TRUE(a.has_value());
  const auto& o = std::get<oidc::Config>(a->kind);
  EXPECT_EQ(o.timeout, base::Duration::from_secs(30));
  EXPECT_EQ(o.jwks_ttl, base::Duration::from_secs(3600));
  EXPECT_FALSE(o.claim_cache_ttl.has_value());
  EXPECT_EQ(write_json(*a), "{\"type\":\"oidc\",\"issuer_url\":\"https://issuer\",\"timeout\":\"30s\",\"jwks_ttl\":\"1h\"}");
  auto nulls = client_auth("type: oidc\nissuer_url: i\ntimeout:\nclaim_cache_ttl: 5m");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(std::get<oidc::Config>(nulls->kind).timeout.has_value());
  EXPECT_EQ(std::get<oidc::Config>(nulls->kind).claim_cache_ttl, base::Duration::from_secs(300));
  auto full = client_auth(
      "type: oidc\nissuer_url: i\nclient_id: c\nclient_secret: s\naudience: a\nrefresh_token: r\n"
      "refresh_token_file: /rt\naccess_token_file: /at\nscope: sc\npolicy: {rego_file: /p.rego}");
  ASSERT_TRUE(full.has_value());
  auto back = client::read_authentication(testing::json(write_json(*full)), Ctx::json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *full);
}

TEST(AuthSettings, OidcCrossOriginEndpointsIsOffUnlessSetAndWrittenOnlyWhenOn) {
  struct Case {
    std::string text;
    std::optional<bool> read;  // nullopt: refused
  } cases[] = {
      {"", false},
      {"\nallow_cross_origin_endpoints: false", false},
      {"\nallow_cross_origin_endpoints: true", true},
      {"\nallow_cross_origin_endpoints: sometimes", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = client_auth("type: oidc\nissuer_url: https://issuer" + c.text);
    if (!c.read) {
      EXPECT_FALSE(a.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(std::get<oidc::Config>(a->kind).allow_cross_origin_endpoints, *c.read) << c.text;
    std::string written = write_json(*a);
    EXPECT_EQ(written.find("allow_cross_origin_endpoints") != std::string::npos, *c.read) << written;
    auto back = client::read_authentication(testing::json(written), Ctx::json());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *a);
  }
  // The positional form stays the peers' twelve elements: the flag has no place in it.
  auto seq = [](int n) {
    std::string s = "[\"https://i\"";
    for (int i = 1; i < n; ++i) s += ",null";
    return s + "]";
  };
  EXPECT_TRUE(oidc::read_config(testing::json(seq(12)), Ctx::json()).has_value());
  auto thirteen = oidc::read_config(testing::json(seq(13)), Ctx::json());
  ASSERT_FALSE(thirteen.has_value());
  EXPECT_NE(thirteen.error().display().find("12 elements"), std::string::npos) << thirteen.error().display();
}

TEST(AuthSettings, DiagnosticFormsMaskSecretsWithoutRevealingTheirLength) {
  auto basic = client_auth("type: basic\nusername: alice\npassword: hunter2");
  auto oidc = client_auth("type: oidc\nissuer_url: https://i\nclient_id: cid\nclient_secret: S3CRET\nrefresh_token: RT0KEN\n"
                          "refresh_token_file: /rt");
  auto jwt = client_auth("type: jwt\nkey: {type: encoding, algorithm: HS256, format: pem, key: {data: HMACKEY}}");
  auto jwt_file = client_auth("type: jwt\nkey: {type: encoding, algorithm: EdDSA, format: pem, key: {file: /k.pem}}");
  ASSERT_TRUE(basic && oidc && jwt && jwt_file);
  EXPECT_EQ(client::debug(*basic), "Basic(Config { username: \"alice\", password: ******** })");
  std::string o = client::debug(*oidc);
  EXPECT_EQ(o.find("S3CRET"), std::string::npos);
  EXPECT_EQ(o.find("RT0KEN"), std::string::npos);
  EXPECT_NE(o.find("client_secret: Some(********)"), std::string::npos) << o;
  EXPECT_NE(o.find("client_id: Some(\"cid\")"), std::string::npos);
  EXPECT_NE(o.find("refresh_token_file: Some(\"/rt\")"), std::string::npos);
  EXPECT_NE(o.find("timeout: Some(30s)"), std::string::npos);
  std::string j = client::debug(*jwt);
  EXPECT_EQ(j.find("HMACKEY"), std::string::npos);
  EXPECT_NE(j.find("key: Encoding(Key { algorithm: HS256, format: Pem, key: Data(********) })"), std::string::npos) << j;
  EXPECT_NE(client::debug(*jwt_file).find("File(\"/k.pem\")"), std::string::npos);
  // The mask is the same whatever the secret's length.
  auto short_pw = client_auth("type: basic\nusername: a\npassword: x");
  auto long_pw = client_auth("type: basic\nusername: a\npassword: a-much-longer-password-than-before");
  EXPECT_EQ(client::debug(*short_pw), client::debug(*long_pw));
  EXPECT_EQ(debug(KeyData::data("12345")), debug(KeyData::data("1234567890")));
}

TEST(AuthSettings, ClientConfigLogFormMasksEverySecret) {
  auto c = ClientConfig::from_value(
      yaml("endpoint: https://h\nauth: {type: basic, username: u, password: PW1}\n"
           "proxy: {url: 'http://pu:PW2@proxy:8080', username: pu, password: PW3, headers: {Proxy-Authorization: 'Basic PW4'}}\n"
           "headers: {authorization: 'Bearer PW5', x-trace: visible}\n"
           "tls: {source: {type: pem, cert: CERT, key: PW6}}\n"),
      Ctx::yaml());
  ASSERT_TRUE(c.has_value()) << c.error().display();
  std::string text = debug(*c);
  for (std::string_view secret : {"PW1", "PW2", "PW3", "PW4", "PW5", "PW6"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find("visible"), std::string::npos);
  EXPECT_NE(text.find("http://pu:********@proxy:8080"), std::string::npos) << text;
  // The control-plane form is faithful: peers read these values back.
  std::string json;
  ASSERT_TRUE(c->serialize(json).has_value());
  for (std::string_view secret : {"PW1", "PW2", "PW3", "PW4", "PW5", "PW6"})
    EXPECT_NE(json.find(secret), std::string::npos) << secret;
}

TEST(AuthSettings, ClientBasicCredentialsNeedBothParts) {
  EXPECT_EQ(basic::check_client({"", ""}).error().display(), "username cannot be empty");
  EXPECT_EQ(basic::check_client({"u", ""}).error().display(), "password cannot be empty");
  EXPECT_TRUE(basic::check_client({"u:x", "p"}).has_value());
}

TEST(AuthSettings, RegoFilePathThatIsNotUtf8CannotBeWritten) {
  const PolicySource bad{PolicySource::Kind::RegoFile, "/p\xff.rego"};
  jwt::Config j;
  j.policy = bad;
  oidc::Config o;
  o.issuer_url = "https://issuer.example";
  o.policy = bad;
  const std::pair<const char*, client::AuthenticationConfig> cases[] = {
      {"jwt", client::AuthenticationConfig{j}},
      {"oidc", client::AuthenticationConfig{o}},
  };
  for (const auto& [name, a] : cases) {
    std::string out;
    Writer w = Writer::json(out);
    auto r = client::write_authentication(w, a);
    ASSERT_FALSE(r.has_value()) << name << ": " << out;
    EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters") << name;
    ClientConfig c = ClientConfig::with_endpoint("http://127.0.0.1:1");
    c.auth = a;
    std::string json;
    EXPECT_FALSE(c.serialize(json).has_value()) << name;
    EXPECT_FALSE(c.to_yaml().has_value()) << name;
  }
}

}  // namespace
}  // namespace vorn::config::auth
