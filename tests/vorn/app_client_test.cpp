// The applications' batch calls against a node serving them over gRPC: a
// prepared publication queued in batches goes through the node's header check
// and arrives whole and in order whatever the batch size; a batch larger than
// the link's queue stops where the queue is full and the rest waits for room;
// a batch waiting on a link that closes ends with an error; a publication
// prepared before the link came back with a new key is signed for it; and a
// subscriber takes what is queued in bursts of a bounded size.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "datapath/message_processor.h"
#include "support/app_client.h"
#include "support/run_test.h"
#include "vorn/runtime.h"
#include "vorn/service.h"

namespace vorn::vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AppClient;

using test::on_runtime;
using test::sleep_for;

std::uint32_t message_id_of(const proto::Message& m) {
  const auto session = m.get_session_header();
  return session ? (*session)->message_id : 0;
}

// A payload that says which message it is.
proto::SharedBytes payload_for(std::uint32_t id, std::size_t size = 48) {
  proto::Bytes p(size, static_cast<std::uint8_t>(id * 13));
  for (int b = 0; b < 4; ++b) p[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(id >> (8 * b));
  return proto::SharedBytes(std::move(p));
}

std::vector<AppClient::Outgoing> batch_of(std::uint32_t first, std::size_t count, bool own_payloads) {
  std::vector<AppClient::Outgoing> out;
  for (std::uint32_t id = first; id < first + count; ++id)
    out.push_back(AppClient::Outgoing{id, own_payloads ? std::optional(payload_for(id)) : std::nullopt});
  return out;
}

// A node on a runtime of its own, serving gRPC on a loopback port, with a
// subscriber and a publisher attached from the test's thread.
class AppBatches : public ::testing::Test {
 protected:
  // The node's and the applications' rule for full links.
  datapath::SlowConsumerRule rule_;
  void SetUp() override {
    auto built = Runtime::build("vorn", 2);
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    server_.endpoint = "127.0.0.1:0";
    server_.tls_setting.insecure = true;
    // The node's rule, as its server's settings carry it.
    server_.full_link_wait = base::Duration::from_millis(static_cast<std::uint64_t>(rule_.full_link_wait.count()));
    server_.write_deadline = base::Duration::from_millis(static_cast<std::uint64_t>(rule_.write_deadline.count()));
    server_.max_parked_bytes = rule_.slow_link_allowance;
    server_.wait_for_full_links = rule_.wait_for_full_links;
    auto cfg = ServiceConfiguration::make_default();
    cfg.dataplane.servers = {server_};
    auto made = Service::from_configuration(rt_->context().get_executor(), cfg,
                                            *config::component::ComponentId::parse("vorn/apps"));
    ASSERT_TRUE(made.has_value()) << (made ? "" : base::chain(made.error()));
    node_ = std::move(*made);
  }
  void TearDown() override {
    node_.reset();
    rt_.reset();
  }

  // The node running, a subscriber to `topic` and a publisher attached, and
  // the node routing the publisher's probes (message id 0) to the subscriber.
  asio::awaitable<std::expected<void, std::string>> start(const proto::Name& topic,
                                                           asio::any_io_executor link_ex = {}) {
    auto ran = co_await on_runtime(*rt_, node_->run());
    if (!ran) co_return std::unexpected(std::string("the node did not start"));
    const auto local = node_->server_local_address(server_.endpoint);
    if (!local) co_return std::unexpected(std::string("the node has no address"));
    endpoint_ = fmt::format("http://127.0.0.1:{}", local->port());
    const std::string& endpoint = endpoint_;
    auto ex = co_await asio::this_coro::executor;
    auto sub = co_await AppClient::attach(ex, endpoint, "batch-sub", 5s, link_ex, rule_);
    if (!sub) co_return std::unexpected(sub.error());
    auto pub = co_await AppClient::attach(ex, endpoint, "batch-pub", 5s, link_ex, rule_);
    if (!pub) co_return std::unexpected(pub.error());
    sub_ = std::move(*sub);
    pub_ = std::move(*pub);
    if (auto s = co_await sub_->subscribe(topic); !s) co_return std::unexpected(s.error());
    for (int i = 0; i < 100; ++i) {
      auto probe = pub_->publication(topic, proto::Bytes{'p'}, 0);
      if (!co_await pub_->send(std::move(probe))) co_return std::unexpected(std::string("publisher closed"));
      auto got = co_await sub_->receive(AppClient::Clock::now() + 50ms);
      if (got && got->message) co_return std::expected<void, std::string>{};
    }
    co_return std::unexpected(std::string("no probe reached the subscriber"));
  }

  // Reads publications until `count` counted ones (ids from `first` on, in
  // order, each with the payload `expected` gives it) have arrived; late
  // probes are skipped. The first fault found, empty when none.
  asio::awaitable<std::string> expect_in_order(std::uint32_t first, std::size_t count,
                                               std::function<proto::SharedBytes(std::uint32_t)> expected,
                                               std::size_t max_per_call = 64) {
    std::uint32_t next = first;
    std::string fault;
    const auto seen = [&](auto& delivered) {
      if constexpr (std::is_same_v<std::decay_t<decltype(delivered)>, base::Status>) {
        if (fault.empty()) fault = "an error report: " + delivered.message;
      } else {
        const std::uint32_t id = message_id_of(delivered);
        if (id == 0 || !fault.empty()) return;
        if (id != next) {
          fault = fmt::format("message {} where {} was due", id, next);
          return;
        }
        const auto* payload = AppClient::payload_of(delivered);
        if (payload == nullptr || *payload != expected(id)) fault = fmt::format("message {} changed on the way", id);
        ++next;
      }
    };
    while (next < first + count && fault.empty()) {
      const std::size_t n = co_await sub_->receive_batch(seen, max_per_call, AppClient::Clock::now() + 5s);
      if (n == 0) co_return fmt::format("nothing more after message {} of {}", next - first, count);
      if (n > max_per_call) co_return fmt::format("{} handed over in one call of at most {}", n, max_per_call);
    }
    co_return fault;
  }

  // Batches of every size, one after another from one publication, with the
  // prepared payload or one of their own, each consumed while it is sent.
  asio::awaitable<void> publish_every_size(const proto::Name& topic) {
    const proto::SharedBytes prepared_payload = payload_for(0, 100);
    auto prepared = pub_->prepare(topic, prepared_payload);
    VORN_CO_ASSERT(prepared.has_value());
    struct Case {
      std::size_t size;
      bool own_payloads;
    };
    std::uint32_t first = 1;
    // 1000 is more than every queue on the way holds (the link's, the
    // subscriber's Local connection's): it passes only while it is consumed.
    for (const Case c : {Case{1, false}, Case{7, true}, Case{64, false}, Case{129, true}, Case{1000, true}}) {
      const auto batch = batch_of(first, c.size, c.own_payloads);
      auto expected = [&](std::uint32_t id) { return c.own_payloads ? payload_for(id) : prepared_payload; };
      std::expected<void, std::string> sent;
      std::string fault;
      auto publish = [&]() -> asio::awaitable<void> { sent = co_await pub_->publish(*prepared, batch); };
      auto consume = [&]() -> asio::awaitable<void> { fault = co_await expect_in_order(first, c.size, expected); };
      using namespace asio::experimental::awaitable_operators;
      co_await (publish() && consume());
      EXPECT_TRUE(sent.has_value()) << "batch of " << c.size << ": " << (sent ? "" : sent.error());
      EXPECT_EQ(fault, "") << "batch of " << c.size;
      first += static_cast<std::uint32_t>(c.size);
    }
    EXPECT_FALSE(capture_.contains("VORN header integrity verification failed")) << "a tag was refused";
    // The writer of a gRPC link signs again what it writes, so the node's check
    // above cannot see a wrong prepared tag: check the prototype's own.
    EXPECT_EQ(tag_check(prepared->prototype(), pub_->link_entry()), "");
  }

  // Empty when the routing header of `m` carries the tag of `entry`'s key and
  // link id; else why not.
  static std::string tag_check(const proto::Message& m, const std::shared_ptr<const datapath::Connection>& entry) {
    if (!entry || !entry->link_hmac || !entry->link_id) return "the link has no key or id";
    const auto& header = *std::get<proto::Publish>(*m.message_type).header;
    auto verified = datapath::header_mac::verify(*entry->link_hmac, header, *entry->link_id);
    return verified ? std::string() : verified.error().display();
  }

  log::CaptureSink capture_;
  asio::io_context io_;  // the applications' side, on the test's thread
  std::unique_ptr<Runtime> rt_;
  config::ServerConfig server_;
  std::string endpoint_;  // the node's, once it runs
  std::unique_ptr<Service> node_;
  std::unique_ptr<AppClient> sub_, pub_;
};

// The node checks each message's tag before routing it, so any that arrives
// was signed right.
TEST_F(AppBatches, PreparedPublicationsArriveWholeAndInOrderWhateverTheBatchSize) {
  const auto topic = proto::Name::from_strings("org", "batches", "sizes");
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto started = co_await start(topic);
    VORN_CO_ASSERT(started.has_value());
    co_await publish_every_size(topic);
    auto drained = co_await on_runtime(*rt_, node_->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
}

// The same with each application's link on a thread of its own: batches are
// queued from one thread while the link's writer takes them on another.
TEST_F(AppBatches, PreparedBatchesQueuedFromAnotherThreadThanTheLinksArriveInOrder) {
  auto apps = Runtime::build("apps", 2);
  ASSERT_TRUE(apps.has_value());
  const auto topic = proto::Name::from_strings("org", "batches", "threads");
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto body = [&]() -> asio::awaitable<void> {
      auto started = co_await start(topic, (*apps)->executors()->at(1));
      VORN_CO_ASSERT(started.has_value());
      co_await publish_every_size(topic);
      // Dropped on their own thread, while the links' thread still runs.
      sub_.reset();
      pub_.reset();
    };
    auto on_apps = body();
    co_await on_runtime(**apps, std::move(on_apps));
    auto drained = co_await on_runtime(*rt_, node_->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
  sub_.reset();
  pub_.reset();
  apps->reset();
}

// Nothing drains the link while try_publish runs (the link's writer runs on
// this thread): it queues what fits, and again nothing once the queue is full;
// the rest, awaited, follows in order once the writer makes room.
TEST_F(AppBatches, TryPublishStopsAtAFullLinkAndTheRestWaitsForRoom) {
  const auto topic = proto::Name::from_strings("org", "batches", "full");
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto started = co_await start(topic);
    VORN_CO_ASSERT(started.has_value());
    auto prepared = pub_->prepare(topic);
    VORN_CO_ASSERT(prepared.has_value());
    constexpr std::size_t kCount = 400;  // above the link's queue of 128
    const auto batch = batch_of(1, kCount, true);
    const auto queued = pub_->try_publish(*prepared, batch);
    VORN_CO_ASSERT(queued.has_value());
    EXPECT_GT(*queued, 0u);
    EXPECT_LT(*queued, kCount) << "a full link took the whole batch";
    const std::span<const AppClient::Outgoing> rest = std::span(batch).subspan(*queued);
    const auto again = pub_->try_publish(*prepared, rest);
    VORN_CO_ASSERT(again.has_value());
    EXPECT_EQ(*again, 0u) << "a full queue took more";
    std::expected<void, std::string> sent;
    std::string fault;
    auto publish = [&]() -> asio::awaitable<void> { sent = co_await pub_->publish(*prepared, rest); };
    auto consume = [&]() -> asio::awaitable<void> {
      fault = co_await expect_in_order(1, kCount, [](std::uint32_t id) { return payload_for(id); }, 5);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (publish() && consume());
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error());
    EXPECT_EQ(fault, "");
    auto drained = co_await on_runtime(*rt_, node_->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
}

// The same node and applications with lossless flow control
// (wait_for_full_links): a reader that reads nothing holds its publishers up
// all the way, as by default it does only for a moment before its copies are
// dropped.
class AppBatchesLossless : public AppBatches {
 protected:
  AppBatchesLossless() { rule_.wait_for_full_links = true; }
};

// The subscriber reads nothing, so the whole way fills and the publisher's
// batch waits for room; the node going away then ends the batch with an error
// instead of leaving it waiting, and later calls fail at once.
TEST_F(AppBatchesLossless, ABatchWaitingOnALinkThatClosesEndsWithAnError) {
  const auto topic = proto::Name::from_strings("org", "batches", "closing");
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto started = co_await start(topic);
    VORN_CO_ASSERT(started.has_value());
    auto prepared = pub_->prepare(topic, payload_for(0, 1024));
    VORN_CO_ASSERT(prepared.has_value());
    // About 20 MB: far more than the queues and flow-control windows between
    // the two applications hold.
    const auto batch = batch_of(1, 20000, false);
    bool ended = false;
    std::expected<void, std::string> sent;
    auto publish = [&]() -> asio::awaitable<void> {
      sent = co_await pub_->publish(*prepared, batch);
      ended = true;
    };
    auto close_mid_batch = [&]() -> asio::awaitable<void> {
      co_await sleep_for(300ms);
      EXPECT_FALSE(ended) << "the whole batch was taken while nothing was read";
      auto drained = co_await on_runtime(*rt_, node_->shutdown());
      (void)drained;  // links stuck on full queues may outlast the drain; the publisher must end anyway
      for (int i = 0; i < 500 && !ended; ++i) co_await sleep_for(10ms);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (publish() && close_mid_batch());
    VORN_CO_ASSERT(ended);
    EXPECT_FALSE(sent.has_value()) << "a batch on a closed link reported success";
    auto after = pub_->try_publish(*prepared, std::span(batch).first(1));
    EXPECT_FALSE(after.has_value()) << "a closed link took a message";
  });
}

// Bursts are bounded by the call's limit and keep the order; on an empty queue
// receive_batch hands nothing once its deadline passes, and the connection
// still delivers what comes next.
TEST_F(AppBatches, ReceiveBatchHandsAtMostItsLimitAndNothingAfterTheDeadline) {
  const auto topic = proto::Name::from_strings("org", "batches", "receive");
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto started = co_await start(topic);
    VORN_CO_ASSERT(started.has_value());
    auto prepared = pub_->prepare(topic);
    VORN_CO_ASSERT(prepared.has_value());
    constexpr std::size_t kCount = 50;
    const auto batch = batch_of(1, kCount, true);
    auto sent = co_await pub_->publish(*prepared, batch);
    VORN_CO_ASSERT(sent.has_value());
    std::vector<std::uint32_t> ids;
    const auto seen = [&](auto& delivered) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(delivered)>, base::Status>)
        if (const std::uint32_t id = message_id_of(delivered); id != 0) ids.push_back(id);
    };
    for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
      const std::size_t before = ids.size();
      const std::size_t n = co_await sub_->receive_batch(seen, limit, AppClient::Clock::now() + 5s);
      EXPECT_GE(n, 1u) << "limit " << limit;
      EXPECT_LE(n, limit) << "limit " << limit;
      EXPECT_LE(ids.size() - before, limit);
    }
    while (ids.size() < kCount) {
      if (co_await sub_->receive_batch(seen, 8, AppClient::Clock::now() + 5s) == 0) break;
    }
    std::vector<std::uint32_t> in_order;
    for (std::uint32_t id = 1; id <= kCount; ++id) in_order.push_back(id);
    EXPECT_EQ(ids, in_order);
    EXPECT_EQ(co_await sub_->receive_batch(seen, 8, AppClient::Clock::now() + 100ms), 0u);
    EXPECT_EQ(sub_->try_receive_batch(seen, 8), 0u);
    // That was the deadline, not the end: the next publication still comes.
    const auto last = batch_of(static_cast<std::uint32_t>(kCount + 1), 1, true);
    VORN_CO_ASSERT((co_await pub_->publish(*prepared, last)).has_value());
    EXPECT_EQ(co_await sub_->receive_batch(seen, 8, AppClient::Clock::now() + 5s), 1u);
    EXPECT_EQ(ids.back(), static_cast<std::uint32_t>(kCount + 1));
    auto drained = co_await on_runtime(*rt_, node_->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
}

// A subscriber that keeps what it is handed where it lies (a copy: the
// publication itself is read-only there) keeps every publication whole past
// later takes, over several rounds through its queue's slots, which hand their
// kept headers on to the next publications: each kept one has the routing
// fields, session header and payload of one built for it on its own.
TEST_F(AppBatches, PublicationsKeptFromWhereTheyLieStayWholePastLaterTakes) {
  const auto topic = proto::Name::from_strings("org", "batches", "kept");
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto started = co_await start(topic);
    VORN_CO_ASSERT(started.has_value());
    auto prepared = pub_->prepare(topic);
    VORN_CO_ASSERT(prepared.has_value());
    constexpr std::size_t kCount = 3 * datapath::kLocalQueueCapacity;
    const auto batch = batch_of(1, kCount, true);
    std::vector<proto::Message> kept;
    const auto seen = [&](const auto& delivered) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(delivered)>, base::Status>)
        if (message_id_of(delivered) != 0) kept.push_back(delivered);
    };
    std::expected<void, std::string> sent;
    auto publish = [&]() -> asio::awaitable<void> { sent = co_await pub_->publish(*prepared, batch); };
    auto consume = [&]() -> asio::awaitable<void> {
      while (kept.size() < kCount)
        if (co_await sub_->receive_batch(seen, 64, AppClient::Clock::now() + 5s) == 0) break;
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (publish() && consume());
    VORN_CO_ASSERT(sent.has_value());
    VORN_CO_ASSERT(kept.size() == kCount);
    const auto header = [](const proto::Message& m) -> const proto::VornHeader& {
      return *std::get<proto::Publish>(*m.message_type).header;
    };
    std::size_t faults = 0;
    for (std::uint32_t id = 1; id <= kCount && faults < 5; ++id) {
      SCOPED_TRACE(id);
      const proto::Message& got = kept[id - 1];
      const proto::Message want = pub_->publication(topic, payload_for(id), id);
      const proto::VornHeader& g = header(got);
      const proto::VornHeader& w = header(want);
      const bool whole = g.source == w.source && g.destination == w.destination && g.identity == w.identity &&
                         g.version == w.version && g.e2e_header_sig == w.e2e_header_sig &&
                         message_id_of(got) == id &&
                         AppClient::payload_of(got) != nullptr && *AppClient::payload_of(got) == payload_for(id);
      EXPECT_TRUE(whole) << "kept publication " << id << " is not the one sent";
      if (!whole) ++faults;
    }
    auto drained = co_await on_runtime(*rt_, node_->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
}

// A wait ends at its own deadline, whatever waits with farther deadlines came
// before it and what they left armed: an empty queue awaited with a short
// allowance gives nothing back once it has passed, through either receive,
// long before the far deadlines of the waits before it (the watchdog would
// end the test first).
TEST_F(AppBatches, AWaitEndsAtItsOwnDeadlineAfterWaitsWithFartherOnes) {
  const auto topic = proto::Name::from_strings("org", "batches", "deadlines");
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        auto started = co_await start(topic);
        VORN_CO_ASSERT(started.has_value());
        auto prepared = pub_->prepare(topic);
        VORN_CO_ASSERT(prepared.has_value());
        std::vector<std::uint32_t> ids;
        const auto seen = [&](auto& delivered) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(delivered)>, base::Status>)
            if (const std::uint32_t id = message_id_of(delivered); id != 0) ids.push_back(id);
        };
        for (std::uint32_t round = 1; round <= 3; ++round) {
          SCOPED_TRACE(round);
          const auto one = batch_of(round, 1, true);
          VORN_CO_ASSERT((co_await pub_->publish(*prepared, one)).has_value());
          // Waited for with an hour to spare: the wait that takes it arms a
          // timer that far ahead.
          EXPECT_EQ(co_await sub_->receive_batch(seen, 8, AppClient::Clock::now() + std::chrono::hours(1)), 1u);
          EXPECT_EQ(ids.back(), round);
          if (round % 2 == 1) {
            EXPECT_EQ(co_await sub_->receive_batch(seen, 8, AppClient::Clock::now() + 30ms), 0u);
          } else {
            auto none = co_await sub_->receive(AppClient::Clock::now() + 30ms);
            EXPECT_FALSE(none.has_value());
          }
        }
        auto drained = co_await on_runtime(*rt_, node_->shutdown());
        EXPECT_TRUE(drained.has_value());
      },
      15s);
}

// The node drops the publisher's link; the link comes back under the same
// index with a key negotiated afresh. A publication prepared before then is
// signed again for the new key: the node, which checks every tag, delivers it.
TEST_F(AppBatches, APublicationPreparedBeforeTheLinkCameBackIsSignedForItsNewKey) {
  const auto topic = proto::Name::from_strings("org", "batches", "rekeyed");
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto started = co_await start(topic);
    VORN_CO_ASSERT(started.has_value());
    auto prepared = pub_->prepare(topic);
    VORN_CO_ASSERT(prepared.has_value());
    const auto before = batch_of(1, 3, true);
    VORN_CO_ASSERT((co_await pub_->publish(*prepared, before)).has_value());
    VORN_CO_ASSERT(co_await expect_in_order(1, 3, [](std::uint32_t id) { return payload_for(id); }) == "");
    const auto old_tag = std::get<proto::Publish>(*prepared->prototype().message_type).header->header_mac;
    const proto::Message old_prototype = prepared->prototype();
    const auto old_entry = pub_->link_entry();
    EXPECT_EQ(tag_check(old_prototype, old_entry), "");

    auto& node_links = node_->message_processor()->forwarder().connection_table();
    const auto at_node = node_links.find_link(pub_->link_id());
    VORN_CO_ASSERT(at_node.has_value());
    // An accepted link has no configuration to give back: only the cancel counts.
    (void)node_->message_processor()->disconnect(*at_node);

    // Until the link is back a message may be refused or lost; each try has an
    // id of its own, and the first one delivered ends the wait.
    bool delivered = false;
    std::uint32_t id = 100;
    for (int attempt = 0; attempt < 200 && !delivered; ++attempt, ++id) {
      const auto one = batch_of(id, 1, true);
      (void)pub_->try_publish(*prepared, one);
      const auto seen = [&](auto& m) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, base::Status>)
          delivered = delivered || message_id_of(m) >= 100;
      };
      (void)co_await sub_->receive_batch(seen, 64, AppClient::Clock::now() + 25ms);
    }
    if (!delivered) {
      std::string events;
      for (const auto& e : capture_.events())
        if (e.level <= log::Level::Info) events += "\n  " + e.target + ": " + e.message + (e.field("error") ? " " + std::string(*e.field("error")) : "");
      ADD_FAILURE() << "no publication got through after the link came back; events:" << events;
    }
    const auto new_tag = std::get<proto::Publish>(*prepared->prototype().message_type).header->header_mac;
    EXPECT_NE(new_tag, old_tag) << "the prototype kept the old key's tag";
    // The link's writer signs what it writes again, so delivery alone cannot
    // tell a wrong prepared tag: the prototype's must be the new key's, and
    // the old one must not pass under it.
    const auto new_entry = pub_->link_entry();
    VORN_CO_ASSERT(new_entry != nullptr && new_entry != old_entry);
    EXPECT_EQ(tag_check(prepared->prototype(), new_entry), "");
    EXPECT_NE(tag_check(old_prototype, new_entry), "") << "the old key's tag verified under the new key";
    auto drained = co_await on_runtime(*rt_, node_->shutdown());
    EXPECT_TRUE(drained.has_value());
  });
}

}  // namespace
}  // namespace vorn::vorn
