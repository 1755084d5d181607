// The subscription manager: waiters registered before their message is sent,
// woken by the matching acknowledgement through any copy of the manager, and
// the outcomes of a wait (confirmed, refused, closed, timed out).
#include "session/subscription_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "delivery_support.h"

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::named;
using Waiter = SubscriptionManager::Waiter;

// Nothing in io runs until a test drives it, so each test decides the order of registration,
// acknowledgement and wait. Member order matters: manager is built from plane and io, and io,
// declared first, is destroyed last, after the queue and the manager that were given its executor.
struct SubscriptionFixture : ::testing::Test {
  asio::io_context io;
  std::pair<datapath::InboundSender, datapath::InboundStream> plane =
      datapath::make_queue<datapath::InboundItem>(io.get_executor(), 8);
  // The seed is the id before the first one handed out: with 100, the first registration gets 101.
  SubscriptionManager manager{plane.first, io.get_executor(), 100};

  // The wait's result as a text: "ok", or the ack error's text.
  std::string wait(Waiter& w, std::chrono::steady_clock::duration limit = 10s) {
    // Empty until the coroutine stores an outcome, which keeps a wait that never ended apart from
    // one that ended with an error.
    std::optional<std::expected<void, AckError>> result;
    asio::co_spawn(io, waiting(&w, limit, &result), asio::detached);
    // An io_context that has run out of work stays stopped, and run() would then return at once;
    // tests call wait() several times, so each call restarts it first.
    io.restart();
    io.run();
    if (!result) return "did not finish";
    return *result ? "ok" : result->error().display();
  }
  // The outcome leaves through a pointer because the detached spawn discards whatever a coroutine
  // returns. The pointers stay valid since wait() keeps its frame while io runs.
  static asio::awaitable<void> waiting(Waiter* w, std::chrono::steady_clock::duration limit,
                                       std::optional<std::expected<void, AckError>>* out) {
    *out = co_await wait_for_ack(*w, limit);
  }
  std::vector<proto::Message> sent() {
    std::vector<proto::Message> out;
    datapath::InboundItem item;
    // Takes what is queued now without waiting, leaving the queue empty for the next check. Items
    // that hold an error instead of a message are skipped and not counted.
    while (plane.second.try_receive(item))
      if (item) out.push_back(std::move(*item));
    return out;
  }
};

proto::SubscriptionAck ack(std::uint64_t id, bool success, std::string error = {}) {
  return proto::SubscriptionAck{id, success, std::move(error)};
}

TEST_F(SubscriptionFixture, AcknowledgementsWakeTheirWaiterWithTheOutcome) {
  struct Case {
    const char* label;
    proto::SubscriptionAck given;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"confirmed", ack(0, true), "ok"},
      {"refused", ack(0, false, "unknown connection"), "ack rejected by datapath: unknown connection"},
      {"refused without a text", ack(0, false), "ack rejected by datapath: subscription ack failed"},
  };
  // Taken by value because the id is written into the case: the 0 in the table gives way to the id
  // just registered.
  for (auto c : cases) {
    SCOPED_TRACE(c.label);
    auto [id, waiter] = manager.register_with_new_id();
    c.given.subscription_id = id;
    // The acknowledgement comes before anyone waits, so the waiter has to keep the outcome until
    // wait() asks for it. The manager drops its entry on delivery, hence no pending waiter
    // afterwards and no call to remove().
    manager.on_subscription_ack(c.given);
    EXPECT_EQ(wait(waiter), c.result);
    EXPECT_EQ(manager.pending(), 0u);
  }
  auto [id, w] = manager.register_with_new_id();
  EXPECT_EQ(SessionError::subscription_ack_failed(AckError(AckError::Kind::Timeout)).display(),
            "subscription ack failed: ack timed out");
  manager.remove(id);
}

TEST_F(SubscriptionFixture, IdsCountUpFromTheSeedAndWrap) {
  EXPECT_EQ(manager.register_with_new_id().first, 101u);
  EXPECT_EQ(manager.register_with_new_id().first, 102u);
  // With all 64 bits set, adding one wraps to 0, so 0 is an id like the others.
  SubscriptionManager top(plane.first, io.get_executor(), ~std::uint64_t{0});
  EXPECT_EQ(top.register_with_new_id().first, 0u);
  SubscriptionManager a(plane.first, io.get_executor());
  SubscriptionManager b(plane.first, io.get_executor());
  EXPECT_NE(a.register_with_new_id().first, b.register_with_new_id().first);  // independent random seeds
}

TEST_F(SubscriptionFixture, ReplacedOrRemovedWaitersEndClosedAndCopiesShareWaiters) {
  Waiter first = manager.register_id(7);
  // Registering an id again replaces its entry: the first waiter ends closed and the later
  // acknowledgement reaches the second alone.
  Waiter second = manager.register_id(7);
  EXPECT_EQ(wait(first), "ack channel closed");
  SubscriptionManager copy = manager;
  copy.on_subscription_ack(ack(7, true));  // through the copy
  EXPECT_EQ(wait(second), "ok");

  Waiter removed = manager.register_id(8);
  copy.remove(8);
  EXPECT_EQ(wait(removed), "ack channel closed");
}

// Closed once nothing reads acknowledgements: the waiters of every copy end
// closed at once, and so does one registered afterwards, instead of waiting
// out their limit; an acknowledgement that comes late finds no one.
TEST_F(SubscriptionFixture, AClosedManagerEndsEveryWaiterAndEachOneRegisteredLater) {
  auto [id, pending] = manager.register_with_new_id();
  Waiter held = manager.register_id(50);
  SubscriptionManager copy = manager;
  copy.close();
  EXPECT_EQ(manager.pending(), 0u);
  EXPECT_EQ(wait(pending, 10s), "ack channel closed");
  EXPECT_EQ(wait(held, 10s), "ack channel closed");
  // Registration still hands out an id after the close, but leaves no entry behind: pending()
  // stays at 0 and the waiter is already ended.
  auto [later_id, later] = manager.register_with_new_id();
  EXPECT_EQ(wait(later, 10s), "ack channel closed");
  EXPECT_EQ(manager.pending(), 0u);
  manager.on_subscription_ack(ack(later_id, true));
  EXPECT_EQ(manager.pending(), 0u);
  (void)id;
}

TEST_F(SubscriptionFixture, AWaitTimesOutAndAReadyOutcomeWinsOverAnExpiredLimit) {
  Waiter slow = manager.register_id(9);
  EXPECT_EQ(wait(slow, 1ms), "ack timed out");
  EXPECT_EQ(manager.pending(), 1u);  // the caller removes it
  manager.remove(9);
  std::vector<log::Event> events;
  {
    // The sink writes into events by reference, so its handle lives in this inner block, which
    // ends before the list is read.
    auto sink = log::add_sink([&](const log::Event& e) { events.push_back(e); });
    manager.on_subscription_ack(ack(9, true));  // late
  }
  bool logged = false;
  for (const auto& e : events) logged |= e.message == "received subscription ack with no pending waiter";
  EXPECT_TRUE(logged);

  Waiter ready = manager.register_id(10);
  manager.on_subscription_ack(ack(10, true));
  // The limit has already passed, yet the stored outcome is reported, not a timeout.
  EXPECT_EQ(wait(ready, 0ms), "ok");
}

// Runs one operation and gives all four the same result shape. The subscribing ones choose their
// id and return it with the waiter; the removing ones are given an id (55 or 66) and return the
// waiter alone, so it is paired with that id here.
asio::awaitable<void> run_op(SubscriptionManager* m, int op, std::expected<std::pair<std::uint64_t, Waiter>, AckError>* out) {
  const proto::Name source = named("app", 1);
  const proto::Name name = named("topic", 0);
  switch (op) {
    case 0: *out = co_await m->subscribe(source, name, 5); break;
    case 1: {
      auto w = co_await m->unsubscribe(source, name, 55, std::nullopt);
      if (w) *out = std::pair{std::uint64_t{55}, std::move(*w)};
      else *out = std::unexpected(w.error());
      break;
    }
    case 2: *out = co_await m->subscribe_route(source, name, 6); break;
    default: {
      auto w = co_await m->unsubscribe_route(source, name, 66, 6);
      if (w) *out = std::pair{std::uint64_t{66}, std::move(*w)};
      else *out = std::unexpected(w.error());
      break;
    }
  }
}

TEST_F(SubscriptionFixture, TheFourOperationsSendTheirMessageWithItsRoutingAndRegisterFirst) {
  struct Case {
    const char* label;
    int op;
    bool subscribe;
    std::optional<std::uint64_t> recv_from;
    std::optional<std::uint64_t> forward_to;
    std::uint64_t id;
  };
  // The order of the rows matters: only the subscribing operations advance the counter, so the
  // first gets 101 and the route gets 102, with the caller's 55 in between leaving it untouched.
  const std::vector<Case> cases = {
      {"subscribe", 0, true, std::nullopt, 5, 101},
      {"unsubscribe", 1, false, std::nullopt, std::nullopt, 55},
      {"route", 2, true, 6, std::nullopt, 102},
      {"route removal", 3, false, 6, std::nullopt, 66},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts as an error, so an operation that never finishes fails the check below.
    std::expected<std::pair<std::uint64_t, Waiter>, AckError> result = std::unexpected(AckError(AckError::Kind::Timeout));
    asio::co_spawn(io, run_op(&manager, c.op, &result), asio::detached);
    io.restart();
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, c.id);
    auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    EXPECT_EQ(*m.is_subscribe(), c.subscribe);
    const auto* header = *m.get_vorn_header();
    EXPECT_EQ(header->recv_from, c.recv_from);
    EXPECT_EQ(header->forward_to, c.forward_to);
    EXPECT_EQ(header->fanout, 1u);
    EXPECT_EQ(header->ttl, 8u);
    const auto& member = *m.message_type;
    const std::uint64_t carried = c.subscribe ? std::get<proto::Subscribe>(member).subscription_id
                                              : std::get<proto::Unsubscribe>(member).subscription_id;
    EXPECT_EQ(carried, c.id);
    manager.on_subscription_ack(ack(c.id, true));
    EXPECT_EQ(wait(result->second), "ok");
  }
}

TEST_F(SubscriptionFixture, AnAckThatOvertakesTheSendStillFindsItsWaiter) {
  // A full data-plane queue holds the send; the ack comes in meanwhile.
  for (int i = 0; i < 8; ++i) {
    datapath::InboundItem filler(std::in_place, proto::Message{});
    // The queue holds eight items, so after these the operation's own send has to wait.
    ASSERT_EQ(plane.first.try_send(filler), datapath::TrySend::Sent);
  }
  std::expected<std::pair<std::uint64_t, Waiter>, AckError> result = std::unexpected(AckError(AckError::Kind::Timeout));
  asio::co_spawn(io, run_op(&manager, 0, &result), asio::detached);
  io.restart();
  // Runs only what is ready: the operation registers 101, then suspends in its send. The pending
  // count of 1 shows that registration comes first.
  io.poll();
  EXPECT_EQ(manager.pending(), 1u);
  manager.on_subscription_ack(ack(101, true));
  sent();  // room again
  io.restart();
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(wait(result->second), "ok");
}

TEST_F(SubscriptionFixture, ASendOnAClosedDataPlaneFailsClosedAndLeavesNoWaiter) {
  { datapath::InboundStream gone = std::move(plane.second); }
  // Starts out holding a value, so the error seen below must have been written by the operation.
  std::expected<std::pair<std::uint64_t, Waiter>, AckError> result;
  asio::co_spawn(io, run_op(&manager, 2, &result), asio::detached);
  io.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "ack channel closed");
  // The waiter is registered before the send, so a failed send has to take it out again or its
  // entry would stay pending.
  EXPECT_EQ(manager.pending(), 0u);
}

}  // namespace
}  // namespace vorn::session
