// The MLS client wired to the node's real parts: shared-secret token providers
// whose tokens become the credentials (and whose fresh MLS keys the tokens then
// name), the shared-secret verifier checking members, and group state landing
// in the application's encrypted store.
#include "session/mls_binding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "auth/jwt.h"
#include "auth/shared_secret.h"
#include "persistence/store.h"
#include "session/restore.h"

namespace vorn::session {
namespace {

const std::string kSecret(40, 's');

// g++ 12 reports the shared_ptr inside the provider's variant as maybe
// uninitialised when the variant is moved into place; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::shared_ptr<auth::AuthProvider> provider(const std::string& id) {
  auto s = auth::SharedSecret::make(id, kSecret);
  EXPECT_TRUE(s);
  return std::make_shared<auth::AuthProvider>(auth::AuthProvider::Kind{*s});
}
#pragma GCC diagnostic pop

auth::AuthVerifier verifier() { return auth::AuthVerifier(auth::AuthVerifier::Kind{*auth::SharedSecret::make("verifier", kSecret)}); }

// The subject a shared-secret provider's tokens carry.
std::string subject_of(const auth::AuthProvider& p) {
  return std::get<std::shared_ptr<auth::SharedSecret>>(p.kind())->unique_id();
}

mls::Bytes bytes(std::string_view s) { return mls::Bytes(s.begin(), s.end()); }

// A fresh directory holding one application's store, removed with it.
class StoreDir {
 public:
  StoreDir() {
    char tmpl[] = "/tmp/vorn_mls_binding_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~StoreDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::expected<persistence::EncryptedStore, persistence::StoreError> open() const {
    persistence::StoreKeySource::Key key;
    key.bytes.fill(0x42);
    return persistence::EncryptedStore::open(path_, std::string(48, 'a'), persistence::StoreKeySource{key});
  }

 private:
  std::filesystem::path path_;
};

TEST(MlsBinding, SharedSecretMembersFormAGroupWhoseStateReachesTheStore) {
  StoreDir dir;
  auto store = dir.open();
  ASSERT_TRUE(store) << store.error().display();

  auto alice = provider("alice"), bob = provider("bob");
  const auto keys_before = alice->get_mls_signature_keys();  // a shared-secret provider makes its pair up front
  mls::Mls mod(token_source(alice), claims_verifier(verifier()), group_storage(store->group_state()));
  mls::Mls part(token_source(bob), claims_verifier(verifier()), group_storage(persistence::GroupStateStore::in_memory()));
  ASSERT_TRUE(mod.initialize()) << mod.initialize().error().debug();
  ASSERT_TRUE(part.initialize());
  ASSERT_TRUE(keys_before);
  EXPECT_EQ(*alice->get_mls_signature_keys(), *keys_before);  // an existing pair is kept

  auto gid = mod.create_group();
  ASSERT_TRUE(gid) << gid.error().debug();
  auto added = mod.add_member(*part.generate_key_package());
  ASSERT_TRUE(added) << base::chain(added.error());
  EXPECT_EQ(std::string(added->identity.begin(), added->identity.end()), subject_of(*bob));
  ASSERT_TRUE(part.process_welcome(added->welcome));
  auto got = part.decrypt_message(*mod.encrypt_message(bytes("sealed"), {}));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(std::string(got->sender_identity.begin(), got->sender_identity.end()), subject_of(*alice));

  auto snapshot = store->group_state().read_snapshot(*gid);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ(*store->group_state().latest_epoch(*gid), std::optional<std::uint64_t>(0));  // epoch 0 became a past epoch
  auto restored = mls::Group::import_state(mls::Group::State{**snapshot, {}}, nullptr);
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(restored->epoch_authenticator(), mod.group()->epoch_authenticator());
}

// Forward secrecy in what the store keeps: once a member has read a message,
// its state as the store holds it (loaded afresh, as a restart or a stolen
// file would) no longer opens that message, and still opens the one it has
// not read yet. The store keeps the member's state after reads, not only at
// its join.
TEST(MlsBinding, AMessageReadCannotBeOpenedFromTheStoredStateAfterwards) {
  StoreDir dir;
  auto store = dir.open();
  ASSERT_TRUE(store) << store.error().display();

  auto alice = provider("alice"), bob = provider("bob");
  mls::Mls mod(token_source(alice), claims_verifier(verifier()), std::nullopt);
  mls::Mls part(token_source(bob), claims_verifier(verifier()), group_storage(store->group_state()));
  ASSERT_TRUE(mod.initialize());
  ASSERT_TRUE(part.initialize());
  ASSERT_TRUE(mod.create_group());
  auto added = mod.add_member(*part.generate_key_package());
  ASSERT_TRUE(added);
  auto gid = part.process_welcome(added->welcome);
  ASSERT_TRUE(gid);

  // A message of the past epoch read late, and two of the current one.
  auto late = mod.encrypt_message(bytes("sent before the commit"), {});
  mls::Mls carol_mls(token_source(provider("carol")), claims_verifier(verifier()), std::nullopt);
  ASSERT_TRUE(carol_mls.initialize());
  auto more = mod.add_member(*carol_mls.generate_key_package());
  ASSERT_TRUE(more);
  ASSERT_TRUE(part.process_commit(more->commit));
  auto first = mod.encrypt_message(bytes("secret text"), {});
  auto second = mod.encrypt_message(bytes("not read yet"), {});
  ASSERT_TRUE(late && first && second);
  ASSERT_TRUE(part.decrypt_message(*first));
  ASSERT_TRUE(part.decrypt_message(*late));

  auto state = load_group_state(store->group_state(), *gid);
  ASSERT_TRUE(state) << state.error().display();
  auto stored = mls::Group::import_state(*state, nullptr);
  wipe_group_state(*state);
  ASSERT_TRUE(stored) << stored.error().debug();
  for (const auto* read : {&*first, &*late}) EXPECT_FALSE(stored->open_application(*read));
  auto unread = stored->open_application(*second);
  ASSERT_TRUE(unread) << unread.error().debug();
  EXPECT_EQ(std::string(unread->data.begin(), unread->data.end()), "not read yet");
}

std::uint64_t real_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Tokens are made two hours ago while one lives: the clock goes back to the real
// one when it ends, whatever the test's outcome.
class TwoHoursAgo {
 public:
  TwoHoursAgo() { auth::set_clock_for_test(real_now() - 7200); }
  ~TwoHoursAgo() { auth::set_clock_for_test(std::nullopt); }
};

// Tokens live an hour; groups live longer. A group formed two hours ago keeps
// carrying data, its moderator can still add a member, and that member, meeting
// the others' old credentials in the tree, joins and reads.
TEST(MlsBinding, AGroupOutlivesTheTokensItsMembersJoinedWith) {
  auto alice = provider("alice"), bob = provider("bob"), carol = provider("carol");
  mls::Mls mod(token_source(alice), claims_verifier(verifier()), std::nullopt);
  mls::Mls part(token_source(bob), claims_verifier(verifier()), std::nullopt);
  {
    TwoHoursAgo then;  // the group forms two hours ago
    ASSERT_TRUE(mod.initialize());
    ASSERT_TRUE(part.initialize());
    ASSERT_TRUE(mod.create_group());
    auto added = mod.add_member(*part.generate_key_package());
    ASSERT_TRUE(added) << base::chain(added.error());
    ASSERT_TRUE(part.process_welcome(added->welcome));
  }  // now: both credentials' tokens have expired

  const mls::LeafNode* creator = mod.group()->member(0);
  ASSERT_NE(creator, nullptr);
  const std::string old_token(creator->credential.identity.begin(), creator->credential.identity.end());
  ASSERT_FALSE(verifier().try_get_claims(old_token));  // a control message could not use it any more

  auto got = part.decrypt_message(*mod.encrypt_message(bytes("still here"), {}));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(std::string(got->sender_identity.begin(), got->sender_identity.end()), subject_of(*alice));

  mls::Mls late(token_source(carol), claims_verifier(verifier()), std::nullopt);
  ASSERT_TRUE(late.initialize());
  auto joined = mod.add_member(*late.generate_key_package());
  ASSERT_TRUE(joined) << base::chain(joined.error());
  ASSERT_TRUE(part.process_commit(joined->commit));
  ASSERT_TRUE(late.process_welcome(joined->welcome));
  auto read = late.decrypt_message(*part.encrypt_message(bytes("welcome"), {}));
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(std::string(read->sender_identity.begin(), read->sender_identity.end()), subject_of(*bob));

  // Only the expiry is forgiven: an old token whose MAC is wrong still names nobody.
  std::string forged = old_token;
  char& c = forged[forged.size() - 10];  // inside the signature, clear of its padding bits
  c = c == 'A' ? 'B' : 'A';
  auto check = claims_verifier(verifier());
  EXPECT_TRUE(check(old_token));
  EXPECT_FALSE(check(forged));
  // ... and neither is a token of another secret, however old.
  auto other = auth::SharedSecret::make("mallory", std::string(40, 'm'));
  const std::string foreign = [&] {
    TwoHoursAgo then;
    return *(*other)->get_token();
  }();
  EXPECT_FALSE(check(foreign));
}

// The same for identity tokens signed as JWTs: past its expiry a credential still
// names its key, while a wrong issuer or a broken signature still names nobody.
TEST(MlsBinding, AJwtCredentialIsReadPastItsExpiryWithEveryOtherRuleKept) {
  using config::auth::Algorithm;
  using config::auth::KeyData;
  using config::auth::KeyFormat;
  const config::auth::Key key{Algorithm::HS256, KeyFormat::Pem, KeyData::data(std::string(32, 'k'))};
  auto signer = auth::JwtBuilder().issuer("iss-1").subject("agent").private_key(key).build_signer();
  auto stranger = auth::JwtBuilder().issuer("iss-2").subject("agent").private_key(key).build_signer();
  auto jwt = auth::JwtBuilder().issuer("iss-1").public_key(key).build_verifier();
  ASSERT_TRUE(signer && stranger && jwt);
  auto pair = auth::auth_provider::generate_mls_signature_keys().value();
  const auth::JwtSigner with_keys = std::move(*signer).with_mls_signature_keys(pair.first, pair.second);
  std::string old_token, other_issuer;
  {
    TwoHoursAgo then;
    old_token = with_keys.get_token().value();
    other_issuer = stranger->get_token().value();
  }

  const auth::AuthVerifier v(auth::AuthVerifier::Kind{*jwt});
  ASSERT_FALSE(v.try_get_claims(old_token));
  auto check = claims_verifier(v);
  auto claims = check(old_token);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ((*claims)["sub"], "agent");
  EXPECT_FALSE(check(other_issuer));
  std::string forged = old_token;
  char& c = forged[forged.size() - 10];  // inside the signature, clear of its padding bits
  c = c == 'A' ? 'B' : 'A';
  EXPECT_FALSE(check(forged));
}

TEST(MlsBinding, AStaticTokenCannotTakeMlsKeys) {
  auth::StaticTokenProvider st{auth::JwtCore{}};
  auto p = std::make_shared<auth::AuthProvider>(auth::AuthProvider::Kind{st});
  auto src = token_source(p);
  auto r = src.install_mls_signature_keys(mls::Bytes(32, 1), mls::Bytes(65, 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), auth::AuthError::of(auth::AuthError::Kind::MlsNotSupported).display());
}

}  // namespace
}  // namespace vorn::session
