// Shared-secret tokens: construction rules, token shape, the age window, MAC and
// segment checks, replay detection and the identity record.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_provider.h"
#include "auth/shared_secret.h"
#include "support/fork_with_threads.h"

namespace vorn::auth {
namespace {

using K = AuthError::Kind;
const std::string kSecret(32, 's');

struct FixedClock {
  explicit FixedClock(std::uint64_t now) { set_clock_for_test(now); }
  ~FixedClock() { set_clock_for_test(std::nullopt); }
};

std::vector<std::string> segments(const std::string& t) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = t.find(':', start);
    out.push_back(t.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// A token of the given segments with a correct MAC.
std::string forge(const std::string& message, const std::string& secret = kSecret) {
  auto k = jose::Key::hmac(secret);
  auto mac = jose::sign_bytes(jose::Algorithm::HS256, k, message).value();
  return message + ":" + jose::b64url_encode(mac);
}

// Nonces never repeat: not within one process over more tokens than one draw
// from the generator holds, and not between a process and a child it forks
// after it has made tokens, one of them made ahead.
TEST(SharedSecretTest, NoncesAreUniqueAcrossDrawsAndForks) {
  VORN_SKIP_FORK_WITH_THREADS_UNDER_SANITIZERS();
  auto s = SharedSecret::make("app", kSecret).value();
  std::set<std::string> nonces;
  for (int i = 0; i < 2000; ++i) nonces.insert(segments(s->get_token().value())[2]);
  EXPECT_EQ(nonces.size(), 2000u);
  s->prepare_token();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string nonce = segments(s->get_token().value())[2];
    const bool written = ::write(fds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child(64, '\0');
  const ssize_t n = ::read(fds[0], from_child.data(), from_child.size());
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_GT(n, 0);
  from_child.resize(static_cast<std::size_t>(n));
  const std::string from_parent = segments(s->get_token().value())[2];
  EXPECT_NE(from_child, from_parent);
  EXPECT_FALSE(nonces.contains(from_child));
}

TEST(SharedSecretTest, ConstructionRules) {
  struct Case {
    std::string id;
    std::string secret;
    std::optional<K> error;
  } cases[] = {
      {"", kSecret, K::TokenMalformed},
      {"a:b", kSecret, K::TokenMalformed},
      {"a b", kSecret, K::TokenMalformed},
      {"a\tb", kSecret, K::TokenMalformed},
      {"a\xC2\xA0" "b", kSecret, K::TokenMalformed},
      {"a\xE3\x80\x80" "b", kSecret, K::TokenMalformed},
      {"org/ns/app/NULL_COMPONENT", kSecret, std::nullopt},
      {"app", std::string(31, 's'), K::HmacKeyTooShort},
      {"app", std::string(32, 's'), std::nullopt},
      {"app", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = SharedSecret::make(c.id, c.secret);
    if (c.error) EXPECT_EQ(s.error().kind, *c.error) << c.id;
    else EXPECT_TRUE(s.has_value()) << c.id;
  }
}

TEST(SharedSecretTest, TokenShapeAndClaims) {
  FixedClock clock(1'700'000'000);
  auto s = SharedSecret::make("app", kSecret).value();
  auto t1 = s->get_token().value();
  auto t2 = s->get_token().value();
  auto a = segments(t1), b = segments(t2);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0], s->unique_id());
  EXPECT_EQ(a[0].size(), 3u + 1 + 8);
  EXPECT_EQ(a[1], "1700000000");
  EXPECT_EQ(a[2].size(), 16u);
  EXPECT_EQ(a[3].size(), 135u);
  EXPECT_EQ(a[4].size(), 43u);
  EXPECT_NE(a[2], b[2]);
  EXPECT_NE(a[4], b[4]);
  // The MAC is HS256 under the secret over the first four segments.
  EXPECT_EQ(forge(t1.substr(0, t1.rfind(':'))), t1);
  auto claims = s->get_claims(t1).value();
  EXPECT_EQ(claims["sub"], s->unique_id());
  EXPECT_EQ(claims["exp"].get<std::uint64_t>() - claims["iat"].get<std::uint64_t>(), 3600u);
  auto pubkey = jose::b64_decode(claims["custom_claims"]["pubkey"].get<std::string>()).value();
  EXPECT_EQ(pubkey, s->get_mls_signature_keys().second);
  // Another instance with the same secret verifies; a different secret does not.
  auto peer = SharedSecret::make("other", kSecret).value();
  EXPECT_NE(peer->unique_id(), s->unique_id());
  EXPECT_TRUE(peer->verify(t1).has_value());
  auto stranger = SharedSecret::make("app", std::string(32, 'x')).value();
  EXPECT_EQ(stranger->verify(t1).error().kind, K::TokenInvalid);
}

TEST(SharedSecretTest, VerificationTable) {
  const std::uint64_t now = 1'700'000'000;
  FixedClock clock(now);
  auto s = SharedSecret::make("app", kSecret).value();
  auto seg = segments(s->get_token().value());
  auto msg = [&](std::string ts) { return seg[0] + ":" + ts + ":" + seg[2] + ":" + seg[3]; };
  auto ts = [&](long long off) { return std::to_string(static_cast<long long>(now) + off); };
  std::string good = forge(msg(ts(0)));
  struct Case {
    std::string name;
    std::string token;
    std::optional<K> error;
  } cases[] = {
      {"fresh", good, std::nullopt},
      {"3600 s old", forge(msg(ts(-3600))), std::nullopt},
      {"3601 s old", forge(msg(ts(-3601))), K::TokenInvalid},
      {"5 s ahead", forge(msg(ts(5))), std::nullopt},
      {"6 s ahead", forge(msg(ts(6))), K::TokenInvalid},
      {"leading plus", forge(msg("+" + ts(0))), std::nullopt},
      {"leading minus", forge(msg("-" + ts(0))), K::TokenMalformed},
      {"empty timestamp", forge(msg("")), K::TokenMalformed},
      {"21 digits", forge(msg("100000000000000000000")), K::TokenMalformed},
      {"four segments", seg[0] + ":" + ts(0) + ":" + seg[2] + ":" + seg[4], K::TokenMalformed},
      {"six segments", forge(msg(ts(0)) + ":x"), K::TokenMalformed},
      {"42-char MAC", good.substr(0, good.size() - 1), K::TokenMalformed},
      {"44-char MAC", good + "A", K::TokenMalformed},
      {"expired with a 42-char MAC", forge(msg(ts(-4000))).substr(0, good.size() - 1), K::TokenInvalid},
      {"MAC not base64url", good.substr(0, good.size() - 1) + "=", K::Base64DecodeError},
      {"changed id", forge(msg(ts(0))).replace(0, 1, "b"), K::TokenInvalid},
      {"no colon", "abc", K::TokenMalformed},
  };
  for (const auto& c : cases) {
    auto r = s->verify(c.token);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().display();
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    }
  }
  // A token whose claims segment is empty has empty custom claims; one that is not
  // base64url passes the MAC but not the claims read.
  EXPECT_EQ(s->get_claims(forge(seg[0] + ":" + ts(0) + ":" + seg[2] + ":"))->at("custom_claims"), nlohmann::json::object());
  EXPECT_EQ(s->get_claims(forge(seg[0] + ":" + ts(0) + ":" + seg[2] + ":*")).error().kind, K::Base64DecodeError);
}

TEST(SharedSecretTest, ReplayDetectionAndEviction) {
  FixedClock clock(1'700'000'000);
  auto plain = SharedSecret::make("app", kSecret).value();
  auto t = plain->get_token().value();
  EXPECT_TRUE(plain->verify(t).has_value());
  EXPECT_TRUE(plain->verify(t).has_value());

  auto cfg = SharedSecretConfig::make("app", kSecret);
  cfg.replay_cache_size = 2;
  auto guarded = SharedSecret::from_config(cfg).value();
  auto t1 = guarded->get_token().value(), t2 = guarded->get_token().value(), t3 = guarded->get_token().value();
  EXPECT_TRUE(guarded->verify(t1).has_value());
  EXPECT_EQ(guarded->verify(t1).error().kind, K::TokenInvalidReplay);
  EXPECT_EQ(guarded->get_claims(t1).error().kind, K::TokenInvalidReplay);
  EXPECT_TRUE(guarded->verify(t2).has_value());
  EXPECT_TRUE(guarded->verify(t3).has_value());  // evicts t1
  EXPECT_TRUE(guarded->verify(t1).has_value());
}

// A token made ahead is handed out once, by the next get_token of the same
// second and key pair; one of an earlier second, or one made before the keys
// changed, is never handed out: every message still gets a token of its own
// that carries the current second and the installed key.
TEST(SharedSecretTest, TokenMadeAheadIsFreshAndHandedOutOnce) {
  const std::uint64_t t0 = 1'700'000'000;
  auto guarded_cfg = SharedSecretConfig::make("peer", kSecret);
  guarded_cfg.replay_cache_size = 64;
  auto verifier = SharedSecret::from_config(guarded_cfg).value();
  struct Case {
    const char* name;
    std::uint64_t taken_at;  // the clock when the token is asked for (made ahead at t0)
    bool new_keys;           // keys installed between the two
  } cases[] = {
      {"same second", t0, false},
      {"next second", t0 + 1, false},
      {"an hour later", t0 + 3600, false},
      {"keys changed", t0, true},
  };
  std::set<std::string> nonces;
  for (const auto& c : cases) {
    auto s = SharedSecret::make("app", kSecret).value();
    std::string first, second, made;
    {
      FixedClock clock(t0);
      EXPECT_TRUE(s->prepare_token(&made)) << c.name;
      EXPECT_FALSE(s->prepare_token(&made)) << c.name;  // one is kept: this makes none
    }
    if (c.new_keys) s->install_mls_keys({1}, {7, 7, 7});
    {
      FixedClock clock(c.taken_at);
      first = s->get_token().value();
      second = s->get_token().value();
    }
    // What it said it made is the token handed out, where that one is.
    if (c.taken_at == t0 && !c.new_keys)
      EXPECT_EQ(first, made) << c.name;
    else
      EXPECT_NE(first, made) << c.name;
    FixedClock clock(c.taken_at);
    for (const auto& token : {first, second}) {
      const auto seg = segments(token);
      ASSERT_EQ(seg.size(), 5u) << c.name;
      EXPECT_EQ(seg[1], std::to_string(c.taken_at)) << c.name;
      EXPECT_TRUE(nonces.insert(seg[2]).second) << c.name << ": a nonce handed out twice";
      EXPECT_TRUE(verifier->verify(token).has_value()) << c.name;
      const auto claims = s->get_claims(token).value();
      EXPECT_EQ(jose::b64_decode(claims["custom_claims"]["pubkey"].get<std::string>()).value(),
                s->get_mls_signature_keys().second)
          << c.name;
    }
  }
  // Tokens taken on several threads while another makes them ahead: each
  // one distinct, each verifying.
  auto s = SharedSecret::make("app", kSecret).value();
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    while (!stop.load()) s->prepare_token();
  });
  std::vector<std::vector<std::string>> taken(3);
  std::vector<std::thread> takers;
  for (auto& out : taken)
    takers.emplace_back([&s, &out] {
      for (int i = 0; i < 400; ++i) out.push_back(s->get_token().value());
    });
  for (auto& t : takers) t.join();
  stop.store(true);
  maker.join();
  std::set<std::string> all;
  for (const auto& out : taken)
    for (const auto& token : out) {
      EXPECT_TRUE(s->verify(token).has_value());
      all.insert(segments(token)[2]);
    }
  EXPECT_EQ(all.size(), 3u * 400u);
}

// The nonces of `n` tokens a child forked now takes from `s` (after it
// installs a key pair of its own, with `install_first`); nullopt when the
// child did not end within 10 s (it is killed then) or ended badly.
std::optional<std::vector<std::string>> nonces_of_a_forked_child(SharedSecret& s, int n, bool install_first = false) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (install_first) s.install_mls_keys({2}, {8, 8});
    std::string out;
    for (int i = 0; i < n; ++i) out += segments(s.get_token().value())[2] + "\n";
    const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  // A child stuck on a lock never ends: it is waited for without blocking.
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string from_child;
  char buf[512];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) from_child.append(buf, static_cast<std::size_t>(got));
  ::close(fds[0]);
  if (status != 0) return std::nullopt;
  std::vector<std::string> nonces;
  for (std::size_t at = 0, nl; (nl = from_child.find('\n', at)) != std::string::npos; at = nl + 1)
    nonces.push_back(from_child.substr(at, nl - at));
  return nonces;
}

// A secret of its own and the tokens a test took from it.
struct BusySender {
  std::string secret;
  std::shared_ptr<SharedSecret> s;
  std::vector<std::string> got;
};

std::vector<BusySender> three_senders() {
  std::vector<BusySender> senders;
  for (const char c : {'a', 'b', 'c'}) {
    std::string secret(32, c);
    auto s = SharedSecret::make(std::string("app-") + c, secret).value();
    senders.push_back(BusySender{std::move(secret), std::move(s), {}});
  }
  return senders;
}

// Every token `sender` took is well formed, carries its id and `now`, is
// MACed under its secret (checked against an independent HMAC) and has a
// nonce no token in `nonces` had (which it joins).
void expect_tokens_of_its_own(const BusySender& sender, std::uint64_t now, std::set<std::string>& nonces) {
  std::size_t misshapen = 0, other_id = 0, other_second = 0, twice = 0, wrong_mac = 0;
  for (const auto& token : sender.got) {
    const auto seg = segments(token);
    if (seg.size() != 5) {
      ++misshapen;
      continue;
    }
    other_id += seg[0] != sender.s->unique_id() ? 1 : 0;
    other_second += seg[1] != std::to_string(now) ? 1 : 0;
    twice += nonces.insert(seg[2]).second ? 0 : 1;
    wrong_mac += token != forge(token.substr(0, token.rfind(':')), sender.secret) ? 1 : 0;
  }
  EXPECT_EQ(misshapen, 0u);
  EXPECT_EQ(other_id, 0u);
  EXPECT_EQ(other_second, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(wrong_mac, 0u) << "of " << sender.got.size();
}

// A busy sender's tokens come from the token thread, and still each message
// gets one of its own, of the second it is sent in, under the keys installed
// then: a batch of a past second or of replaced keys is never handed out, nor
// one a forked child inherited.
TEST(SharedSecretTest, ABusySendersTokensAreMadeOnTheTokenThreadEachOnceAndOnlyInTheirSecond) {
  VORN_SKIP_FORK_WITH_THREADS_UNDER_SANITIZERS();
  const std::uint64_t t0 = 1'700'000'000;
  auto guarded_cfg = SharedSecretConfig::make("peer", kSecret);
  guarded_cfg.replay_cache_size = 200'000;
  auto verifier = SharedSecret::from_config(guarded_cfg).value();
  auto s = SharedSecret::make("app", kSecret).value();
  std::set<std::string> nonces;
  // Takes tokens at `now` until the token thread has made `more` of those
  // handed out (up to 5 s), then `tail` more; each checked as it comes.
  const auto take = [&](std::uint64_t now, std::uint64_t more, int tail, const Bytes& pubkey, const char* name) {
    FixedClock clock(now);
    const std::uint64_t from = s->tokens_made_elsewhere();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> got;
    for (int i = 0; s->tokens_made_elsewhere() < from + more || tail-- > 0; ++i) {
      if (std::chrono::steady_clock::now() > until) break;
      got.push_back(s->get_token().value());
      if (i % 128 == 127) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(s->tokens_made_elsewhere(), from + more) << name << ": no token came from the token thread";
    for (const auto& token : got) {
      const auto seg = segments(token);
      ASSERT_EQ(seg.size(), 5u) << name;
      EXPECT_EQ(seg[1], std::to_string(now)) << name << ": a token of another second";
      EXPECT_TRUE(nonces.insert(seg[2]).second) << name << ": a token handed out twice";
      EXPECT_TRUE(verifier->verify(token).has_value()) << name;
      const auto claims = s->get_claims(token).value();
      EXPECT_EQ(jose::b64_decode(claims["custom_claims"]["pubkey"].get<std::string>()).value(), pubkey) << name;
    }
  };
  const Bytes first_key = s->get_mls_signature_keys().second;
  take(t0, SharedSecret::kBatchTokens, 0, first_key, "busy");
  // A batch is kept for t0 now; the next second's tokens are of that second.
  take(t0 + 1, SharedSecret::kBatchTokens, 0, first_key, "next second");
  // Keys replaced while a batch is kept: every token after carries the new key.
  s->install_mls_keys({1}, {7, 7, 7});
  take(t0 + 1, SharedSecret::kBatchTokens, static_cast<int>(SharedSecret::kBatchTokens), Bytes{7, 7, 7},
       "keys replaced");
  // A child forked while a batch is kept makes its own.
  FixedClock clock(t0 + 1);
  const auto from_child = nonces_of_a_forked_child(*s, 16);
  ASSERT_TRUE(from_child.has_value()) << "the child did not end well";
  const std::set<std::string> child_nonces(from_child->begin(), from_child->end());
  EXPECT_EQ(child_nonces.size(), 16u);
  for (int i = 0; i < 2 * static_cast<int>(SharedSecret::kBatchTokens); ++i)
    EXPECT_FALSE(child_nonces.contains(segments(s->get_token().value())[2])) << "the child handed out a parent's token";
}

// Busy secrets of one process (one per application, several in a bench
// process) share its few token threads, which MAC each batch side by side:
// each secret's tokens carry its own id, of the second they are taken in,
// MACed under its own secret (checked against an independent HMAC), and each
// is handed out once.
TEST(SharedSecretTest, BusySecretsSharingTheTokenThreadEachGetTokensOfTheirOwn) {
  const std::uint64_t now = 1'700'000'100;
  FixedClock clock(now);
  std::vector<BusySender> senders = three_senders();
  const auto all_made_there = [&] {
    for (const auto& sender : senders)
      if (sender.s->tokens_made_elsewhere() < SharedSecret::kBatchTokens) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; !all_made_there() && std::chrono::steady_clock::now() < until; ++i) {
    for (auto& sender : senders) sender.got.push_back(sender.s->get_token().value());
    if (i % 128 == 127) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::set<std::string> nonces;
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.s->id());
    EXPECT_GE(sender.s->tokens_made_elsewhere(), SharedSecret::kBatchTokens) << "few tokens came from the token thread";
    expect_tokens_of_its_own(sender, now, nonces);
  }
}

// A refill the token thread holds back until the test lets it go (or 10 s
// pass, so a failing test still ends): the refill of `held.secret`.
struct HeldRefill {
  std::mutex mu;
  std::condition_variable cv;
  const SharedSecret* secret = nullptr;
  bool holding = false;  // its refill is waiting now
  bool let_go = false;

  // Holds back the refills of `s` from now.
  void hold(const SharedSecret& s) {
    std::unique_lock lock(mu);
    secret = &s;
    let_go = false;
  }
  // Waits up to 5 s for one to begin; true when one is held now.
  bool began() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [this] { return holding; });
    return holding;
  }
  // Lets it go on; true when it was still held.
  bool release() {
    std::unique_lock lock(mu);
    const bool was = holding;
    let_go = true;
    cv.notify_all();
    return was;
  }
};
HeldRefill held;

void hold_refill(const SharedSecret& s) {
  std::unique_lock lock(held.mu);
  if (&s != held.secret) return;
  held.holding = true;
  held.cv.notify_all();
  held.cv.wait_for(lock, std::chrono::seconds(10), [] { return held.let_go; });
  held.holding = false;
}

// Busy secrets of one process are refilled side by side: while one secret's
// refill is still being made (held back on its token thread), two others
// busy at the same time have theirs made and handed out, and the held one's
// follow once it goes on. Every token is still handed out once, of the second
// it is asked in, MACed under its own secret.
TEST(SharedSecretTest, BusySecretsAreRefilledWhileAnotherSecretsRefillIsStillBeingMade) {
  const std::uint64_t now = 1'700'000'300;
  FixedClock clock(now);
  set_token_threads_for_test([] { return std::size_t{4}; });
  set_refill_hook_for_test(hold_refill);
  std::vector<BusySender> senders = three_senders();
  BusySender& slow = senders[0];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  held.hold(*slow.s);
  // Busy enough to ask for its refill, which the token thread then holds.
  for (std::size_t i = 0; i < 2 * SharedSecret::kBusyFrom; ++i) slow.got.push_back(slow.s->get_token().value());
  ASSERT_TRUE(held.began()) << "the refill of the first secret never began";
  // The two others, busy at once, until both have tokens made elsewhere (or
  // each has taken many batches' worth, made on its own thread).
  const auto others_refilled = [&] {
    return senders[1].s->tokens_made_elsewhere() >= SharedSecret::kHandOverTokens &&
           senders[2].s->tokens_made_elsewhere() >= SharedSecret::kHandOverTokens;
  };
  for (int i = 0; !others_refilled() && i < 16 * static_cast<int>(SharedSecret::kBatchTokens) &&
                  std::chrono::steady_clock::now() < until;
       ++i) {
    for (std::size_t k = 1; k < senders.size(); ++k) senders[k].got.push_back(senders[k].s->get_token().value());
    if (i % 128 == 127) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool still_held = held.release();
  set_refill_hook_for_test(nullptr);
  EXPECT_TRUE(still_held) << "the first secret's refill ended before the others were refilled";
  EXPECT_EQ(slow.s->tokens_made_elsewhere(), 0u) << "the held refill handed tokens over";
  for (std::size_t k = 1; k < senders.size(); ++k)
    EXPECT_GE(senders[k].s->tokens_made_elsewhere(), SharedSecret::kHandOverTokens)
        << senders[k].s->id() << " was not refilled while another secret's refill was being made";
  // Once let go, the held refill reaches its sender too.
  for (int i = 0; slow.s->tokens_made_elsewhere() < SharedSecret::kHandOverTokens &&
                  std::chrono::steady_clock::now() < until + std::chrono::seconds(5);
       ++i) {
    slow.got.push_back(slow.s->get_token().value());
    if (i % 128 == 127) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  set_token_threads_for_test(nullptr);
  EXPECT_GE(slow.s->tokens_made_elsewhere(), SharedSecret::kHandOverTokens) << "the held refill never came";
  std::set<std::string> nonces;
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.s->id());
    expect_tokens_of_its_own(sender, now, nonces);
  }
}

// Keys installed while a token thread is making a secret's refill, in the
// process and in a child forked then: neither waits for the refill (it holds
// no lock either needs, and the child has no thread to end it), and no token
// made under the replaced keys is handed out after the installation.
TEST(SharedSecretTest, KeysInstalledWhileARefillIsBeingMadeDoNotWaitForItAndItsTokensAreDropped) {
  VORN_SKIP_FORK_WITH_THREADS_UNDER_SANITIZERS();
  const std::uint64_t now = 1'700'000'400;
  FixedClock clock(now);
  set_token_threads_for_test([] { return std::size_t{4}; });
  set_refill_hook_for_test(hold_refill);
  auto s = SharedSecret::make("app", kSecret).value();
  held.hold(*s);
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < 2 * SharedSecret::kBusyFrom; ++i) nonces.insert(segments(s->get_token().value())[2]);
  ASSERT_TRUE(held.began()) << "the refill never began";
  const auto from_child = nonces_of_a_forked_child(*s, 4, true);
  s->install_mls_keys({1}, {7, 7, 7});
  const bool still_held = held.release();
  set_refill_hook_for_test(nullptr);
  ASSERT_TRUE(from_child.has_value()) << "a child forked during a refill waited on a lock the token thread held";
  for (const auto& nonce : *from_child) EXPECT_FALSE(nonces.contains(nonce)) << "the child handed out a parent's token";
  EXPECT_TRUE(still_held) << "installing keys waited for the refill";
  // Until a refill made after the installation reaches the sender, every
  // token carries the new key, the held refill's included.
  const std::uint64_t from = s->tokens_made_elsewhere();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t old_key = 0, twice = 0, taken = 0;
  for (int i = 0; s->tokens_made_elsewhere() < from + SharedSecret::kBatchTokens && std::chrono::steady_clock::now() < until;
       ++i) {
    const std::string token = s->get_token().value();
    ++taken;
    twice += nonces.insert(segments(token)[2]).second ? 0 : 1;
    const auto claims = s->get_claims(token).value();
    old_key += jose::b64_decode(claims["custom_claims"]["pubkey"].get<std::string>()).value() != Bytes{7, 7, 7} ? 1 : 0;
    if (i % 128 == 127) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  set_token_threads_for_test(nullptr);
  EXPECT_GE(s->tokens_made_elsewhere(), from + SharedSecret::kBatchTokens) << "no refill came after the installation";
  EXPECT_EQ(old_key, 0u) << "of " << taken << " tokens, some carried the replaced key";
  EXPECT_EQ(twice, 0u);
}

// Senders that keep a cursor (a session keeps one) take a busy secret's batch
// a whole hand-over at a time and hand its tokens out without a lock: still
// every token is handed out once, MACed under the secret, of the second it is
// asked in and under the keys installed then. Several cursors on threads of
// their own take from one secret beside a sender without one; then a cursor
// that holds tokens of a second gone by, of replaced keys, or of another
// secret drops them unused.
TEST(SharedSecretTest, SendersWithCursorsTakeWholeHandOversAndStillHandOutEachTokenOnce) {
  const std::uint64_t t0 = 1'700'000'200;
  {
    FixedClock clock(t0);
    auto s = SharedSecret::make("app", kSecret).value();
    constexpr std::size_t kPerSender = 4 * SharedSecret::kBatchTokens;
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < got.size(); ++i)
      senders.emplace_back([&s, &out = got[i], with_cursor = i > 0] {
        TokenCursor cursor;
        for (std::size_t n = 0; n < kPerSender; ++n) {
          out.push_back((with_cursor ? s->get_token(cursor) : s->get_token()).value());
          if (n % 128 == 127) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    for (auto& t : senders) t.join();
    EXPECT_GE(s->tokens_made_elsewhere(), SharedSecret::kBatchTokens) << "few tokens came from the token thread";
    std::set<std::string> nonces;
    std::size_t misshapen = 0, other_second = 0, twice = 0, wrong_mac = 0;
    for (const auto& out : got)
      for (const auto& token : out) {
        const auto seg = segments(token);
        if (seg.size() != 5) {
          ++misshapen;
          continue;
        }
        other_second += seg[1] != std::to_string(t0) ? 1 : 0;
        twice += nonces.insert(seg[2]).second ? 0 : 1;
        wrong_mac += token != forge(token.substr(0, token.rfind(':'))) ? 1 : 0;
      }
    EXPECT_EQ(misshapen, 0u);
    EXPECT_EQ(other_second, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(wrong_mac, 0u);
  }

  struct Case {
    const char* name;
    std::uint64_t then;  // the clock once the cursor holds tokens
    bool new_keys;       // keys installed meanwhile
    bool other_secret;   // the cursor is then used for another secret
  } cases[] = {
      {"same second, same keys", t0, false, false},
      {"the next second", t0 + 1, false, false},
      {"keys replaced", t0, true, false},
      {"another secret", t0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SharedSecret::make("app", kSecret).value();
    const std::string other_secret(32, 'o');
    auto other = SharedSecret::make("other", other_secret).value();
    TokenCursor cursor;
    std::set<std::string> nonces;
    {
      FixedClock clock(t0);
      // Busy until the token thread's tokens reach the cursor.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (cursor.held() < 2 && std::chrono::steady_clock::now() < until) {
        nonces.insert(segments(s->get_token(cursor).value())[2]);
        if (cursor.held() < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ASSERT_GE(cursor.held(), 2u) << "the cursor never held a hand-over";
    }
    if (c.new_keys) s->install_mls_keys({1}, {7, 7, 7});
    FixedClock clock(c.then);
    const SharedSecret& from = c.other_secret ? *other : *s;
    const std::string token = from.get_token(cursor).value();
    const auto seg = segments(token);
    ASSERT_EQ(seg.size(), 5u);
    EXPECT_EQ(seg[0], from.unique_id());
    EXPECT_EQ(seg[1], std::to_string(c.then));
    EXPECT_TRUE(nonces.insert(seg[2]).second) << "a token handed out twice";
    EXPECT_EQ(token, forge(token.substr(0, token.rfind(':')), c.other_secret ? other_secret : kSecret));
    const auto claims = from.get_claims(token).value();
    EXPECT_EQ(jose::b64_decode(claims["custom_claims"]["pubkey"].get<std::string>()).value(),
              from.get_mls_signature_keys().second);
  }
}

// A process forked while its token thread is making a busy sender's tokens:
// the child gets tokens of its own at once, never waiting on a lock the
// token thread held at the fork (the child has no such thread to let it go),
// and none of the parent's.
TEST(SharedSecretTest, AProcessForkedWhileTheTokenThreadMakesTokensGetsItsOwnAtOnce) {
  VORN_SKIP_FORK_WITH_THREADS_UNDER_SANITIZERS();
  auto s = SharedSecret::make("app", kSecret).value();
  std::set<std::string> parents;
  int hung = 0;
  int shared = 0;
  for (int round = 0; round < 40; ++round) {
    // Enough to keep the token thread refilling as the fork comes.
    for (std::size_t i = 0; i < SharedSecret::kBatchTokens; ++i) parents.insert(segments(s->get_token().value())[2]);
    const auto from_child = nonces_of_a_forked_child(*s, 4);
    if (!from_child) {
      ++hung;
      continue;
    }
    for (const auto& nonce : *from_child) shared += parents.contains(nonce) ? 1 : 0;
  }
  EXPECT_EQ(hung, 0) << "children waited on a lock the parent's token thread held (or ended badly)";
  EXPECT_EQ(shared, 0) << "a child handed out one of the parent's tokens";
  // The parent's own tokens are still each its own after all the forks.
  std::set<std::string> after;
  for (int i = 0; i < 2000; ++i) after.insert(segments(s->get_token().value())[2]);
  EXPECT_EQ(after.size(), 2000u);
  for (const auto& n : after) EXPECT_FALSE(parents.contains(n));
}

// A process that exits while its token threads make busy secrets' refills
// ends cleanly: the threads stop before the library's cleanup at exit takes
// away what they make tokens with.
TEST(SharedSecretTest, AProcessExitingWhileTokenThreadsMakeTokensEndsCleanly) {
  VORN_SKIP_FORK_WITH_THREADS_UNDER_SANITIZERS();
  int crashed = 0, other = 0;
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::shared_ptr<SharedSecret>> secrets;
      for (int i = 0; i < 4; ++i) secrets.push_back(SharedSecret::make("app", kSecret).value());
      std::size_t bytes = 0;
      for (std::size_t n = 0; n < 4 * SharedSecret::kBatchTokens; ++n)
        for (const auto& s : secrets) bytes += s->get_token().value().size();
      std::exit(bytes > 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++crashed;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++other;
  }
  EXPECT_EQ(crashed, 0) << "children were killed by a signal at exit";
  EXPECT_EQ(other, 0);
}

TEST(SharedSecretTest, ExportAndRebuild) {
  auto p = AuthProvider(SharedSecret::make("app", kSecret).value());
  auto record = p.export_identity().value();
  auto rebuilt = AuthProvider(p).set_mls_signature_keys(record).value();
  EXPECT_EQ(rebuilt.get_id().value(), record.id);
  EXPECT_EQ(rebuilt.export_identity().value(), record);
  const auto& ss = std::get<std::shared_ptr<SharedSecret>>(rebuilt.kind());
  EXPECT_EQ(ss->id(), "app");
  // The rebuilt identity MACs under the same secret: each verifies the other's tokens.
  EXPECT_TRUE(ss->verify(p.get_token().value()).has_value());
  EXPECT_TRUE(std::get<std::shared_ptr<SharedSecret>>(p.kind())->verify(rebuilt.get_token().value()).has_value());
  auto bad = record;
  bad.credential = {0xff, 0xfe};
  EXPECT_EQ(AuthProvider(p).set_mls_signature_keys(bad).error().kind, K::TokenMalformed);
  auto empty = record;
  empty.credential.clear();
  EXPECT_EQ(AuthProvider(p).set_mls_signature_keys(empty)->get_token().error().kind, K::HmacKeyMissing);
  // Tokens made after a key installation carry the new key.
  ss->install_mls_keys({1}, {9, 9});
  auto claims = ss->get_claims(ss->get_token().value()).value();
  EXPECT_EQ(claims["custom_claims"]["pubkey"], jose::b64_encode(Bytes{9, 9}));
}

}  // namespace
}  // namespace vorn::auth
