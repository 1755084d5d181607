// The semantic-version parser and the stop signals (cancellation, drain).
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async_stop.h"
#include "base/cancellation.h"
#include "base/semver.h"

namespace vorn::base {
namespace {

TEST(SemVer, ParsesWellFormedVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    // Identifiers are kept as text, not numbers, so the leading zeros of "007" survive.
    std::vector<std::string> pre, build;
  };
  // Only dots split identifiers, so "alpha-beta" stays one piece. Build metadata may have leading
  // zeros, which a numeric pre-release identifier may not. The last row is the largest value a
  // 64-bit part can hold; the next number up is refused in the test below.
  const Case cases[] = {
      {"3.4.3", 3, 4, 3, {}, {}},
      {"99.0.0", 99, 0, 0, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"3.4.3-rc.1", 3, 4, 3, {"rc", "1"}, {}},
      {"1.0.0-alpha-beta.0.x7", 1, 0, 0, {"alpha-beta", "0", "x7"}, {}},
      {"1.2.3+build.007", 1, 2, 3, {}, {"build", "007"}},
      {"1.2.3-rc.1+sha.5114f85", 1, 2, 3, {"rc", "1"}, {"sha", "5114f85"}},
      {"18446744073709551615.0.1", UINT64_MAX, 0, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = SemVer::parse(c.text);
    // Fatal, since the checks below read the parsed value, which exists only on success.
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
    // Printing must give back the exact input, including the order and spelling of every
    // identifier.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, RefusesMalformedVersionsWithAReason) {
  struct Case {
    const char* text;
    SemverError::Kind kind;
    const char* display;
  };
  // The wording tells where parsing stopped. "v3.4.3" fails before any digit of the major number,
  // so it says "while parsing"; "3,4.3" fails once that number has been read, so it says "after".
  // "3.4" and "3.4." share one error, as both end before a patch digit.
  const Case cases[] = {
      {"", SemverError::Kind::Empty, "empty string, expected a semver version"},
      {"3.4", SemverError::Kind::MissingPart, "unexpected end of input while parsing patch version number"},
      {"3", SemverError::Kind::MissingPart, "unexpected end of input while parsing minor version number"},
      {"3.4.", SemverError::Kind::MissingPart, "unexpected end of input while parsing patch version number"},
      {"v3.4.3", SemverError::Kind::UnexpectedCharacter, "unexpected character 'v' while parsing major version number"},
      {"3.4.3.1", SemverError::Kind::UnexpectedCharacter, "unexpected character '.' after patch version number"},
      {"3,4.3", SemverError::Kind::UnexpectedCharacter, "unexpected character ',' after major version number"},
      {"03.4.3", SemverError::Kind::LeadingZero, "invalid leading zero in major version number 03"},
      {"1.0.0-01", SemverError::Kind::LeadingZero, "invalid leading zero in pre-release identifier 01"},
      {"1.0.0-", SemverError::Kind::EmptyIdentifier, "empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", SemverError::Kind::EmptyIdentifier, "empty identifier segment in pre-release identifier"},
      {"1.0.0+", SemverError::Kind::EmptyIdentifier, "empty identifier segment in build metadata"},
      {"1.0.0-r c", SemverError::Kind::UnexpectedCharacter, "unexpected character ' ' in pre-release identifier"},
      {"18446744073709551616.0.0", SemverError::Kind::NumberTooLarge, "value of major version number exceeds u64 max"},
      {" 1.0.0", SemverError::Kind::UnexpectedCharacter, "unexpected character ' ' while parsing major version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = SemVer::parse(c.text);
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), c.kind);
    EXPECT_EQ(v.error().display(), c.display);
  }
}

TEST(SemVer, PrecedenceFollowsTheStandardsExample) {
  // The ordering example of Semantic Versioning 2.0.0, item 11.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
  // Compares neighbours only, so 12 versions make 11 pairs. Among them, beta.2 before beta.11
  // needs numeric identifiers compared as numbers, since text order would reverse them; alpha
  // before alpha.1 needs the shorter list to rank lower when it is a prefix; and rc.1 before 1.0.0
  // needs a pre-release to rank below its release.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]);
    auto b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->precedence(*b), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
    // The swapped comparison catches an ordering that answers "less" whatever the operands.
    EXPECT_EQ(b->precedence(*a), std::strong_ordering::greater);
  }
  // Build metadata does not count for precedence.
  EXPECT_EQ(SemVer::parse("1.0.0+a")->precedence(*SemVer::parse("1.0.0+b")), std::strong_ordering::equal);
}

TEST(StopSignals, TokensAndDrainAreSharedByCopies) {
  CancellationToken token;
  // Copied before the cancel, so the copy can learn of it only through state shared with the
  // original.
  const CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  token.cancel();  // harmless

  DrainSignal drain;
  // One watch is taken before the drain starts and another after it; both must report it, so a
  // late watcher does not miss the signal.
  const DrainWatch watch = drain.watch();
  EXPECT_FALSE(watch.is_draining());
  drain.start_drain();
  EXPECT_TRUE(watch.is_draining());
  EXPECT_TRUE(drain.watch().is_draining());
}

// A waiter wakes for a request made from another thread, before or after the
// wait has begun, and an already-stopped token completes at once.
TEST(StopSignals, AsyncWaitWakesOnRequestsFromAnyThread) {
  // Covers both orders: a request made before the coroutine first runs, and one made while it is
  // already waiting.
  for (bool request_first : {false, true}) {
    SCOPED_TRACE(request_first);
    boost::asio::io_context io;
    CancellationToken token;
    if (request_first) token.cancel();
    // A plain bool is enough: the coroutine runs inside run_for on this thread, and the cancelling
    // thread never touches it.
    bool woke = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await async_wait_stop(token.stop_token());
          woke = true;
        },
        boost::asio::detached);
    std::thread canceller;
    if (!request_first) {
      // Gives the coroutine time to start and reach its wait. Without this step the cancel could
      // come first, and the pass would repeat the other case.
      io.run_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(woke);
      canceller = std::thread([&] { token.cancel(); });
    }
    // An io_context that has stopped, for example by running out of work, returns from later runs
    // at once until it is restarted. On the pass that has not run it yet, the call changes
    // nothing.
    io.restart();
    // The five seconds are an upper bound: run_for returns early once the coroutine has finished
    // and no work is left.
    io.run_for(std::chrono::seconds(5));
    // The thread exists on one of the two passes only. It must be joined before its destructor
    // runs, which would otherwise terminate the program, and before token, which it uses by
    // reference, goes out of scope.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(woke);
  }
}

}  // namespace
}  // namespace vorn::base
