// The MLS client wired to the node's real parts: shared-secret token providers
// whose tokens become the credentials (and whose fresh MLS keys the tokens then
// name), the shared-secret verifier checking members, and group state landing
// in the application's encrypted store.
#include "session/mls_binding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "auth/shared_secret.h"
#include "persistence/store.h"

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

TEST(MlsBinding, SharedSecretMembersFormAGroupWhoseStateReachesTheStore) {
  char tmpl[] = "/tmp/vorn_mls_binding_XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  persistence::StoreKeySource::Key key;
  key.bytes.fill(0x42);
  auto store = persistence::EncryptedStore::open(dir, std::string(48, 'a'), persistence::StoreKeySource{key});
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
  std::filesystem::remove_all(dir);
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
