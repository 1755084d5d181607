// Shared-secret tokens: "id:timestamp:nonce:claims:mac", made fresh for every
// message and checked with HMAC-SHA256 in constant time, with optional replay
// detection. One SharedSecret is both a provider and a verifier; its state is shared
// by every copy through the owning shared_ptr.
//
// A token may be made ahead (prepare_token), by a caller with idle time before its
// next message: the next get_token hands it out, once, if it carries the current
// second and the key pair still installed; otherwise it is dropped and a token
// made then. Either way every message gets a token of its own, of this second.
//
// A busy sender's tokens are made on another thread: once one secret has handed
// out kBusyFrom tokens in one second, one of the process's token threads makes
// a batch of them ahead for that second (a few hundred microseconds of a fast sender's
// tokens, so a token thread slow to be scheduled still keeps up), and tops it
// up whenever it runs low, handing each few over as it makes them. Each is handed out once, and only in the second it
// carries, under the key pair it was made with; a batch of a past second, of
// replaced keys or of the parent of a forked process is dropped unused.
// Without a token thread (on one processor, or none could be started) and
// while the batch is empty, get_token makes the token itself. There are a few
// token threads at most (see token_threads_at_most), started as busy secrets
// ask at once, and each secret's refill is made by one of them at a time.
//
// A sender that keeps a TokenCursor (a session keeps one for its steps) takes
// the batch a whole hand-over at a time, under one lock, and then hands its
// tokens out one by one with no lock or atomic update at all; the cursor drops
// what it holds once that is of a past second, of replaced keys or of the
// parent of a forked process, as the batch does.
//
// Locks: `mls_keys` is a reader-writer lock held while a token is made ahead (so
// one kept past a key installation is dropped) and while keys are copied or
// installed; the replay cache is a mutex held for one whole check; the token
// made ahead (and the batch made on a token thread) has a lock of its own,
// taken after `mls_keys` when both are held. A token thread holds none of
// them: it writes under the claims installed as it starts, read through an
// atomic pointer, marks what it makes with their count so the senders drop
// what was made under replaced keys, and hands its tokens over through a
// list it pushes onto without a lock. None is held across a suspension point.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/errors.h"
#include "auth/jwt.h"
#include "base/short_lock.h"
#include "crypto/hmac.h"

namespace vorn::auth {

struct ExportedIdentity;
class SharedSecret;
struct HandedOver;

// One sender's run of tokens made on a token thread (see
// SharedSecret::get_token(TokenCursor&)): used by one sender at a time (a
// session's steps, which never run at once), never by two threads at once.
// What it still holds when it goes is dropped unused.
class TokenCursor {
 public:
  TokenCursor() = default;
  ~TokenCursor() { drop(); }
  TokenCursor(const TokenCursor&) = delete;
  TokenCursor& operator=(const TokenCursor&) = delete;
  TokenCursor(TokenCursor&& other) noexcept
      : held_(std::exchange(other.held_, nullptr)), next_(other.next_), of_(std::exchange(other.of_, 0)) {}
  TokenCursor& operator=(TokenCursor&& other) noexcept {
    if (this != &other) {
      drop();
      held_ = std::exchange(other.held_, nullptr);
      next_ = other.next_;
      of_ = std::exchange(other.of_, 0);
    }
    return *this;
  }

  // Tokens it holds that are not handed out yet (some may be too old by now).
  std::size_t held() const;

 private:
  friend class SharedSecret;
  void drop();
  // The next token of the hand-over it holds (there is one).
  std::string take();

  HandedOver* held_ = nullptr;         // a hand-over of SharedSecret's, owned here
  std::size_t next_ = 0;               // its next token
  std::uint64_t of_ = 0;               // whose tokens they are (SharedSecret::serial_)
};

struct SharedSecretConfig {
  std::optional<std::size_t> replay_cache_size;
  std::string id;
  std::string secret;
  std::chrono::seconds validity{3600};
  std::chrono::seconds clock_skew{5};
  static SharedSecretConfig make(std::string id, std::string secret) {
    SharedSecretConfig c;
    c.id = std::move(id);
    c.secret = std::move(secret);
    return c;
  }
};

struct ParsedToken {
  std::string id;
  std::uint64_t timestamp = 0;
  std::string nonce;
  std::string claims;
  std::string mac;
};

class SharedSecret : public std::enable_shared_from_this<SharedSecret> {
 public:
  static constexpr std::size_t kMinSecretBytes = 32;
  static constexpr std::size_t kDefaultReplayCapacity = 4096;
  // Tokens handed out in one second from which a secret counts as busy and has
  // its tokens made on a token thread; how many that thread keeps at most,
  // how few left ask it for more, and how many it hands over at a time. What
  // is left when it is asked covers the time it takes to wake on a busy host
  // (a sender at a microsecond a message draws 1024 in a millisecond), so
  // the sender seldom makes one itself; each refill makes more than 1024, so
  // the thread is woken at most once per 1024 tokens: the wake-up cost a fast
  // 64 B session publisher about 1 % of its thread when it came every 512
  // (the futex wake, some microseconds, in the sender). A busy secret keeps
  // about 600 KB of tokens.
  static constexpr std::size_t kBusyFrom = 64;
  static constexpr std::size_t kBatchTokens = 2048;
  static constexpr std::size_t kRefillBelow = 1024;
  static constexpr std::size_t kHandOverTokens = 32;

  SharedSecret() = default;
  ~SharedSecret();
  SharedSecret(const SharedSecret&) = delete;
  SharedSecret& operator=(const SharedSecret&) = delete;

  static AuthResult<std::shared_ptr<SharedSecret>> make(std::string id, std::string secret);
  static AuthResult<std::shared_ptr<SharedSecret>> from_config(SharedSecretConfig config);

  AuthResult<std::string> get_token() const;
  // The same for a sender that keeps `cursor`: a token of the hand-over the
  // cursor holds while it is good, else the cursor takes the oldest kept one
  // whole (one lock for all its tokens); with none kept, the token get_token()
  // would hand out. Each token is handed out once, of the second it is asked
  // in, under the keys installed then, in this process.
  AuthResult<std::string> get_token(TokenCursor& cursor) const;
  // Makes the token the next get_token in this second hands out, unless one is
  // kept for this second already. True when it made one; then, with `made`,
  // a copy of it is written there (for a caller that prepares what the
  // message carrying it needs, see datapath::header_mac::prepare_next_identity).
  bool prepare_token(std::string* made = nullptr) const;
  // How many of the tokens handed out were made on a token thread.
  std::uint64_t tokens_made_elsewhere() const { return made_elsewhere_.load(std::memory_order_relaxed); }
  // A token thread's part: makes a batch for the current second, unless
  // what is kept is enough.
  void refill_batch() const;
  static AuthResult<ParsedToken> parse_token(std::string_view token);
  AuthResult<void> verify(std::string_view token) const;
  AuthResult<void> check_replay(std::string_view nonce, std::uint64_t timestamp, std::uint64_t now) const;
  AuthResult<nlohmann::json> get_claims(std::string_view token) const;
  // As get_claims, for a token that stands for a key long after it was made (an
  // MLS member's credential): its age and the replay cache are not consulted.
  AuthResult<nlohmann::json> get_credential_claims(std::string_view token) const;
  static std::string claims_segment(std::span<const std::uint8_t> public_key);

  MlsKeyPair get_mls_signature_keys() const;
  bool has_mls_signature_keys() const;
  void install_mls_keys(Bytes secret_key, Bytes public_key);
  ExportedIdentity export_identity() const;
  AuthResult<std::shared_ptr<SharedSecret>> from_exported_identity(const ExportedIdentity& record) const;

  const std::string& id() const { return id_; }
  const std::string& unique_id() const { return unique_id_; }

 private:
  AuthResult<void> verify_mac(std::string_view token, bool current) const;
  AuthResult<nlohmann::json> claims_of(std::string_view token, bool current) const;
  // Sets the secret and the HMAC key prepared from it.
  void set_secret(std::string secret);
  // Hands a refill of the batch to the token threads.
  void ask_refill(std::uint64_t forks) const;
  // Moves what a token thread handed over into the batch, dropping what is
  // not of `now` and `forks`; ahead_mu_ is held.
  void take_handed(std::uint64_t now, std::uint64_t forks) const;
  static void drop_handed(HandedOver* list);
  // ahead_mu_ is held for the rest. The batch brought up to date for `now`
  // and `forks` (what was handed over taken in, what is stale dropped).
  void refresh_batch_locked(std::uint64_t now, std::uint64_t forks) const;
  // Counts `n` tokens handed out in this second; true when the token threads
  // are to be asked for a refill now.
  bool count_taken_locked(std::size_t n, std::uint64_t forks) const;
  // The batch's oldest hand-over, taken out whole; `first` is its first token
  // not handed out yet. Null when the batch is empty.
  HandedOver* pop_batch_locked(std::size_t& first) const;
  void clear_batch_locked() const;
  // The token made ahead, taken out; nullopt when none is kept or it is not
  // of `now` and `forks` (then it is dropped). ahead_mu_ is held: a sender
  // whose batch is empty looks for it under the lock it took the batch under.
  std::optional<std::string> take_ahead_locked(std::uint64_t now, std::uint64_t forks) const;
  // A fresh token carrying `now`, under the claims installed now.
  std::string write_token(std::uint64_t now) const;
  // Fresh tokens carrying `now` and `claims` into `out` (at most
  // kHandOverTokens of them), each what write_token makes, their MACs hashed
  // side by side: a batch's MACs cost a token thread about half as much that
  // way.
  void write_tokens(std::uint64_t now, std::string_view claims, std::span<std::string> out) const;
  // Makes `segment` the claims new tokens carry, marked with the count of
  // key pairs installed it stands for; before the secret is shared, or with
  // keys_mu_ held whole.
  void set_claims(std::string segment, std::uint64_t keys);
  // The same, marked with the count installed now: a secret's first claims.
  void set_claims(std::string segment) {
    set_claims(std::move(segment), keys_installed_.load(std::memory_order_relaxed));
  }

  std::string id_;
  std::string unique_id_;
  std::string secret_;
  // Every token made and every one checked is MACed under this: prepared once,
  // as preparing it per token cost as much as the rest of the MAC.
  crypto::HmacSha256Key mac_key_{std::span<const std::uint8_t>()};
  std::chrono::seconds validity_{3600};
  std::chrono::seconds clock_skew_{5};
  bool replay_enabled_ = false;
  std::size_t replay_capacity_ = kDefaultReplayCapacity;

  mutable std::mutex replay_mu_;
  mutable std::set<std::pair<std::string, std::uint64_t>> replay_set_;
  mutable std::deque<std::pair<std::string, std::uint64_t>> replay_queue_;

  mutable std::shared_mutex keys_mu_;
  Bytes mls_secret_;
  Bytes mls_public_;
  bool has_mls_keys_ = false;
  // The claims segment of the key pair installed now, with the count of key
  // pairs installed when it was (what keys_installed_ reads while it is the
  // current one). Replaced, never changed, under keys_mu_ held whole, and
  // read without a lock; each one made is kept while the secret lives, as a
  // token thread may still be writing under one replaced (a key pair is
  // installed a few times at most).
  struct Claims {
    std::string segment;
    std::uint64_t keys = 0;
  };
  std::atomic<const Claims*> claims_{nullptr};
  std::vector<std::unique_ptr<const Claims>> claims_made_;  // guarded by keys_mu_

  // Taken for a few stores at a time by the senders (never by the token
  // thread): one that finds it taken spins before it sleeps.
  mutable base::ShortLock ahead_mu_;
  mutable std::string ahead_;              // guarded by ahead_mu_; empty: none kept
  mutable std::uint64_t ahead_secs_ = 0;   // guarded by ahead_mu_: the second it carries
  mutable std::uint64_t ahead_forks_ = 0;  // guarded by ahead_mu_: the forks counted when it was made
  // The batch made on a token thread, all of one second and one key pair:
  // the hand-overs in the order made, the first one's first `batch_used_`
  // tokens handed out already; `batch_size_` tokens in all not handed out.
  mutable HandedOver* batch_first_ = nullptr;  // guarded by ahead_mu_
  mutable HandedOver* batch_last_ = nullptr;   // guarded by ahead_mu_
  mutable std::size_t batch_used_ = 0;         // guarded by ahead_mu_
  mutable std::size_t batch_size_ = 0;         // guarded by ahead_mu_
  mutable std::uint64_t batch_secs_ = 0;   // guarded by ahead_mu_
  mutable std::uint64_t batch_forks_ = 0;  // guarded by ahead_mu_
  // What a token thread has made and not yet seen taken into the batch,
  // newest first (see refill_batch); taken by the senders under ahead_mu_.
  mutable std::atomic<HandedOver*> handed_{nullptr};
  // The batch's size as the senders last left it, for the token threads.
  mutable std::atomic<std::size_t> kept_{0};  // written under ahead_mu_
  // A refill asked of the token threads and not yet made (in the process of
  // that fork generation): set by the senders, cleared by the token thread
  // that made it. While it is set the secret is not asked for again, so no
  // two token threads make its tokens at once.
  mutable std::atomic<bool> refill_asked_{false};  // set under ahead_mu_
  mutable std::uint64_t asked_forks_ = 0;          // guarded by ahead_mu_
  // Tokens handed out in the second `taken_secs_` (which a token thread
  // reads to stop a refill the senders have left behind).
  mutable std::atomic<std::uint64_t> taken_secs_{0};  // written under ahead_mu_
  mutable std::size_t taken_in_second_ = 0;           // guarded by ahead_mu_
  mutable std::atomic<std::uint64_t> made_elsewhere_{0};
  // This secret among every one the process has made: what a cursor's tokens
  // are checked against (an address could be a later secret's).
  const std::uint64_t serial_ = next_serial();
  static std::uint64_t next_serial();
  // Key pairs installed so far, written under keys_mu_ held whole: each
  // hand-over carries the count it was made under, and a cursor's tokens are
  // handed out only while it still holds.
  std::atomic<std::uint64_t> keys_installed_{0};
};

// A few tokens a token thread made, of one second, key pair and fork
// generation, handed over together.
struct HandedOver {
  std::array<std::string, SharedSecret::kHandOverTokens> tokens;
  std::size_t count = 0;
  std::uint64_t secs = 0;
  std::uint64_t forks = 0;
  std::uint64_t keys = 0;
  HandedOver* next = nullptr;
};

// How many token threads this process starts at most: a quarter of its
// processors, at least one; none on one processor.
std::size_t token_threads_at_most();
// For tests: `most`, when set, gives that bound instead (read at each ask;
// threads already started stay).
void set_token_threads_for_test(std::size_t (*most)());
// For tests: `hook`, when set, is called on the token thread with each secret
// whose refill it is about to make, holding what it holds while it makes it.
void set_refill_hook_for_test(void (*hook)(const SharedSecret&));

inline std::size_t TokenCursor::held() const { return held_ == nullptr ? 0 : held_->count - next_; }

}  // namespace vorn::auth
