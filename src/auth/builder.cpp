/*
 * Builds the JWT objects in two layers: the free functions at the end translate configuration into
 * JwtBuilder calls, and the builder's build methods turn its state into a JwtCore that the
 * finished object takes over. Each build reads its key or token text up front, so an unreadable
 * file or an unusable key fails the build. Single keys and tokens live in a SharedCell; when an
 * executor is set and the text came from a file, a watcher's reload callback overwrites that cell
 * later. A reload that fails is logged and leaves the cell as it was.
 */
#include "auth/builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "auth/auth_provider.h"
#include "auth/identity_binding.h"
#include "base/log.h"
#include "base/utf8.h"

namespace vorn::auth {

namespace {

using K = AuthError::Kind;
using config::auth::Algorithm;
using config::auth::KeyData;
using config::auth::KeyFormat;
constexpr std::string_view kTarget = "vorn_auth::builder";

// The whole file; a path that cannot be opened or read (a directory, say) is an
// error with the system's reason, never an empty text.
std::expected<std::string, std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no failure: the loop reads again and keeps what `out`
      // already holds.
      if (errno == EINTR) continue;
      // The reason is composed before close(), which may overwrite errno.
      std::string why = path + ": " + std::strerror(errno);
      ::close(fd);
      return std::unexpected(std::move(why));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Inline data is returned as it stands; otherwise the value is taken as a path. Text from a key
// file is not trimmed, unlike a token file's, so for an HMAC key a final line break is handed on
// with the secret.
AuthResult<std::string> key_text(const config::auth::Key& key) {
  if (key.key.kind == KeyData::Kind::Data) return key.key.value;
  auto text = read_file(key.key.value);
  if (!text) return std::unexpected(AuthError::wrap(K::JwtTokenInvalid, "error reading key file: " + text.error()));
  return std::move(*text);
}

bool is_hmac(Algorithm a) { return a == Algorithm::HS256 || a == Algorithm::HS384 || a == Algorithm::HS512; }

// Brings the two ways a parsed key can be refused into one error type: the text did not parse, or
// it gave a kind that the configured algorithm cannot use. The second test has to run here because
// the parse calls get the text alone and do not know the algorithm.
AuthResult<jose::Key> checked(jose::JoseResult<jose::Key> k, Algorithm a) {
  if (!k) return std::unexpected(jwt_invalid(k.error()));
  if (!jose::suits(a, k->kind()))
    return std::unexpected(jwt_invalid(jose::JoseError{jose::JoseError::Kind::InvalidKey, "the key does not suit " + std::string(jose::algorithm_name(a))}));
  return std::move(*k);
}

constexpr std::string_view kWatcherTarget = "vorn_auth::file_watcher";

// Starts one watcher for `path` running `reload`; the caller keeps it in the core.
AuthResult<std::unique_ptr<base::FileWatcher>> watch(boost::asio::any_io_executor ex, const std::string& path,
                                                     std::function<void(const std::string&)> reload, bool static_token) {
  auto w = base::FileWatcher::create(std::move(ex), std::move(reload));
  if (!w) return std::unexpected(AuthError::wrap(K::FileWatcherError, "error creating the watcher: " + w.error()));
  // When add_file() fails, the new watcher is destroyed on return, since `w` still owns it, and
  // the callers fail the whole build. A static token's message goes out without the prefix that a
  // key's message gets.
  if (auto added = (*w)->add_file(path); !added) {  // logs "start watching file" when it succeeds
    std::string why = static_token ? added.error() : "error adding file to the watcher: " + added.error();
    return std::unexpected(AuthError::wrap(K::FileWatcherError, std::move(why)));
  }
  return std::move(*w);
}

// The new key of a watched key file, read and parsed before anything is replaced: a
// file that cannot be read is "error reading key file", one whose text is no key
// "error processing new key"; either way nothing is returned and the old key stays.
template <class Parse>
auto reloaded_key(const config::auth::Key& key, Parse parse) -> std::optional<typename decltype(parse(key))::value_type> {
  auto text = read_file(key.key.value);
  if (!text) {
    log::error(kWatcherTarget, "error reading key file", log::kv("error", text.error()));
    return std::nullopt;
  }
  // The copy keeps algorithm and format but carries the text inline, so key_text() inside `parse`
  // takes its Data branch and does not open the file a second time. From here on a failure can
  // only concern the text's content, which keeps the two log messages apart.
  config::auth::Key inline_key = key;
  inline_key.key = KeyData::data(std::move(*text));
  auto fresh = parse(inline_key);
  if (!fresh) {
    log::error(kWatcherTarget, "error processing new key", log::kv("error", fresh.error().chain()));
    return std::nullopt;
  }
  return std::move(*fresh);
}

// Strips every trailing CR and LF, not just one: "abc\r\n\n" becomes "abc". Spaces and tabs stay.
void trim_line_end(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

// A missing cell and a cell without a token end in the same error, since both give nullopt. The
// caller gets its own string, which a later reload does not change.
AuthResult<std::string> StaticTokenProvider::get_token() const {
  auto t = core_.static_token ? core_.static_token->get() : std::nullopt;
  if (!t) return fail(K::JwtNoStaticTokenConfigured);
  return *t;
}

AuthResult<std::string> StaticTokenProvider::get_id() const {
  auto t = core_.static_token ? core_.static_token->get() : std::nullopt;
  if (!t) return fail(K::GetTokenError);
  // The payload is the part between the last two dots, searched from the right. For "h.p.s" `last`
  // is 3 and `prev` is 1, so substr(2, 1) gives "p".
  auto last = t->rfind('.');
  if (last == std::string::npos) return std::unexpected(jwt_invalid({jose::JoseError::Kind::InvalidToken, {}}));
  // With the only dot at index 0, last - 1 would wrap around to the largest index. Searching from
  // 0 finds the same dot again, and prev >= last then refuses the token.
  auto prev = t->rfind('.', last == 0 ? 0 : last - 1);
  if (prev == std::string::npos || prev >= last) return std::unexpected(jwt_invalid({jose::JoseError::Kind::InvalidToken, {}}));
  auto bytes = jose::b64url_decode(std::string_view(*t).substr(prev + 1, last - prev - 1));
  if (!bytes) return std::unexpected(jwt_invalid(bytes.error()));
  auto claims = read_claims_object(std::string(bytes->begin(), bytes->end()));
  if (!claims) return std::unexpected(jwt_invalid({jose::JoseError::Kind::Json, claims.error()}));
  auto it = claims->find("sub");
  // A "sub" of another type counts as missing, so the get<std::string>() below never meets a
  // non-string, on which it would throw.
  if (it == claims->end() || !it->is_string()) return fail(K::TokenInvalidMissingSub);
  return it->get<std::string>();
}

// Const because the cell behind the pointer changes and the provider itself does not. Without a
// cell the call does nothing.
void StaticTokenProvider::replace_token(std::string token) const {
  if (core_.static_token) core_.static_token->set(std::move(token));
}

// The setters consume the builder and return it, so calls chain on a temporary. A named builder
// must go through std::move and be assigned back, as with_claims() does.
JwtBuilder JwtBuilder::issuer(std::string iss) && { issuer_ = std::move(iss); return std::move(*this); }
JwtBuilder JwtBuilder::audience(std::vector<std::string> aud) && { audience_ = std::move(aud); return std::move(*this); }
JwtBuilder JwtBuilder::subject(std::string sub) && { subject_ = std::move(sub); return std::move(*this); }
JwtBuilder JwtBuilder::required_claims(std::vector<std::string> c) && { required_claims_ = std::move(c); return std::move(*this); }
JwtBuilder JwtBuilder::auto_resolve_keys(bool on) && { auto_resolve_keys_ = on; return std::move(*this); }
JwtBuilder JwtBuilder::custom_claims(MetadataMap c) && { custom_claims_ = std::move(c); return std::move(*this); }
JwtBuilder JwtBuilder::token_file(std::string path) && { token_file_ = std::move(path); return std::move(*this); }
JwtBuilder JwtBuilder::token_duration(std::chrono::seconds d) && { token_duration_ = d; return std::move(*this); }
JwtBuilder JwtBuilder::watch_files(boost::asio::any_io_executor ex) && { watch_executor_ = std::move(ex); return std::move(*this); }

// The last call of private_key() and public_key() wins: each clears the other's key and sets
// `algorithm_`, so validation() names the algorithm of the key that is held.
JwtBuilder JwtBuilder::private_key(Key key) && {
  algorithm_ = key.algorithm;
  encoding_key_ = std::move(key);
  decoding_key_.reset();
  return std::move(*this);
}

JwtBuilder JwtBuilder::public_key(Key key) && {
  algorithm_ = key.algorithm;
  decoding_key_ = std::move(key);
  encoding_key_.reset();
  return std::move(*this);
}

// A setting that was not given leaves its Validation member at the default instead of storing an
// empty set. The vectors become sets here, so an audience or claim listed twice counts once.
Validation JwtBuilder::validation() const {
  Validation v;
  v.algorithms = {algorithm_};
  if (audience_) {
    log::info(kTarget, "Setting audience", log::kv("audience", joined(*audience_)));
    v.aud = std::set<std::string>(audience_->begin(), audience_->end());
  }
  if (issuer_) {
    log::info(kTarget, "Setting issuer", log::kv("issuer", *issuer_));
    v.iss = std::set<std::string>{*issuer_};
  }
  if (!required_claims_.empty()) {
    log::info(kTarget, "Setting required claims", log::kv("claims", joined(required_claims_)));
    v.required_claims = std::set<std::string>(required_claims_.begin(), required_claims_.end());
  }
  return v;
}

// The part common to the three builds. Validation, keys and cells are not filled in here; the
// build methods add them before handing the core over.
JwtCore JwtBuilder::core() const {
  JwtCore c;
  c.claims_template.iss = issuer_;
  c.claims_template.aud = audience_;
  c.claims_template.sub = subject_;
  c.claims_template.custom_claims = custom_claims_;
  c.token_duration = token_duration_;
  return c;
}

AuthResult<jose::Key> JwtBuilder::read_signing_key(const Key& key) {
  // Refused ahead of key_text(), so the key file is not opened for this format.
  if (key.format == KeyFormat::Jwk) return fail(K::JwtJwkFormatNotSupportedForEncoding);
  auto text = key_text(key);
  if (!text) return std::unexpected(text.error());
  // An HMAC secret is the text itself, with no PEM to parse, so checked() is not involved.
  if (is_hmac(key.algorithm)) return jose::Key::hmac(*text);
  return checked(jose::Key::private_from_pem(*text), key.algorithm);
}

// A JWK or key set whose text does not parse is reported as JsonError, while a key refused by
// checked() is reported through jwt_invalid().
AuthResult<DecodedKey> JwtBuilder::read_verifying_key(const Key& key) {
  auto text = key_text(key);
  if (!text) return std::unexpected(text.error());
  switch (key.format) {
    case KeyFormat::Pem: {
      if (is_hmac(key.algorithm)) return DecodedKey{jose::Key::hmac(*text)};
      auto k = checked(jose::Key::public_from_pem(*text), key.algorithm);
      if (!k) return std::unexpected(k.error());
      return DecodedKey{std::move(*k)};
    }
    case KeyFormat::Jwk: {
      auto jwk = jose::parse_jwk(*text);
      if (!jwk) return std::unexpected(AuthError::wrap(K::JsonError, jwk.error().display()));
      auto k = checked(jose::key_from_jwk(*jwk), key.algorithm);
      if (!k) return std::unexpected(k.error());
      return DecodedKey{std::move(*k)};
    }
    // The set is returned whole, without the algorithm check that asymmetric single keys get.
    // build_verifier() gives it to a resolver and not to a key cell.
    case KeyFormat::Jwks: {
      auto set = jose::parse_jwk_set(*text);
      if (!set) return std::unexpected(AuthError::wrap(K::JsonError, set.error().display()));
      return DecodedKey{std::move(*set)};
    }
  }
  // Reached only by a format value that is none of the three cases above.
  return fail(K::JwtTokenInvalid);
}

// Key, MLS signature keys and watcher are obtained in turn, and the first error ends the build
// with no signer handed out.
AuthResult<JwtSigner> JwtBuilder::build_signer() && {
  if (!encoding_key_) return fail(K::JwtMissingPrivateKey);
  JwtCore c = core();
  c.validation = validation();
  auto key = read_signing_key(*encoding_key_);
  if (!key) return std::unexpected(key.error());
  auto mls = auth_provider::generate_mls_signature_keys();
  if (!mls) return std::unexpected(mls.error());
  c.mls_signature_keys = std::move(*mls);
  c.encoding_key = std::make_shared<SharedCell<jose::Key>>(std::move(*key));
  if (watch_executor_ && encoding_key_->key.kind == KeyData::Kind::File) {
    // The callback holds the cell weakly, so a watcher does not keep the key alive: once the last
    // owner is gone, lock() gives null and a late reload is dropped. The key settings are captured
    // by value because the builder may be gone when the callback runs.
    std::weak_ptr<SharedCell<jose::Key>> cell = c.encoding_key;
    auto reload = [cell, key = *encoding_key_](const std::string&) {
      auto fresh = reloaded_key(key, read_signing_key);
      if (!fresh) return;
      if (auto held = cell.lock()) held->set(std::move(*fresh));
    };
    auto w = watch(*watch_executor_, encoding_key_->key.value, std::move(reload), false);
    if (!w) return std::unexpected(w.error());
    c.watchers->push_back(std::move(*w));
  }
  return JwtSigner(std::move(c));
}

AuthResult<JwtVerifier> JwtBuilder::build_verifier() && {
  JwtCore c = core();
  c.validation = validation();
  // Tested before the decoding key, so automatic resolution wins when both are set, and the key's
  // text is then not read.
  if (auto_resolve_keys_) {
    // Keys are fetched only from issuers the configuration names; with none named
    // there is nobody to trust.
    if (!issuer_) return fail(K::JwtMissingIssuer);
    c.key_resolver = KeyResolver::for_issuers({*issuer_});
    return JwtVerifier(std::move(c));
  }
  if (!decoding_key_) return fail(K::JwtMissingDecodingKeyOrKeyResolver);
  auto decoded = read_verifying_key(*decoding_key_);
  if (!decoded) return std::unexpected(decoded.error());
  // The kind of result picks the way of verifying: a key set goes to a resolver, a single key into
  // a cell. The watcher below belongs to the single key only.
  if (auto* set = std::get_if<std::vector<jose::Jwk>>(&*decoded)) {
    c.key_resolver = KeyResolver::with_jwks(std::move(*set));
  } else {
    c.decoding_key = std::make_shared<SharedCell<jose::Key>>(std::get<jose::Key>(std::move(*decoded)));
    if (watch_executor_ && decoding_key_->key.kind == KeyData::Kind::File) {
      std::weak_ptr<SharedCell<jose::Key>> cell = c.decoding_key;
      auto reload = [cell, key = *decoding_key_](const std::string&) {
        auto fresh = reloaded_key(key, read_verifying_key);
        if (!fresh) return;
        // The cell can hold just one key. Without this test std::get below would throw
        // std::bad_variant_access out of the callback when the text gives a set.
        if (!std::holds_alternative<jose::Key>(*fresh)) {
          log::error(kWatcherTarget, "Expected DecodingKey, got Jwks");
          return;
        }
        if (auto held = cell.lock()) held->set(std::get<jose::Key>(std::move(*fresh)));
      };
      auto w = watch(*watch_executor_, decoding_key_->key.value, std::move(reload), false);
      if (!w) return std::unexpected(w.error());
      c.watchers->push_back(std::move(*w));
    }
  }
  return JwtVerifier(std::move(c));
}

AuthResult<StaticTokenProvider> JwtBuilder::build_static_token_provider() && {
  if (!token_file_) return fail(K::JwtNoStaticTokenConfigured);
  auto text = read_file(*token_file_);
  if (!text) return std::unexpected(AuthError::wrap(K::JwtTokenInvalid, "error reading token file: " + text.error()));
  // An editor's final line break is not part of the token.
  trim_line_end(*text);
  JwtCore c = core();
  c.validation = validation();
  // core() copied the builder's lifetime, 3600 s by default. It is zeroed because this provider
  // hands out a token it did not issue.
  c.token_duration = std::chrono::seconds(0);
  c.static_token = std::make_shared<SharedCell<std::optional<std::string>>>(std::move(*text));
  if (watch_executor_) {
    std::weak_ptr<SharedCell<std::optional<std::string>>> cell = c.static_token;
    auto reload = [cell](const std::string& path) {
      auto fresh = read_file(path);
      // Text that is not UTF-8 is turned into the same error state as a failed read, so one branch
      // logs both and the current token stays in place.
      if (fresh && !base::is_valid_utf8(*fresh)) fresh = std::unexpected(path + ": stream did not contain valid UTF-8");
      if (!fresh) {
        log::error(kWatcherTarget, "error reading token file", log::kv("error", fresh.error()));
        return;
      }
      trim_line_end(*fresh);
      if (auto held = cell.lock()) held->set(std::move(*fresh));
    };
    auto w = watch(*watch_executor_, *token_file_, std::move(reload), true);
    if (!w) return std::unexpected(w.error());
    c.watchers->push_back(std::move(*w));
  }
  return StaticTokenProvider(std::move(c));
}

namespace {
// Takes over just the claims that are set. Custom claims are left out here and added by
// build_signer().
JwtBuilder with_claims(const config::auth::Claims& claims) {
  JwtBuilder b;
  if (claims.issuer) b = std::move(b).issuer(*claims.issuer);
  if (claims.audience) b = std::move(b).audience(*claims.audience);
  if (claims.subject) b = std::move(b).subject(*claims.subject);
  return b;
}
}  // namespace

AuthResult<JwtSigner> build_signer(const config::auth::jwt::Config& c, std::optional<boost::asio::any_io_executor> ex) {
  if (c.key.kind != config::auth::JwtKey::Kind::Encoding) return fail(K::JwtMissingPrivateKey);
  auto b = with_claims(c.claims).private_key(c.key.key).custom_claims(c.claims.custom_claims.value_or(MetadataMap{}));
  if (ex) b = std::move(b).watch_files(*ex);
  return std::move(b).build_signer();
}

AuthResult<JwtVerifier> build_verifier(const config::auth::jwt::Config& c, std::optional<boost::asio::any_io_executor> ex) {
  using JK = config::auth::JwtKey::Kind;
  // A signing key is refused before any of its text is read. Automatic resolution comes next
  // because it has no key to pass to public_key().
  if (c.key.kind == JK::Encoding) return fail(K::JwtMissingDecodingKeyOrKeyResolver);
  if (c.key.kind == JK::Autoresolve) return with_claims(c.claims).auto_resolve_keys(true).build_verifier();
  auto b = with_claims(c.claims).public_key(c.key.key);
  if (ex) b = std::move(b).watch_files(*ex);
  auto v = std::move(b).build_verifier();
  // The binding is set on a finished verifier, so a failed build skips this step and its error is
  // returned unchanged.
  if (v && c.subject_binding) v->set_subject_binding(*c.subject_binding);
  return v;
}

config::auth::jwt::Config node_verifier_config(const config::auth::NodeJwtConfig& node) {
  // `claims` stays empty, so validation() sets neither an audience nor an issuer for this
  // verifier.
  config::auth::jwt::Config c;
  c.duration = base::Duration::from_secs(3600);
  c.key.kind = config::auth::JwtKey::Kind::Decoding;
  c.key.key = config::auth::Key{config::auth::Algorithm::EdDSA, config::auth::KeyFormat::Jwks, node.trusted_keys};
  c.subject_binding = identity_binding::current();
  return c;
}

AuthResult<JwtVerifier> build_node_verifier(const config::auth::NodeJwtConfig& node) {
  // No executor is passed, so the trusted keys are read once, during the build.
  return build_verifier(node_verifier_config(node));
}

AuthResult<StaticTokenProvider> build_static_provider(const config::auth::static_jwt::Config& c,
                                                      std::optional<boost::asio::any_io_executor> ex) {
  auto b = JwtBuilder().token_file(c.source.file);
  if (ex) b = std::move(b).watch_files(*ex);
  return std::move(b).build_static_token_provider();
}

}  // namespace vorn::auth
