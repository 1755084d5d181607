// The application identity across a restart: written to the encrypted store,
// read back after the store is reopened by a provider that made new keys, and the
// stored values that leave the provider as it was.
#include "session/app_identity.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "persistence/records.h"
#include "session/proof_support.h"
#include "session/store_fixture.h"

namespace vorn::session {
namespace {

using testing::App;

TEST(AppIdentity, AnIdentityPersistedBeforeARestartIsTheOneUsedAfterIt) {
  testing::StoreDir dir;
  App before("app");
  {
    auto store = dir.open();
    persist_app_identity(store, before.provider);
  }
  App after("app");  // the restarted process: a new random identity and key pair
  ASSERT_NE(after.provider.get_mls_signature_keys().value(), before.provider.get_mls_signature_keys().value());
  auto store = dir.open();
  log::set_max_level(log::Level::Debug);
  log::CaptureSink sink;
  const auth::AuthProvider restored = restore_app_identity(store, after.provider);
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(sink.contains("restored persisted app identity", "vorn_session::session_layer"));
  EXPECT_EQ(restored.get_mls_signature_keys().value(), before.provider.get_mls_signature_keys().value());
  // The identity text, and so the application name's id, is the one from before.
  EXPECT_EQ(restored.get_id().value(), before.provider.get_id().value());

  // Persisting again overwrites: the later value wins.
  App other("other");
  persist_app_identity(store, other.provider);
  const auth::AuthProvider again = restore_app_identity(dir.open(), after.provider);
  EXPECT_EQ(again.get_mls_signature_keys().value(), other.provider.get_mls_signature_keys().value());
}

TEST(AppIdentity, StoredValuesThatLeaveTheProviderAsGiven) {
  testing::StoreDir dir;
  auto store = dir.open();
  App app("app");
  const auto keys = app.provider.get_mls_signature_keys().value();

  log::set_max_level(log::Level::Debug);
  {
    log::CaptureSink sink;
    const auth::AuthProvider kept = restore_app_identity(store, app.provider);
    EXPECT_EQ(kept.get_mls_signature_keys().value(), keys);
    EXPECT_TRUE(sink.events().empty());  // an empty store says nothing
  }
  {
    const std::string bad = "{\"id\":\"x\"}";
    ASSERT_TRUE(store.put(persistence::kAppIdentityKey, {reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}));
    log::CaptureSink sink;
    const auth::AuthProvider kept = restore_app_identity(store, app.provider);
    EXPECT_EQ(kept.get_mls_signature_keys().value(), keys);
    auto found = sink.find("failed to decode app identity; keeping current", "vorn_session::session_layer");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, log::Level::Error);
  }
  log::set_max_level(log::Level::Info);
}

TEST(AppIdentity, AStaticTokenProviderWritesNothingAndStaysItself) {
  testing::StoreDir dir;
  auto store = dir.open();
  const auth::AuthProvider fixed = testing::static_token_provider();
  persist_app_identity(store, fixed);
  EXPECT_FALSE(store.get(persistence::kAppIdentityKey).value());

  App app("app");
  persist_app_identity(store, app.provider);
  log::set_max_level(log::Level::Debug);
  log::CaptureSink sink;
  const auth::AuthProvider restored = restore_app_identity(store, fixed);
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(sink.contains("restored persisted app identity"));
  EXPECT_TRUE(std::holds_alternative<auth::StaticTokenProvider>(restored.kind()));
  EXPECT_FALSE(restored.get_mls_signature_keys());
}

}  // namespace
}  // namespace vorn::session
