// The moderator's task record: which kinds have which phases, what an id of
// no phase does, when a task counts as completed and when (and how often) its
// requester is answered.
#include "session/roles/moderator_task.h"

#include <algorithm>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"

namespace vorn::session {
namespace {

using K = SessionError::Kind;
using Op = std::function<ModeratorTask::Result(ModeratorTask&, std::uint32_t)>;

// Holds both ends of the one-shot channel that a task answers. A test moves `tx` into the task
// under test and keeps `rx` to see whether an answer has arrived. Most tests poll with
// `try_receive()` and never run `io`, so they expect the answer to be visible as soon as the
// completing call returns.
struct Requester {
  explicit Requester(boost::asio::io_context& io) {
    auto [t, r] = make_one_shot<AckResult>(io.get_executor());
    tx.emplace(std::move(t));
    rx = std::move(r);
  }
  // Optional so that it can be passed straight to the task factories, which take an optional
  // sender. Moving from a `std::optional` leaves it engaged around a moved-from value, so
  // `tx.has_value()` does not tell whether the sender was handed over.
  std::optional<AckSender> tx;
  AckReceiver rx;
};

// Builds a task from a short label so that tables can loop over kinds. The rejoin and status
// factories take no sender, so for them `ack` is left untouched in the caller's hands. An
// unrecognised label falls through to `status_change()`, so a misspelt row would test that kind
// instead of failing.
ModeratorTask make(std::string_view kind, std::optional<AckSender>&& ack = std::nullopt) {
  if (kind == "add") return ModeratorTask::add_participant(std::move(ack));
  if (kind == "remove") return ModeratorTask::remove_participant(std::move(ack));
  if (kind == "rejoin") return ModeratorTask::rejoin_participant();
  if (kind == "notify") return ModeratorTask::notify_participants(std::move(ack));
  return ModeratorTask::status_change();
}

// One table row pairing two phase operations. `Op` wraps a pointer to a member function, so
// `c.start(task, 77)` calls that member on `task`. The two operations need not belong to the same
// phase: one test below deliberately starts a different phase from the one it completes.
struct PhaseCase {
  const char* op_name;
  Op start;
  Op complete;
  // Kind labels as understood by `make()`. The views refer to string literals, so they stay valid
  // as long as the table does.
  std::vector<std::string_view> accepting;
};

// Runs the full cross product of five phases and five kinds. Commit and welcome share
// `message_acknowledged`, which finds its phase by id, while discovery, join and leave each have
// their own completion call.
TEST(ModeratorTaskTest, EachKindAcceptsOnlyItsPhases) {
  const std::vector<PhaseCase> cases = {
      {"discovery", &ModeratorTask::start_discovery, &ModeratorTask::discovery_completed, {"add"}},
      {"join", &ModeratorTask::start_join, &ModeratorTask::join_completed, {"add"}},
      {"leave", &ModeratorTask::start_leave, &ModeratorTask::leave_completed, {"remove"}},
      {"commit", &ModeratorTask::start_commit, &ModeratorTask::message_acknowledged, {"add", "remove", "rejoin", "notify"}},
      {"welcome", &ModeratorTask::start_welcome, &ModeratorTask::message_acknowledged, {"add", "rejoin"}},
  };
  for (const auto& c : cases) {
    for (std::string_view kind : {"add", "remove", "rejoin", "notify", "status"}) {
      SCOPED_TRACE(std::string(c.op_name) + " on " + std::string(kind));
      ModeratorTask task = make(kind);
      const bool accepts = std::find(c.accepting.begin(), c.accepting.end(), kind) != c.accepting.end();
      // A fresh task per pair keeps 77 from being held by an earlier phase. For welcome on a
      // remove task, the start is refused and the commit phase was never started, so acknowledging
      // 77 finds nothing to complete.
      auto started = c.start(task, 77);
      auto completed = c.complete(task, 77);
      if (accepts) {
        EXPECT_TRUE(started.has_value());
        EXPECT_TRUE(completed.has_value());
      } else {
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind(), K::ModeratorTaskUnsupportedPhase);
        // Nothing was started, so no phase holds 77 either.
        EXPECT_FALSE(completed.has_value());
      }
    }
  }
}

// A refused call must leave the phases the task does have as they were. The commit keeps id 5 and
// stays open, and the leave phase keeps its unstarted value of id 0, not completed.
TEST(ModeratorTaskTest, UnsupportedPhaseChangesNothing) {
  ModeratorTask task = ModeratorTask::remove_participant(std::nullopt);
  ASSERT_TRUE(task.start_commit(5));
  EXPECT_EQ(task.start_welcome(6).error().kind(), K::ModeratorTaskUnsupportedPhase);
  // Id 5 is held by the commit, yet the error is about the phase and not the id: a removal has no
  // join, so a matching number elsewhere makes no difference.
  EXPECT_EQ(task.join_completed(5).error().kind(), K::ModeratorTaskUnsupportedPhase);
  const auto* t = task.as<RemoveParticipant>();
  EXPECT_EQ(t->commit, (TaskPhase{5, false}));
  EXPECT_EQ(t->leave, (TaskPhase{0, false}));
}

// Covers ids that match nothing on a kind that does have the phase. The error carries the
// offending id in `number()`, the open phases keep their own ids, and the requester hears nothing.
TEST(ModeratorTaskTest, AnIdOfNoPhaseIsRefusedAndChangesNothing) {
  boost::asio::io_context io;
  Requester req(io);
  ModeratorTask task = ModeratorTask::add_participant(std::move(req.tx));
  ASSERT_TRUE(task.start_welcome(10));
  ASSERT_TRUE(task.start_commit(20));
  auto stray = task.message_acknowledged(30);
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().kind(), K::ModeratorTaskUnexpectedTimerId);
  EXPECT_EQ(stray.error().number(), 30u);
  const auto* t = task.as<AddParticipant>();
  EXPECT_EQ(t->welcome, (TaskPhase{10, false}));
  EXPECT_EQ(t->commit, (TaskPhase{20, false}));

  // The join phase exists on this task but was never started, so 99 is reported as an unexpected
  // id rather than an unsupported phase.
  auto wrong_join = task.join_completed(99);
  ASSERT_FALSE(wrong_join.has_value());
  EXPECT_EQ(wrong_join.error().number(), 99u);
  EXPECT_FALSE(t->join.completed);
  EXPECT_FALSE(req.rx.try_receive().has_value());
}

// A phase not started yet holds timer id 0, which is also a message id anyone
// may send: a completion must match only a phase that was started.
TEST(ModeratorTaskTest, APhaseNotStartedIsNotCompletedByTheIdZero) {
  const std::vector<PhaseCase> cases = {
      {"join", &ModeratorTask::start_discovery, &ModeratorTask::join_completed, {"add"}},
      {"welcome or commit", &ModeratorTask::start_discovery, &ModeratorTask::message_acknowledged, {"add"}},
      {"leave", &ModeratorTask::start_commit, &ModeratorTask::leave_completed, {"remove"}},
      {"notify", &ModeratorTask::start_welcome, &ModeratorTask::message_acknowledged, {"notify"}},
      {"welcome or commit of a rejoin", &ModeratorTask::start_leave, &ModeratorTask::message_acknowledged, {"rejoin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op_name);
    boost::asio::io_context io;
    Requester req(io);
    // Each row lists a single kind, so `front()` is the one under test. For the rejoin row the
    // sender stays in `req`, because that factory takes none.
    ModeratorTask task = make(c.accepting.front(), std::move(req.tx));
    (void)c.start(task, 77);  // another phase, under another id (refused where the kind has none)
    auto completed = c.complete(task, 0);
    ASSERT_FALSE(completed.has_value());
    EXPECT_EQ(completed.error().kind(), K::ModeratorTaskUnexpectedTimerId);
    EXPECT_FALSE(task.is_completed());
    // The lookup must follow the same rule as completion: an unstarted phase stores 0 but does not
    // count as holding it.
    EXPECT_FALSE(task.has_timer_id(0));
    EXPECT_FALSE(req.rx.try_receive().has_value()) << "the requester was answered";
  }
}

// An add task needs discovery, join, commit and welcome all completed. The first two are finished
// up front, so the order of the last two acknowledgements is the only thing that varies between
// the two passes.
TEST(ModeratorTaskTest, WelcomeBeforeCommitAnswersOnceAfterBoth) {
  for (bool welcome_first : {true, false}) {
    SCOPED_TRACE(welcome_first ? "welcome first" : "commit first");
    boost::asio::io_context io;
    Requester req(io);
    ModeratorTask task = ModeratorTask::add_participant(std::move(req.tx)).with_invited_name(
        proto::Name::from_strings("org", "ns", "bob"));
    ASSERT_TRUE(task.start_discovery(1));
    ASSERT_TRUE(task.discovery_completed(1));
    ASSERT_TRUE(task.start_join(2));
    ASSERT_TRUE(task.join_completed(2));
    ASSERT_TRUE(task.start_commit(3));
    ASSERT_TRUE(task.start_welcome(4));

    // With `welcome_first` the ids arrive as 4 then 3, otherwise as 3 then 4. After the first one
    // a phase is still open, so the task is neither completed nor answered.
    ASSERT_TRUE(task.message_acknowledged(welcome_first ? 4 : 3));
    EXPECT_FALSE(task.is_completed());
    EXPECT_FALSE(req.rx.try_receive().has_value());

    ASSERT_TRUE(task.message_acknowledged(welcome_first ? 3 : 4));
    EXPECT_TRUE(task.is_completed());
    auto answer = req.rx.try_receive();
    ASSERT_TRUE(answer.has_value());
    // The outer optional says that an answer arrived, and the inner check says that it reports
    // success rather than an error.
    EXPECT_TRUE(answer->has_value());
    // A repeated acknowledgement completes the phase again but answers nobody.
    ASSERT_TRUE(task.message_acknowledged(3));
    // The sender was used up by the first answer, so none is left to take. The commit phase still
    // holds id 3, which is why the repeat is accepted.
    EXPECT_FALSE(task.take_ack_tx().has_value());
  }
}

// The fixed id goes through the same start and acknowledge steps as any other. The welcome phase
// was never started, so the acknowledgement must settle the commit alone.
TEST(ModeratorTaskTest, FirstMemberCommitUnderTheFixedIdCompletesAtOnce) {
  ModeratorTask task = ModeratorTask::add_participant(std::nullopt);
  ASSERT_TRUE(task.start_commit(kNoUpdateTimerId));
  ASSERT_TRUE(task.message_acknowledged(kNoUpdateTimerId));
  EXPECT_EQ(task.as<AddParticipant>()->commit, (TaskPhase{kNoUpdateTimerId, true}));
  EXPECT_FALSE(task.as<AddParticipant>()->welcome.completed);
}

// A removal needs both its commit and its leave. The commit finishes first here and leaves the
// requester waiting; the wrong id 9 is refused without spoiling the phase, and 8 then completes
// the task and sends the answer.
TEST(ModeratorTaskTest, RemovalAnswersOnTheLeaveNotTheCommit) {
  boost::asio::io_context io;
  Requester req(io);
  ModeratorTask task = ModeratorTask::remove_participant(std::move(req.tx));
  ASSERT_TRUE(task.start_commit(7));
  ASSERT_TRUE(task.message_acknowledged(7));
  EXPECT_FALSE(task.is_completed());
  EXPECT_FALSE(req.rx.try_receive().has_value());
  ASSERT_TRUE(task.start_leave(8));
  EXPECT_EQ(task.leave_completed(9).error().kind(), K::ModeratorTaskUnexpectedTimerId);
  ASSERT_TRUE(task.leave_completed(8));
  EXPECT_TRUE(task.is_completed());
  auto answer = req.rx.try_receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
}

// Starting a phase again replaces its whole state: the commit goes from id 1, completed, to id 2,
// open. A late acknowledgement of 1 therefore cannot complete the new round.
TEST(ModeratorTaskTest, RestartedPhaseForgetsItsOldId) {
  ModeratorTask task = ModeratorTask::rejoin_participant();
  ASSERT_TRUE(task.start_commit(1));
  ASSERT_TRUE(task.message_acknowledged(1));
  ASSERT_TRUE(task.start_commit(2));
  EXPECT_EQ(task.as<RejoinParticipant>()->commit, (TaskPhase{2, false}));
  EXPECT_EQ(task.message_acknowledged(1).error().kind(), K::ModeratorTaskUnexpectedTimerId);
}

struct CompletionCase {
  const char* label;
  // A factory instead of a finished task, since the initializer list copies its rows and a stored
  // task would have to be copyable.
  std::function<ModeratorTask()> build;
  bool completed;
};

TEST(ModeratorTaskTest, CompletionTest) {
  const std::vector<CompletionCase> cases = {
      {"fresh add", [] { return ModeratorTask::add_participant(std::nullopt); }, false},
      {"add without discovery",
       [] {
         // Join, commit and welcome are done but discovery was never started, so three phases out
         // of four leave the task open. The step results are discarded, so a refused step would
         // show up only in the final flag.
         auto t = ModeratorTask::add_participant(std::nullopt);
         (void)t.start_join(1), (void)t.join_completed(1), (void)t.start_commit(2), (void)t.message_acknowledged(2);
         (void)t.start_welcome(3), (void)t.message_acknowledged(3);
         return t;
       },
       false},
      {"remove, commit only",
       [] {
         auto t = ModeratorTask::remove_participant(std::nullopt);
         (void)t.start_commit(1), (void)t.message_acknowledged(1);
         return t;
       },
       false},
      {"rejoin, both",
       [] {
         // The welcome is acknowledged before the commit, showing that a rejoin completes in
         // either order and needs only these two phases.
         auto t = ModeratorTask::rejoin_participant();
         (void)t.start_commit(1), (void)t.start_welcome(2), (void)t.message_acknowledged(2),
             (void)t.message_acknowledged(1);
         return t;
       },
       true},
      {"notify done",
       [] {
         auto t = ModeratorTask::notify_participants(std::nullopt);
         (void)t.start_commit(4), (void)t.message_acknowledged(4);
         return t;
       },
       true},
      {"status change", [] { return ModeratorTask::status_change(); }, true},
  };
  // The status change row expects true with no calls made, because that kind has no phase to wait
  // for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.build().is_completed(), c.completed);
  }
}

// Add, remove and notify each wrap the cause in an error of their own, reachable through
// `inner()`. Rejoin and status yield an unsupported phase error with no inner cause, so the source
// is not carried along.
TEST(ModeratorTaskTest, FailureErrorByKind) {
  const SessionError source = SessionError::send_retry_failed(42);
  const std::vector<std::pair<std::string_view, K>> cases = {
      {"add", K::ModeratorTaskAddFailed},
      {"remove", K::ModeratorTaskRemoveFailed},
      {"notify", K::ModeratorTaskCloseFailed},
      {"rejoin", K::ModeratorTaskUnsupportedPhase},
      {"status", K::ModeratorTaskUnsupportedPhase},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(std::string(kind));
    const SessionError e = make(kind).failure_error(source);
    EXPECT_EQ(e.kind(), expected);
    if (expected == K::ModeratorTaskUnsupportedPhase) {
      EXPECT_EQ(e.inner(), nullptr);
    } else {
      ASSERT_NE(e.inner(), nullptr);
      EXPECT_EQ(e.inner()->kind(), K::MessageSendRetryFailed);
      EXPECT_EQ(e.inner()->number(), 42u);
    }
  }
  // The display text joins the outer message and the cause with a colon, so the id 42 from the
  // source remains readable.
  EXPECT_EQ(make("add").failure_error(source).display(),
            "failed to add participant to session: message send retries exhausted for id=42");
}

// Leaving the inner scope destroys the task with its commit still open, and the sender it owns
// goes with it. The receiver must then wake up with no value instead of waiting forever.
TEST(ModeratorTaskTest, DroppedTaskClosesTheRequesterUnanswered) {
  boost::asio::io_context io;
  Requester req(io);
  {
    ModeratorTask task = ModeratorTask::notify_participants(std::move(req.tx));
    ASSERT_TRUE(task.start_commit(3));
  }
  // Two levels keep two outcomes apart: the outer one is set once the coroutine has finished, and
  // the inner one is empty when the channel closed without an answer.
  std::optional<std::optional<AckResult>> got;
  // The coroutine takes `rx` and `got` as reference parameters rather than captures, because the
  // lambda object is gone before `io.run()` resumes the body. Both referents outlive that call.
  boost::asio::co_spawn(
      io, [](AckReceiver& rx, std::optional<std::optional<AckResult>>& out) -> boost::asio::awaitable<void> {
        out = co_await rx.receive();
      }(req.rx, got),
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

// The level is raised and the sink set up before the task is touched, so that both events can be
// captured. The saved filter is put back at the end so that later tests keep their logging setup.
TEST(ModeratorTaskTest, PhaseEventsCarryTheTimerId) {
  const log::Filter saved = log::current_filter();
  log::set_max_level(log::Level::Debug);
  log::CaptureSink sink;
  ModeratorTask task = ModeratorTask::remove_participant(std::nullopt);
  ASSERT_TRUE(task.start_commit(31));
  ASSERT_TRUE(task.message_acknowledged(31));
  // The lookup depends on the message text exactly as spelled here, so a reworded log message
  // needs the same change in this test.
  auto started = sink.find("start commit on RemoveParticipanMls task", kModeratorTaskTarget);
  auto done = sink.find("commit completed on RemoveParticipanMls task", kModeratorTaskTarget);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(started[0].field("timer_id"), "31");
  EXPECT_EQ(done[0].field("timer_id"), "31");
  log::set_filter(saved);
}

// On an add task the name is stored and can be read back. On a rejoin task the call is accepted
// and the task keeps its kind.
TEST(ModeratorTaskTest, InvitedNameOnlyOnAnInvitation) {
  const proto::Name bob = proto::Name::from_strings("org", "ns", "bob");
  ModeratorTask add = ModeratorTask::add_participant(std::nullopt).with_invited_name(bob);
  ASSERT_TRUE(add.as<AddParticipant>()->invited_name.has_value());
  EXPECT_EQ(*add.as<AddParticipant>()->invited_name, bob);
  ModeratorTask rejoin = ModeratorTask::rejoin_participant().with_invited_name(bob);
  EXPECT_EQ(rejoin.kind_name(), "RejoinParticipant");
}

}  // namespace
}  // namespace vorn::session
