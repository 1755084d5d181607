// Claim records and metadata values: the exact JSON rules, and the identity-binding mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "auth/claims.h"
#include "auth/identity_binding.h"
#include "base/log.h"

namespace vorn::auth {
namespace {

TEST(ClaimsTest, ReadingStandardClaims) {
  struct Case {
    std::string json;
    std::optional<std::string> error_has;
  } cases[] = {
      {R"({"exp":1700000000})", std::nullopt},
      {R"({"exp":1700000000,"aud":"api"})", std::nullopt},
      {R"({"exp":1700000000,"aud":5})", "expected a sequence"},
      {R"({"exp":1700000000,"aud":[5]})", "invalid type"},
      {R"({"exp":1700000000,"aud":["api"]})", std::nullopt},
      {R"({"exp":1700000000.0})", "invalid type"},
      {R"({"exp":-1})", "invalid value"},
      {R"({"exp":"1"})", "invalid type"},
      {R"({"exp":5,"iat":null})", std::nullopt},
      {R"({"exp":5,"exp":6})", "duplicate field `exp`"},
      {R"({"exp":5,"extra":null})", std::string(kUntaggedMismatch)},
      {R"({"exp":5,"l":[1,null]})", std::string(kUntaggedMismatch)},
      {R"({"iat":5})", "missing field `exp`"},
      {R"([1])", "expected struct StandardClaims"},
  };
  for (const auto& c : cases) {
    auto r = read_standard_claims(c.json);
    if (c.error_has) {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_NE(r.error().find(*c.error_has), std::string::npos) << c.json << ": " << r.error();
    } else {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error();
    }
  }
  auto dup = read_standard_claims(R"({"exp":5,"role":"a","role":"b"})").value();
  EXPECT_EQ(dup.custom_claims.inner.at("role").string, "b");
  auto bare = read_standard_claims(R"({"exp":1700000000})").value();
  EXPECT_FALSE(bare.iss || bare.sub || bare.aud || bare.iat || bare.jti || bare.nbf);
  EXPECT_TRUE(bare.custom_claims.inner.empty());
}

// `n` lists, one inside the other, around `inner`.
std::string nested(std::size_t n, const std::string& inner = "1") { return std::string(n, '[') + inner + std::string(n, ']'); }

TEST(ClaimsTest, NestingIsBoundedAtEveryReader) {
  // The claims object is the first level, so a claim holds at most 127 more.
  struct Case {
    std::string name;
    std::string claims;
    bool accepted;
  } cases[] = {
      {"lists at the bound", R"({"exp":5,"l":)" + nested(kMaxMetadataDepth - 1) + "}", true},
      {"lists past the bound", R"({"exp":5,"l":)" + nested(kMaxMetadataDepth) + "}", false},
      {"maps past the bound", R"({"exp":5,"m":)" + nested(kMaxMetadataDepth - 1, R"({"k":1})") + "}", false},
      {"a hostile depth", R"({"exp":5,"l":)" + nested(17000) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto standard = read_standard_claims(c.claims);
    auto map = read_claims_map(c.claims);
    EXPECT_EQ(standard.has_value(), c.accepted);
    EXPECT_EQ(map.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(standard.error(), kMetadataTooDeep);
      EXPECT_EQ(map.error(), kMetadataTooDeep);
    }
  }
  // A single value counts its own lists from one.
  EXPECT_TRUE(metadata_value_from_json(nlohmann::json::parse(nested(kMaxMetadataDepth))).has_value());
  EXPECT_EQ(metadata_value_from_json(nlohmann::json::parse(nested(kMaxMetadataDepth + 1))).error(), kMetadataTooDeep);
}

TEST(ClaimsTest, WritingStandardClaims) {
  StandardClaims c;
  c.aud = std::vector<std::string>{"a"};
  c.exp = 9;
  EXPECT_EQ(write_standard_claims(c).value(), R"({"aud":["a"],"exp":9})");
  c.custom_claims.inner["exp"] = MetadataValue::of_uint(10);
  std::string twice = write_standard_claims(c).value();
  EXPECT_EQ(twice, R"({"aud":["a"],"exp":9,"exp":10})");
  EXPECT_NE(read_standard_claims(twice).error().find("duplicate field `exp`"), std::string::npos);
  c.custom_claims.inner["exp"] = MetadataValue::of_double(std::nan(""));
  EXPECT_FALSE(write_standard_claims(c).has_value());
}

TEST(ClaimsTest, ExpClaimForms) {
  EXPECT_EQ(read_exp_claim(R"({"sub":"x","exp":7})")->exp, 7u);
  EXPECT_EQ(read_exp_claim("[7]")->exp, 7u);
  EXPECT_NE(read_exp_claim("{}").error().find("missing field `exp`"), std::string::npos);
  EXPECT_NE(read_exp_claim("[]").error().find("struct ExpClaim with 1 element"), std::string::npos);
  EXPECT_FALSE(read_exp_claim("[7,8]").has_value());
  EXPECT_FALSE(read_exp_claim(R"({"exp":1,"exp":2})").has_value());
}

TEST(ClaimsTest, MetadataValuesFromAndToJson) {
  auto m = metadata_map_from_json(nlohmann::json::parse(R"({"k":"v","n":3,"b":false,"l":[1,"x"],"m":{"z":1.5},"neg":-5})")).value();
  EXPECT_EQ(m.inner.at("k").kind, MetadataValue::Kind::String);
  EXPECT_EQ(m.inner.at("n").number.kind, config::MetadataNumber::Kind::UInt);
  EXPECT_EQ(m.inner.at("b").kind, MetadataValue::Kind::Bool);
  EXPECT_EQ(m.inner.at("l").list.size(), 2u);
  EXPECT_EQ(m.inner.at("m").map.inner.at("z").number.f, 1.5);
  EXPECT_EQ(m.inner.at("neg").number.i, -5);
  EXPECT_EQ(metadata_map_to_json(m)->at("neg").dump(), "-5");
  EXPECT_EQ(metadata_map_to_json(MetadataMap{})->dump(), "{}");
  auto inf = MetadataValue::of_double(INFINITY);
  EXPECT_FALSE(metadata_value_to_json(inf).has_value());
}

TEST(IdentityBindingTest, ModesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    IdentityBinding mode;
    bool unrecognised;
  } cases[] = {
      {std::nullopt, IdentityBinding::Warn, false}, {" Enforce ", IdentityBinding::Enforce, false},
      {"OFF", IdentityBinding::Off, false},         {"Warn", IdentityBinding::Warn, false},
      {"", IdentityBinding::Warn, false},           {"   ", IdentityBinding::Warn, false},
      {"disabled", IdentityBinding::Warn, true},
      {"\u00A0off\u3000", IdentityBinding::Off, false},  // Unicode white space is trimmed
      {"\u00A0", IdentityBinding::Warn, false},
      {"\xFFoff", IdentityBinding::Warn, false},  // not Unicode: as if unset, no event
  };
  for (const auto& c : cases) {
    bool unrecognised = false;
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(identity_binding::parse(v, &unrecognised), c.mode) << c.value.value_or("<unset>");
    EXPECT_EQ(unrecognised, c.unrecognised) << c.value.value_or("<unset>");
  }
  log::CaptureSink logs;
  ::setenv("VORN_IDENTITY_BINDING", "disabled", 1);
  EXPECT_EQ(identity_binding::from_env(), IdentityBinding::Warn);
  auto events = logs.find("unrecognized VORN_IDENTITY_BINDING, using warn", "vorn_auth::identity_binding");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("value"), "disabled");
  // The process-wide mode is read once; later changes do not move it.
  IdentityBinding first = identity_binding::current();
  ::setenv("VORN_IDENTITY_BINDING", first == IdentityBinding::Off ? "enforce" : "off", 1);
  EXPECT_EQ(identity_binding::current(), first);
  ::unsetenv("VORN_IDENTITY_BINDING");
}

}  // namespace
}  // namespace vorn::auth
