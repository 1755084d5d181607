// The refresh-token source of OIDC links: a provider that trades its refresh token
// for access tokens at the issuer's token endpoint, keeps the current one in a
// token cell and renews it from a background task; and the hooks that keep a
// rotated refresh token on disk (token files under a cross-process lock, or the
// command-line tool's stored login).
//
// A provider is a handle: copies share the cells, the client and the hooks. Each
// cell is behind its own reader-writer lock, held only to copy out or replace a
// value. The one lock held across network waits is the TokenFileLock, which orders
// every process that shares one refresh-token file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/credentials.h"
#include "auth/errors.h"
#include "auth/oidc_http.h"
#include "auth/task_stops.h"

namespace vorn::auth::refresh_token {

inline constexpr std::string_view kTarget = "vorn_auth::refresh_token";
// No renewal sooner than this after a token was recorded: a token endpoint that
// answers with a tiny expires_in cannot make the task spin.
inline constexpr std::chrono::seconds kMinRefreshDelay{61};
inline constexpr std::chrono::seconds kRetryDelay{30};

// An exclusive flock on "<refresh token file>.lock", released when dropped.
class TokenFileLock {
 public:
  // Blocks until the lock is free.
  static std::expected<std::shared_ptr<TokenFileLock>, std::string> acquire(const std::string& lock_path);
  ~TokenFileLock();
  TokenFileLock(const TokenFileLock&) = delete;
  TokenFileLock& operator=(const TokenFileLock&) = delete;

 private:
  explicit TokenFileLock(int fd) : fd_(fd) {}
  int fd_;
};

struct Reloaded {
  std::string refresh_token;
  std::optional<std::string> access_token;
  std::shared_ptr<TokenFileLock> lock;
};
// Re-reads the token files under their lock; nothing when they cannot be read.
using TokenFileReloader = std::function<std::optional<Reloaded>()>;
// Writes a rotated pair (access token, refresh token); reports its own failures.
using RotatedTokenPersister = std::function<void(const std::string& access_token, const std::string& refresh_token)>;

// Replaces `path` with `content` so that a crash leaves either the old or the new
// file, never a truncated one: a 0600 temporary beside it, flushed to disk, renamed
// over it, and the directory flushed. A missing directory is made with mode 0700.
// `before_rename` runs after the temporary is on disk (tests stop there to stand for a crash).
std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view content,
                                                   const std::function<void()>& before_rename = {});

// The hooks of a refresh_token_file (and its optional access_token_file).
TokenFileReloader token_file_reloader(std::string refresh_path, std::optional<std::string> access_path);
RotatedTokenPersister token_file_persister(std::string refresh_path, std::optional<std::string> access_path);
// Rewrites the stored login with the rotated pair.
RotatedTokenPersister credentials_file_persister(StoredCredentials record, std::string path);

struct RefreshTokenSettings {
  std::string refresh_token;
  std::string issuer_url;  // trailing "/" removed by create
  std::string client_id;
  std::optional<std::string> access_token;  // used once by initialize
  std::optional<std::chrono::milliseconds> timeout;
  RotatedTokenPersister persister;  // may be empty
  TokenFileReloader reloader;       // may be empty
  std::shared_ptr<const net::TlsClientContext> tls;  // system roots when empty
  // Floors and the retry wait of the background task; tests shorten them.
  std::chrono::milliseconds min_refresh_delay = kMinRefreshDelay;
  std::chrono::milliseconds retry_delay = kRetryDelay;
  // A token endpoint on another origin than the issuer's is refused unless this is
  // set: the refresh token goes to that endpoint.
  bool allow_cross_origin_endpoints = false;
};

struct TokenRecord {
  std::string access_token;
  std::chrono::steady_clock::time_point refresh_at;
  std::uint64_t expires_at = 0;
};

class RefreshTokenProvider {
 public:
  static AuthResult<RefreshTokenProvider> create(RefreshTokenSettings settings);

  // The current token until its expires_at; GetTokenError otherwise.
  AuthResult<std::string> get_token() const;
  // Seeds the cell from a fresh initial access token or runs a first grant, then
  // starts the background task on `ex`. A failed first grant is the caller's error.
  // The task ends on revocation, on stop(), when either of `stops` is requested, or
  // when the last handle other than its own goes: a source that nobody asks for
  // tokens any more does not go on rotating its refresh token.
  boost::asio::awaitable<AuthResult<void>> initialize(boost::asio::any_io_executor ex, TaskStops stops = {});
  // One grant (discovery the first time).
  boost::asio::awaitable<AuthResult<void>> refresh() const;
  // Ends the background task at its next wait.
  void stop() const;

  std::string current_refresh_token() const;
  std::optional<TokenRecord> token_record() const;
  const RefreshTokenSettings& settings() const { return settings_; }

  struct Shared;
  struct Owners;

 private:
  RefreshTokenProvider(RefreshTokenSettings s, std::shared_ptr<Shared> shared);
  boost::asio::awaitable<AuthResult<std::string>> token_endpoint() const;
  friend boost::asio::awaitable<void> background_refresh_task(RefreshTokenProvider provider, TaskStops stops);

  RefreshTokenSettings settings_;
  std::shared_ptr<Shared> shared_;
  // Held by every handle but the task's own; its release stops the task.
  std::shared_ptr<Owners> owners_;
};

boost::asio::awaitable<void> background_refresh_task(RefreshTokenProvider provider, TaskStops stops = {});

}  // namespace vorn::auth::refresh_token
