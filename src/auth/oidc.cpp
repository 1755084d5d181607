/*
 * Obtains access tokens with the client-credentials grant, caches them and renews them in the
 * background. A provider is created without network traffic; initialize then spawns refresh_task
 * and makes the first fetch itself. Both go through fetch, which discovers the token endpoint,
 * posts the grant and stores the answer in the shared TokenCache. get_token only reads that cache,
 * so it depends on one of the two having succeeded. A StopSignal ties the task to the provider's
 * shared state and wakes it from its timer when it has to end.
 */
#include "auth/oidc.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/jose.h"
#include "auth/jwt.h"
#include "auth/token_time.h"
#include "base/base64.h"
#include "base/bounded_json.h"
#include "base/log.h"

namespace vorn::auth::oidc {

namespace asio = boost::asio;
using json = nlohmann::json;
using K = AuthError::Kind;

namespace {
std::atomic<bool> g_fixed_wall{false};
std::atomic<std::int64_t> g_fixed_wall_secs{0};

// Signed, so that a clock set before the epoch stays visible: for -5 unix_now returns 0, while
// unix_now_checked reports TimeError.
std::int64_t wall_secs() {
  if (g_fixed_wall.load(std::memory_order_relaxed)) return g_fixed_wall_secs.load(std::memory_order_relaxed);
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::uint64_t unix_now() {
  const std::int64_t s = wall_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

AuthResult<std::uint64_t> unix_now_checked() {
  const std::int64_t s = wall_secs();
  if (s < 0) return std::unexpected(AuthError::wrap(K::TimeError, "the system clock reads before the Unix epoch"));
  return static_cast<std::uint64_t>(s);
}

void set_wall_clock_for_test(std::optional<std::int64_t> seconds) {
  g_fixed_wall_secs.store(seconds.value_or(0));
  g_fixed_wall.store(seconds.has_value());
}

// Any scheme parses here: a loopback issuer is accepted whatever it is, and one
// that cannot be spoken fails when a request is sent to it.
AuthResult<http::Url> validate_issuer_url(std::string_view issuer) {
  auto url = http::parse_url_any_scheme(issuer);
  if (!url) return std::unexpected(AuthError::wrap(K::UrlParseError, url.error()));
  // An https issuer passes on any host; every other scheme needs a loopback host.
  if (url->scheme == "https" || url->is_loopback()) return std::move(*url);
  return std::unexpected(AuthError::with_text(K::OidcInsecureIssuerUrl, std::string(issuer)));
}

bool same_origin(const http::Url& a, const http::Url& b) { return a.same_origin(b); }

void TokenCache::insert(const std::string& key, std::string token, std::uint64_t expires_at, std::uint64_t refresh_at) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(key, CachedToken{std::move(token), expires_at, refresh_at});
}

std::optional<CachedToken> TokenCache::get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller may keep or move from it while a refresh
  // replaces the entry.
  return it->second;
}

std::vector<std::string> TokenCache::keys_due_for_refresh(std::uint64_t now) const {
  std::vector<std::string> out;
  std::shared_lock lock(mutex_);
  // Lists entries past their refresh point that are still usable. With refresh_at 2400 and
  // expires_at 3600, a key is listed from 2400 until just before 3600 - kExpiryMargin; after that
  // it is left out.
  for (const auto& [k, e] : entries_)
    if (now >= e.refresh_at && e.expires_at > now + kExpiryMargin) out.push_back(k);
  return out;
}

namespace {

std::string error_text(const AuthError& e) { return e.chain(); }

// Optional members of an untyped answer: only a string counts.
std::optional<std::string> string_member(const json& j, const char* name) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a non-negative JSON integer counts. A string "3600", a negative number or 3600.0 gives the
// default lifetime, as does a missing member.
std::uint64_t expires_in_of(const json& j) {
  if (!j.is_object()) return kDefaultExpiresIn;
  auto it = j.find("expires_in");
  if (it == j.end() || !it->is_number_unsigned()) return kDefaultExpiresIn;
  return it->get<std::uint64_t>();
}

// Holds the parts of the provider's shared state that a fetch needs, not the Shared object itself.
// If the refresh task owned Shared, the destructor that stops the task could not run while the
// task lives.
struct FetchContext {
  OidcProviderSettings settings;
  std::shared_ptr<TokenCache> cache;
  std::shared_ptr<const oidc_http::Client> client;
  std::string key;
};

std::string key_of(const OidcProviderSettings& s) {
  return s.issuer_url + ":" + s.client_id + ":" + s.scope.value_or("");
}

// The context is taken by reference and read after suspension points, so the caller must keep it
// alive until the coroutine finishes.
asio::awaitable<AuthResult<std::string>> fetch(const FetchContext& c) {
  auto endpoint =
      co_await discover_token_endpoint(*c.client, c.settings.issuer_url, c.settings.allow_cross_origin_endpoints);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto url = http::parse_url(*endpoint);
  if (!url) co_return std::unexpected(AuthError::wrap(K::UrlParseError, url.error()));

  // (g++ 12 cannot compile braced lists of strings inside a coroutine.)
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "client_credentials");
  if (c.settings.scope) form.emplace_back("scope", *c.settings.scope);
  // Each half is form-encoded before joining, so a colon inside the client id becomes %3A and
  // cannot be taken for the separator.
  std::string credentials =
      oidc_http::form_encode(c.settings.client_id) + ":" + oidc_http::form_encode(c.settings.client_secret);
  oidc_http::Client::Headers headers;
  headers.emplace_back("Authorization", "Basic " + base::base64_encode(credentials));
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto res = co_await c.client->request("POST", *url, std::move(headers), oidc_http::form_body(form));
  if (!res) co_return std::unexpected(AuthError::wrap(K::HttpError, res.error()));
  auto answer = read_token_answer(*res, false);
  if (!answer) co_return std::unexpected(answer.error());
  // Read after the answer has arrived, so the lifetime counts from receipt and not from the start
  // of the request.
  auto now = unix_now();
  // The cache must get its copy of the token before the next statement moves it out.
  c.cache->insert(c.key, answer->access_token, add_secs(now, answer->expires_in), add_secs(now, two_thirds(answer->expires_in)));
  co_return std::move(answer->access_token);
}

// Renews the provider's entry when it is due, missing (a failed first fetch) or
// lapsed, so a link is never left without credentials while the issuer answers.
// Failures back off from one second up to the interval; a success waits for the
// entry's refresh point, but never less than a second: a token that lives only a
// few seconds costs one fetch per second at most.
asio::awaitable<void> refresh_task(FetchContext c, std::shared_ptr<StopSignal> stop, TaskStops stops) {
  using std::chrono::milliseconds;
  LiveTask counted;
  // Shared ownership lets a cancel posted by StopSignal::request hold the timer even if this frame
  // is gone by the time it runs.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  stop->publish(timer);
  // Unpublishes however the frame goes (its end, or its runtime destroyed under
  // it); declared before the hook, so it runs after the hook can no longer fire.
  struct Unpublish {
    std::shared_ptr<StopSignal> stop;
    ~Unpublish() { stop->unpublish(); }
  } unpublish{stop};
  StopHook hook(stops, [stop] { stop->request(); });
  // The lower bound also keeps the std::clamp below valid, since its low limit may not exceed its
  // high one.
  const milliseconds interval = std::max<milliseconds>(c.settings.refresh_interval, kMinWakeInterval);
  milliseconds backoff = kMinWakeInterval;
  bool first = true;
  while (!stop->stopped()) {
    auto now = unix_now();
    auto entry = c.cache->get(c.key);
    milliseconds wait = interval;
    // The first turn comes while initialize makes its own first fetch.
    bool due = entry ? now >= entry->refresh_at : !first;
    bool failed = false;
    first = false;
    if (due) {
      auto r = co_await fetch(c);
      if (!r) {
        log::emit(log::Level::Error, kTarget, "failed to refresh token in background", log::kv("error", error_text(r.error())));
        failed = true;
      } else {
        backoff = kMinWakeInterval;
        entry = c.cache->get(c.key);
      }
    }
    // A failed renewal takes this branch even if an old entry remains. Its refresh point has
    // already passed, so the other branch would retry at the minimum wait each time.
    if (failed || !entry) {
      wait = std::min(backoff, interval);
      // Doubles after the wait is chosen: with a 1 s minimum and a 30 s interval, repeated
      // failures wait 1, 2, 4, 8, 16 and then 30 s. The first turn without an entry is no failure
      // and leaves the backoff alone.
      if (failed) backoff = std::min(backoff * 2, interval);
    } else {
      // The fetch may have taken a while, so the clock is read again. The comparison on the next
      // line keeps the unsigned subtraction from wrapping when the refresh point has passed.
      now = unix_now();
      auto until = entry->refresh_at > now ? std::chrono::seconds(entry->refresh_at - now) : std::chrono::seconds(0);
      // A refresh point 600 s away with a 30 s interval means waking every 30 s, finding nothing
      // due and sleeping again.
      wait = std::clamp<milliseconds>(until, kMinWakeInterval, interval);
    }
    // A stop during the fetch found no wait to cancel, so the flag must be checked before a new
    // wait begins. A stop that comes after this check posts its cancel to the strand, where it
    // runs once the coroutine is suspended in the wait.
    if (stop->stopped()) break;
    timer->expires_after(wait);
    // as_tuple makes a cancelled wait return an error code instead of throwing; the code is
    // ignored because the loop condition decides.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

AuthResult<GrantAnswer> read_token_answer(const oidc_http::Response& response, bool revoked_on_invalid_grant) {
  std::string text = oidc_http::decode_body(response);
  auto doc = base::json::parse(text);
  if (!doc && doc.error().too_deep())
    return std::unexpected(AuthError::wrap(K::JsonError, "error decoding response body: " + doc.error().message));
  // An unparsable body becomes null instead of an error, so an HTML page sent with status 502 is
  // still reported below with its status and text.
  json j = doc ? std::move(*doc) : json(nullptr);
  // The error member is examined before the status, so a 200 answer that carries one is still a
  // failure.
  if (auto err = string_member(j, "error")) {
    // Only a caller that asks for it gets RefreshTokenRevoked; fetch passes false because its
    // grant uses no refresh token.
    if (revoked_on_invalid_grant && *err == "invalid_grant") return fail(K::RefreshTokenRevoked);
    auto desc = string_member(j, "error_description");
    return std::unexpected(AuthError::token_endpoint(static_cast<std::uint16_t>(response.status),
                                                     *err + ": " + desc.value_or("no description")));
  }
  if (response.status < 200 || response.status > 299)
    return std::unexpected(AuthError::token_endpoint(static_cast<std::uint16_t>(response.status), text));
  auto token = string_member(j, "access_token");
  if (!token) return fail(K::GetTokenError);
  return GrantAnswer{std::move(*token), expires_in_of(j), string_member(j, "refresh_token")};
}

asio::awaitable<AuthResult<std::string>> discover_token_endpoint(const oidc_http::Client& client,
                                                                const std::string& issuer_url,
                                                                bool allow_cross_origin) {
  // Checked before anything is sent, so a refused issuer causes no request.
  auto issuer = validate_issuer_url(issuer_url);
  if (!issuer) co_return std::unexpected(issuer.error());
  auto url = http::parse_url_any_scheme(issuer_url + std::string(kDiscoveryPath));
  if (!url) co_return std::unexpected(AuthError::wrap(K::UrlParseError, url.error()));
  auto res = co_await client.request("GET", *url, {}, {});
  if (!res) co_return std::unexpected(AuthError::wrap(K::HttpError, res.error()));
  co_return read_token_endpoint(*issuer, res->body, allow_cross_origin);
}

AuthResult<json> read_response_document(std::string_view body) {
  auto doc = base::json::parse(body);
  if (!doc) return std::unexpected(AuthError::wrap(K::HttpError, base::json::response_body_error(doc.error())));
  return std::move(*doc);
}

AuthResult<std::string> read_token_endpoint(const http::Url& issuer, std::string_view body, bool allow_cross_origin) {
  auto parsed = read_response_document(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& doc = *parsed;
  auto endpoint = string_member(doc, "token_endpoint");
  if (!endpoint) return fail(K::OidcDiscoveryMissingTokenEndpoint);
  auto endpoint_url = http::parse_url(*endpoint);
  if (!endpoint_url) return std::unexpected(AuthError::wrap(K::UrlParseError, endpoint_url.error()));
  // The client's credentials are posted to this endpoint, so a discovery document may not direct
  // them to another origin unless the settings allow it.
  if (!allow_cross_origin && !same_origin(issuer, *endpoint_url))
    return std::unexpected(AuthError::origin_mismatch("token_endpoint", *endpoint));
  return std::move(*endpoint);
}

// Reads the times a token states about itself without checking its signature, so the result says
// nothing about whether the token is genuine.
AuthResult<ExpIatClaim> decode_claims_unverified(std::string_view token) {
  auto parts = jose::split(token);
  if (!parts) return std::unexpected(jwt_invalid(parts.error()));
  auto bad = [](std::string what) {
    return std::unexpected(jwt_invalid(jose::JoseError{jose::JoseError::Kind::Json, std::move(what)}));
  };
  auto parsed = base::json::parse(parts->payload);
  if (!parsed && parsed.error().too_deep()) return bad(parsed.error().message);
  if (!parsed || !parsed->is_object()) return bad("the claims are not a JSON object");
  const json& c = *parsed;
  ExpIatClaim out;
  // Both claims are required and must be non-negative integers; a token lacking both reports exp,
  // the first one tried.
  for (auto [name, slot] : {std::pair{"exp", &out.exp}, std::pair{"iat", &out.iat}}) {
    auto it = c.find(name);
    if (it == c.end()) return bad(std::string("missing field `") + name + "`");
    if (!it->is_number_unsigned()) return bad(std::string("invalid type for `") + name + "`");
    *slot = it->get<std::uint64_t>();
  }
  return out;
}

bool StopSignal::request() {
  // Set before the timer is looked at, so a task that has been spawned but has not yet published
  // its timer still sees the stop at its first loop check, even though this call returns false.
  stopped_.store(true);
  std::lock_guard lock(mutex_);
  if (!timer_) return false;
  // An Asio timer is not safe for concurrent use, so the cancel runs on the timer's own executor,
  // the task's strand. The lambda's copy of the pointer keeps the timer alive until then.
  asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
  return true;
}

void StopSignal::publish(std::shared_ptr<asio::steady_timer> timer) {
  std::lock_guard lock(mutex_);
  timer_ = std::move(timer);
}

void StopSignal::unpublish() {
  std::lock_guard lock(mutex_);
  timer_.reset();
}

// The last handle stops the refresh task; with no task left to take the signal
// (never started, or ended by its drain) that is logged.
OidcTokenProvider::Shared::~Shared() {
  // The stop pointer is null when initialize never ran.
  if (!stop || !stop->request())
    log::emit(log::Level::Debug, kTarget, "Failed to send shutdown signal", log::kv("error", "channel closed"));
}

AuthResult<OidcTokenProvider> OidcTokenProvider::create(OidcProviderSettings settings) {
  auto issuer = validate_issuer_url(settings.issuer_url);
  if (!issuer) return std::unexpected(issuer.error());
  oidc_http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.timeout = settings.timeout.value_or(kDefaultRequestTimeout);
  options.tls = settings.tls;
  auto client = oidc_http::Client::create(std::move(options));
  if (!client) return std::unexpected(AuthError::wrap(K::HttpError, client.error()));
  auto shared = std::make_shared<Shared>();
  shared->client = std::move(*client);
  return OidcTokenProvider(std::move(settings), std::move(shared));
}

// The key is computed from the member settings_, because s has already been moved from; settings_
// must therefore stay declared before key_.
OidcTokenProvider::OidcTokenProvider(OidcProviderSettings s, std::shared_ptr<Shared> shared)
    : settings_(std::move(s)), key_(key_of(settings_)), shared_(std::move(shared)) {}

AuthResult<std::string> OidcTokenProvider::get_token() const {
  auto entry = shared_->cache->get(cache_key());
  // A token within kExpiryMargin of its expiry counts as absent. Nothing is fetched here: the
  // caller gets GetTokenError until a fetch has stored a newer one.
  if (entry && entry->expires_at > unix_now() + kExpiryMargin) return std::move(entry->access_token);
  return fail(K::GetTokenError);
}

asio::awaitable<AuthResult<std::string>> OidcTokenProvider::fetch_new_token() const {
  // Named, not a temporary: g++ 12 destroys a temporary argument of co_await twice.
  FetchContext context{settings_, shared_->cache, shared_->client, cache_key()};
  co_return co_await fetch(context);
}

asio::awaitable<void> OidcTokenProvider::initialize(asio::any_io_executor ex, TaskStops stops) const {
  {
    // The inner block releases the mutex before the co_await below, since the coroutine may resume
    // on another thread and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(shared_->slot_mutex);
    // The stop signal doubles as the mark that the task was started, so a second call returns at
    // once, without a fetch or another task.
    if (shared_->stop) co_return;
    shared_->stop = std::make_shared<StopSignal>();
    FetchContext context{settings_, shared_->cache, shared_->client, cache_key()};
    asio::co_spawn(asio::make_strand(ex), refresh_task(std::move(context), shared_->stop, std::move(stops)), asio::detached);
  }
  // A failure here is only logged; the task, already running, finds no entry on its next turn and
  // fetches again.
  auto first = co_await fetch_new_token();
  if (!first)
    log::emit(log::Level::Warn, kTarget, "Warning: Failed to fetch initial token", log::kv("error", error_text(first.error())));
}

}  // namespace vorn::auth::oidc
