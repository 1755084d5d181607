// The multi-core runtime: one io_context per core, each run by a thread of its
// own, with every connection placed on one context and kept there. A node
// service on such a runtime serves applications attached over gRPC and
// WebSocket links: the links land on different contexts, each link's
// messages are handled on one thread only, publications cross from one
// context to another in order, and shutdown ends the links of every context
// within the drain.
#include "vorn/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/executor_pool.h"
#include "base/log.h"
#include "datapath/link_stream.h"
#include "datapath/message_processor.h"
#include "datapath/negotiation.h"
#include "datapath/slow_consumer.h"
#include "proto/builder.h"
#include "support/app_client.h"
#include "support/run_test.h"
#include "vorn/service.h"

namespace vorn::vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AppClient;

constexpr std::string_view kProbeTarget = "vorn_test::runtime_pool";
constexpr std::string_view kProcessing = "vorn_datapath::message_processing";

// The log's id of the thread that runs each executor, in order.
std::vector<std::uint64_t> thread_ids_of(const std::vector<asio::any_io_executor>& executors) {
  log::CaptureSink capture;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < executors.size(); ++i) {
    auto done = asio::post(executors[i], asio::use_future([i] { log::info(kProbeTarget, fmt::format("probe {}", i)); }));
    done.get();
    auto seen = capture.find(fmt::format("probe {}", i), kProbeTarget);
    ids.push_back(seen.empty() ? 0 : seen.front().thread_id);
  }
  return ids;
}

std::vector<asio::any_io_executor> pool_executors(const base::ExecutorPool& pool) {
  std::vector<asio::any_io_executor> out;
  for (std::size_t i = 0; i < pool.size(); ++i) out.push_back(pool.at(i));
  return out;
}

// The threads of a node's runtime, one per context.
std::set<std::uint64_t> node_threads_of(const Runtime& rt) {
  const auto ids = thread_ids_of(pool_executors(*rt.executors()));
  return {ids.begin(), ids.end()};
}

TEST(MultiCoreRuntime, EachCoreIsAContextRunByAThreadOfItsOwn) {
  struct Case {
    std::size_t cores;
    std::size_t contexts;
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{4, 4}}) {
    auto rt = Runtime::build("vorn-pool-name-too-long", c.cores);
    ASSERT_TRUE(rt.has_value());
    const auto& pool = *(*rt)->executors();
    ASSERT_EQ(pool.size(), c.contexts) << c.cores << " cores";
    if (c.cores == 1) {
      // One core: the caller runs the one context; nothing else does.
      EXPECT_EQ((*rt)->workers(), 0u);
      EXPECT_TRUE(&asio::query(pool.at(0), asio::execution::context) == &(*rt)->context());
      continue;
    }
    const auto ids = thread_ids_of(pool_executors(pool));
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), c.contexts) << c.cores << " cores";
    // New connections started from any executor of the runtime, a strand of
    // it included, go round every context in turn.
    const asio::any_io_executor from = asio::make_strand((*rt)->context().get_executor());
    std::vector<asio::any_io_executor> placed;
    for (std::size_t i = 0; i < c.contexts; ++i) placed.push_back(base::connection_executor(from));
    const auto placed_ids = thread_ids_of(placed);
    EXPECT_EQ(std::set<std::uint64_t>(placed_ids.begin(), placed_ids.end()),
              std::set<std::uint64_t>(ids.begin(), ids.end()))
        << c.cores << " cores";
  }
}

TEST(MultiCoreRuntime, AnExecutorWithoutAPoolGivesEachConnectionAStrandOfItsOwn) {
  asio::io_context io;
  EXPECT_EQ(base::installed_executor_pool(io.get_executor()), nullptr);
  const asio::any_io_executor a = base::connection_executor(io.get_executor());
  const asio::any_io_executor b = base::connection_executor(io.get_executor());
  EXPECT_NE(a.target<asio::strand<asio::any_io_executor>>(), nullptr);
  EXPECT_NE(b.target<asio::strand<asio::any_io_executor>>(), nullptr);
  EXPECT_FALSE(a == b);
}

// Where what a link reads is handled: with the split Always and 3+ contexts,
// on the context half the pool away from the transport's, and that is where
// the link's inbound queue (which its connection task runs beside) is made;
// WhenBusy, by an executor that starts beside the transport and moves to that
// same opposite context; else beside the transport. A runtime told to split
// from two contexts (an application's) does so with two, and one context
// never splits.
TEST(MultiCoreRuntime, ALinksReadingIsHandledOnTheOppositeContextOnlyWhenSplitWithThreeOrMore) {
  using base::LinkTaskSplit;
  struct Case {
    std::size_t cores;
    LinkTaskSplit split;
    bool moves;     // always on the opposite context
    bool may_move;  // beside the transport, able to move to the opposite one
    std::size_t split_from = base::ExecutorPool::kMinContextsToSplit;
  };
  for (const Case c : {Case{1, LinkTaskSplit::Always, false, false}, Case{2, LinkTaskSplit::Always, false, false},
                       Case{3, LinkTaskSplit::Always, true, false}, Case{4, LinkTaskSplit::Always, true, false},
                       Case{4, LinkTaskSplit::Off, false, false}, Case{2, LinkTaskSplit::WhenBusy, false, false},
                       Case{3, LinkTaskSplit::WhenBusy, false, true}, Case{4, LinkTaskSplit::WhenBusy, false, true},
                       Case{1, LinkTaskSplit::WhenBusy, false, false, kAppSplitFrom},
                       Case{1, LinkTaskSplit::WhenBusy, false, false, 0},
                       Case{2, LinkTaskSplit::WhenBusy, false, true, kAppSplitFrom},
                       Case{2, LinkTaskSplit::Always, true, false, kAppSplitFrom},
                       Case{2, LinkTaskSplit::Off, false, false, kAppSplitFrom},
                       Case{3, LinkTaskSplit::WhenBusy, false, false, 4}}) {
    const int mode = static_cast<int>(c.split);
    auto rt = Runtime::build("vorn", c.cores,
                             RuntimeOptions{.split_link_tasks = c.split, .split_from_contexts = c.split_from});
    ASSERT_TRUE(rt.has_value());
    const auto& pool = *(*rt)->executors();
    const std::size_t n = pool.size();
    const auto context_of = [](const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); };
    std::set<const asio::execution_context*> handling;
    for (std::size_t i = 0; i < n; ++i) {
      const asio::any_io_executor task = base::link_task_executor(pool.at(i));
      const auto* expected = context_of(c.moves ? pool.at((i + n / 2) % n) : pool.at(i));
      EXPECT_EQ(context_of(task), expected)
          << c.cores << " cores, split " << mode << ", from " << c.split_from << ", context " << i;
      if (c.moves) {
        EXPECT_NE(context_of(task), context_of(pool.at(i))) << c.cores << " cores, context " << i;
      }
      base::TaskSeat* seat = base::task_seat_of(task);
      EXPECT_EQ(seat != nullptr, c.may_move)
          << c.cores << " cores, split " << mode << ", from " << c.split_from << ", context " << i;
      if (seat != nullptr) {
        EXPECT_FALSE(seat->is_away());
        EXPECT_EQ(&seat->home_context(), context_of(pool.at(i)));
        EXPECT_EQ(&seat->away_context(), context_of(pool.at((i + n / 2) % n)));
        handling.insert(&seat->away_context());
      } else {
        handling.insert(context_of(task));
      }
      auto [link, end] = datapath::make_link(pool.at(i), datapath::LinkCapacity{}, false);
      EXPECT_EQ(context_of(link.inbound.executor()), expected) << c.cores << " cores, split " << mode;
      EXPECT_EQ(base::task_seat_of(link.inbound.executor()) != nullptr, c.may_move) << c.cores << " cores";
    }
    // Every context still handles some link's reading: none is left out.
    EXPECT_EQ(handling.size(), n) << c.cores << " cores, split " << mode;
  }
  // An executor without a pool keeps its links' handling where they are read.
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  EXPECT_TRUE(base::link_task_executor(plain) == plain);
}

TEST(MultiCoreRuntime, TheSplitIsOffUnlessOneForcesItOnOrBusySplitsWhileBusy) {
  using base::LinkTaskSplit;
  struct Case {
    const char* value;
    LinkTaskSplit split;
  };
  // A node's runtime built as the environment leaves it handles every link's
  // reading beside its transport, on as many contexts as split ones would.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "yes"}) {
    auto rt = Runtime::build("vorn", 4, RuntimeOptions{.split_link_tasks = split_link_tasks_from(value)});
    ASSERT_TRUE(rt.has_value());
    const auto& pool = *(*rt)->executors();
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const asio::any_io_executor task = base::link_task_executor(pool.at(i));
      EXPECT_EQ(&asio::query(task, asio::execution::context), &asio::query(pool.at(i), asio::execution::context))
          << (value ? value : "(unset)") << ", context " << i;
      EXPECT_EQ(base::task_seat_of(task), nullptr) << (value ? value : "(unset)") << ", context " << i;
    }
  }
  for (const Case c : {Case{nullptr, LinkTaskSplit::Off}, Case{"1", LinkTaskSplit::Always},
                       Case{"0", LinkTaskSplit::Off}, Case{"busy", LinkTaskSplit::WhenBusy},
                       Case{"", LinkTaskSplit::Off}, Case{"yes", LinkTaskSplit::Off},
                       Case{"11", LinkTaskSplit::Off}, Case{"00", LinkTaskSplit::Off},
                       Case{"Busy", LinkTaskSplit::Off}, Case{"busy ", LinkTaskSplit::Off}}) {
    EXPECT_EQ(split_link_tasks_from(c.value), c.split) << (c.value ? c.value : "(unset)");
  }
}

// The thread that runs `ex`.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  return asio::post(ex, asio::use_future([] { return std::this_thread::get_id(); })).get();
}

proto::Message numbered_message(std::uint32_t id) {
  const proto::Name n = proto::Name::from_strings("org", "pool", "moving");
  return *proto::Message::builder()
              .source(n)
              .destination(n)
              .session_message_type(proto::SessionMessageType::Msg)
              .message_id(id)
              .build_publish();
}

// A task on a link's moving executor is resumed where it lives: items sent
// from a third thread while it waits wake it on its home context until it
// moves, on the opposite one after, and at home again once it is back; it
// takes every item once and in order throughout, through a queue small enough
// that the sender keeps waiting for room across the moves.
TEST(MultiCoreRuntime, ATaskThatMovesIsWokenWhereItLivesAndTakesItsItemsInOrder) {
  constexpr std::size_t kCores = 4;
  auto rt = Runtime::build("vorn", kCores, RuntimeOptions{.split_link_tasks = base::LinkTaskSplit::WhenBusy});
  ASSERT_TRUE(rt.has_value());
  const auto& pool = *(*rt)->executors();
  const std::thread::id home = thread_of(pool.at(1)), away = thread_of(pool.at(1 + kCores / 2));
  ASSERT_NE(home, away);
  auto [link, end] = datapath::make_link(pool.at(1), datapath::LinkCapacity{.inbound = 4, .outbound = 4}, false);
  base::TaskSeat* seat = base::task_seat_of(link.inbound.executor());
  ASSERT_NE(seat, nullptr);

  constexpr std::uint32_t kItems = 300, kMoveEvery = 25;
  struct Taken {
    std::uint32_t id;
    std::thread::id on;
    bool away;
  };
  std::vector<Taken> taken, moved;
  auto consume = [&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 1; i <= kItems; ++i) {
      auto item = co_await link.inbound.receive();
      if (!item || !item->has_value()) co_return;
      const proto::Message& m = **item;
      taken.push_back({std::get<proto::Publish>(*m.message_type).session->message_id, std::this_thread::get_id(),
                       seat->is_away()});
      if (i % kMoveEvery == 0) {
        seat->move(!seat->is_away());
        co_await asio::post(asio::use_awaitable);
        moved.push_back({i, std::this_thread::get_id(), seat->is_away()});
      }
    }
  };
  auto send = [&]() -> asio::awaitable<bool> {
    for (std::uint32_t i = 1; i <= kItems; ++i) {
      datapath::InboundItem item(numbered_message(i));
      if (!co_await end.inbound.send(std::move(item))) co_return false;
    }
    co_return true;
  };
  auto consumed = asio::co_spawn(link.inbound.executor(), consume(), asio::use_future);
  auto sent = asio::co_spawn(pool.at(0), send(), asio::use_future);
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "the sender never got room";
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(consumed.wait_for(10s), std::future_status::ready) << "the moving task was not woken";
  consumed.get();

  ASSERT_EQ(taken.size(), kItems);
  std::size_t taken_away = 0;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].id, i + 1) << "items out of order or lost";
    EXPECT_EQ(taken[i].on, taken[i].away ? away : home) << "item " << i + 1 << " taken on the wrong thread";
    taken_away += taken[i].away ? 1 : 0;
  }
  EXPECT_EQ(taken_away, kItems / 2) << "the task did not spend every other run away";
  ASSERT_EQ(moved.size(), kItems / kMoveEvery);
  for (const Taken& m : moved) EXPECT_EQ(m.on, m.away ? away : home) << "after the move at item " << m.id;
}

// A link's task away on its own thread while the link is flooded, whose
// queue runs dry for a moment: the reader queues the next item at once, but
// the away thread runs again only later (here it is kept busy, as a thread
// waiting for a CPU on a busy host is). The link was not idle, so its task
// stays away; judged by when it ran again, it came home with its link still
// flooded. A few tries, each moving the task away first: the item is queued
// by the away thread itself right after the task has parked, and a try whose
// thread was preempted in between finds the link idle for real.
TEST(MultiCoreRuntime, AnAwayTaskWhoseThreadRunsLateAfterAPromptItemStaysAway) {
  constexpr std::size_t kCores = 4;
  auto rt = Runtime::build("vorn", kCores, RuntimeOptions{.split_link_tasks = base::LinkTaskSplit::WhenBusy});
  ASSERT_TRUE(rt.has_value());
  const auto& pool = *(*rt)->executors();
  auto settings = datapath::ProcessorSettings::basic("moving-node", false);
  settings.negotiation_timeout = 60s;
  auto processor = datapath::MessageProcessor::create(pool.at(0), settings);
  auto [link, end] = datapath::make_link(pool.at(1), datapath::LinkCapacity{.inbound = 256, .outbound = 4096}, true);
  base::TaskSeat* seat = base::task_seat_of(link.inbound.executor());
  ASSERT_NE(seat, nullptr);
  ASSERT_TRUE(processor->open_channel(datapath::AcceptedLink{std::move(link), std::nullopt, std::nullopt}));
  const asio::any_io_executor home = pool.at(1), away = pool.at(1 + kCores / 2);

  std::size_t sent = 0;  // items queued on the link so far
  const auto queue = [&](datapath::InboundItem item) {
    if (end.inbound.try_send(item) == datapath::TrySend::Sent) ++sent;
  };
  // Until the task has taken everything queued so far, or the limit.
  const auto taken_all = [&](std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (end.inbound.taken() < sent && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    datapath::LinkItem out;
    while (end.outbound.try_receive(out)) {
    }
    return end.inbound.taken() == sent;
  };
  queue(datapath::InboundItem(datapath::negotiation::build_negotiation_message(
      proto::Message::builder(), "moving-link", datapath::negotiation::kVornVersion, false, std::nullopt, std::nullopt,
      0, "far-node", "")));
  ASSERT_TRUE(taken_all(5s)) << "the link's task did not take its negotiation";

  std::uint32_t id = 0;
  bool stayed = false;
  for (int attempt = 0; attempt < 3 && !stayed; ++attempt) {
    // A burst queued while its home thread is busy: the task finds all of it
    // at once and moves away.
    asio::post(home, asio::use_future([&] {
      for (int i = 0; i < 64; ++i) queue(datapath::InboundItem(numbered_message(++id)));
    })).get();
    ASSERT_TRUE(taken_all(5s)) << "the burst was not handled";
    ASSERT_TRUE(seat->is_away()) << "a burst of 64 did not move the task away";
    // Another, queued from the away thread, so that the task takes it after a
    // long wait and stays away; then, right after the task has parked on its
    // empty queue again, one item, and the away thread busy for 2 ms.
    std::promise<void> done;
    std::function<void()> after_burst = [&] {
      if (end.inbound.taken() < sent) {
        asio::post(away, after_burst);
        return;
      }
      queue(datapath::InboundItem(numbered_message(++id)));
      const auto until = std::chrono::steady_clock::now() + 2ms;
      while (std::chrono::steady_clock::now() < until) {
      }
      done.set_value();
    };
    asio::post(away, [&] {
      for (int i = 0; i < 32; ++i) queue(datapath::InboundItem(numbered_message(++id)));
      asio::post(away, after_burst);
    });
    done.get_future().get();
    ASSERT_TRUE(taken_all(5s)) << "the item was not handled";
    stayed = seat->is_away();
    // Quiet for long: the next item brings the task home, ready for the next try.
    std::this_thread::sleep_for(5ms);
    queue(datapath::InboundItem(numbered_message(++id)));
    ASSERT_TRUE(taken_all(5s));
    ASSERT_FALSE(seat->is_away()) << "a task away on an idle link did not come home";
  }
  EXPECT_TRUE(stayed) << "the task came home on a link that had its next item at once";
  processor->drain();
  end.inbound.reset();
  std::this_thread::sleep_for(20ms);
}

// ---- a node service on a multi-core runtime -----------------------------------------------

config::ServerConfig server_at(std::string endpoint) {
  config::ServerConfig s;
  s.endpoint = std::move(endpoint);
  s.tls_setting.insecure = true;
  return s;
}

// Lossless flow control (wait_for_full_links), for the node's server and the
// applications' processors: a reader that takes nothing for a while holds its
// publishers up all the way, so a link's task waits on the full queue ahead of
// it and every publication sent arrives. By default such a reader's copies
// are parked beside its queue and, past the allowance, dropped: what then
// arrives, and whether a task upstream is still busy, depends on how fast the
// publisher got ahead meanwhile.
constexpr datapath::SlowConsumerRule kLossless{.wait_for_full_links = true};
config::ServerConfig lossless(config::ServerConfig s) {
  s.wait_for_full_links = true;
  return s;
}

using test::on_runtime;
using test::sleep_for;

// The node's threads that ran each connection's task, by connection index,
// from `message` events carrying the index under `key`; events from other
// threads (the applications') are left out.
std::map<std::string, std::set<std::uint64_t>> task_threads(const log::CaptureSink& capture,
                                                            const std::set<std::uint64_t>& node_threads,
                                                            std::string_view message, std::string_view key) {
  std::map<std::string, std::set<std::uint64_t>> out;
  for (const auto& e : capture.find(message, kProcessing)) {
    if (!node_threads.contains(e.thread_id)) continue;
    if (auto conn = e.field(key)) out[std::string(*conn)].insert(e.thread_id);
  }
  return out;
}

std::unique_ptr<Service> node_serving(Runtime& rt, const config::ServerConfig& server) {
  auto cfg = ServiceConfiguration::make_default();
  cfg.dataplane.servers = {server};
  auto made = Service::from_configuration(rt.context().get_executor(), cfg,
                                          *config::component::ComponentId::parse("vorn/pool"));
  EXPECT_TRUE(made.has_value()) << (made ? "" : base::chain(made.error()));
  return made ? std::move(*made) : nullptr;
}

// Runs `node` on `rt`; the gRPC endpoint its server `srv` listens on, empty
// when the node does not run or the server has no address.
asio::awaitable<std::string> serving_grpc(Runtime& rt, Service& node, const config::ServerConfig& srv) {
  auto ran = co_await on_runtime(rt, node.run());
  if (!ran) co_return std::string();
  const auto local = node.server_local_address(srv.endpoint);
  if (!local) co_return std::string();
  co_return fmt::format("http://127.0.0.1:{}", local->port());
}

// A subscriber to `topic` and a publisher attached to the node at `endpoint`
// (their links on `link_ex` when one is given, their processors following
// `rule` for full links), returned once the node routes the publisher's probes
// (message id 0) to the subscriber: it records a subscription a moment after
// the acknowledgement. The failing step's text else.
struct AppPair {
  std::unique_ptr<AppClient> sub, pub;
};
asio::awaitable<std::expected<AppPair, std::string>> routed_pair(std::string endpoint, proto::Name topic,
                                                                 asio::any_io_executor link_ex = {},
                                                                 datapath::SlowConsumerRule rule = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto sub = co_await AppClient::attach(ex, endpoint, "subscriber", 5s, link_ex, rule);
  if (!sub) co_return std::unexpected(sub.error());
  auto pub = co_await AppClient::attach(ex, endpoint, "publisher", 5s, link_ex, rule);
  if (!pub) co_return std::unexpected(pub.error());
  auto subscribed = co_await (*sub)->subscribe(topic);
  if (!subscribed) co_return std::unexpected(subscribed.error());
  for (int i = 0; i < 100; ++i) {
    auto probe = (*pub)->publication(topic, proto::Bytes{'p'}, 0);
    if (!co_await (*pub)->send(std::move(probe))) co_return std::unexpected(std::string("publisher's connection closed"));
    const auto deadline = AppClient::Clock::now() + 50ms;
    auto got = co_await (*sub)->receive(deadline);
    if (got && got->message) co_return AppPair{std::move(*sub), std::move(*pub)};
  }
  co_return std::unexpected(std::string("no probe reached the subscriber"));
}

// Publication `id`'s payload: its id in the first four bytes and a filler of
// its own, so a payload delivered in another's place, or changed, shows.
proto::Bytes numbered_payload(std::uint32_t id, std::size_t size) {
  proto::Bytes p(size, static_cast<std::uint8_t>(id * 7));
  for (int b = 0; b < 4; ++b) p[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(id >> (8 * b));
  return p;
}

// Publications 1..count with their numbered payloads; false once the link closes.
asio::awaitable<bool> publish_numbered(AppClient& pub, const proto::Name& topic, std::uint32_t count,
                                       std::size_t size) {
  for (std::uint32_t i = 1; i <= count; ++i) {
    auto m = pub.publication(topic, numbered_payload(i, size), i);
    if (!co_await pub.send(std::move(m))) co_return false;
  }
  co_return true;
}

// Takes publications 1..count, which must arrive in order and unchanged;
// `delivered` is the last that did.
asio::awaitable<void> consume_numbered(AppClient& sub, std::uint32_t count, std::size_t size,
                                       std::uint32_t& delivered) {
  while (delivered < count) {
    auto got = co_await sub.receive(AppClient::Clock::now() + 5s);
    VORN_CO_ASSERT(got && got->message);
    const auto session = got->message->get_session_header();
    VORN_CO_ASSERT(session.has_value());
    const std::uint32_t id = (*session)->message_id;
    if (id == 0) continue;  // a late probe
    EXPECT_EQ(id, delivered + 1) << "publications out of order or lost";
    VORN_CO_ASSERT(id == delivered + 1);
    const auto* payload = AppClient::payload_of(*got->message);
    VORN_CO_ASSERT(payload != nullptr);
    EXPECT_EQ(*payload, numbered_payload(id, size)) << "publication " << id << " changed on the way";
    delivered = id;
  }
}

class NodeOnPool : public ::testing::Test {
 protected:
  void SetUp() override { log::set_max_level(log::Level::Debug); }
  void TearDown() override { log::set_max_level(log::Level::Info); }
  log::CaptureSink capture;
  asio::io_context io;  // the applications' side, on the test's thread
};

TEST_F(NodeOnPool, LinksOnDifferentContextsDeliverEveryPublicationInOrder) {
  auto rt = Runtime::build("vorn", 2);
  ASSERT_TRUE(rt.has_value());
  const std::set<std::uint64_t> node_threads = node_threads_of(**rt);
  ASSERT_EQ(node_threads.size(), 2u);
  const auto srv = server_at("127.0.0.1:0");
  auto node = node_serving(**rt, srv);
  ASSERT_TRUE(node);

  constexpr std::uint32_t kCount = 400;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::string endpoint = co_await serving_grpc(**rt, *node, srv);
    VORN_CO_ASSERT(!endpoint.empty());
    const auto topic = proto::Name::from_strings("org", "pool", "topic");
    auto apps = co_await routed_pair(endpoint, topic);
    VORN_CO_ASSERT(apps.has_value());
    AppClient& sub = *apps->sub;
    AppClient& pub = *apps->pub;
    // Probes still on their way are skipped below: they carry message id 0.
    for (std::uint32_t i = 1; i <= kCount; ++i) {
      auto m = pub.publication(topic, proto::Bytes{'x', 'y'}, i);
      VORN_CO_ASSERT(co_await pub.send(std::move(m)));
    }
    std::uint32_t expected = 1;
    while (expected <= kCount) {
      auto got = co_await sub.receive(AppClient::Clock::now() + 5s);
      VORN_CO_ASSERT(got && got->message);
      const auto session = got->message->get_session_header();
      VORN_CO_ASSERT(session.has_value());
      const std::uint32_t id = (*session)->message_id;
      if (id == 0) continue;
      EXPECT_EQ(id, expected) << "publications crossed contexts out of order";
      VORN_CO_ASSERT(id == expected);
      ++expected;
    }

    // Two links, each handled on one thread of the node, not the same one.
    const auto threads = task_threads(capture, node_threads, "received message from connection", "conn_index");
    VORN_CO_ASSERT(threads.size() == 2u);
    std::set<std::uint64_t> used;
    for (const auto& [conn, on] : threads) {
      EXPECT_EQ(on.size(), 1u) << "connection " << conn << " hopped between threads";
      used.insert(on.begin(), on.end());
    }
    EXPECT_EQ(used.size(), 2u) << "both links were placed on one context";
    auto drained = co_await on_runtime(**rt, node->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
  node.reset();
  rt->reset();
}

// An application whose link runs on a thread of its own beside the one that
// runs its code: a burst far larger than every queue on the way (the local
// connections', the links', HTTP/2's windows) arrives whole, intact and in
// order while both sides wait on each other's back-pressure across threads,
// and each application really handles its messages on both threads.
TEST_F(NodeOnPool, ApplicationsWithTheirLinksOnAnotherThreadGetABurstWholeAndInOrder) {
  auto rt = Runtime::build("vorn", 2);
  ASSERT_TRUE(rt.has_value());
  auto apps = Runtime::build("apps", 2);
  ASSERT_TRUE(apps.has_value());
  const auto app_threads = thread_ids_of(pool_executors(*(*apps)->executors()));
  ASSERT_EQ(std::set<std::uint64_t>(app_threads.begin(), app_threads.end()).size(), 2u);
  const auto srv = server_at("127.0.0.1:0");
  auto node = node_serving(**rt, srv);
  ASSERT_TRUE(node);

  constexpr std::uint32_t kCount = 3000;
  // Each payload is long enough to span several frames' worth of a batch.
  constexpr std::size_t kPayload = 200;
  const auto topic = proto::Name::from_strings("org", "pool", "burst");
  std::uint32_t delivered = 0;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::string endpoint = co_await serving_grpc(**rt, *node, srv);
    VORN_CO_ASSERT(!endpoint.empty());
    const asio::any_io_executor link_ex = (*apps)->executors()->at(1);
    // Both applications' code on the apps' first thread, their links on the second.
    auto body = [&]() -> asio::awaitable<void> {
      auto apps = co_await routed_pair(endpoint, topic, link_ex);
      VORN_CO_ASSERT(apps.has_value());
      using namespace asio::experimental::awaitable_operators;
      auto sent = co_await (publish_numbered(*apps->pub, topic, kCount, kPayload) &&
                            consume_numbered(*apps->sub, kCount, kPayload, delivered));
      EXPECT_TRUE(sent) << "the publisher's connection closed";
    };
    auto on_apps = body();
    co_await on_runtime(**apps, std::move(on_apps));
    auto drained = co_await on_runtime(**rt, node->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
  EXPECT_EQ(delivered, kCount) << "publications lost or out of order";
  // Local connections' messages on the first thread, the links' on the second.
  std::set<std::uint64_t> handled_on;
  for (const auto& e : capture.find("received message from connection", kProcessing))
    if (e.thread_id == app_threads[0] || e.thread_id == app_threads[1]) handled_on.insert(e.thread_id);
  EXPECT_EQ(handled_on, std::set<std::uint64_t>(app_threads.begin(), app_threads.end()))
      << "the applications' links did not run on their own thread";
  apps->reset();
  node.reset();
  rt->reset();
}

// A node whose links are read on one thread and handled (checked, routed) on
// another: a burst far larger than every queue on the way arrives whole and in
// order while the publisher's reader waits on its full inbound queue across
// threads; the publisher's going away ends its link's task, and the node's
// shutdown ends the subscriber's link on both sides within the drain.
TEST_F(NodeOnPool, WithReadingAndRoutingOnTwoContextsABurstArrivesInOrderAndClosingEndsBothSides) {
  constexpr std::size_t kCores = 4;
  auto rt = Runtime::build("vorn", kCores, RuntimeOptions{.split_link_tasks = base::LinkTaskSplit::Always});
  ASSERT_TRUE(rt.has_value());
  const std::set<std::uint64_t> node_threads = node_threads_of(**rt);
  const auto srv = server_at("127.0.0.1:0");
  auto node = node_serving(**rt, srv);
  ASSERT_TRUE(node);

  constexpr std::uint32_t kCount = 3000;
  constexpr std::size_t kPayload = 300;
  const auto topic = proto::Name::from_strings("org", "pool", "split");
  std::uint32_t delivered = 0;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::string endpoint = co_await serving_grpc(**rt, *node, srv);
    VORN_CO_ASSERT(!endpoint.empty());
    auto apps = co_await routed_pair(endpoint, topic);
    VORN_CO_ASSERT(apps.has_value());
    AppClient& sub = *apps->sub;
    // The subscriber starts taking only after a while, so every queue on the
    // way fills and the publisher's reader waits on the full inbound queue.
    auto consume = [&]() -> asio::awaitable<void> {
      co_await sleep_for(300ms);
      co_await consume_numbered(sub, kCount, kPayload, delivered);
    };
    {
      using namespace asio::experimental::awaitable_operators;
      auto sent = co_await (publish_numbered(*apps->pub, topic, kCount, kPayload) && consume());
      EXPECT_TRUE(sent) << "the publisher's connection closed";
    }
    VORN_CO_ASSERT(delivered == kCount);
    // Both links' tasks ran on node threads, and ran on two of them.
    const auto threads = task_threads(capture, node_threads, "received message from connection", "conn_index");
    VORN_CO_ASSERT(threads.size() == 2u);
    for (const auto& [conn, on] : threads) EXPECT_EQ(on.size(), 1u) << "connection " << conn << " hopped threads";

    // The publisher goes: its link's task ends, the subscriber's stays.
    VORN_CO_ASSERT(node->message_processor()->running_tasks() == 2u);
    apps->pub.reset();
    for (int i = 0; i < 300 && node->message_processor()->running_tasks() != 1u; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(node->message_processor()->running_tasks(), 1u) << "the closed link's task did not end";

    // The node drains: the subscriber's link ends on the node and at the
    // subscriber, which sees its connection end rather than wait out its deadline.
    using namespace asio::experimental::awaitable_operators;
    auto drained = co_await (on_runtime(**rt, node->shutdown()) || sleep_for(5s));
    VORN_CO_ASSERT(drained.index() == 0);
    EXPECT_TRUE(std::get<0>(drained).has_value());
    EXPECT_EQ(node->message_processor()->running_tasks(), 0u);
    VORN_CO_ASSERT(sub.link_entry() != nullptr);
    for (int i = 0; i < 300 && sub.link_entry() != nullptr; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(sub.link_entry(), nullptr) << "the subscriber still holds its link to the drained node";
  });
  EXPECT_EQ(delivered, kCount) << "publications lost or out of order";
  node.reset();
  rt->reset();
}

// The node threads that handled each of the publisher's messages, oldest
// first: the link with the most "received message" events is the publisher's.
std::vector<std::uint64_t> publisher_task_threads(const log::CaptureSink& capture,
                                                  const std::set<std::uint64_t>& node_threads) {
  std::map<std::string, std::vector<std::uint64_t>> by_conn;
  for (const auto& e : capture.find("received message from connection", kProcessing)) {
    if (!node_threads.contains(e.thread_id)) continue;
    if (auto conn = e.field("conn_index")) by_conn[std::string(*conn)].push_back(e.thread_id);
  }
  std::vector<std::uint64_t> most;
  for (auto& [conn, threads] : by_conn)
    if (threads.size() > most.size()) most = std::move(threads);
  return most;
}

// With the split WhenBusy, a link's task handles a quiet link beside its
// reader, moves to another thread while a burst keeps its queue full, and
// comes back once the link has trickled for a while (a few messages, each
// waited for): the publications arrive whole and in order across both moves.
TEST_F(NodeOnPool, ABusyLinksTaskMovesAwayAndComesBackWithEveryPublicationInOrder) {
  constexpr std::size_t kCores = 4;
  auto rt = Runtime::build("vorn", kCores, RuntimeOptions{.split_link_tasks = base::LinkTaskSplit::WhenBusy});
  ASSERT_TRUE(rt.has_value());
  const std::set<std::uint64_t> node_threads = node_threads_of(**rt);
  const auto srv = server_at("127.0.0.1:0");
  auto node = node_serving(**rt, srv);
  ASSERT_TRUE(node);

  // The last kBackHome of the trickle are handled after the task is back (the
  // first already, after the rest that comes before the trickle).
  constexpr std::uint32_t kBurst = 3000, kTrickle = 30, kBackHome = 15;
  constexpr std::size_t kPayload = 300;
  const auto topic = proto::Name::from_strings("org", "pool", "moving");
  std::uint32_t delivered = 0;
  std::size_t quiet_before = 0;  // the publisher's messages handled before the burst
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::string endpoint = co_await serving_grpc(**rt, *node, srv);
    VORN_CO_ASSERT(!endpoint.empty());
    auto apps = co_await routed_pair(endpoint, topic);
    VORN_CO_ASSERT(apps.has_value());
    AppClient& sub = *apps->sub;
    AppClient& pub = *apps->pub;
    co_await sleep_for(50ms);  // late probes are handled before the burst
    quiet_before = publisher_task_threads(capture, node_threads).size();
    // The subscriber starts taking only after a while, so every queue on the
    // way fills and the publisher's task keeps finding its queue non-empty.
    auto consume = [&]() -> asio::awaitable<void> {
      co_await sleep_for(300ms);
      co_await consume_numbered(sub, kBurst, kPayload, delivered);
    };
    {
      using namespace asio::experimental::awaitable_operators;
      auto sent = co_await (publish_numbered(pub, topic, kBurst, kPayload) && consume());
      EXPECT_TRUE(sent) << "the publisher's connection closed";
    }
    VORN_CO_ASSERT(delivered == kBurst);
    // The link then rests, long past any thread's polling, and trickles: one
    // at a time, each taken before the next is sent.
    co_await sleep_for(20ms);
    for (std::uint32_t i = kBurst + 1; i <= kBurst + kTrickle; ++i) {
      auto m = pub.publication(topic, numbered_payload(i, kPayload), i);
      VORN_CO_ASSERT(co_await pub.send(std::move(m)));
      co_await consume_numbered(sub, i, kPayload, delivered);
    }
    auto drained = co_await on_runtime(**rt, node->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
  EXPECT_EQ(delivered, kBurst + kTrickle) << "publications lost or out of order";
  const auto threads = publisher_task_threads(capture, node_threads);
  ASSERT_GE(threads.size(), kBurst + kTrickle);
  ASSERT_GT(quiet_before, 0u);
  const std::uint64_t home = threads.front();
  for (std::size_t i = 0; i < quiet_before; ++i) EXPECT_EQ(threads[i], home) << "a quiet message moved, at " << i;
  EXPECT_EQ(std::set<std::uint64_t>(threads.begin(), threads.end()).size(), 2u)
      << "the busy link's task did not move to one other thread";
  for (std::size_t i = threads.size() - kBackHome; i < threads.size(); ++i)
    EXPECT_EQ(threads[i], home) << "the trickling link's task did not come back, at " << i;
  // The first message after the rest is handled at home already: a task left
  // away on a sleeping thread would make each message of a quiet link wake it.
  EXPECT_EQ(threads[threads.size() - kTrickle], home) << "the task stayed away after the link fell idle";
  node.reset();
  rt->reset();
}

// A drain that comes while a busy link's task is away (its messages waiting
// on the subscriber's full queue) ends both links within the drain; what the
// subscriber got until then is in order, with nothing skipped. Flow control is
// lossless all the way, so the publisher's task is held by that full queue
// whatever the publisher's pace, and nothing sent is dropped for the pause.
TEST_F(NodeOnPool, ADrainWhileABusyLinksTaskIsAwayEndsBothSides) {
  constexpr std::size_t kCores = 4;
  auto rt = Runtime::build("vorn", kCores, RuntimeOptions{.split_link_tasks = base::LinkTaskSplit::WhenBusy});
  ASSERT_TRUE(rt.has_value());
  const std::set<std::uint64_t> node_threads = node_threads_of(**rt);
  const auto srv = lossless(server_at("127.0.0.1:0"));
  auto node = node_serving(**rt, srv);
  ASSERT_TRUE(node);

  constexpr std::size_t kPayload = 300;
  constexpr std::uint32_t kTaken = 3000;
  const auto topic = proto::Name::from_strings("org", "pool", "draining");
  std::uint32_t delivered = 0;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::string endpoint = co_await serving_grpc(**rt, *node, srv);
    VORN_CO_ASSERT(!endpoint.empty());
    auto apps = co_await routed_pair(endpoint, topic, {}, kLossless);
    VORN_CO_ASSERT(apps.has_value());
    AppClient& sub = *apps->sub;
    AppClient& pub = *apps->pub;
    co_await sleep_for(50ms);
    const std::size_t quiet = publisher_task_threads(capture, node_threads).size();
    bool publishing = true;
    // Far more than every queue on the way holds; the drain cuts it short.
    auto publish = [&]() -> asio::awaitable<void> {
      for (std::uint32_t i = 1; i <= 1'000'000 && publishing; ++i) {
        auto m = pub.publication(topic, numbered_payload(i, kPayload), i);
        if (!co_await pub.send(std::move(m))) break;
      }
    };
    // Takes nothing at first, so every queue on the way fills and the
    // publisher's task finds its own queue full once it can go on; then a
    // share, then nothing until the drain: the queues stay full.
    auto take_some = [&]() -> asio::awaitable<void> {
      co_await sleep_for(300ms);
      co_await consume_numbered(sub, kTaken, kPayload, delivered);
    };
    using namespace asio::experimental::awaitable_operators;
    auto drain = [&]() -> asio::awaitable<void> {
      co_await take_some();
      // The publisher's task is away: its quiet messages were handled on one
      // thread, its latest on another.
      const auto threads = publisher_task_threads(capture, node_threads);
      VORN_CO_ASSERT(threads.size() > quiet && quiet > 0);
      EXPECT_NE(threads.back(), threads.front()) << "the busy link's task is not away";
      EXPECT_EQ(std::set<std::uint64_t>(threads.begin(), threads.end()).size(), 2u);
      auto drained = co_await (on_runtime(**rt, node->shutdown()) || sleep_for(5s));
      publishing = false;
      VORN_CO_ASSERT(drained.index() == 0);
      EXPECT_TRUE(std::get<0>(drained).has_value());
    };
    co_await (publish() && drain());
    EXPECT_EQ(node->message_processor()->running_tasks(), 0u);
    // The subscriber takes what reached it, in order, and then sees its link end.
    for (;;) {
      auto got = co_await sub.receive(AppClient::Clock::now() + 2s);
      if (!got || !got->message) break;
      const auto session = got->message->get_session_header();
      VORN_CO_ASSERT(session.has_value());
      const std::uint32_t id = (*session)->message_id;
      if (id == 0) continue;
      EXPECT_EQ(id, delivered + 1) << "publications out of order or skipped";
      VORN_CO_ASSERT(id == delivered + 1);
      delivered = id;
    }
    for (int i = 0; i < 300 && (sub.link_entry() != nullptr || pub.link_entry() != nullptr); ++i)
      co_await sleep_for(10ms);
    EXPECT_EQ(sub.link_entry(), nullptr) << "the subscriber still holds its link to the drained node";
    EXPECT_EQ(pub.link_entry(), nullptr) << "the publisher still holds its link to the drained node";
  });
  EXPECT_GE(delivered, kTaken);
  node.reset();
  rt->reset();
}

// The threads of an application's runtime that handled each message its link
// brought, oldest first: events of its link's connection index on those threads.
std::vector<std::uint64_t> link_task_threads(const log::CaptureSink& capture, const std::vector<std::uint64_t>& threads,
                                             std::uint64_t link) {
  std::vector<std::uint64_t> out;
  const std::string index = std::to_string(link);
  for (const auto& e : capture.find("received message from connection", kProcessing)) {
    if (std::find(threads.begin(), threads.end(), e.thread_id) == threads.end()) continue;
    if (e.field("conn_index") == std::optional<std::string_view>(index)) out.push_back(e.thread_id);
  }
  return out;
}

// An application's runtime of two threads that splits its link's task from
// its reading as a node's of three does.
std::unique_ptr<Runtime> two_thread_app_runtime() {
  auto rt = Runtime::build("apps", 2,
                           RuntimeOptions{.split_link_tasks = base::LinkTaskSplit::WhenBusy,
                                          .split_from_contexts = kAppSplitFrom});
  EXPECT_TRUE(rt.has_value());
  return rt ? std::move(*rt) : nullptr;
}

// A subscriber to `topic` living on the first context of `apps` (its link
// included) and a publisher on the caller's executor, both following `rule`
// for full links, returned once the node routes the publisher's probes
// (message id 0) to the subscriber.
asio::awaitable<std::expected<AppPair, std::string>> two_thread_subscriber(Runtime& apps, std::string endpoint,
                                                                           proto::Name topic,
                                                                           datapath::SlowConsumerRule rule = {}) {
  auto attach_sub = [&]() -> asio::awaitable<std::expected<std::unique_ptr<AppClient>, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto sub = co_await AppClient::attach(ex, endpoint, "subscriber", 5s, {}, rule);
    if (!sub) co_return std::unexpected(sub.error());
    if (auto s = co_await (*sub)->subscribe(topic); !s) co_return std::unexpected(s.error());
    co_return std::move(*sub);
  };
  auto attaching = attach_sub();
  auto sub = co_await on_runtime(apps, std::move(attaching));
  if (!sub) co_return std::unexpected(sub.error());
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto pub = co_await AppClient::attach(here, endpoint, "publisher", 5s, {}, rule);
  if (!pub) co_return std::unexpected(pub.error());
  for (int i = 0; i < 100; ++i) {
    auto probe = (*pub)->publication(topic, proto::Bytes{'p'}, 0);
    if (!co_await (*pub)->send(std::move(probe))) co_return std::unexpected(std::string("publisher's connection closed"));
    auto receiving = (*sub)->receive(AppClient::Clock::now() + 50ms);
    auto got = co_await on_runtime(apps, std::move(receiving));
    if (got && got->message) co_return AppPair{std::move(*sub), std::move(*pub)};
  }
  co_return std::unexpected(std::string("no probe reached the subscriber"));
}

// Publishes numbered publications from `first` on, never waiting for room (a
// full queue costs a short pause), until `publishing` is false or the link closes.
asio::awaitable<void> flood_numbered(AppClient& pub, const proto::Name& topic, std::uint32_t first,
                                     std::size_t size, const bool& publishing) {
  std::uint32_t i = first;
  while (publishing && i <= 1'000'000) {
    auto m = pub.publication(topic, numbered_payload(i, size), i);
    const auto queued = pub.try_send(m);
    if (queued == datapath::TrySend::Closed) break;
    if (queued == datapath::TrySend::Sent) ++i;
    else co_await sleep_for(1ms);
  }
}

// A subscriber on a runtime of two threads that splits from two: a quiet link's
// messages are handled beside its reader on the application's thread; a burst
// that fills every queue on the way moves the link's task to the second
// thread and arrives whole and in order; after a rest the trickle that follows
// (each message a round trip, taken before the next is sent) is handled back
// on the first thread from its first message. The subscriber then closes in
// the middle of a flood, its task away and waiting on its full Local
// connection: its link ends at the node, the publisher's stays, and the
// runtime shuts down.
TEST_F(NodeOnPool, AnApplicationOnTwoThreadsSplitsItsBusyLinkAndIsBackOnOneWhenQuiet) {
  auto rt = Runtime::build("vorn", 2);
  ASSERT_TRUE(rt.has_value());
  auto apps = two_thread_app_runtime();
  ASSERT_TRUE(apps);
  const auto app_threads = thread_ids_of(pool_executors(*apps->executors()));
  ASSERT_EQ(std::set<std::uint64_t>(app_threads.begin(), app_threads.end()).size(), 2u);
  const auto srv = server_at("127.0.0.1:0");
  auto node = node_serving(**rt, srv);
  ASSERT_TRUE(node);

  constexpr std::uint32_t kBurst = 3000, kTrickle = 30, kBackHome = 15, kTakenBeforeClose = 1000, kTakenMore = 16;
  constexpr std::size_t kPayload = 300;
  const auto topic = proto::Name::from_strings("org", "pool", "two-threads");
  std::uint32_t taken_before_close = kBurst + kTrickle + kTakenBeforeClose;
  std::uint32_t delivered = 0;
  std::size_t quiet_before = 0;
  std::uint64_t sub_link = 0;
  std::vector<std::uint64_t> before_close;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::string endpoint = co_await serving_grpc(**rt, *node, srv);
    VORN_CO_ASSERT(!endpoint.empty());
    auto pair = co_await two_thread_subscriber(*apps, endpoint, topic);
    VORN_CO_ASSERT(pair.has_value());
    std::unique_ptr<AppClient> sub = std::move(pair->sub);
    std::unique_ptr<AppClient> pub = std::move(pair->pub);
    sub_link = sub->link();
    co_await sleep_for(50ms);  // late probes are handled before the burst (and skipped by id)
    quiet_before = link_task_threads(capture, app_threads, sub_link).size();

    // The subscriber starts taking only after a while, so every queue on the
    // way fills and its link's task keeps finding its queue full.
    auto consume_burst = [&]() -> asio::awaitable<void> {
      co_await sleep_for(300ms);
      co_await consume_numbered(*sub, kBurst, kPayload, delivered);
    };
    {
      using namespace asio::experimental::awaitable_operators;
      auto consuming = on_runtime(*apps, consume_burst());
      auto sent = co_await (publish_numbered(*pub, topic, kBurst, kPayload) && std::move(consuming));
      EXPECT_TRUE(sent) << "the publisher's connection closed";
    }
    VORN_CO_ASSERT(delivered == kBurst);
    // A rest long past any thread's polling, then a trickle of round trips.
    co_await sleep_for(20ms);
    for (std::uint32_t i = kBurst + 1; i <= kBurst + kTrickle; ++i) {
      auto m = pub->publication(topic, numbered_payload(i, kPayload), i);
      VORN_CO_ASSERT(co_await pub->send(std::move(m)));
      auto consuming = consume_numbered(*sub, i, kPayload, delivered);
      co_await on_runtime(*apps, std::move(consuming));
    }
    VORN_CO_ASSERT(delivered == kBurst + kTrickle);

    // A flood far larger than every queue on the way; the subscriber takes a
    // share after the queues have filled, then nothing, and closes. The
    // publisher never waits for room, so it stops when told whatever the node
    // does with what nobody takes any more.
    bool publishing = true;
    auto take_and_close = [&]() -> asio::awaitable<void> {
      auto taking = [&]() -> asio::awaitable<void> {
        co_await sleep_for(300ms);
        co_await consume_numbered(*sub, taken_before_close, kPayload, delivered);
        // On a busy host the flooded link's queue runs dry for moments (its
        // reader shares the subscriber's thread), and its task may then be
        // home for a burst: the subscriber takes a few more at a time, and
        // gives the task its thread, until the task is away again.
        for (int i = 0; i < 100; ++i) {
          co_await sleep_for(2ms);
          before_close = link_task_threads(capture, app_threads, sub_link);
          if (!before_close.empty() && before_close.back() == app_threads[1]) break;
          taken_before_close += kTakenMore;
          co_await consume_numbered(*sub, taken_before_close, kPayload, delivered);
        }
        sub.reset();  // on its own context, mid-flood
      };
      auto on_apps = taking();
      co_await on_runtime(*apps, std::move(on_apps));
      for (int i = 0; i < 300 && node->message_processor()->running_tasks() != 1u; ++i) co_await sleep_for(10ms);
      publishing = false;
    };
    {
      using namespace asio::experimental::awaitable_operators;
      co_await (flood_numbered(*pub, topic, kBurst + kTrickle + 1, kPayload, publishing) && take_and_close());
    }
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(node->message_processor()->running_tasks(), 1u) << "the closed subscriber's link did not end at the node";
    EXPECT_NE(pub->link_entry(), nullptr) << "the publisher lost its link with the subscriber";
    pub.reset();
    auto drained = co_await on_runtime(**rt, node->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
  EXPECT_EQ(delivered, taken_before_close) << "publications lost or out of order";
  const auto threads = link_task_threads(capture, app_threads, sub_link);
  ASSERT_GT(quiet_before, 0u);
  ASSERT_GE(threads.size(), quiet_before + kBurst + kTrickle);
  for (std::size_t i = 0; i < quiet_before; ++i)
    EXPECT_EQ(threads[i], app_threads[0]) << "a quiet message was handled off the application's thread, at " << i;
  const auto burst_begin = threads.begin() + static_cast<std::ptrdiff_t>(quiet_before);
  const auto trickle_begin = burst_begin + kBurst;
  EXPECT_NE(std::find(burst_begin, trickle_begin, app_threads[1]), trickle_begin)
      << "the busy link's task never moved to the second thread";
  EXPECT_EQ(*trickle_begin, app_threads[0]) << "the task stayed away after the link fell idle";
  for (auto it = trickle_begin + (kTrickle - kBackHome); it != trickle_begin + kTrickle; ++it)
    EXPECT_EQ(*it, app_threads[0]) << "the trickling link's task did not come back";
  ASSERT_FALSE(before_close.empty());
  EXPECT_EQ(before_close.back(), app_threads[1]) << "the flooded link's task was not away when the subscriber closed";
  apps.reset();
  node.reset();
  rt->reset();
}

// The node drains while the link's task of a subscriber on two threads is
// away, waiting on its full Local connection: the link's end reaches the task
// there as the last item of its queue, the subscriber gets what came before
// it in order with nothing skipped, and then holds no link. Flow control is
// lossless all the way, so the task does wait on that full connection, and
// the flood outrunning the paused subscriber loses nothing.
TEST_F(NodeOnPool, ADrainWhileATwoThreadApplicationsTaskIsAwayEndsItsLink) {
  auto rt = Runtime::build("vorn", 2);
  ASSERT_TRUE(rt.has_value());
  auto apps = two_thread_app_runtime();
  ASSERT_TRUE(apps);
  const auto app_threads = thread_ids_of(pool_executors(*apps->executors()));
  const auto srv = lossless(server_at("127.0.0.1:0"));
  auto node = node_serving(**rt, srv);
  ASSERT_TRUE(node);

  constexpr std::uint32_t kTaken = 1000;
  constexpr std::size_t kPayload = 300;
  const auto topic = proto::Name::from_strings("org", "pool", "two-threads-drain");
  std::uint32_t delivered = 0;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::string endpoint = co_await serving_grpc(**rt, *node, srv);
    VORN_CO_ASSERT(!endpoint.empty());
    auto pair = co_await two_thread_subscriber(*apps, endpoint, topic, kLossless);
    VORN_CO_ASSERT(pair.has_value());
    AppClient& sub = *pair->sub;
    AppClient& pub = *pair->pub;
    bool publishing = true;
    auto take_then_drain = [&]() -> asio::awaitable<void> {
      auto taking = [&]() -> asio::awaitable<void> {
        co_await sleep_for(300ms);
        co_await consume_numbered(sub, kTaken, kPayload, delivered);
      };
      auto on_apps = taking();
      co_await on_runtime(*apps, std::move(on_apps));
      const auto threads = link_task_threads(capture, app_threads, sub.link());
      VORN_CO_ASSERT(!threads.empty());
      EXPECT_EQ(threads.back(), app_threads[1]) << "the flooded link's task is not away";
      using namespace asio::experimental::awaitable_operators;
      auto drained = co_await (on_runtime(**rt, node->shutdown()) || sleep_for(5s));
      publishing = false;
      VORN_CO_ASSERT(drained.index() == 0);
      EXPECT_TRUE(std::get<0>(drained).has_value());
    };
    {
      using namespace asio::experimental::awaitable_operators;
      co_await (flood_numbered(pub, topic, 1, kPayload, publishing) && take_then_drain());
    }
    EXPECT_EQ(node->message_processor()->running_tasks(), 0u);
    // What reached the subscriber, in order, and then its link is gone.
    auto rest = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await sub.receive(AppClient::Clock::now() + 1s);
        if (!got || !got->message) break;
        const auto session = got->message->get_session_header();
        VORN_CO_ASSERT(session.has_value());
        const std::uint32_t id = (*session)->message_id;
        if (id == 0) continue;
        EXPECT_EQ(id, delivered + 1) << "publications out of order or skipped";
        VORN_CO_ASSERT(id == delivered + 1);
        delivered = id;
      }
      for (int i = 0; i < 300 && sub.link_entry() != nullptr; ++i) co_await sleep_for(10ms);
      EXPECT_EQ(sub.link_entry(), nullptr) << "the subscriber still holds its link to the drained node";
      pair->sub.reset();
    };
    auto taking_rest = rest();
    co_await on_runtime(*apps, std::move(taking_rest));
    pair->pub.reset();
  });
  EXPECT_GE(delivered, kTaken);
  apps.reset();
  node.reset();
  rt->reset();
}

class NodeOnPoolByTransport : public NodeOnPool, public ::testing::WithParamInterface<bool> {};

TEST_P(NodeOnPoolByTransport, ShutdownEndsTheLinksOfEveryContextWithinTheDrain) {
  constexpr std::size_t kCores = 3;
  auto rt = Runtime::build("vorn", kCores);
  ASSERT_TRUE(rt.has_value());
  const std::set<std::uint64_t> node_threads = node_threads_of(**rt);
  const bool websocket = GetParam();
  const auto srv = server_at(websocket ? "ws://127.0.0.1:0/link" : "127.0.0.1:0");
  auto node = node_serving(**rt, srv);
  ASSERT_TRUE(node);
  // Nodes of their own on the test's thread, each with one link to `node`.
  std::vector<std::unique_ptr<Service>> dialers;

  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ran = co_await on_runtime(**rt, node->run());
    VORN_CO_ASSERT(ran.has_value());
    const auto local = node->server_local_address(srv.endpoint);
    VORN_CO_ASSERT(local.has_value());
    const std::string endpoint = websocket ? fmt::format("ws://127.0.0.1:{}/link", local->port())
                                           : fmt::format("http://127.0.0.1:{}", local->port());
    for (std::size_t i = 0; i < kCores + 1; ++i) {
      auto cfg = ServiceConfiguration::make_default();
      auto client = config::ClientConfig::with_endpoint(endpoint);
      client.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 0);
      cfg.dataplane.clients = {client};
      auto made = Service::from_configuration(io.get_executor(), cfg,
                                              *config::component::ComponentId::parse(fmt::format("vorn/d{}", i)));
      VORN_CO_ASSERT(made.has_value());
      VORN_CO_ASSERT((co_await (*made)->run()).has_value());
      dialers.push_back(std::move(*made));
    }
    const auto registered = [&] {
      return task_threads(capture, node_threads, "connection registered after link negotiation", "idx");
    };
    for (int i = 0; i < 200 && registered().size() < dialers.size(); ++i) co_await sleep_for(10ms);
    const auto threads = registered();
    VORN_CO_ASSERT(threads.size() == dialers.size());
    std::set<std::uint64_t> used;
    for (const auto& [conn, on] : threads) used.insert(on.begin(), on.end());
    EXPECT_EQ(used, node_threads) << "some context serves no link";
    VORN_CO_ASSERT(node->message_processor()->running_tasks() == dialers.size());

    using namespace asio::experimental::awaitable_operators;
    auto drained = co_await (on_runtime(**rt, node->shutdown()) || sleep_for(5s));
    VORN_CO_ASSERT(drained.index() == 0);
    EXPECT_TRUE(std::get<0>(drained).has_value());
    EXPECT_EQ(node->message_processor()->running_tasks(), 0u);
    for (auto& d : dialers) EXPECT_TRUE((co_await d->shutdown()).has_value());
  });
  // The runtime goes while the dialling nodes still hold their side of the
  // links.
  node.reset();
  rt->reset();
  dialers.clear();
}

INSTANTIATE_TEST_SUITE_P(Transports, NodeOnPoolByTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WebSocket" : "Grpc"; });

}  // namespace
}  // namespace vorn::vorn
