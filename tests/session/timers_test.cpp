// Session timers: the wait schedule (constant, doubling with its cap), the
// notices a timer posts into the session channel and when it ends.
#include "session/timers.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<Duration> schedule(const TimerConfig& cfg, int n) {
  std::vector<Duration> out;
  Duration current = cfg.timeout;
  for (int i = 0; i < n; ++i) {
    current = next_wait(cfg, static_cast<std::uint32_t>(i), current);
    out.push_back(current);
  }
  return out;
}

TEST(TimerScheduleTest, ConstantRepeatsAndDoublingIsCappedFromTheFirstWait) {
  struct Case {
    const char* label;
    TimerConfig config;
    std::vector<Duration> waits;
  };
  const std::vector<Case> cases = {
      {"constant", {100ms, 1s, std::nullopt, TimerType::Constant}, {100ms, 100ms, 100ms, 100ms}},
      {"doubling", {1s, std::nullopt, std::nullopt, TimerType::Exponential}, {1s, 2s, 4s, 8s, 16s}},
      {"capped", {1s, 5s, std::nullopt, TimerType::Exponential}, {1s, 2s, 4s, 5s, 5s, 5s}},
      {"reaches the cap exactly", {2500ms, 5s, std::nullopt, TimerType::Exponential}, {2500ms, 5s, 5s}},
      {"first wait above the cap", {10s, 5s, std::nullopt, TimerType::Exponential}, {5s, 5s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(schedule(c.config, static_cast<int>(c.waits.size())), c.waits);
  }
  const TimerConfig huge{Duration::max() / 2 + Duration(1), std::nullopt, std::nullopt, TimerType::Exponential};
  EXPECT_EQ(next_wait(huge, 1, huge.timeout), Duration::max());  // saturates, never wraps
}

struct TimerFixture : ::testing::Test {
  asio::io_context io;
  std::pair<SessionTx, SessionRx> channel = make_session_channel(io.get_executor());

  TimerFactory factory(Duration timeout, std::optional<std::uint32_t> retries) {
    return TimerFactory{TimerConfig{timeout, std::nullopt, retries, TimerType::Constant}, channel.first,
                        io.get_executor()};
  }
  // Runs until no task is left (the timers ended), or gives up after a bound.
  bool run_until_idle() {
    io.run_for(10s);
    return io.stopped();
  }
  std::vector<SessionMessage> drain() {
    std::vector<SessionMessage> out;
    SessionMessage item;
    while (channel.second.try_receive(item)) out.push_back(std::move(item));
    return out;
  }
  // Drains the channel into each timer's notices: its timeouts' counts, then
  // 100 + its failure's count.
  void take(std::map<std::uint32_t, std::vector<std::uint32_t>>& seen) {
    for (auto& item : drain()) {
      if (auto* t = std::get_if<TimerTimeout>(&item)) seen[t->message_id].push_back(t->timeouts);
      if (auto* f = std::get_if<TimerFailure>(&item)) seen[f->message_id].push_back(100 + f->timeouts);
    }
  }
};

// A constant and a doubling schedule, each with a timer's whole run of
// notices as take() records them.
struct ScheduleCase {
  const char* label;
  TimerConfig config;
  std::vector<std::uint32_t> notices;
};
const std::vector<ScheduleCase> kScheduleCases{
    {"constant", {1ms, std::nullopt, 2u, TimerType::Constant}, {1, 2, 103}},
    {"doubling", {1ms, 8ms, 3u, TimerType::Exponential}, {1, 2, 3, 104}},
};

TEST_F(TimerFixture, PostsItsTimeoutsThenOneFailureAndEnds) {
  proto::EncodedName peer{1, 2, 3, std::nullopt};
  Timer timer(factory(1ms, 2u), 42, proto::SessionMessageType::RtxRequest, peer);
  ASSERT_TRUE(run_until_idle());
  auto items = drain();
  ASSERT_EQ(items.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const auto& t = std::get<TimerTimeout>(items[static_cast<std::size_t>(i)]);
    EXPECT_EQ(t.message_id, 42u);
    EXPECT_EQ(t.message_type, proto::SessionMessageType::RtxRequest);
    EXPECT_EQ(t.name, peer);
    EXPECT_EQ(t.timeouts, static_cast<std::uint32_t>(i + 1));
  }
  const auto& f = std::get<TimerFailure>(items[2]);
  EXPECT_EQ(f.message_id, 42u);
  EXPECT_EQ(f.timeouts, 3u);
}

TEST_F(TimerFixture, NoRetriesMeansTheFirstExpiryIsAFailure) {
  Timer timer(factory(1ms, 0u), 7, proto::SessionMessageType::Msg, std::nullopt);
  ASSERT_TRUE(run_until_idle());
  auto items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<TimerFailure>(items[0]).timeouts, 1u);
}

TEST_F(TimerFixture, StoppingOrDroppingEndsTheTaskWithoutANotice) {
  Timer stopped(factory(1h, 3u), 1, proto::SessionMessageType::Msg, std::nullopt);
  { Timer dropped(factory(1h, std::nullopt), 2, proto::SessionMessageType::Heartbeat, std::nullopt); }
  stopped.stop();
  stopped.stop();  // harmless
  EXPECT_FALSE(stopped.is_running());
  ASSERT_TRUE(run_until_idle());  // both tasks ended although their hour-long waits had begun
  EXPECT_TRUE(drain().empty());
}

TEST_F(TimerFixture, AStopAfterTheTaskStartedWaitingEndsIt) {
  Timer timer(factory(1h, std::nullopt), 3, proto::SessionMessageType::Heartbeat, std::nullopt);
  io.poll();  // the task is now in its wait
  timer.stop();
  ASSERT_TRUE(run_until_idle());
  EXPECT_TRUE(drain().empty());
}

TEST_F(TimerFixture, AClosedSessionChannelDropsNoticesAndTheTimerStillEnds) {
  Timer timer(factory(1ms, 2u), 5, proto::SessionMessageType::Msg, std::nullopt);
  { SessionRx gone = std::move(channel.second); }
  ASSERT_TRUE(run_until_idle());
}

TEST_F(TimerFixture, TimersOfOneFactoryRunSideBySideAndStopAlone) {
  const TimerFactory shared = factory(1ms, 1u);
  Timer a(shared, 1, proto::SessionMessageType::Msg, std::nullopt);
  Timer b(shared, 2, proto::SessionMessageType::Msg, std::nullopt);
  Timer c(shared, 3, proto::SessionMessageType::Msg, std::nullopt);
  b.stop();
  ASSERT_TRUE(run_until_idle());
  std::map<std::uint32_t, std::vector<std::string>> seen;
  for (auto& item : drain()) {
    if (auto* t = std::get_if<TimerTimeout>(&item)) seen[t->message_id].push_back("timeout");
    if (auto* f = std::get_if<TimerFailure>(&item)) seen[f->message_id].push_back("failure");
  }
  const std::vector<std::string> one_retry{"timeout", "failure"};
  EXPECT_EQ(seen[1], one_retry);
  EXPECT_EQ(seen[3], one_retry);
  EXPECT_FALSE(seen.contains(2));
}

TEST_F(TimerFixture, ADoublingTimerPostsItsCountsInOrder) {
  TimerFactory doubling{TimerConfig{1ms, 4ms, 3u, TimerType::Exponential}, channel.first, io.get_executor()};
  Timer a(doubling, 1, proto::SessionMessageType::GroupUpdate, std::nullopt);
  Timer b(doubling, 2, proto::SessionMessageType::GroupUpdate, std::nullopt);
  ASSERT_TRUE(run_until_idle());
  std::map<std::uint32_t, std::vector<std::uint32_t>> counts;
  for (auto& item : drain()) {
    if (auto* t = std::get_if<TimerTimeout>(&item)) counts[t->message_id].push_back(t->timeouts);
    if (auto* f = std::get_if<TimerFailure>(&item)) counts[f->message_id].push_back(100 + f->timeouts);
  }
  const std::vector<std::uint32_t> expected{1, 2, 3, 104};
  EXPECT_EQ(counts[1], expected);
  EXPECT_EQ(counts[2], expected);
}

// Many timers of one factory wait in one deadline list, started at different
// times (so a doubling timer's next deadline falls before those of timers
// started earlier), some stopped or dropped while they wait: the first, the
// last and ones between, before and after others came due. Every timer left
// running posts each of its timeouts and its failure, once and in order, and a
// stopped one posts nothing after its stop.
TEST_F(TimerFixture, TimersSharingADeadlineListEachPostAllTheirNoticesWhateverStopsAroundThem) {
  constexpr std::uint32_t kTimers = 30;
  for (const auto& c : kScheduleCases) {
    SCOPED_TRACE(c.label);
    io.restart();  // the case before ran it out of work
    const TimerFactory shared{c.config, channel.first, io.get_executor()};
    std::map<std::uint32_t, Timer> timers;
    std::map<std::uint32_t, std::vector<std::uint32_t>> seen;
    auto take = [&] { TimerFixture::take(seen); };
    std::map<std::uint32_t, std::size_t> at_stop;  // what a stopped timer had posted by its stop
    auto stop = [&](std::uint32_t id, bool drop) {
      take();
      at_stop[id] = seen[id].size();
      if (drop)
        timers.erase(id);
      else
        timers.at(id).stop();
    };
    for (std::uint32_t id = 1; id <= kTimers; ++id) {
      timers.emplace(id, Timer(shared, id, proto::SessionMessageType::Msg, std::nullopt));
      if (id % 5 == 0) io.run_for(2ms);  // the earlier ones come due, some more than once
      if (id == 12) stop(1, false);      // the list's first
      if (id == 18) stop(id, true);      // its last, just started
      if (id == 24) {
        stop(7, true);  // ones between
        stop(16, false);
      }
    }
    stop(kTimers / 2 + 5, false);
    ASSERT_TRUE(run_until_idle());
    take();
    for (std::uint32_t id = 1; id <= kTimers; ++id) {
      const auto& got = seen[id];
      if (auto s = at_stop.find(id); s != at_stop.end()) {
        EXPECT_EQ(got.size(), s->second) << "timer " << id << " posted after its stop";
        EXPECT_TRUE(std::equal(got.begin(), got.end(), c.notices.begin())) << "timer " << id;
      } else {
        EXPECT_EQ(got, c.notices) << "timer " << id;
      }
    }
  }
}

TEST_F(TimerFixture, ANoticeWaitsForRoomInAFullSessionChannel) {
  for (std::size_t i = 0; i < kSessionChannelCapacity; ++i) {
    SessionMessage filler = LeaveCleanup{};
    ASSERT_EQ(channel.first.try_send(filler), datapath::TrySend::Sent);
  }
  Timer timer(factory(1ms, 0u), 11, proto::SessionMessageType::Msg, std::nullopt);
  for (int i = 0; i < 10; ++i) io.run_one_for(20ms);  // expired; its failure waits
  SessionMessage first;
  ASSERT_TRUE(channel.second.try_receive(first));  // room for one
  ASSERT_TRUE(run_until_idle());
  auto items = drain();
  ASSERT_EQ(items.size(), kSessionChannelCapacity);  // 255 fillers and the failure, last
  EXPECT_EQ(std::get<TimerFailure>(items.back()).message_id, 11u);
}

asio::awaitable<void> send_waiting(SessionTx tx, SessionMessage& item, bool& sent) {
  sent = co_await tx.send(std::move(item));
}

// A busy session: its channel is full when its timers come due and when an
// acknowledgement arrives for it. The acknowledgement goes in with the first
// room, ahead of the timers (had each expiry waited in line, one notice per
// timer would stand before it, and the application's reading behind them).
// A timeout the full channel could not take is spent all the same, so a
// session that stays behind still reaches its timers' failures: each timer
// that came due three times while the channel was full posts its failure
// (with its count of expiries) and nothing before it.
TEST_F(TimerFixture, InAFullSessionChannelTimersStandBackAndStillReachTheirFailure) {
  for (std::size_t i = 0; i < kSessionChannelCapacity; ++i) {
    SessionMessage filler = LeaveCleanup{};
    ASSERT_EQ(channel.first.try_send(filler), datapath::TrySend::Sent);
  }
  constexpr std::uint32_t kTimers = 20;
  const TimerFactory shared = factory(1ms, 2u);
  std::vector<Timer> timers;
  timers.reserve(kTimers);
  for (std::uint32_t id = 1; id <= kTimers; ++id) timers.emplace_back(shared, id, proto::SessionMessageType::Msg, std::nullopt);
  io.run_for(30ms);  // every timer came due, some many times, while the channel was full

  SessionMessage ack = OnMessage{};
  bool sent = false;
  asio::co_spawn(io, send_waiting(channel.first, ack, sent), asio::detached);
  io.poll();  // the acknowledgement waits for room
  ASSERT_FALSE(sent);

  std::vector<std::string> arrivals;  // after the fillers, in order
  std::map<std::uint32_t, std::vector<std::uint32_t>> counts;
  auto take = [&](SessionMessage& item) {
    if (std::holds_alternative<OnMessage>(item)) arrivals.push_back("ack");
    if (auto* t = std::get_if<TimerTimeout>(&item)) {
      arrivals.push_back("timeout");
      counts[t->message_id].push_back(t->timeouts);
    }
    if (auto* f = std::get_if<TimerFailure>(&item)) {
      arrivals.push_back("failure");
      counts[f->message_id].push_back(100 + f->timeouts);
    }
  };
  SessionMessage item;
  while (std::find(arrivals.begin(), arrivals.end(), "ack") == arrivals.end()) {
    ASSERT_TRUE(channel.second.try_receive(item)) << "the acknowledgement never got in";
    take(item);
    io.run_for(2ms);  // due timers try again
  }
  EXPECT_TRUE(sent);
  ASSERT_FALSE(arrivals.empty());
  EXPECT_EQ(arrivals.front(), "ack") << (arrivals.size() - 1) << " timer notices went in before it";

  // The session catches up: it takes everything until the timers have ended.
  for (int round = 0; round < 2000 && !io.stopped(); ++round) {
    while (channel.second.try_receive(item)) take(item);
    io.run_for(5ms);
  }
  ASSERT_TRUE(io.stopped()) << "the timers did not end";
  for (auto& rest : drain()) take(rest);
  const std::vector<std::uint32_t> expected{103};
  for (std::uint32_t id = 1; id <= kTimers; ++id) EXPECT_EQ(counts[id], expected) << "timer " << id;
}

// A pool's timers: each posts its own timeouts and failure; a slot freed by
// a stop (before its first expiry, between two, after its failure) is used
// again by the next start, whose timer posts its own full schedule from the
// first count on and nothing of the timer that had the slot before.
TEST_F(TimerFixture, APoolsTimersPostTheirOwnSchedulesAndASlotUsedAgainStartsAfresh) {
  for (const auto& c : kScheduleCases) {
    SCOPED_TRACE(c.label);
    io.restart();
    TimerPool pool(TimerFactory{c.config, channel.first, io.get_executor()});
    std::map<std::uint32_t, std::vector<std::uint32_t>> seen;
    auto take = [&] { TimerFixture::take(seen); };
    std::map<std::uint32_t, PoolTimer> timers;
    auto start = [&](std::uint32_t id) { timers.emplace(id, pool.start(id, proto::SessionMessageType::Msg)); };
    start(1);
    start(2);
    start(3);
    timers.at(2).stop();  // before its first expiry
    EXPECT_FALSE(timers.at(2).is_running());
    start(4);             // in 2's slot
    EXPECT_EQ(pool.slots(), 3u);
    while (seen[1].empty()) {  // 1 and 3 have posted their first timeout
      io.run_one();
      take();
    }
    timers.erase(3);  // dropped between two expiries
    start(5);         // in 3's slot
    EXPECT_EQ(pool.slots(), 3u);
    EXPECT_EQ(pool.running(), 3u);
    ASSERT_TRUE(run_until_idle());
    take();
    const std::size_t posted_by_3 = seen[3].size();
    EXPECT_TRUE(std::equal(seen[3].begin(), seen[3].end(), c.notices.begin()));
    EXPECT_LT(posted_by_3, c.notices.size()) << "3 went on after its drop";
    EXPECT_FALSE(seen.contains(2));
    for (const std::uint32_t id : {1u, 4u, 5u}) EXPECT_EQ(seen[id], c.notices) << "timer " << id;
    // Ended by their failures, their slots are held until stopped, then used again.
    timers.clear();
    EXPECT_EQ(pool.running(), 0u);
    io.restart();
    start(6);
    EXPECT_EQ(pool.slots(), 3u);
    ASSERT_TRUE(run_until_idle());
    take();
    EXPECT_EQ(seen[6], c.notices);
    timers.clear();
  }
}

TEST_F(TimerFixture, APoolsTimersStoppedOrDroppedWhileTheyWaitPostNothingAndLetTheWaitGo) {
  TimerPool pool(factory(1h, 3u));
  PoolTimer stopped = pool.start(1, proto::SessionMessageType::Msg);
  { PoolTimer dropped = pool.start(2, proto::SessionMessageType::Msg); }
  PoolTimer moved_over = pool.start(3, proto::SessionMessageType::Msg);
  io.poll();  // the hour-long wait has begun
  moved_over = pool.start(4, proto::SessionMessageType::Msg);  // 3 stops as 4 takes its handle
  EXPECT_EQ(pool.running(), 2u);
  stopped.stop();
  stopped.stop();  // harmless
  moved_over.stop();
  EXPECT_EQ(pool.running(), 0u);
  ASSERT_TRUE(run_until_idle());  // nothing left waiting: the runtime's wait was let go
  EXPECT_TRUE(drain().empty());
}

TEST_F(TimerFixture, ATimerWithoutRetriesKeepsPostingUntilStopped) {
  Timer timer(factory(1ms, std::nullopt), 9, proto::SessionMessageType::Heartbeat, std::nullopt);
  std::size_t seen = 0;
  while (seen < 5) {
    io.run_one();
    seen += drain().size();
  }
  timer.stop();
  ASSERT_TRUE(run_until_idle());
  EXPECT_GE(seen, 5u);
}

}  // namespace
}  // namespace vorn::session
