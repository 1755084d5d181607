#include "auth/refresh_token.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/blocking_calls.h"
#include "auth/jwt.h"
#include "auth/oidc.h"
#include "auth/token_time.h"
#include "base/log.h"

namespace vorn::auth::refresh_token {

namespace asio = boost::asio;
using K = AuthError::Kind;
using Clock = std::chrono::steady_clock;

// ---- files ------------------------------------------------------------------------

namespace {

std::string sys_error() { return std::strerror(errno); }

}  // namespace

std::expected<std::shared_ptr<TokenFileLock>, std::string> TokenFileLock::acquire(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::string e = sys_error();
    ::close(fd);
    return std::unexpected(e);
  }
  return std::shared_ptr<TokenFileLock>(new TokenFileLock(fd));
}

TokenFileLock::~TokenFileLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view content,
                                                   const std::function<void()>& before_rename) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return std::unexpected(sys_error());
  auto fail_with = [&](std::string e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  for (std::size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(sys_error());
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_with(sys_error());
  ::close(fd);
  if (before_rename) before_rename();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = sys_error();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The hooks report at the configuration's target: their events are about the
// configured files, whoever calls them.
constexpr std::string_view kFilesTarget = "vorn_config::auth::oidc";

TokenFileReloader token_file_reloader(std::string refresh_path, std::optional<std::string> access_path) {
  return [refresh_path, access_path]() -> std::optional<Reloaded> {
    // A lock file that cannot be opened or locked fails the reload without an event.
    auto lock = TokenFileLock::acquire(oidc::lock_file_path(refresh_path));
    if (!lock) return std::nullopt;
    auto refresh = oidc::read_token_file(refresh_path);  // logs its own failure
    if (!refresh) return std::nullopt;                    // the lock goes with `lock`
    Reloaded out{std::move(*refresh), std::nullopt, std::move(*lock)};
    if (access_path)
      if (auto access = oidc::read_token_file(*access_path)) out.access_token = std::move(*access);
    return out;
  };
}

RotatedTokenPersister token_file_persister(std::string refresh_path, std::optional<std::string> access_path) {
  return [refresh_path, access_path](const std::string& access, const std::string& refresh) {
    if (auto w = write_file_atomic(refresh_path, refresh); !w)
      log::error(kFilesTarget, "failed to write rotated refresh token to " + refresh_path + ": " + w.error());
    else
      log::debug(kFilesTarget, "persisted rotated refresh token to " + refresh_path);
    // Whatever became of the refresh token: the access token on disk must not stay
    // older than the one in use.
    if (access_path)
      if (auto w = write_file_atomic(*access_path, access); !w)
        log::error(kFilesTarget, "failed to write access token to " + *access_path + ": " + w.error());
  };
}

RotatedTokenPersister credentials_file_persister(StoredCredentials record, std::string path) {
  auto shared = std::make_shared<std::pair<std::mutex, StoredCredentials>>();
  shared->second = std::move(record);
  return [shared, path](const std::string& access, const std::string& refresh) {
    std::string text;
    {
      std::lock_guard lock(shared->first);
      shared->second.access_token = access;
      shared->second.refresh_token = refresh;
      text = write_stored_credentials(shared->second, AbsentToken::WriteNull);
    }
    if (auto w = write_file_atomic(path, text); !w)
      log::error(kFilesTarget, "failed to write rotated credentials to " + path + ": " + w.error());
    else
      log::debug(kFilesTarget, "persisted rotated refresh token to " + path);
  };
}

// ---- provider ---------------------------------------------------------------------

struct RefreshTokenProvider::Shared {
  mutable std::shared_mutex mutex;  // guards the three cells below, each copied out or replaced whole
  std::string current_refresh_token;
  std::optional<TokenRecord> token;
  std::optional<std::string> token_endpoint;
  std::shared_ptr<const oidc_http::Client> client;
  std::mutex stop_mutex;
  bool stopped = false;                       // guarded by stop_mutex
  std::shared_ptr<asio::steady_timer> timer;  // guarded by stop_mutex; the task's wait, used on its strand

  // Any thread: flags the stop and cancels the pending wait on the task's strand.
  void request_stop() {
    std::lock_guard lock(stop_mutex);
    stopped = true;
    if (timer) asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
  }
};

struct RefreshTokenProvider::Owners {
  explicit Owners(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  Owners(const Owners&) = delete;
  Owners& operator=(const Owners&) = delete;
  ~Owners() { shared->request_stop(); }
  std::shared_ptr<Shared> shared;
};

RefreshTokenProvider::RefreshTokenProvider(RefreshTokenSettings s, std::shared_ptr<Shared> shared)
    : settings_(std::move(s)), shared_(std::move(shared)), owners_(std::make_shared<Owners>(shared_)) {}

AuthResult<RefreshTokenProvider> RefreshTokenProvider::create(RefreshTokenSettings settings) {
  while (settings.issuer_url.ends_with('/')) settings.issuer_url.pop_back();
  auto issuer = oidc::validate_issuer_url(settings.issuer_url);
  if (!issuer) return std::unexpected(issuer.error());
  oidc_http::ClientOptions options;
  options.timeout = settings.timeout;
  options.tls = settings.tls;
  auto client = oidc_http::Client::create(std::move(options));
  if (!client) return std::unexpected(AuthError::wrap(K::HttpError, client.error()));
  auto shared = std::make_shared<Shared>();
  shared->client = std::move(*client);
  shared->current_refresh_token = settings.refresh_token;
  return RefreshTokenProvider(std::move(settings), std::move(shared));
}

AuthResult<std::string> RefreshTokenProvider::get_token() const {
  std::shared_lock lock(shared_->mutex);
  if (shared_->token && oidc::unix_now() < shared_->token->expires_at) return shared_->token->access_token;
  return fail(K::GetTokenError);
}

std::string RefreshTokenProvider::current_refresh_token() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->current_refresh_token;
}

std::optional<TokenRecord> RefreshTokenProvider::token_record() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->token;
}

asio::awaitable<AuthResult<std::string>> RefreshTokenProvider::token_endpoint() const {
  {
    std::shared_lock lock(shared_->mutex);
    if (shared_->token_endpoint) co_return *shared_->token_endpoint;
  }
  auto endpoint = co_await oidc::discover_token_endpoint(*shared_->client, settings_.issuer_url,
                                                         settings_.allow_cross_origin_endpoints);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  std::unique_lock lock(shared_->mutex);
  shared_->token_endpoint = *endpoint;
  co_return std::move(*endpoint);
}

namespace {
// The refresh instant for a token with `lifetime` seconds left: two thirds of the
// way, and no sooner than `floor` from now.
Clock::time_point refresh_instant(std::uint64_t lifetime, std::chrono::milliseconds floor) {
  auto now = Clock::now();
  auto delay = secs(two_thirds(lifetime));
  // Compared in whole seconds: a huge delay does not fit in milliseconds.
  if (delay < std::chrono::ceil<std::chrono::seconds>(floor)) return base::deadline_after(now, floor);
  return base::deadline_after(now, delay);
}
}  // namespace

asio::awaitable<AuthResult<void>> RefreshTokenProvider::refresh() const {
  auto endpoint = co_await token_endpoint();
  if (!endpoint) co_return std::unexpected(endpoint.error());
  std::shared_ptr<TokenFileLock> held;  // released on every way out
  std::string refresh_token;
  if (settings_.reloader) {
    // The lock wait may be long (another process is mid-grant): off the runtime threads.
    std::optional<Reloaded> reloaded;
    try {
      const TokenFileReloader& reload = settings_.reloader;
      reloaded = co_await blocking::run(reload);
    } catch (const std::exception& e) {
      co_return std::unexpected(AuthError::wrap(K::GetTokenError, e.what()));
    }
    if (!reloaded) co_return fail(K::GetTokenError);
    held = std::move(reloaded->lock);
    refresh_token = reloaded->refresh_token;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->current_refresh_token = reloaded->refresh_token;
    }
    if (reloaded->access_token) {
      if (auto claims = oidc::decode_claims_unverified(*reloaded->access_token)) {
        auto now = oidc::unix_now();
        std::uint64_t life = claims->exp > claims->iat ? claims->exp - claims->iat : 0;
        if (now < claims->iat + two_thirds(life)) {  // at most exp: no overflow
          // Another process has just refreshed: take its token over.
          std::uint64_t left = claims->exp > now ? claims->exp - now : 0;
          std::unique_lock lock(shared_->mutex);
          shared_->token = TokenRecord{*reloaded->access_token, refresh_instant(left, settings_.min_refresh_delay),
                                       claims->exp};
          co_return AuthResult<void>{};
        }
      }
    }
  } else {
    refresh_token = current_refresh_token();
  }
  auto url = http::parse_url(*endpoint);
  if (!url) co_return std::unexpected(AuthError::wrap(K::UrlParseError, url.error()));
  // (g++ 12 cannot compile braced lists of strings inside a coroutine.)
  // Before the grant: a rotated refresh token whose times cannot be recorded would
  // be lost with the answer.
  if (auto clock = oidc::unix_now_checked(); !clock) co_return std::unexpected(clock.error());
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", refresh_token);
  form.emplace_back("client_id", settings_.client_id);
  oidc_http::Client::Headers headers;
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto res = co_await shared_->client->request("POST", *url, std::move(headers), oidc_http::form_body(form));
  if (!res) co_return std::unexpected(AuthError::wrap(K::HttpError, res.error()));
  auto answer = oidc::read_token_answer(*res, true);
  if (!answer) co_return std::unexpected(answer.error());
  auto now = oidc::unix_now();
  auto refresh_at = refresh_instant(answer->expires_in, settings_.min_refresh_delay);
  if (answer->refresh_token) {
    {
      std::unique_lock lock(shared_->mutex);
      shared_->current_refresh_token = *answer->refresh_token;
    }
    if (settings_.persister) {
      // Its writes are flushed to disk: off the runtime threads, and waited for, so
      // the lock is released only once the successor is on disk.
      auto persist = [persister = settings_.persister, access = answer->access_token,
                      rotated = *answer->refresh_token] {
        persister(access, rotated);
        return 0;
      };
      std::optional<std::string> failure;
      try {
        co_await blocking::run(persist);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "the persister ended by an exception of unknown type";
      }
      if (failure)
        log::emit(log::Level::Error, kTarget, "failed to persist rotated refresh token; the copy on disk is now stale",
                  log::kv("error", *failure));
    }
  }
  std::unique_lock lock(shared_->mutex);
  shared_->token = TokenRecord{std::move(answer->access_token), refresh_at, add_secs(now, answer->expires_in)};
  co_return AuthResult<void>{};
}

void RefreshTokenProvider::stop() const { shared_->request_stop(); }

asio::awaitable<void> background_refresh_task(RefreshTokenProvider provider, TaskStops stops) {
  LiveTask counted;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard lock(provider.shared_->stop_mutex);
    if (provider.shared_->stopped) co_return;
    provider.shared_->timer = timer;
  }
  // Unpublishes the timer however the frame goes (its end, or its runtime destroyed
  // under it), so a later stop never posts to a dead executor.
  struct Unpublish {
    std::shared_ptr<RefreshTokenProvider::Shared> shared;
    std::shared_ptr<asio::steady_timer> timer;
    ~Unpublish() {
      std::lock_guard lock(shared->stop_mutex);
      if (shared->timer == timer) shared->timer.reset();
    }
  } unpublish{provider.shared_, timer};
  // After the timer is published, so a request that comes now cancels its wait.
  StopHook hook(stops, [shared = provider.shared_] { shared->request_stop(); });
  auto stopped = [&] {
    std::lock_guard lock(provider.shared_->stop_mutex);
    return provider.shared_->stopped;
  };
  // One timer for the task's whole life: each wait reuses it.
  while (!stopped()) {
    auto record = provider.token_record();
    if (!record) break;
    timer->expires_at(record->refresh_at);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped()) break;
    auto r = co_await provider.refresh();
    if (r) continue;
    if (r.error().kind == K::RefreshTokenRevoked) {
      log::emit(log::Level::Error, kTarget, "refresh token revoked; re-run `vornctl login`");
      break;
    }
    log::emit(log::Level::Warn, kTarget, "background token refresh failed; retrying in 30s",
              log::kv("error", r.error().chain()));
    if (stopped()) break;  // a stop during the grant: its cancel found no wait
    timer->expires_after(provider.settings_.retry_delay);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<AuthResult<void>> RefreshTokenProvider::initialize(asio::any_io_executor ex, TaskStops stops) {
  bool seeded = false;
  if (auto initial = std::exchange(settings_.access_token, std::nullopt)) {
    auto now = oidc::unix_now();
    auto exp = jwt::decode_exp_unverified(*initial);
    if (exp && *exp > now) {
      {
        std::unique_lock lock(shared_->mutex);
        shared_->token = TokenRecord{*initial, refresh_instant(*exp - now, settings_.min_refresh_delay), *exp};
      }
      log::emit(log::Level::Debug, kTarget, "seeded token cache from initial access token", log::kv("exp", *exp));
      seeded = true;
    } else {
      log::emit(log::Level::Debug, kTarget, "initial access token is expired; fetching a new one");
    }
  }
  if (!seeded) {
    auto r = co_await refresh();
    if (!r) {
      log::emit(log::Level::Error, kTarget, "failed to obtain initial OIDC token; re-run `vornctl login`",
                log::kv("error", r.error().chain()));
      co_return std::unexpected(r.error());
    }
  }
  // The task's own handle holds no owner share: only the callers' handles keep it going.
  RefreshTokenProvider own = *this;
  own.owners_.reset();
  asio::co_spawn(asio::make_strand(ex), background_refresh_task(std::move(own), std::move(stops)), asio::detached);
  co_return AuthResult<void>{};
}

}  // namespace vorn::auth::refresh_token
