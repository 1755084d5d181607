// The JWT signer and verifier: minted claims, the verified-token cache, candidate
// order, the claim rules (configured issuer and audience are required), subject
// binding, and the unverified readers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/auth_provider.h"
#include "auth/builder.h"
#include "auth/did_key.h"
#include "base/base64.h"
#include "base/log.h"

namespace vorn::auth {
namespace {

using config::auth::Algorithm;
using config::auth::Key;
using config::auth::KeyData;
using config::auth::KeyFormat;
using json = nlohmann::json;
using K = AuthError::Kind;

// Runs tokens through signers and verifiers under a pinned clock, so that expiry, leeway and cache
// lifetime can be tested to the second. Most tests share this one HMAC secret: a built signer
// mints ordinary tokens, and jose::encode signs by hand those whose claims must be odd or wrong. A
// verifier answers from its cache of verified tokens when it can, and otherwise checks the
// signature and then the claims. Several tests swap the decoding key or count cache entries
// through core(), which tells a cached answer from a full verification. The last tests cover the
// readers that skip the signature and the refusals made while building.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
// The raw secret goes under the Pem format, and the same key configures signers and verifiers
// alike.
Key hs256() { return Key{Algorithm::HS256, KeyFormat::Pem, KeyData::data(std::string(kSecret))}; }

// Pins the clock, in seconds since the epoch, for the life of the object. The destructor lifts the
// pin even when an ASSERT leaves the test early, so no later test inherits the time. Instances do
// not nest: the end of an inner one clears the clock instead of restoring the outer value.
struct FixedClock {
  explicit FixedClock(std::uint64_t now) { set_clock_for_test(now); }
  ~FixedClock() { set_clock_for_test(std::nullopt); }
  void set(std::uint64_t now) { set_clock_for_test(now); }
};

// Reads the claims without checking the signature, so it says what a signer wrote and not whether
// a verifier would accept it.
json payload_of(const std::string& token) {
  auto parts = jose::split(token).value();
  return json::parse(parts.payload);
}

TEST(JwtSignerTest, MintsTheConfiguredClaimsWithTheMlsPublicKey) {
  FixedClock clock(1'700'000'000);
  MetadataMap custom;
  // The signer's own key must win over this configured claim, while the unrelated "role" beside it
  // must survive.
  custom.inner["pubkey"] = MetadataValue::of_string("configured, then replaced");
  custom.inner["role"] = MetadataValue::of_string("reader");
  auto signer = JwtBuilder().issuer("iss-1").audience({"aud-1"}).subject("agent").private_key(hs256()).custom_claims(custom).build_signer();
  ASSERT_TRUE(signer.has_value()) << signer.error().chain();
  auto token = signer->get_token().value();
  auto header = json::parse(jose::split(token)->header_json);
  // The json type keeps its keys sorted, which makes the dumped text stable enough to compare
  // whole. The "kid" is the configured subject.
  EXPECT_EQ(header.dump(), R"({"alg":"HS256","kid":"agent","typ":"JWT"})");
  json c = payload_of(token);
  // No lifetime was configured, so this is the default of one hour: issued at 1,700,000,000,
  // expiring at 1,700,003,600.
  EXPECT_EQ(c["exp"].get<std::uint64_t>() - c["iat"].get<std::uint64_t>(), 3600u);
  EXPECT_EQ(c["nbf"], c["iat"]);
  EXPECT_EQ(c["aud"], json::array({"aud-1"}));
  EXPECT_EQ(c["role"], "reader");
  auto pubkey = jose::b64_decode(c["pubkey"].get<std::string>()).value();
  // The claim holds the encoded public half of the signer's MLS key pair, which is the second
  // member of the pair.
  EXPECT_EQ(pubkey, AuthProvider(*signer).get_mls_signature_keys()->second);
  EXPECT_EQ(pubkey.size(), 65u);

  auto bare = JwtBuilder().private_key(hs256()).build_signer().value();
  json h2 = json::parse(jose::split(bare.get_token().value())->header_json);
  // Without a subject, "kid" and "sub" are left out altogether instead of being written empty, and
  // asking for the id is an error.
  EXPECT_FALSE(h2.contains("kid"));
  EXPECT_FALSE(payload_of(bare.get_token().value()).contains("sub"));
  EXPECT_EQ(AuthProvider(bare).get_id().error().kind, K::TokenInvalidMissingSub);

  // The provider to use is the one returned. Its last field, {3, 4, 5}, must come back as the
  // public key and also appear in tokens minted from then on.
  auto restored = AuthProvider(bare).set_mls_signature_keys(ExportedIdentity{"x", {}, {1, 2}, {3, 4, 5}}).value();
  EXPECT_EQ(restored.get_mls_signature_keys()->second, (Bytes{3, 4, 5}));
  EXPECT_EQ(payload_of(restored.get_token().value())["pubkey"], jose::b64_encode(Bytes{3, 4, 5}));
}

TEST(JwtVerifierTest, ClaimRulesRequireAConfiguredIssuerAndAudience) {
  FixedClock clock(1'700'000'000);
  // Two audiences are configured, and a token that names either of them is enough.
  auto verifier = JwtBuilder().issuer("iss-1").audience({"aud-1", "aud-2"}).public_key(hs256()).build_verifier().value();
  auto plain = JwtBuilder().public_key(hs256()).build_verifier().value();
  // Signs with the right secret whatever the claims are, so the claim rules alone decide each
  // case.
  auto sign = [](json claims) {
    return jose::encode(Algorithm::HS256, jose::Key::hmac(kSecret), R"({"alg":"HS256"})", claims.dump()).value();
  };
  const std::uint64_t exp = 1'700'000'100;
  // A case without a refusal must pass. The leeway is 60 seconds on both sides: with now at
  // 1,700,000,000, an exp 60 seconds back still passes and 61 fails, and nbf behaves the same way
  // ahead of now. The largest exp guards against overflow, since adding 60 to it with wrapping
  // would give 59, a time long past. With no audience configured, a token that names one is
  // refused.
  struct Case {
    std::string name;
    json claims;
    const JwtVerifier* v;
    std::optional<std::string> refusal;
  } cases[] = {
      {"all present", {{"iss", "iss-1"}, {"aud", {"aud-2"}}, {"exp", exp}}, &verifier, std::nullopt},
      // One audience given as a bare text, as a token may carry it.
      {"aud as a single text", {{"iss", "iss-1"}, {"aud", "aud-1"}, {"exp", exp}}, &verifier, std::nullopt},
      {"other audience as a single text", {{"iss", "iss-1"}, {"aud", "x"}, {"exp", exp}}, &verifier,
       "InvalidAudience"},
      {"missing issuer", {{"aud", {"aud-1"}}, {"exp", exp}}, &verifier, "InvalidIssuer"},
      {"missing audience", {{"iss", "iss-1"}, {"exp", exp}}, &verifier, "InvalidAudience"},
      {"other audience", {{"iss", "iss-1"}, {"aud", {"x"}}, {"exp", exp}}, &verifier, "InvalidAudience"},
      {"audience without one configured", {{"aud", {"x"}}, {"exp", exp}}, &plain, "InvalidAudience"},
      {"no exp", {{"iss", "iss-1"}, {"aud", {"aud-1"}}}, &verifier, "Missing required claim: exp"},
      {"exp as text", {{"iss", "iss-1"}, {"aud", {"aud-1"}}, {"exp", "soon"}}, &verifier, "InvalidClaimFormat: exp"},
      {"expired past the leeway", {{"exp", 1'700'000'000 - 61}}, &plain, "ExpiredSignature"},
      {"expired within the leeway", {{"exp", 1'700'000'000 - 60}}, &plain, std::nullopt},
      {"nbf within the leeway", {{"exp", exp}, {"nbf", 1'700'000'060}}, &plain, std::nullopt},
      {"nbf past the leeway", {{"exp", exp}, {"nbf", 1'700'000'061}}, &plain, "ImmatureSignature"},
      {"exp at the end of time", {{"exp", std::numeric_limits<std::uint64_t>::max()}}, &plain, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = c.v->try_verify(sign(c.claims));
    if (!c.refusal) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().chain();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, K::JwtTokenInvalid) << c.name;
    // Compares the whole text, so a refusal for the wrong reason fails the case too.
    EXPECT_EQ(r.error().source->text, *c.refusal) << c.name;
  }
  // The bare text reads back as a list of one.
  auto single = verifier.try_get_standard_claims(sign({{"iss", "iss-1"}, {"aud", "aud-1"}, {"exp", exp}}));
  ASSERT_TRUE(single.has_value()) << single.error().chain();
  EXPECT_EQ(single->aud, std::optional<std::vector<std::string>>(std::vector<std::string>{"aud-1"}));
}

// Near the end of the clock's range the leeway added to now saturates too: a token
// not valid before a minute ago is valid now.
TEST(JwtVerifierTest, ClaimTimesNearTheEndOfTimeDoNotWrap) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Here now + 60 would wrap round to 49, and the first token's nbf of kMax - 70 would then look
  // far in the future.
  FixedClock clock(kMax - 10);
  auto plain = JwtBuilder().public_key(hs256()).build_verifier().value();
  auto sign = [](json claims) {
    return jose::encode(Algorithm::HS256, jose::Key::hmac(kSecret), R"({"alg":"HS256"})", claims.dump()).value();
  };
  EXPECT_TRUE(plain.try_verify(sign({{"exp", kMax}, {"nbf", kMax - 70}})).has_value());
  EXPECT_TRUE(plain.try_verify(sign({{"exp", kMax}, {"nbf", kMax}})).has_value());  // within the leeway
  // With the leeway this token lasts until kMax - 40, which is 30 seconds before now, so guarding
  // against overflow must not make old tokens acceptable.
  auto expired = plain.try_verify(sign({{"exp", kMax - 100}}));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().source->text, "ExpiredSignature");
}

// A verification whose claims then fail to read in the form asked for is a
// failure, and no failure changes the cache: the token is verified again (here,
// against a key that changed meanwhile) rather than served from the cache.
TEST(JwtVerifierTest, AVerificationWhoseTypedReadFailsIsNotCached) {
  FixedClock clock(1'700'000'000);
  auto verifier = JwtBuilder().public_key(hs256()).build_verifier().value();
  // The null is valid JSON, so signature and expiry both pass, and only the conversion to a
  // metadata map can fail.
  const std::string token = jose::encode(Algorithm::HS256, jose::Key::hmac(kSecret), R"({"alg":"HS256"})",
                                         json{{"exp", 1'700'000'100}, {"x", nullptr}}.dump())
                                .value();
  auto map = verifier.try_get_claims_map(token);  // a null is no metadata value
  ASSERT_FALSE(map.has_value());
  // The signature was good, yet nothing may be stored, because the call as a whole failed.
  EXPECT_EQ(verifier.core().verified_tokens->size(), 0u);
  boost::asio::io_context io;
  std::optional<AuthResult<MetadataMap>> async_map;
  // Takes the same path through the coroutine form, which must leave the cache alone as well. It
  // makes progress only while io.run() runs, and the references it uses outlive that call.
  boost::asio::co_spawn(io, verifier.get_claims_map(token),
                        [&](std::exception_ptr, AuthResult<MetadataMap> r) { async_map = std::move(r); });
  io.run();
  // The outer optional says that the coroutine finished; the inner result says how.
  ASSERT_TRUE(async_map.has_value());
  EXPECT_FALSE(async_map->has_value());
  EXPECT_EQ(verifier.core().verified_tokens->size(), 0u);
  // With another key in place only a cached entry could still let the token pass, so the refusal
  // below shows that there is none.
  verifier.core().decoding_key->set(jose::Key::hmac("another secret another secret!!!"));
  EXPECT_FALSE(verifier.try_verify(token).has_value());
}

TEST(JwtVerifierTest, CachedTokensPassWithoutTheKeyButNeverPastTheirExpiry) {
  FixedClock clock(1'700'000'000);
  auto signer = JwtBuilder().private_key(hs256()).build_signer().value();
  auto verifier = JwtBuilder().public_key(hs256()).build_verifier().value();
  std::string token = signer.get_token().value();
  ASSERT_TRUE(verifier.try_verify(token).has_value());
  EXPECT_EQ(verifier.core().verified_tokens->size(), 1u);
  // The key changes; the cached token still passes, an uncached one does not.
  verifier.core().decoding_key->set(jose::Key::hmac("another secret another secret!!!"));
  EXPECT_TRUE(verifier.try_verify(token).has_value());
  clock.set(1'700'000'001);
  // The clock moved by one second so that the new token has other times and therefore other text.
  // Minted in the same second, it would be identical to the cached one and would pass.
  EXPECT_FALSE(verifier.try_verify(signer.get_token().value()).has_value());
  // At exp the entry is unusable: full verification runs (and fails with the new key).
  clock.set(1'700'003'600);
  // This is the token's exact exp, 1,700,000,000 + 3600. The claim rules would still allow it 60
  // seconds of leeway, but the cache gives none. The refusal names the signature, which shows that
  // the full check ran against the changed key.
  auto r = verifier.try_verify(token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().source->text, "InvalidSignature");
}

TEST(JwtVerifierTest, TheVerifiedTokenCacheIsBoundedAndDropsExpiredEntriesFirst) {
  VerifiedTokens cache;
  // Only exp matters to this test, so the other claims keep their defaults.
  auto entry = [](std::uint64_t exp) {
    auto v = std::make_shared<VerifiedClaims>();
    v->exp = exp;
    return std::shared_ptr<const VerifiedClaims>(v);
  };
  const std::uint64_t now = 1000;
  cache.insert("live", entry(5000), now);
  // Fills the cache exactly: one live entry and kCapacity - 1 whose exp equals now, which already
  // counts as expired. They stay in place until room is needed.
  for (std::size_t i = 1; i < VerifiedTokens::kCapacity; ++i) cache.insert("old-" + std::to_string(i), entry(now), now);
  EXPECT_EQ(cache.size(), VerifiedTokens::kCapacity);
  cache.insert("new", entry(5000), now);
  // The expired ones made room; the live entries stayed.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.find("live", now), nullptr);
  EXPECT_NE(cache.find("new", now), nullptr);
  // An entry is unusable from its exp onward, not only after it: with exp 5000, a lookup at 5000
  // finds nothing.
  EXPECT_EQ(cache.find("new", 5000), nullptr);
  // None of these has expired, so dropping expired entries frees nothing and live ones must give
  // way. The check sets only the upper bound and leaves open how many go at once.
  for (std::size_t i = 0; i < 2 * VerifiedTokens::kCapacity; ++i) cache.insert("l-" + std::to_string(i), entry(9000), now);
  EXPECT_LE(cache.size(), VerifiedTokens::kCapacity);
}

TEST(JwtVerifierTest, CandidatesAreTriedInOrderUntilOneSignatureMatches) {
  FixedClock clock(1'700'000'000);
  auto verifier = JwtBuilder().public_key(hs256()).build_verifier().value();
  auto right = jose::Key::hmac(kSecret);
  auto wrong = jose::Key::hmac("another secret another secret!!!");
  auto sign = [&](std::uint64_t exp) {
    return jose::encode(Algorithm::HS256, right, R"({"alg":"HS256"})", json{{"exp", exp}}.dump()).value();
  };
  // A signature mismatch on the first candidate is not final, and the search goes on to the next.
  EXPECT_TRUE(verifier.verify_with_keys(sign(1'700'000'100), {{wrong, {}, Algorithm::HS256}, {right, {}, Algorithm::HS256}}));
  // Once a signature matches, the claims decide and the search ends. Had it gone on, the wrong
  // key's InvalidSignature would hide the real reason.
  auto expired = verifier.verify_with_keys(sign(1'600'000'000), {{right, {}, Algorithm::HS256}, {wrong, {}, Algorithm::HS256}});
  EXPECT_EQ(expired.error().source->text, "ExpiredSignature");
  // Having no candidates is reported differently from having candidates that all fail. The token
  // has the same text as the one accepted first, since HMAC signing is deterministic, so its
  // refusal also shows that this call does not answer from the cache.
  EXPECT_EQ(verifier.verify_with_keys(sign(1'700'000'100), {}).error().kind, K::JwksNoSuitableKey);
  auto mismatch = verifier.verify_with_keys(sign(1'700'000'100), {{wrong, {}, Algorithm::HS256}});
  EXPECT_EQ(mismatch.error().source->text, "InvalidSignature");
}

TEST(JwtVerifierTest, SubjectBindingOfTrustedStaticSetKeys) {
  FixedClock clock(1'700'000'000);
  auto ed = jose::Key::generate(jose::KeyKind::Ed25519).value();
  auto pub = jose::Key::public_from_pem(ed.public_pem()).value();
  // A set with one public key whose id is "alice"; the binding compares the token's subject with
  // this identity.
  std::string jwks = R"({"keys":[)" + jose::key_to_jwk_json(pub, "alice", "EdDSA") + "]}";
  auto jwk = jose::parse_jwk_set(jwks).value().front();
  // The second accepted subject is the did:key form of the same key, made from the raw public
  // bytes in the JWK's x member.
  std::string did = did_key::encode(jose::b64url_decode(*jwk.x).value());
  // Builds a new verifier each time, so its cache is empty and no result from one mode can reach
  // another.
  auto make = [&](std::optional<IdentityBinding> mode) {
    auto v = JwtBuilder().public_key(Key{Algorithm::EdDSA, KeyFormat::Jwks, KeyData::data(jwks)}).build_verifier().value();
    v.set_subject_binding(mode);
    return v;
  };
  auto sign = [&](std::optional<std::string> sub) {
    // The issuer is present because a static set requires one; without it every case here would
    // fail before showing anything about the subject.
    json c{{"exp", 1'700'000'100}, {"iss", "i"}};
    if (sub) c["sub"] = *sub;
    return jose::encode(Algorithm::EdDSA, ed, R"({"alg":"EdDSA","kid":"alice"})", c.dump()).value();
  };
  // The sink has to exist before the verifications whose warnings it collects.
  log::CaptureSink logs;
  const char* kWarn = "token subject does not belong to the trusted key that signed it";
  EXPECT_TRUE(make(IdentityBinding::Enforce).try_verify(sign("alice")).has_value());
  EXPECT_TRUE(make(IdentityBinding::Enforce).try_verify(sign(did)).has_value());
  EXPECT_TRUE(logs.find(kWarn).empty());
  auto enforced = make(IdentityBinding::Enforce);
  EXPECT_EQ(enforced.try_verify(sign("mallory")).error().kind, K::TokenInvalid);
  // A token without a subject cannot be tied to the key, so enforcing refuses it just like a
  // foreign subject.
  EXPECT_EQ(enforced.try_verify(sign(std::nullopt)).error().kind, K::TokenInvalid);
  // One event for each refusal; the "enforced" field separates a refused token from one that was
  // only reported.
  ASSERT_EQ(logs.find(kWarn).size(), 2u);
  EXPECT_EQ(logs.find(kWarn)[0].field("enforced"), "true");
  logs.clear();
  auto warn = make(IdentityBinding::Warn);
  std::string t = sign("mallory");
  // Warn mode reports the mismatch but accepts the token, which then goes into the cache.
  EXPECT_TRUE(warn.try_verify(t).has_value());
  EXPECT_TRUE(warn.try_verify(t).has_value());  // cached: no second event
  EXPECT_EQ(logs.find(kWarn).size(), 1u);
  // A single decoding key carries no trusted identity and binds nothing.
  auto single = JwtBuilder().public_key(Key{Algorithm::EdDSA, KeyFormat::Pem, KeyData::data(ed.public_pem())}).build_verifier().value();
  single.set_subject_binding(IdentityBinding::Enforce);
  EXPECT_TRUE(single.try_verify(sign("mallory")).has_value());
  // Static sets still want an issuer in the token.
  auto no_iss = jose::encode(Algorithm::EdDSA, ed, R"({"alg":"EdDSA"})", R"({"exp":1700000100})").value();
  // The binding is off here, so the refusal can only come from the missing issuer.
  EXPECT_EQ(make(IdentityBinding::Off).try_verify(no_iss).error().kind, K::JwtMissingIssuer);
}

TEST(JwtReadersTest, UnverifiedReaders) {
  EXPECT_EQ(jwt::decode_exp_unverified("nodots").error().kind, K::JwtTokenInvalid);
  auto t = jose::encode(Algorithm::HS256, jose::Key::hmac(kSecret), R"({"alg":"HS256"})", R"({"exp":7,"sub":"x"})").value();
  // An exp of 7 is long past and still reads back, because this reader judges neither time nor
  // signature.
  EXPECT_EQ(jwt::decode_exp_unverified(t).value(), 7u);

  // The subject is "sub" when that is text, otherwise "id". The key is "pubkey" when that is text,
  // otherwise the one inside "custom_claims". The key is looked for first, so an empty object
  // reports PublicKeyNotFound and not SubjectNotFound.
  struct Case {
    json claims;
    std::optional<std::pair<std::string, std::string>> result;
    K error = K::TokenInvalid;
  } cases[] = {
      {{{"sub", "s"}, {"pubkey", "p"}}, std::pair<std::string, std::string>{"s", "p"}},
      {{{"sub", 5}, {"id", "i"}, {"pubkey", "p"}}, std::pair<std::string, std::string>{"i", "p"}},
      {{{"sub", "s"}, {"pubkey", 5}, {"custom_claims", {{"pubkey", "q"}}}}, std::pair<std::string, std::string>{"s", "q"}},
      {{{"sub", "s"}}, std::nullopt, K::PublicKeyNotFound},
      {json::object(), std::nullopt, K::PublicKeyNotFound},
      {{{"pubkey", "p"}}, std::nullopt, K::SubjectNotFound},
  };
  for (const auto& c : cases) {
    auto r = jwt::extract_pubkey_and_subject(c.claims);
    if (c.result) EXPECT_EQ(r.value(), *c.result) << c.claims.dump();
    else EXPECT_EQ(r.error().kind, c.error) << c.claims.dump();
  }
  // The pair is subject and issuer; the public key has no part in it.
  auto id = jwt::identity_from_claims({{"sub", "s"}, {"pubkey", "p"}, {"iss", "i"}});
  EXPECT_EQ(id->first, "s");
  EXPECT_EQ(id->second, "i");
}

// The key lookup reads the claims of a token before any signature is checked, so a
// token that nobody signed reaches the claims reader: one nesting 17,000 lists
// (about 45 KB) is refused with the depth error, on both lookup paths.
TEST(JwtReadersTest, DeeplyNestedClaimsAreRefusedBeforeTheSignatureCheck) {
  std::string deep = std::string(17000, '[') + std::string(17000, ']');
  std::string payload = R"({"iss":"https://issuer.example","exp":4102444800,"x":)" + deep + "}";
  // The signature segment is well-formed filler, so the token splits properly and the refusal has
  // to come from reading its claims.
  std::string token = base::base64url_encode(std::string(R"({"alg":"ES256","kid":"k"})")) + "." +
                      base::base64url_encode(payload) + ".AAAA";
  auto decoded = jwt::decode_unverified(token);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, K::JwtTokenInvalid);
  EXPECT_NE(decoded.error().chain().find(kMetadataTooDeep), std::string::npos) << decoded.error().chain();

  // With automatic resolution the verifier holds no key and must read the token's claims to look
  // one up, so the nesting limit has to apply at that point.
  auto verifier = JwtBuilder().issuer("https://issuer.example").auto_resolve_keys(true).build_verifier().value();
  auto sync = verifier.try_verify(token);
  ASSERT_FALSE(sync.has_value());
  // The depth message may sit below other errors, so the whole chain is searched rather than the
  // top error.
  EXPECT_NE(sync.error().chain().find(kMetadataTooDeep), std::string::npos) << sync.error().chain();
  boost::asio::io_context io;
  std::optional<AuthResult<void>> async;
  boost::asio::co_spawn(io, verifier.verify(token), [&](std::exception_ptr, AuthResult<void> r) { async = std::move(r); });
  io.run();
  ASSERT_TRUE(async.has_value());
  ASSERT_FALSE(async->has_value());
  EXPECT_NE(async->error().chain().find(kMetadataTooDeep), std::string::npos) << async->error().chain();
}

TEST(JwtBuilderTest, KeyFormsAndTheirRefusals) {
  // The format alone is refused for signing, whatever the text holds.
  auto jwk_sign = JwtBuilder().private_key(Key{Algorithm::HS256, KeyFormat::Jwk, KeyData::data("{}")}).build_signer();
  EXPECT_EQ(jwk_sign.error().kind, K::JwtJwkFormatNotSupportedForEncoding);
  auto bad_pem = JwtBuilder().public_key(Key{Algorithm::ES256, KeyFormat::Pem, KeyData::data("garbage")}).build_verifier();
  EXPECT_EQ(bad_pem.error().kind, K::JwtTokenInvalid);
  // The PEM itself is valid, but an RSA key cannot serve ES256. The mismatch surfaces when the
  // verifier is built, not at the first token.
  auto rsa_for_es = JwtBuilder()
                        .public_key(Key{Algorithm::ES256, KeyFormat::Pem,
                                        KeyData::data(jose::Key::generate(jose::KeyKind::Rsa)->public_pem())})
                        .build_verifier();
  EXPECT_EQ(rsa_for_es.error().kind, K::JwtTokenInvalid);
  auto bad_json = JwtBuilder().public_key(Key{Algorithm::ES256, KeyFormat::Jwks, KeyData::data("{")}).build_verifier();
  EXPECT_EQ(bad_json.error().kind, K::JsonError);
  EXPECT_EQ(JwtBuilder().build_verifier().error().kind, K::JwtMissingDecodingKeyOrKeyResolver);
  // Automatic resolution trusts only a named issuer.
  EXPECT_EQ(JwtBuilder().auto_resolve_keys(true).build_verifier().error().kind, K::JwtMissingIssuer);
  auto auto_v = JwtBuilder().issuer("https://issuer.test").auto_resolve_keys(true).build_verifier();
  ASSERT_TRUE(auto_v.has_value());
  // No key names an algorithm here, so the list holds the HS256 default.
  EXPECT_EQ(auto_v->core().validation.algorithms, std::vector<Algorithm>{Algorithm::HS256});
  // The file is read while building, so a missing one fails at once and not when the first token
  // is minted.
  auto file = JwtBuilder().private_key(Key{Algorithm::HS256, KeyFormat::Pem, KeyData::file("/nonexistent/key")}).build_signer();
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().chain().find("error reading key file"), std::string::npos);
}

TEST(JwtBuilderTest, ConfigurationBuildsRefuseKeysOfTheWrongRole) {
  config::auth::jwt::Config c;
  c.key.kind = config::auth::JwtKey::Kind::Decoding;
  // The same HMAC key stays in place throughout and only its declared role changes, so the
  // refusals below depend on the role and not on the key material.
  c.key.key = hs256();
  EXPECT_EQ(build_signer(c).error().kind, K::JwtMissingPrivateKey);
  c.subject_binding = IdentityBinding::Enforce;
  // The binding mode must also travel from the configuration into the verifier.
  EXPECT_EQ(build_verifier(c)->core().subject_binding, IdentityBinding::Enforce);
  c.key.kind = config::auth::JwtKey::Kind::Encoding;
  EXPECT_EQ(build_verifier(c).error().kind, K::JwtMissingDecodingKeyOrKeyResolver);
  EXPECT_TRUE(build_signer(c).has_value());
}

}  // namespace
}  // namespace vorn::auth
