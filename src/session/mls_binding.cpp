#include "session/mls_binding.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vorn::session {

mls::TokenSource token_source(std::shared_ptr<auth::AuthProvider> provider) {
  mls::TokenSource s;
  s.get_token = [provider]() -> std::expected<std::string, std::string> {
    auto t = provider->get_token();
    if (!t) return std::unexpected(t.error().display());
    return std::move(*t);
  };
  s.get_id = [provider]() -> std::expected<std::string, std::string> {
    auto t = provider->get_id();
    if (!t) return std::unexpected(t.error().display());
    return std::move(*t);
  };
  s.get_mls_signature_keys = [provider]() -> std::expected<std::pair<mls::Bytes, mls::Bytes>, std::string> {
    auto k = provider->get_mls_signature_keys();
    if (!k) return std::unexpected(k.error().display());
    return std::pair{mls::Bytes(k->first.begin(), k->first.end()), mls::Bytes(k->second.begin(), k->second.end())};
  };
  s.has_mls_signature_keys = [provider] { return provider->has_mls_signature_keys(); };
  s.install_mls_signature_keys = [provider](mls::Bytes priv, mls::Bytes pub) -> std::expected<void, std::string> {
    // A static token cannot carry a key of ours: refuse instead of keeping a
    // key pair no token will ever name.
    if (std::holds_alternative<auth::StaticTokenProvider>(provider->kind()))
      return std::unexpected(auth::AuthError::of(auth::AuthError::Kind::MlsNotSupported).display());
    auto id = provider->get_id();
    auth::ExportedIdentity record{id ? *id : std::string{}, {}, auth::Bytes(priv.begin(), priv.end()),
                                  auth::Bytes(pub.begin(), pub.end())};
    auth::AuthProvider copy = *provider;
    auto updated = std::move(copy).set_mls_signature_keys(std::move(record));
    if (!updated) return std::unexpected(updated.error().display());
    *provider = std::move(*updated);
    return {};
  };
  return s;
}

namespace {

// Claims of member credentials read past their tokens' expiry, so a group that
// keeps sending does not verify the same old signature for every message.
// Bounded: it starts over when full.
class CredentialMemo {
 public:
  static constexpr std::size_t kCapacity = 256;
  std::optional<nlohmann::json> find(std::string_view token) const {
    std::lock_guard lock(mu_);
    auto it = claims_.find(std::string(token));
    if (it == claims_.end()) return std::nullopt;
    return it->second;
  }
  void insert(std::string_view token, const nlohmann::json& claims) {
    std::lock_guard lock(mu_);
    if (claims_.size() >= kCapacity) claims_.clear();
    claims_.insert_or_assign(std::string(token), claims);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, nlohmann::json> claims_;
};

}  // namespace

mls::ClaimsVerifier claims_verifier(auth::AuthVerifier verifier) {
  auto memo = std::make_shared<CredentialMemo>();
  return [verifier = std::move(verifier), memo](std::string_view token) -> std::expected<nlohmann::json, std::string> {
    auto claims = verifier.try_get_claims(token);
    if (claims) return std::move(*claims);
    // A member's credential is the token it joined with, and a group lives
    // longer than tokens do. What makes a member current is the group itself:
    // the moderator admits a key package only with a join reply whose own,
    // fresh token verified for the same subject. So a credential still names
    // its key after its expiry has passed, for every member and for one who
    // joins later and meets the others' old credentials in the tree; its
    // issuer's signature and every other claim rule are checked as before.
    if (auto known = memo->find(token)) return std::move(*known);
    auto lasting = verifier.try_get_credential_claims(token);
    if (!lasting) return std::unexpected(claims.error().display());
    memo->insert(token, *lasting);
    return std::move(*lasting);
  };
}

mls::MlsStorage group_storage(persistence::GroupStateStore store) {
  if (!store.persistent()) return mls::InMemoryStorage{};
  return mls::PersistentStorage{
      [store](mls::ByteView group_id, mls::StateWrite w) -> std::expected<void, std::string> {
        persistence::GroupWrite out;
        out.snapshot = std::move(w.snapshot);
        for (auto& e : w.new_epochs) out.new_epochs.push_back({e.epoch, std::move(e.data)});
        for (auto& e : w.changed_epochs) out.changed_epochs.push_back({e.epoch, std::move(e.data)});
        for (auto& p : w.secrets) out.secrets.push_back({p.epoch, p.slot, std::move(p.data)});
        auto r = store.write(group_id, std::move(out));
        if (!r) return std::unexpected(r.error().display());
        return {};
      }};
}

}  // namespace vorn::session
