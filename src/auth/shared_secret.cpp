#include "auth/shared_secret.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>
#include <span>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "auth/auth_provider.h"
#include "auth/token_time.h"
#include "base/base64.h"
#include "base/prefetch.h"
#include "base/bounded_json.h"
#include "base/utf8.h"
#include "crypto/hmac.h"

namespace vorn::auth {

namespace {

using K = AuthError::Kind;
constexpr char kIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Unicode White_Space in UTF-8: the ASCII ones, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d == 0x85 || d == 0xA0) return true;
    }
    if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return true;
    if (c == 0xE2 && i + 2 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      auto e = static_cast<unsigned char>(s[i + 2]);
      if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return true;
      if (d == 0x81 && e == 0x9F) return true;
    }
    if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return true;
  }
  return false;
}

std::string random_suffix() {
  std::string out;
  while (out.size() < 8) {
    unsigned char b = 0;
    RAND_bytes(&b, 1);
    if (b < 248) out += kIdAlphabet[b % 62];  // 248 = 4 * 62: no bias
  }
  return out;
}

std::optional<std::uint64_t> parse_timestamp(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Every message an application sends carries a token made here, and every one
// it receives is checked here: the library's own HMAC-SHA256, as OpenSSL's
// one-shot HMAC looked the digest up and built a context per call, which cost
// more than the hashing; the key is prepared once per secret (set_secret).
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A token's nonce only has to be unique (a verifier refuses one it has seen),
// and it travels in clear. It comes from a per-thread pool of the secure
// generator's bytes, drawn a few hundred nonces at a time: a call into the
// generator for each token (its locks and fork check) cost more than the rest
// of the token. A forked child drops the pool it inherited, so no two
// processes hand out the same bytes.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kPooledNonces = 256;
std::atomic<std::uint64_t> g_fork_generation{0};
extern "C" void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

void next_nonce(std::span<std::uint8_t, kNonceBytes> out) {
  static const int registered = ::pthread_atfork(nullptr, nullptr, count_fork_in_child);
  (void)registered;
  struct Pool {
    std::array<std::uint8_t, kNonceBytes * kPooledNonces> bytes{};
    std::size_t used = kNonceBytes * kPooledNonces;
    std::uint64_t generation = 0;
  };
  thread_local Pool pool;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.used == pool.bytes.size() || pool.generation != generation) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
      // The generator failed: this nonce is asked of it alone, as it always was.
      RAND_bytes(out.data(), static_cast<int>(out.size()));
      return;
    }
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, kNonceBytes);
  pool.used += kNonceBytes;
}

bool is_utf8(const Bytes& b) { return base::is_valid_utf8(std::span<const std::uint8_t>(b)); }

}  // namespace

AuthResult<std::shared_ptr<SharedSecret>> SharedSecret::make(std::string id, std::string secret) {
  return from_config(SharedSecretConfig::make(std::move(id), std::move(secret)));
}

AuthResult<std::shared_ptr<SharedSecret>> SharedSecret::from_config(SharedSecretConfig c) {
  if (c.id.empty() || c.id.find(':') != std::string::npos || has_white_space(c.id)) return fail(K::TokenMalformed);
  if (c.secret.size() < kMinSecretBytes) return fail(K::HmacKeyTooShort);
  auto keys = auth_provider::generate_mls_signature_keys();
  if (!keys) return std::unexpected(keys.error());
  auto s = std::make_shared<SharedSecret>();
  s->unique_id_ = c.id + "_" + random_suffix();
  s->id_ = std::move(c.id);
  s->set_secret(std::move(c.secret));
  s->validity_ = c.validity;
  s->clock_skew_ = c.clock_skew;
  s->replay_enabled_ = c.replay_cache_size.has_value();
  s->replay_capacity_ = c.replay_cache_size.value_or(kDefaultReplayCapacity);
  s->set_claims(claims_segment(keys->second));
  s->mls_secret_ = std::move(keys->first);
  s->mls_public_ = std::move(keys->second);
  s->has_mls_keys_ = true;
  return s;
}

std::string SharedSecret::claims_segment(std::span<const std::uint8_t> public_key) {
  nlohmann::json j = {{"pubkey", jose::b64_encode(public_key)}};
  return jose::b64url_encode(j.dump());
}

void SharedSecret::set_secret(std::string secret) {
  secret_ = std::move(secret);
  mac_key_ = crypto::HmacSha256Key(bytes_of(secret_));
}

namespace {

// The process's token threads: each takes the next busy secret that asked and
// makes a batch for it. A secret asks again only once its refill is made, so
// two threads never make one secret's tokens at once; there are at most a
// quarter of the processors' worth of them (one on a small machine), started
// one by one when every one running is busy, so one busy secret keeps one
// thread and four busy secrets (a bench process's four publishers) are not
// all served by one. A forked child has none of its parent's threads: it
// makes a set of its own when first asked, and leaves the state it inherited
// untouched (its lock may have been held at the fork).
std::atomic<std::size_t (*)()> g_threads_for_test{nullptr};
std::atomic<void (*)(const SharedSecret&)> g_refill_hook{nullptr};
// Set as the process exits: no refill is made from then on.
std::atomic<bool> g_exiting{false};
extern "C" void stop_refills_at_exit();

class TokenThreads {
 public:
  // Asks for a batch for `secret`; false when no token thread runs here.
  static bool ask(std::weak_ptr<const SharedSecret> secret, std::uint64_t forks) {
    const std::size_t most = at_most();
    if (most == 0) return false;
    // The library's cleanup at exit frees the locks of the generator the
    // nonces are drawn from, which a refill takes every few hundred tokens:
    // a token thread still refilling then crashed the process as it ended.
    // Registered after that cleanup (the secret asking was made with the
    // library), this runs before it and waits for the refills under way.
    static const int stops_at_exit = std::atexit(stop_refills_at_exit);
    (void)stops_at_exit;
    TokenThreads* t = current.load(std::memory_order_acquire);
    while (t == nullptr || t->forks_ != forks) {
      // No lock: one left held by a thread the fork did not copy would stop
      // the child here. Never freed: a set lives as long as the process (or,
      // in a child, stays as the fork left it).
      auto* fresh = new TokenThreads(forks);
      if (current.compare_exchange_strong(t, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        t = fresh;
      } else {
        delete fresh;
      }
    }
    {
      std::lock_guard lock(t->mu_);
      // One more when more secrets wait than threads do, up to the bound.
      if (t->asked_.size() >= t->idle_ && t->started_ < most && t->start()) ++t->started_;
      if (t->started_ == 0) return false;
      t->asked_.push_back(std::move(secret));
    }
    t->cv_.notify_one();
    return true;
  }

  static std::size_t at_most() {
    if (auto f = g_threads_for_test.load(std::memory_order_relaxed)) return f();
    // On one processor a thread would only take turns with the sender.
    static const std::size_t most = [] {
      const unsigned n = std::thread::hardware_concurrency();
      return n == 1 ? std::size_t{0} : std::max<std::size_t>(1, n / 4);
    }();
    return most;
  }

 private:
  explicit TokenThreads(std::uint64_t forks) : forks_(forks) {}
  // mu_ is held.
  bool start() {
    try {
      std::thread([this] { run(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  void run() {
    ::pthread_setname_np(::pthread_self(), "vorn-tokens");
    for (;;) {
      std::weak_ptr<const SharedSecret> next;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [this] { return !asked_.empty(); });
        --idle_;
        next = std::move(asked_.front());
        asked_.pop_front();
      }
      // A secret gone meanwhile is skipped, and so is every one once the
      // process exits (the two orders are one total order: either the exit
      // sees this refill counted, or this thread sees the exit).
      if (auto secret = next.lock()) {
        refilling_.fetch_add(1);
        if (!g_exiting.load()) secret->refill_batch();
        refilling_.fetch_sub(1);
      }
    }
  }

 public:
  // This process's set, the refills it is making.
  static inline std::atomic<TokenThreads*> current{nullptr};
  const std::uint64_t forks_;
  std::atomic<int> refilling_{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::weak_ptr<const SharedSecret>> asked_;  // guarded by mu_
  std::size_t started_ = 0;                              // guarded by mu_
  std::size_t idle_ = 0;                                 // guarded by mu_: waiting for a secret
};

}  // namespace

// A token thread's tokens reach the batch through `handed_`, a list it
// pushes onto without a lock: it never holds ahead_mu_, so a process forked
// while it makes tokens leaves the child no lock held by a thread it does not
// have (the child's senders would wait on it forever).
SharedSecret::~SharedSecret() {
  drop_handed(handed_.exchange(nullptr, std::memory_order_acquire));
  drop_handed(batch_first_);
}

void SharedSecret::drop_handed(HandedOver* list) {
  while (list != nullptr) delete std::exchange(list, list->next);
}

std::string TokenCursor::take() {
  std::string& token = held_->tokens[next_++];
  // The next one was written on another core: its bytes are asked for now,
  // so they are here by the time the sender copies it to the wire (they
  // were a good part of a fast sender's cost for a token).
  if (next_ < held_->count) base::prefetch_for_read(held_->tokens[next_].data(), token.size());
  return std::move(token);
}

void TokenCursor::drop() {
  delete std::exchange(held_, nullptr);
  next_ = 0;
  of_ = 0;
}

std::uint64_t SharedSecret::next_serial() {
  static std::atomic<std::uint64_t> made{0};
  return made.fetch_add(1, std::memory_order_relaxed) + 1;
}

void SharedSecret::clear_batch_locked() const {
  drop_handed(std::exchange(batch_first_, nullptr));
  batch_last_ = nullptr;
  batch_used_ = 0;
  batch_size_ = 0;
}

void SharedSecret::take_handed(std::uint64_t now, std::uint64_t forks) const {
  HandedOver* list = handed_.exchange(nullptr, std::memory_order_acquire);
  // Pushed newest first: turned round, so the batch is taken in the order made.
  HandedOver* oldest = nullptr;
  while (list != nullptr) {
    HandedOver* next = list->next;
    list->next = oldest;
    oldest = list;
    list = next;
  }
  const std::uint64_t keys = keys_installed_.load(std::memory_order_relaxed);
  for (HandedOver* h = oldest; h != nullptr;) {
    HandedOver* next = std::exchange(h->next, nullptr);
    // Tokens of another second, of replaced keys or of the parent of a forked
    // process are dropped.
    if (h->secs == now && h->forks == forks && h->keys == keys && h->count > 0) {
      if (batch_secs_ != now || batch_forks_ != forks) clear_batch_locked();
      batch_secs_ = now;
      batch_forks_ = forks;
      // Linked in whole: its tokens are not moved.
      if (batch_last_ != nullptr)
        batch_last_->next = h;
      else
        batch_first_ = h;
      batch_last_ = h;
      batch_size_ += h->count;
    } else {
      delete h;
    }
    h = next;
  }
}

void SharedSecret::refresh_batch_locked(std::uint64_t now, std::uint64_t forks) const {
  if (handed_.load(std::memory_order_relaxed) != nullptr) take_handed(now, forks);
  if (batch_secs_ != now || batch_forks_ != forks) clear_batch_locked();
  if (asked_forks_ != forks) refill_asked_.store(false, std::memory_order_relaxed);  // asked of the parent's thread
  if (taken_secs_.load(std::memory_order_relaxed) != now) {
    taken_secs_.store(now, std::memory_order_relaxed);
    taken_in_second_ = 0;
  }
}

bool SharedSecret::count_taken_locked(std::size_t n, std::uint64_t forks) const {
  taken_in_second_ += n;
  const bool busy = taken_in_second_ >= kBusyFrom;
  if (!busy || refill_asked_.load(std::memory_order_acquire) || batch_size_ >= kRefillBelow) return false;
  refill_asked_.store(true, std::memory_order_relaxed);
  asked_forks_ = forks;
  return true;
}

HandedOver* SharedSecret::pop_batch_locked(std::size_t& first) const {
  HandedOver* h = batch_first_;
  if (h == nullptr) return nullptr;
  first = batch_used_;
  batch_first_ = std::exchange(h->next, nullptr);
  if (batch_first_ == nullptr) batch_last_ = nullptr;
  batch_used_ = 0;
  batch_size_ -= h->count - first;
  return h;
}

void SharedSecret::refill_batch() const {
  const std::uint64_t now = issue_unix_secs();
  const std::uint64_t forks = g_fork_generation.load(std::memory_order_relaxed);
  // What the senders keep, as they last told: a guide to how many to make,
  // the batch's own checks decide what is handed out.
  const std::size_t kept = kept_.load(std::memory_order_relaxed);
  if (kept >= kRefillBelow) {
    refill_asked_.store(false, std::memory_order_release);
    return;
  }
  const std::size_t want = kBatchTokens - kept;  // topped up, never past the batch
  // Written under the claims installed as it starts, with no lock: keys
  // installed meanwhile do not wait for the refill (nor would a forked
  // child's, which has no thread to end it), and the senders drop what it
  // hands over marked with the count of the keys it replaced.
  const Claims& claims = *claims_.load(std::memory_order_acquire);
  if (auto hook = g_refill_hook.load(std::memory_order_acquire)) hook(*this);
  // Handed over a few at a time as they are made: a sender that drew the
  // batch low while this thread was waking takes the first ones at once,
  // rather than making its own until the whole refill is done.
  for (std::size_t done = 0; done < want;) {
    auto h = std::make_unique<HandedOver>();
    h->count = std::min(kHandOverTokens, want - done);
    h->secs = now;
    h->forks = forks;
    h->keys = claims.keys;
    write_tokens(now, claims.segment, std::span<std::string>(h->tokens.data(), h->count));
    done += h->count;
    HandedOver* node = h.release();
    node->next = handed_.load(std::memory_order_relaxed);
    while (!handed_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
    // Senders already in a later second drop these unused: the rest are not
    // made, nor are they once the process exits.
    if (taken_secs_.load(std::memory_order_relaxed) > now || g_exiting.load(std::memory_order_relaxed)) break;
  }
  refill_asked_.store(false, std::memory_order_release);
}

extern "C" void stop_refills_at_exit() {
  g_exiting.store(true);
  // A set a forked child inherited has no threads here; a refill under way
  // stops at its next hand-over.
  const TokenThreads* t = TokenThreads::current.load(std::memory_order_acquire);
  if (t == nullptr || t->forks_ != g_fork_generation.load(std::memory_order_relaxed)) return;
  while (t->refilling_.load() != 0) std::this_thread::yield();
}

std::size_t token_threads_at_most() { return TokenThreads::at_most(); }

void set_token_threads_for_test(std::size_t (*most)()) { g_threads_for_test.store(most, std::memory_order_relaxed); }

void set_refill_hook_for_test(void (*hook)(const SharedSecret&)) { g_refill_hook.store(hook, std::memory_order_release); }

void SharedSecret::ask_refill(std::uint64_t forks) const {
  auto self = weak_from_this();
  // A secret not held by a shared_ptr, or a process without a token thread,
  // makes every token itself: the refill stays marked as asked, so it is not
  // asked again for each token.
  if (self.expired()) return;
  (void)TokenThreads::ask(std::move(self), forks);
}

AuthResult<std::string> SharedSecret::get_token() const {
  if (secret_.empty()) return fail(K::HmacKeyMissing);
  const std::uint64_t now = issue_unix_secs();
  const std::uint64_t forks = g_fork_generation.load(std::memory_order_relaxed);
  bool ask = false;
  std::optional<std::string> from_batch;
  {
    std::lock_guard lock(ahead_mu_);
    refresh_batch_locked(now, forks);
    ask = count_taken_locked(1, forks);
    if (HandedOver* h = batch_first_; h != nullptr) {
      from_batch.emplace(std::move(h->tokens[batch_used_++]));
      --batch_size_;
      if (batch_used_ == h->count) {
        std::size_t first = 0;
        delete pop_batch_locked(first);
      }
      // Counted under the lock every count is made under: no locked add.
      made_elsewhere_.store(made_elsewhere_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      from_batch = take_ahead_locked(now, forks);
    }
    kept_.store(batch_size_, std::memory_order_relaxed);
  }
  if (ask) ask_refill(forks);
  if (from_batch) return std::move(*from_batch);
  return write_token(now);
}

AuthResult<std::string> SharedSecret::get_token(TokenCursor& cursor) const {
  if (secret_.empty()) return fail(K::HmacKeyMissing);
  const std::uint64_t now = issue_unix_secs();
  const std::uint64_t forks = g_fork_generation.load(std::memory_order_relaxed);
  if (HandedOver* h = cursor.held_; h != nullptr) {
    // The sender's own: no lock. Good while it is of this secret, second,
    // process and key pair.
    if (cursor.of_ == serial_ && cursor.next_ < h->count && h->secs == now && h->forks == forks &&
        h->keys == keys_installed_.load(std::memory_order_acquire))
      return cursor.take();
    cursor.drop();
  }
  bool ask = false;
  std::optional<std::string> ahead;
  {
    std::lock_guard lock(ahead_mu_);
    refresh_batch_locked(now, forks);
    std::size_t first = 0;
    if (HandedOver* h = pop_batch_locked(first)) {
      cursor.held_ = h;
      cursor.next_ = first;
      cursor.of_ = serial_;
      const std::size_t n = h->count - first;
      ask = count_taken_locked(n, forks);
      made_elsewhere_.store(made_elsewhere_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      ask = count_taken_locked(1, forks);
      ahead = take_ahead_locked(now, forks);
    }
    kept_.store(batch_size_, std::memory_order_relaxed);
  }
  if (ask) ask_refill(forks);
  if (cursor.held_ != nullptr) return cursor.take();
  if (ahead) return std::move(*ahead);
  return write_token(now);
}

std::optional<std::string> SharedSecret::take_ahead_locked(std::uint64_t now, std::uint64_t forks) const {
  if (ahead_.empty()) return std::nullopt;
  // Handed out once, or dropped: never kept past this call. A process forked
  // since it was made drops it too, or parent and child would both hand out
  // its nonce.
  std::string kept = std::move(ahead_);
  ahead_.clear();
  if (ahead_secs_ != now || ahead_forks_ != forks) return std::nullopt;
  return kept;
}

bool SharedSecret::prepare_token(std::string* made) const {
  if (secret_.empty()) return false;
  const std::uint64_t now = issue_unix_secs();
  {
    std::lock_guard lock(ahead_mu_);
    if (!ahead_.empty() && ahead_secs_ == now) return false;
  }
  // Kept under the key lock it was written under: keys installed meanwhile
  // wait for it, and then drop it.
  std::shared_lock keys(keys_mu_);
  const std::uint64_t forks = g_fork_generation.load(std::memory_order_relaxed);
  std::string token = write_token(now);
  if (made != nullptr) made->assign(token);
  std::lock_guard lock(ahead_mu_);
  ahead_ = std::move(token);
  ahead_secs_ = now;
  ahead_forks_ = forks;
  return true;
}

std::string SharedSecret::write_token(std::uint64_t now) const {
  std::string token;
  write_tokens(now, claims_.load(std::memory_order_acquire)->segment, std::span<std::string>(&token, 1));
  return token;
}

void SharedSecret::set_claims(std::string segment, std::uint64_t keys) {
  claims_made_.push_back(std::make_unique<const Claims>(Claims{std::move(segment), keys}));
  claims_.store(claims_made_.back().get(), std::memory_order_release);
}

namespace {

constexpr std::size_t kNonceText = base::base64url_size(kNonceBytes);
constexpr std::size_t kMacText = base::base64url_size(crypto::kHmacSha256Bytes);

}  // namespace

void SharedSecret::write_tokens(std::uint64_t now, std::string_view claims, std::span<std::string> out) const {
  // Every token is written whole in one pass into a string of its exact
  // size, its MAC's text in place at its end: built piece by piece, with the
  // time's digits, the nonce's and the MAC's text each appended (and the
  // room for them filled first), the writing cost as much as the MAC.
  char digits[20];
  const auto time_end = std::to_chars(digits, digits + sizeof digits, now).ptr;
  const auto time_len = static_cast<std::size_t>(time_end - digits);
  const std::size_t body = unique_id_.size() + 1 + time_len + 1 + kNonceText + 1 + claims.size();
  const std::size_t size = body + 1 + kMacText;
  std::array<crypto::HmacSha256Job, kHandOverTokens> jobs;
  std::array<crypto::HmacSha256Tag, kHandOverTokens> tags;
  const std::size_t n = std::min(out.size(), kHandOverTokens);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].resize_and_overwrite(size, [&](char* p, std::size_t) {
      std::array<std::uint8_t, kNonceBytes> nonce{};
      next_nonce(nonce);
      p = std::copy(unique_id_.begin(), unique_id_.end(), p);
      *p++ = ':';
      p = std::copy(digits, time_end, p);
      *p++ = ':';
      p = base::base64url_write(p, nonce);
      *p++ = ':';
      std::copy(claims.begin(), claims.end(), p);
      return size;
    });
    jobs[i] = crypto::HmacSha256Job{reinterpret_cast<const std::uint8_t*>(out[i].data()), body, tags[i].data()};
  }
  mac_key_.mac_many(std::span<const crypto::HmacSha256Job>(jobs.data(), n));
  for (std::size_t i = 0; i < n; ++i) {
    char* p = out[i].data() + body;
    *p++ = ':';
    base::base64url_write(p, tags[i]);
  }
}

AuthResult<ParsedToken> SharedSecret::parse_token(std::string_view token) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto p = token.find(':', start);
    pieces.push_back(token.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (pieces.size() != 5) return fail(K::TokenMalformed);
  auto ts = parse_timestamp(pieces[1]);
  if (!ts) return fail(K::TokenMalformed);
  return ParsedToken{std::string(pieces[0]), *ts, std::string(pieces[2]), std::string(pieces[3]), std::string(pieces[4])};
}

AuthResult<void> SharedSecret::verify(std::string_view token) const { return verify_mac(token, true); }

// `current`: the token must be young enough and not seen before; otherwise only
// its form, its time (not ahead of the clock) and its MAC are checked.
AuthResult<void> SharedSecret::verify_mac(std::string_view token, bool current) const {
  std::uint64_t now = now_unix_secs();
  auto last = token.rfind(':');
  if (last == std::string_view::npos) return fail(K::TokenMalformed);
  std::string_view message = token.substr(0, last);
  std::string_view mac = token.substr(last + 1);
  std::array<std::string_view, 4> p;
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto c = message.find(':', start);
    if (c == std::string_view::npos) return fail(K::TokenMalformed);
    p[i] = message.substr(start, c - start);
    start = c + 1;
  }
  p[3] = message.substr(start);
  if (p[3].find(':') != std::string_view::npos) return fail(K::TokenMalformed);
  auto ts = parse_timestamp(p[1]);
  if (!ts) return fail(K::TokenMalformed);
  auto validity = static_cast<std::uint64_t>(validity_.count());
  auto skew = static_cast<std::uint64_t>(clock_skew_.count());
  if (*ts <= now ? current && now - *ts > validity : *ts - now > skew) return fail(K::TokenInvalid);
  if (mac.size() != 43) return fail(K::TokenMalformed);
  auto tag = jose::b64url_decode(mac);
  if (!tag) return std::unexpected(AuthError::wrap(K::Base64DecodeError, tag.error().display()));
  if (tag->size() != 32) return fail(K::TokenMalformed);
  auto expected = mac_key_.mac(bytes_of(message));
  if (CRYPTO_memcmp(expected.data(), tag->data(), 32) != 0) return fail(K::TokenInvalid);
  if (!current) return {};
  return check_replay(p[2], *ts, now);
}

AuthResult<void> SharedSecret::check_replay(std::string_view nonce, std::uint64_t timestamp, std::uint64_t now) const {
  if (!replay_enabled_) return {};
  std::lock_guard lock(replay_mu_);
  auto validity = static_cast<std::uint64_t>(validity_.count());
  while (!replay_queue_.empty()) {
    const auto& oldest = replay_queue_.front();
    std::uint64_t age = oldest.second > now ? 0 : now - oldest.second;
    if (age <= validity) break;
    replay_set_.erase(oldest);
    replay_queue_.pop_front();
  }
  std::pair<std::string, std::uint64_t> entry{std::string(nonce), timestamp};
  if (replay_set_.contains(entry)) return fail(K::TokenInvalidReplay);
  if (replay_set_.size() >= replay_capacity_ && !replay_queue_.empty()) {
    replay_set_.erase(replay_queue_.front());
    replay_queue_.pop_front();
  }
  replay_set_.insert(entry);
  replay_queue_.push_back(std::move(entry));
  return {};
}

AuthResult<nlohmann::json> SharedSecret::get_claims(std::string_view token) const { return claims_of(token, true); }

AuthResult<nlohmann::json> SharedSecret::get_credential_claims(std::string_view token) const {
  return claims_of(token, false);
}

AuthResult<nlohmann::json> SharedSecret::claims_of(std::string_view token, bool current) const {
  if (auto v = verify_mac(token, current); !v) return std::unexpected(v.error());
  auto parsed = parse_token(token);
  if (!parsed) return std::unexpected(parsed.error());
  nlohmann::json custom = nlohmann::json::object();
  if (!parsed->claims.empty()) {
    auto bytes = jose::b64url_decode(parsed->claims);
    if (!bytes) return std::unexpected(AuthError::wrap(K::Base64DecodeError, bytes.error().display()));
    auto parsed = base::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!parsed)
      return std::unexpected(AuthError::wrap(
          K::JsonError, parsed.error().too_deep() ? parsed.error().message : std::string("claims segment is not JSON")));
    custom = std::move(*parsed);
  }
  return nlohmann::json{{"sub", parsed->id},
                        {"iat", parsed->timestamp},
                        {"exp", add_secs(parsed->timestamp, static_cast<std::uint64_t>(validity_.count()))},
                        {"custom_claims", std::move(custom)}};
}

MlsKeyPair SharedSecret::get_mls_signature_keys() const {
  std::shared_lock lock(keys_mu_);
  return {mls_secret_, mls_public_};
}

bool SharedSecret::has_mls_signature_keys() const {
  std::shared_lock lock(keys_mu_);
  return has_mls_keys_;
}

void SharedSecret::install_mls_keys(Bytes secret_key, Bytes public_key) {
  std::string segment = claims_segment(public_key);
  std::unique_lock lock(keys_mu_);
  mls_secret_ = std::move(secret_key);
  mls_public_ = std::move(public_key);
  has_mls_keys_ = true;
  // Marked with the count it is installed as: a refill that already reads
  // it hands over what the senders take once the count has moved.
  set_claims(std::move(segment), keys_installed_.load(std::memory_order_relaxed) + 1);
  // A token made ahead carries the old key's claims, and so do the
  // hand-overs made before: those here are dropped now, those a refill still
  // running hands over later when the senders see their count is old, and
  // those cursors hold by them when they see the count move.
  keys_installed_.fetch_add(1, std::memory_order_release);
  std::lock_guard ahead(ahead_mu_);
  ahead_.clear();
  clear_batch_locked();
  kept_.store(0, std::memory_order_relaxed);
  drop_handed(handed_.exchange(nullptr, std::memory_order_acquire));
}

ExportedIdentity SharedSecret::export_identity() const {
  std::shared_lock lock(keys_mu_);
  return ExportedIdentity{unique_id_, Bytes(secret_.begin(), secret_.end()), mls_secret_, mls_public_};
}

AuthResult<std::shared_ptr<SharedSecret>> SharedSecret::from_exported_identity(const ExportedIdentity& r) const {
  if (!is_utf8(r.credential)) return fail(K::TokenMalformed);
  auto s = std::make_shared<SharedSecret>();
  {
    std::lock_guard lock(replay_mu_);
    s->replay_capacity_ = replay_capacity_;
  }
  auto us = r.id.rfind('_');
  s->id_ = us == std::string::npos ? r.id : r.id.substr(0, us);
  s->unique_id_ = r.id;
  s->set_claims(claims_segment(r.signature_public_key));
  s->set_secret(std::string(r.credential.begin(), r.credential.end()));
  s->validity_ = validity_;
  s->clock_skew_ = clock_skew_;
  s->replay_enabled_ = replay_enabled_;
  s->mls_secret_ = r.signature_secret_key;
  s->mls_public_ = r.signature_public_key;
  s->has_mls_keys_ = true;
  return s;
}

}  // namespace vorn::auth
