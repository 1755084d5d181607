// A consumer's door (ConsumerStep): while the consumer waits on its empty
// queue, a message sent from the consumer's own thread is handed to it there
// and then, on a context one thread runs alone. It never overtakes anything:
// a message finds the door shut and is queued behind whatever is queued or
// pending (an item, a wake-up), when the step refuses it, when the step itself
// sends, when it comes from another thread or the context may be run by
// several, and a closed queue takes nothing through it. A local application's
// processor task takes its application's publications at the door and keeps
// their order, also behind one that has to wait for room.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/executor_pool.h"
#include "datapath/link_stream.h"
#include "datapath/message_processor.h"
#include "datapath/run_support.h"
#include "proto/builder.h"

namespace vorn::datapath {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const proto::Name kSink = proto::Name::from_strings("org", "door", "sink");

proto::Message numbered(std::uint32_t id, const proto::Name& to = kSink) {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "door", "source"))
              .destination(to)
              .identity("door-identity")
              .session_message_type(proto::SessionMessageType::Msg)
              .session_id(3)
              .message_id(id)
              .application_payload("bytes", proto::Bytes(16, std::uint8_t(id)))
              .build_publish();
}

std::string label(const LinkItem& item) {
  if (const auto* m = std::get_if<proto::Message>(&item)) return std::to_string(m->get_id().value_or(0));
  return "status";
}

// Where the consumer's context runs: a context one thread runs alone (as a
// runtime's: the pool is installed), or a plain one, which several threads
// may run.
void prepare(asio::io_context& io, bool one_thread) {
  if (one_thread)
    base::install_executor_pool(
        io, std::make_shared<const base::ExecutorPool>(std::vector<asio::any_io_executor>{io.get_executor()}));
}

// Runs the ready handlers until none is left (a parked wait stays parked).
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// The consumer's step: it writes "door <id>" for what it takes; it refuses
// `refused`, and the step of `nested` first sends `nested + 100` to its own queue.
struct Recorder final : ConsumerStep {
  std::vector<std::string>& seen;
  LinkSender& tx;
  std::uint32_t refused = 0;
  std::uint32_t nested = 0;
  Recorder(std::vector<std::string>& s, LinkSender& t) : seen(s), tx(t) {}
  bool step_here(proto::Message& m) override {
    const std::uint32_t id = static_cast<std::uint32_t>(m.get_id().value_or(0));
    if (id == refused) return false;
    seen.push_back("door " + std::to_string(id));
    if (id == nested) {
      proto::Message inner = numbered(id + 100);
      if (tx.try_send(inner) != TrySend::Sent) seen.push_back("inner refused");
    }
    m = proto::Message{};  // used up
    return true;
  }
};

// The consumer: the door open while it waits; "queue <id>" for what it takes
// from the queue, "wake" for a wake-up.
asio::awaitable<void> consume(LinkReceiver& rx, Recorder& door, std::vector<std::string>& seen) {
  for (;;) {
    std::optional<LinkItem> item;
    rx.open_door(door);
    const Woken woke = co_await rx.receive_or_wake(item);
    rx.close_door();
    if (woke == Woken::End) co_return;
    if (woke == Woken::Wake) {
      seen.push_back("wake");
      continue;
    }
    seen.push_back("queue " + label(*item));
  }
}

struct DoorCase {
  const char* name;
  bool one_thread;    // the consumer's context is one thread's alone
  bool other_thread;  // the sends come from another thread
  // What happens while the consumer waits, before the sends: nothing, a status
  // queued, a waker's wake-up, the receiving end closed.
  enum class Before { Nothing, Status, Wake, Close } before;
  std::vector<std::uint32_t> sends;
  bool as_run;  // one try_send_many rather than one try_send each
  std::uint32_t refused;
  std::uint32_t nested;
  std::vector<std::string> want;  // what the consumer saw, in order; "refused" for a send not taken
};

TEST(ConsumerDoor, TakesAMessageOnlyWhenNothingCameBeforeItAndKeepsTheOrder) {
  using B = DoorCase::Before;
  const DoorCase cases[] = {
      {"sent on the consumer's thread while it waits", true, false, B::Nothing, {1, 2}, false, 0, 0,
       {"door 1", "door 2"}},
      {"the same as one run", true, false, B::Nothing, {1, 2, 3}, true, 0, 0, {"door 1", "door 2", "door 3"}},
      {"a context several threads may run", false, false, B::Nothing, {1, 2}, false, 0, 0, {"queue 1", "queue 2"}},
      {"sent from another thread", true, true, B::Nothing, {1, 2}, false, 0, 0, {"queue 1", "queue 2"}},
      {"behind a status queued first", true, false, B::Status, {1}, false, 0, 0, {"queue status", "queue 1"}},
      {"behind a wake-up the consumer has not seen", true, false, B::Wake, {1}, false, 0, 0, {"wake", "queue 1"}},
      {"refused by the step: queued whole, and what follows behind it", true, false, B::Nothing, {1, 2}, false, 1, 0,
       {"queue 1", "queue 2"}},
      {"a run: at the door until one is refused, the rest queued in order", true, false, B::Nothing, {1, 2, 3}, true,
       2, 0, {"door 1", "queue 2", "queue 3"}},
      {"what a step sends to its own queue comes after it", true, false, B::Nothing, {1, 2}, false, 0, 1,
       {"door 1", "queue 101", "queue 2"}},
      {"a closed queue takes nothing", true, false, B::Close, {1}, false, 0, 0, {"refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    prepare(io, c.one_thread);
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 8, true, false, true);
    std::vector<std::string> seen;
    Recorder door(seen, tx);
    door.refused = c.refused;
    door.nested = c.nested;
    asio::co_spawn(io, consume(rx, door, seen), asio::detached);
    settle(io);  // the consumer waits on the empty queue
    switch (c.before) {
      case B::Nothing: break;
      case B::Status: {
        LinkItem status(base::Status(base::StatusCode::Unavailable, "first"));
        ASSERT_EQ(tx.try_send(status), TrySend::Sent);
        break;
      }
      case B::Wake: rx.waker()(); break;
      case B::Close: rx.close(); break;
    }
    const auto send_all = [&] {
      std::vector<proto::Message> messages;
      for (const std::uint32_t id : c.sends) messages.push_back(numbered(id));
      if (c.as_run) {
        std::size_t queued = 0;
        const auto make = [&](std::size_t i) -> proto::Message&& { return std::move(messages[i]); };
        if (tx.try_send_many(messages.size(), make, queued) != TrySend::Sent) seen.push_back("refused");
        return;
      }
      for (auto& m : messages)
        if (tx.try_send(m) != TrySend::Sent) seen.push_back("refused");
    };
    if (c.other_thread) {
      std::thread other(send_all);
      other.join();
    } else {
      send_all();
    }
    settle(io);
    rx.close();
    settle(io);
    EXPECT_EQ(seen, c.want);
  }
}

// ---- a local application's processor task ------------------------------------------

// One processor and two local applications: A publishes to kSink, which B
// has subscribed to.
struct TwoApps {
  asio::io_context io;
  std::shared_ptr<MessageProcessor> p;
  LocalConnection a;
  LocalConnection b;

  explicit TwoApps(bool one_thread) {
    prepare(io, one_thread);
    p = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("door-node", false));
    a = *p->register_local_connection(false);
    b = *p->register_local_connection(false);
    InboundItem sub(*proto::Message::builder().source(kSink).destination(kSink).subscription_id(7).build_subscribe());
    EXPECT_EQ(b.to_data_plane.try_send(sub), TrySend::Sent);
    // The acknowledgement of B's subscription: the table holds it.
    bool acked = false;
    run_until([&] {
      LinkItem item;
      while (b.from_data_plane.try_receive(item))
        if (auto* m = std::get_if<proto::Message>(&item); m && m->message_type)
          acked = acked || std::holds_alternative<proto::SubscriptionAck>(*m->message_type);
      return acked;
    });
    EXPECT_TRUE(acked);
  }
  ~TwoApps() {
    p->drain();
    io.restart();
    io.run_for(50ms);
  }

  template <class Done>
  void run_until(Done done, std::chrono::milliseconds limit = 3000ms) {
    test::run_until(io, done, limit, 1ms);
  }
  // What B has been delivered so far, without running anything.
  void take(std::vector<std::uint32_t>& ids) {
    LinkItem item;
    while (b.from_data_plane.try_receive(item))
      if (auto* m = std::get_if<proto::Message>(&item); m && m->message_type &&
                                                         std::holds_alternative<proto::Publish>(*m->message_type))
        ids.push_back(static_cast<std::uint32_t>(m->get_id().value_or(0)));
  }
};

TEST(LocalDoor, APublicationFromTheProcessorsThreadIsOnItsTargetsQueueWhenItsSendReturns) {
  for (const bool one_thread : {true, false}) {
    SCOPED_TRACE(one_thread ? "context of one thread" : "plain context");
    TwoApps apps(one_thread);
    apps.run_until([] { return false; }, 5ms);  // A's task waits on its empty queue
    InboundItem first(numbered(1));
    ASSERT_EQ(apps.a.to_data_plane.try_send(first), TrySend::Sent);
    std::vector<std::uint32_t> at_once;
    apps.take(at_once);
    EXPECT_EQ(at_once, one_thread ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
    std::vector<std::uint32_t> all = at_once;
    apps.run_until([&] {
      apps.take(all);
      return !all.empty();
    });
    EXPECT_EQ(all, std::vector<std::uint32_t>{1});
  }
}

// B's queue is filled by publications taken at A's door; the next one finds
// it full and waits in A's task, and those sent after it are queued behind
// it: B sees every publication once, in the order A sent them, wherever the
// sends came from.
TEST(LocalDoor, PublicationsSentBehindOneThatWaitsForRoomComeAfterIt) {
  struct Place {
    const char* name;
    bool one_thread;
    bool other_thread;
  };
  const Place places[] = {{"context of one thread", true, false},
                          {"plain context", false, false},
                          {"sent from another thread", true, true}};
  constexpr std::uint32_t kTried = kLocalQueueCapacity + 40;
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    TwoApps apps(place.one_thread);
    apps.run_until([] { return false; }, 5ms);
    // As many as A's queue and B's take before a send finds A's full.
    std::uint32_t sent = 0;
    const auto send_all = [&] {
      for (std::uint32_t id = 1; id <= kTried; ++id) {
        InboundItem item(numbered(id));
        if (apps.a.to_data_plane.try_send(item) != TrySend::Sent) return;
        sent = id;
      }
    };
    if (place.other_thread) {
      std::thread other(send_all);
      other.join();
    } else {
      send_all();
    }
    // At the door, B's queue fills and more than it holds is sent: one
    // publication waits for room in A's task, with the rest behind it.
    if (place.one_thread && !place.other_thread) {
      EXPECT_EQ(sent, kTried);
    }
    std::vector<std::uint32_t> got;
    apps.run_until([&] {
      apps.take(got);
      return got.size() >= sent;
    });
    std::vector<std::uint32_t> want;
    for (std::uint32_t id = 1; id <= sent; ++id) want.push_back(id);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vorn::datapath
