// The session channel and its items, the one-shot replies, and the settings'
// reliability rule.
#include "session/session_message.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/builder.h"
#include "session/settings.h"

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct ReliabilityCase {
  const char* label;
  std::optional<std::uint32_t> retries;
  std::optional<Duration> interval;
  bool reliable;
  TimerConfig reply;
};

TEST(SessionConfigTest, ReliableOnlyWithBothIntervalAndRetriesWhileReplyTimersTakeDefaults) {
  const std::vector<ReliabilityCase> cases = {
      {"neither", std::nullopt, std::nullopt, false, {1s, std::nullopt, 10u, TimerType::Constant}},
      {"retries only", 4u, std::nullopt, false, {1s, std::nullopt, 4u, TimerType::Constant}},
      {"interval only", std::nullopt, 250ms, false, {250ms, std::nullopt, 10u, TimerType::Constant}},
      {"both", 3u, 500ms, true, {500ms, std::nullopt, 3u, TimerType::Constant}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SessionConfig cfg;
    cfg.max_retries = c.retries;
    cfg.interval = c.interval;
    const auto reliable = cfg.reliable_timer_config();
    EXPECT_EQ(reliable.has_value(), c.reliable);
    if (reliable) {
      EXPECT_EQ(*reliable, (TimerConfig{*c.interval, std::nullopt, *c.retries, TimerType::Constant}));
    }
    EXPECT_EQ(cfg.reply_timer_config(), c.reply);
  }
}

TEST(SessionConfigTest, SeenIdBoundDefaultsUnlessMlsSetsANonZeroOne) {
  SessionConfig cfg;
  EXPECT_EQ(cfg.seen_control_ids_bound(), 1000u);
  cfg.mls = SessionMlsConfig{};
  EXPECT_EQ(cfg.seen_control_ids_bound(), 1000u);
  cfg.mls->max_seen_control_message_ids_size = 0;
  EXPECT_EQ(cfg.seen_control_ids_bound(), 1000u);
  cfg.mls->max_seen_control_message_ids_size = 64;
  EXPECT_EQ(cfg.seen_control_ids_bound(), 64u);
  EXPECT_EQ(kDefaultDirection, SessionDirection::SendAndReceive);
  EXPECT_FALSE(has_sender(SessionDirection::Neither));
  EXPECT_FALSE(has_receiver(SessionDirection::Neither));
  EXPECT_TRUE(has_sender(SessionDirection::SendOnly));
  EXPECT_FALSE(has_receiver(SessionDirection::SendOnly));
}

proto::Message data_message() {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "a"))
              .destination(proto::Name::from_strings("org", "ns", "b"))
              .session_type(proto::SessionType::PointToPoint)
              .session_message_type(proto::SessionMessageType::Msg)
              .message_id(1)
              .application_payload("", proto::SharedBytes())
              .build_publish();
}

TEST(SessionMessageTest, DebugFormsNameTheVariantAndItsFields) {
  asio::io_context io;
  const SessionMessage timeout = TimerTimeout{4, proto::SessionMessageType::Msg, std::nullopt, 2};
  EXPECT_EQ(debug(timeout), "TimerTimeout { message_id: 4, message_type: Msg, name: None, timeouts: 2 }");
  const SessionMessage failure = TimerFailure{9, proto::SessionMessageType::RtxRequest, std::nullopt, 11};
  EXPECT_EQ(debug(failure), "TimerFailure { message_id: 9, message_type: RtxRequest, name: None, timeouts: 11 }");
  const SessionMessage inbound = OnMessage{data_message(), MessageDirection::North, std::nullopt};
  const std::string shown = debug(inbound);
  EXPECT_EQ(shown.rfind("OnMessage { message: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("direction: North, ack_tx: None }"), std::string::npos) << shown;
  EXPECT_EQ(debug(SessionMessage{StartDrain{60s}}), "StartDrain { grace_period: 60s }");
  EXPECT_EQ(debug(SessionMessage{DeleteSession{17}}), "DeleteSession { session_id: 17 }");
  EXPECT_EQ(debug(SessionMessage{LeaveCleanup{}}), "LeaveCleanup");
  // The item's debug form is what the unexpected-item error shows.
  EXPECT_EQ(SessionError::internal_unexpected(debug(SessionMessage{LeaveCleanup{}})).display(),
            "session message type unexpected: LeaveCleanup");
}

TEST(SessionMessageTest, OneShotIsAnsweredOnceAndADroppedSenderClosesIt) {
  asio::io_context io;
  auto [tx, rx] = make_one_shot<AckResult>(io.get_executor());
  std::move(tx).send(AckResult{});
  auto got = rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value());
  EXPECT_FALSE(rx.try_receive());

  std::optional<std::optional<AckResult>> awaited;
  {
    auto [tx2, rx2] = make_one_shot<AckResult>(io.get_executor());
    asio::co_spawn(
        io,
        [](AckReceiver r, std::optional<std::optional<AckResult>>* out) -> asio::awaitable<void> {
          *out = co_await r.receive();
        }(std::move(rx2), &awaited),
        asio::detached);
    io.run_for(10ms);
    EXPECT_FALSE(awaited);  // nothing yet, sender alive
    { AckSender dropped = std::move(tx2); }
  }
  io.restart();
  io.run_for(100ms);
  ASSERT_TRUE(awaited);
  EXPECT_FALSE(*awaited);  // closed without an answer
}

asio::awaitable<void> send_one(SessionTx tx, std::uint32_t id, int* done) {
  SessionMessage item = TimerTimeout{id, proto::SessionMessageType::Msg, std::nullopt, 1};
  const bool ok = co_await tx.send(std::move(item));
  *done = ok ? 1 : -1;
}

TEST(SessionChannelTest, AFullChannelHoldsAWaitingSenderUntilTheTaskTakesAnItem) {
  asio::io_context io;
  auto [tx, rx] = make_session_channel(io.get_executor());
  for (std::uint32_t i = 0; i < kSessionChannelCapacity; ++i) {
    SessionMessage item = TimerTimeout{i, proto::SessionMessageType::Msg, std::nullopt, 1};
    ASSERT_EQ(tx.try_send(item), datapath::TrySend::Sent) << i;
  }
  SessionMessage extra = ParticipantDisconnected{};
  EXPECT_EQ(tx.try_send(extra), datapath::TrySend::Full);

  int done = 0;
  asio::co_spawn(io, send_one(tx, 999, &done), asio::detached);
  io.run_for(20ms);
  EXPECT_EQ(done, 0);  // the 257th waits
  SessionMessage first;
  ASSERT_TRUE(rx.try_receive(first));
  EXPECT_EQ(std::get<TimerTimeout>(first).message_id, 0u);
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(done, 1);
}

TEST(SessionChannelTest, AClosedChannelRefusesAndClosesTheDroppedItemsReply) {
  asio::io_context io;
  auto [tx, rx] = make_session_channel(io.get_executor());
  { SessionRx gone = std::move(rx); }
  auto [ack, ack_rx] = make_one_shot<AckResult>(io.get_executor());
  SessionMessage item = OnMessage{data_message(), MessageDirection::South, std::move(ack)};
  EXPECT_EQ(tx.try_send(item), datapath::TrySend::Closed);
  item = LeaveCleanup{};  // the caller drops the refused item and its reply sender
  std::optional<std::optional<AckResult>> awaited;
  asio::co_spawn(
      io,
      [](AckReceiver r, std::optional<std::optional<AckResult>>* out) -> asio::awaitable<void> {
        *out = co_await r.receive();
      }(std::move(ack_rx), &awaited),
      asio::detached);
  int done = 0;
  asio::co_spawn(io, send_one(tx, 1, &done), asio::detached);
  io.run_for(50ms);
  EXPECT_EQ(done, -1);
  ASSERT_TRUE(awaited);
  EXPECT_FALSE(*awaited);
}

// Sets its flag when the frame that holds it is destroyed.
struct FrameGone {
  bool* gone;
  ~FrameGone() { *gone = true; }
};

asio::awaitable<void> await_answer(AckReceiver r, std::promise<std::optional<AckResult>>* out) {
  std::optional<AckResult> got = co_await r.receive();
  out->set_value(std::move(got));
}

// Each kind of answer reaches its receiver whole and once, polled or awaited:
// a success, an error with the details an application reads from it (a
// number, a name), and none at all from a sender dropped unanswered.
// A session's outcomes keep only their kind in the one-shot's state and an
// error in a box of its own; nothing of either may be lost or seen twice.
TEST(SessionMessageTest, EachKindOfOneShotAnswerArrivesWholeAndOnceWhetherPolledOrAwaited) {
  using K = SessionError::Kind;
  const auto name = proto::Name::from_strings("org", "ns", "peer-with-a-long-enough-name");
  struct Case {
    const char* label;
    std::optional<AckResult> answer;  // none: the sender is dropped unanswered
  };
  const std::vector<Case> cases = {
      {"success", AckResult{}},
      {"error with a number", AckResult(std::unexpected(SessionError::send_retry_failed(42)))},
      {"error with a name", AckResult(std::unexpected(SessionError::with_name(K::UnknownDestination, name)))},
      {"no answer", std::nullopt},
  };
  const auto shown = [](const std::optional<AckResult>& a) -> std::string {
    if (!a) return "<none>";
    return a->has_value() ? std::string("<ok>") : a->error().display();
  };
  for (const Case& c : cases) {
    for (const bool awaited : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (awaited ? ", awaited" : ", polled"));
      asio::io_context io;
      auto [tx, rx] = make_one_shot<AckResult>(io.get_executor());
      std::optional<std::optional<AckResult>> got;
      if (awaited) {
        asio::co_spawn(
            io,
            [](AckReceiver r, std::optional<std::optional<AckResult>>* out) -> asio::awaitable<void> {
              *out = co_await r.receive();
            }(std::move(rx), &got),
            asio::detached);
        io.run_for(5ms);  // parked
        ASSERT_FALSE(got);
      }
      if (c.answer) {
        AckResult a = *c.answer;
        std::move(tx).send(std::move(a));
      } else {
        AckSender dropped = std::move(tx);
      }
      if (awaited) {
        io.restart();
        io.run_for(100ms);
        ASSERT_TRUE(got) << "the receiver was never woken";
      } else {
        bool ended = false;
        got = rx.try_receive(ended);
        EXPECT_TRUE(ended);
        bool ended_again = false;
        EXPECT_FALSE(rx.try_receive(ended_again)) << "the answer was taken twice";
        EXPECT_TRUE(ended_again);
      }
      EXPECT_EQ(shown(*got), shown(c.answer));
      if (c.answer && !c.answer->has_value()) {
        ASSERT_TRUE(*got);
        ASSERT_FALSE((*got)->has_value());
        EXPECT_EQ((*got)->error().kind(), c.answer->error().kind());
      }
    }
  }
}

// A receiver parked on a context that another thread runs gets the answer,
// or sees the channel closed when its sender is dropped unanswered, whether
// the sender ends on that context's own thread or on another one.
TEST(SessionMessageTest, AParkedOneShotReceiverIsWokenByTheAnswerOrTheDroppedSenderFromAnyThread) {
  struct Case {
    const char* name;
    bool answers;
    bool from_context;
  };
  for (const Case& c : {Case{"answer, other thread", true, false}, Case{"drop, other thread", false, false},
                        Case{"answer, same thread", true, true}, Case{"drop, same thread", false, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto [tx, rx] = make_one_shot<AckResult>(io.get_executor());
    std::promise<std::optional<AckResult>> got;
    auto result = got.get_future();
    std::promise<void> parked;
    asio::co_spawn(io, await_answer(std::move(rx), &got), asio::detached);
    // Once this runs, the receiver has parked: it was started before it.
    asio::post(io, [&parked] { parked.set_value(); });
    parked.get_future().wait();
    auto sender = std::make_shared<AckSender>(std::move(tx));
    const auto end = [sender, answers = c.answers] {
      if (answers)
        std::move(*sender).send(std::unexpected(SessionError::of(SessionError::Kind::SessionClosed)));
      else
        *sender = AckSender();  // dropped unanswered
    };
    if (c.from_context)
      asio::post(io, end);
    else
      end();
    const bool woken = result.wait_for(10s) == std::future_status::ready;
    guard.reset();
    io.stop();
    runner.join();
    ASSERT_TRUE(woken) << "the receiver was never woken";
    const std::optional<AckResult> answer = result.get();
    ASSERT_EQ(answer.has_value(), c.answers);
    if (c.answers) {
      ASSERT_FALSE(answer->has_value());
      EXPECT_EQ(answer->error().kind(), SessionError::Kind::SessionClosed);
    }
  }
}

// A receiver polling try_receive while another thread answers or drops the
// sender (an application polling its completions as a session's thread
// answers them) sees nothing until the end, then the answer whole, once, and
// nothing after: never a half-written one, never one twice.
TEST(SessionMessageTest, AOneShotPolledWhileAnotherThreadEndsItShowsTheAnswerWholeAndOnce) {
  struct Case {
    const char* name;
    bool answers;
  };
  asio::io_context io;
  for (const Case& c : {Case{"answered", true}, Case{"dropped", false}}) {
    SCOPED_TRACE(c.name);
    constexpr int kRounds = 2000;
    std::vector<AckSender> senders;
    std::vector<AckReceiver> receivers;
    for (int i = 0; i < kRounds; ++i) {
      auto [tx, rx] = make_one_shot<AckResult>(io.get_executor());
      senders.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
    std::atomic<int> ended_up_to{0};
    std::thread ender([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (c.answers)
          std::move(senders[i]).send(std::unexpected(SessionError::with_text(
              SessionError::Kind::SessionClosed, "answer " + std::to_string(i) + std::string(64, 'x'))));
        else
          senders[i] = AckSender();
        ended_up_to.store(i + 1, std::memory_order_release);
      }
    });
    int wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
      bool ended = false;
      std::optional<AckResult> got;
      // Before its end is marked it may show nothing; once it is, it must
      // show the end at the next look.
      for (;;) {
        const bool known_ended = ended_up_to.load(std::memory_order_acquire) > i;
        got = receivers[i].try_receive(ended);
        if (ended || got) break;
        if (known_ended) {
          ++wrong;
          break;
        }
      }
      if (c.answers) {
        if (!ended || !got || got->has_value() ||
            got->error().text() != "answer " + std::to_string(i) + std::string(64, 'x'))
          ++wrong;
      } else if (!ended || got) {
        ++wrong;
      }
      bool again_ended = false;
      if (receivers[i].try_receive(again_ended) || !again_ended) ++wrong;  // taken once, and ended for good
    }
    ender.join();
    EXPECT_EQ(wrong, 0);
  }
}

// One wait of a receiver, and what it came back with.
struct RacedWait {
  explicit RacedWait(AckReceiver r) : rx(std::move(r)) {}
  AckReceiver rx;
  asio::cancellation_signal cancel;
  std::optional<std::optional<AckResult>> waited;
  std::promise<void> done;
  std::atomic<bool> parking{false};
};

asio::awaitable<void> wait_raced(RacedWait* w) {
  w->parking.store(true, std::memory_order_release);
  std::optional<AckResult> got = co_await w->rx.receive();
  w->waited.emplace(std::move(got));
  w->done.set_value();
}

// The sender ends on this thread while the receiver parks on the context's
// thread (and, in one row, while that thread cancels the wait): whichever
// comes first, the wait ends (never left parked), and the answer is seen
// exactly once, by the wait or by try_receive after it, never lost and never
// twice.
TEST(SessionMessageTest, AOneShotEndedWhileItsReceiverParksOrIsCancelledLosesNeitherTheWakeNorTheAnswer) {
  struct Case {
    const char* name;
    bool cancels;
  };
  for (const Case& c : {Case{"parking", false}, Case{"parking and cancelled", true}}) {
    SCOPED_TRACE(c.name);
    constexpr int kRounds = 2000;
    std::vector<std::unique_ptr<RacedWait>> waits;  // outlive the context, which may still hold a parked one
    int hung = 0;
    int wrong = 0;
    {
      asio::io_context io(1);
      auto guard = asio::make_work_guard(io);
      std::thread runner([&io] { io.run(); });
      for (int i = 0; i < kRounds && hung == 0; ++i) {
        auto [tx, rx] = make_one_shot<AckResult>(io.get_executor());
        auto& w = *waits.emplace_back(std::make_unique<RacedWait>(std::move(rx)));
        auto finished = w.done.get_future();
        asio::co_spawn(io, wait_raced(&w), asio::bind_cancellation_slot(w.cancel.slot(), asio::detached));
        if (c.cancels) asio::post(io, [&w] { w.cancel.emit(asio::cancellation_type::terminal); });
        // The end is sent as the receiver is about to park: into its way.
        while (!w.parking.load(std::memory_order_acquire)) std::this_thread::yield();
        const std::string text = "answer " + std::to_string(i);
        std::move(tx).send(std::unexpected(SessionError::with_text(SessionError::Kind::SessionClosed, text)));
        if (finished.wait_for(5s) != std::future_status::ready) {
          ++hung;
          break;
        }
        const auto is_answer = [&text](const std::optional<AckResult>& got) {
          return got && !got->has_value() && got->error().text() == text;
        };
        bool ended = false;
        const std::optional<AckResult> later = w.rx.try_receive(ended);
        const int seen = (is_answer(*w.waited) ? 1 : 0) + (is_answer(later) ? 1 : 0);
        if (seen != 1 || !ended || (*w.waited && !is_answer(*w.waited)) || (later && !is_answer(later))) ++wrong;
      }
      guard.reset();
      io.stop();
      runner.join();
    }
    EXPECT_EQ(hung, 0) << "a receiver stayed parked after its sender ended";
    EXPECT_EQ(wrong, 0);
  }
}

asio::awaitable<void> await_cancellable(AckReceiver* r, std::optional<std::optional<AckResult>>* out) {
  std::optional<AckResult> got = co_await r->receive();
  out->emplace(std::move(got));
}

// A cancelled wait ends with nothing and takes nothing: the answer that comes
// after it is still there for try_receive (the session's establishment reads
// a completion that way once its deadline has won the race).
TEST(SessionMessageTest, ACancelledOneShotWaitLeavesALaterAnswerForTryReceive) {
  asio::io_context io;
  auto [tx, rx] = make_one_shot<AckResult>(io.get_executor());
  asio::cancellation_signal cancel;
  std::optional<std::optional<AckResult>> awaited;
  asio::co_spawn(io, await_cancellable(&rx, &awaited), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.run_for(10ms);
  ASSERT_FALSE(awaited);  // parked
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(50ms);
  ASSERT_TRUE(awaited);
  EXPECT_FALSE(*awaited);
  std::move(tx).send(AckResult{});
  auto later = rx.try_receive();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->has_value());
}

asio::awaitable<void> park_holding(AckReceiver r, bool* gone, bool* resumed) {
  const FrameGone held{gone};
  (void)co_await r.receive();
  *resumed = true;
}

// A context shut down under a parked receiver destroys the receiver's frame
// without resuming it; the sender's answer afterwards reaches nobody and
// touches nothing of the context.
TEST(SessionMessageTest, AContextShutDownUnderAParkedOneShotReceiverDestroysItsFrameUnrun) {
  bool gone = false;
  bool resumed = false;
  std::optional<AckSender> sender;
  {
    asio::io_context io;
    auto [tx, rx] = make_one_shot<AckResult>(io.get_executor());
    sender.emplace(std::move(tx));
    asio::co_spawn(io, park_holding(std::move(rx), &gone, &resumed), asio::detached);
    io.run_for(10ms);
    ASSERT_FALSE(gone);  // parked, its frame alive
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(resumed);
  std::move(*sender).send(AckResult{});
}

}  // namespace
}  // namespace vorn::session
