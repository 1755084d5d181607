#include "datapath/connection_table.h"

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"

#include "config/client.h"

namespace {

using vorn::datapath::Connection;
using vorn::datapath::ConnectionDescription;
using vorn::datapath::ConnectionTable;
using vorn::datapath::ConnType;
using vorn::datapath::LinkIdMemo;
using vorn::datapath::LinkItem;
using vorn::datapath::LinkReceiver;
using vorn::datapath::TrySend;
using vorn::datapath::tables::Pool;

std::vector<std::uint64_t> order(const Pool<int>& p) { return p.active_ids(); }

TEST(Pool, HandsOutFreshIdsInOrderAndReusesTheLastFreedFirst) {
  auto p = Pool<int>::with_capacity(100);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.insert(std::make_shared<int>(i)), static_cast<std::uint64_t>(i));
  EXPECT_TRUE(p.remove(1));
  EXPECT_TRUE(p.remove(3));
  EXPECT_EQ(p.insert(std::make_shared<int>(30)), 3u);
  EXPECT_EQ(p.insert(std::make_shared<int>(10)), 1u);
  EXPECT_EQ(p.insert(std::make_shared<int>(40)), 4u);
  EXPECT_EQ(p.len(), 5u);
  EXPECT_EQ(**p.get(1), 10);
}

TEST(Pool, RemovalMovesTheLastEntryIntoTheGap) {
  Pool<int> p;
  for (int i = 0; i < 3; ++i) p.insert(std::make_shared<int>(i));
  EXPECT_TRUE(p.remove(2));  // the last one: nothing moves
  EXPECT_EQ(order(p), (std::vector<std::uint64_t>{0, 1}));
  p.insert(std::make_shared<int>(2));
  EXPECT_TRUE(p.remove(0));
  EXPECT_EQ(order(p), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_FALSE(p.remove(0));   // already free
  EXPECT_FALSE(p.remove(99));  // never existed
  EXPECT_EQ(p.get(0), nullptr);
  EXPECT_EQ(p.get(99), nullptr);
}

TEST(Pool, InsertAtReservesWithoutHandingOutTheGap) {
  Pool<int> p;
  p.insert(std::make_shared<int>(0));
  p.insert(std::make_shared<int>(1));
  p.insert_at(std::make_shared<int>(5), 5);
  EXPECT_EQ(p.slot_count(), 6u);
  EXPECT_EQ(p.insert(std::make_shared<int>(6)), 6u);
  EXPECT_EQ(p.insert(std::make_shared<int>(7)), 7u);
  for (std::uint64_t gap : {2u, 3u, 4u}) EXPECT_EQ(p.get(gap), nullptr);
}

TEST(Pool, InsertAtOnALiveIdReplacesInPlace) {
  Pool<int> p;
  for (int i = 0; i < 3; ++i) p.insert(std::make_shared<int>(i));
  p.insert_at(std::make_shared<int>(11), 1);
  EXPECT_EQ(p.len(), 3u);
  EXPECT_EQ(order(p), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(**p.get(1), 11);
}

TEST(Pool, AFreedSlotFilledAgainUnderItsIdIsSkipped) {
  Pool<int> p;
  for (int i = 0; i < 4; ++i) p.insert(std::make_shared<int>(i));
  EXPECT_TRUE(p.remove(1));
  EXPECT_TRUE(p.remove(2));
  p.insert_at(std::make_shared<int>(22), 2);  // 2 is still on the free stack
  EXPECT_EQ(p.insert(std::make_shared<int>(10)), 1u);  // the stale 2 is dropped
  EXPECT_EQ(p.insert(std::make_shared<int>(40)), 4u);
  EXPECT_EQ(**p.get(2), 22);
}

TEST(Pool, InsertLogsThePoolLength) {
  auto saved = vorn::log::max_level();
  vorn::log::set_max_level(vorn::log::Level::Trace);
  vorn::log::CaptureSink capture;
  Pool<int> p;
  p.insert(std::make_shared<int>(0));
  p.insert(std::make_shared<int>(1));
  vorn::log::set_max_level(saved);
  auto events = capture.find("pool insert", "vorn_datapath::tables::pool");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].field("pool_len"), "2");
}

// The queues' executor; only the tests that send run it.
boost::asio::io_context queue_io;

// A local application's connection: its queue carries statuses. The receiver,
// when asked for, is the application's end.
Connection local_connection(std::size_t capacity = 4, LinkReceiver* receiver = nullptr) {
  Connection c;
  auto [tx, rx] = vorn::datapath::make_queue<LinkItem>(queue_io.get_executor(), capacity, true);
  c.sender = std::move(tx);
  if (receiver) *receiver = std::move(rx);
  c.connection_type = ConnType::Local;
  return c;
}

Connection dialled(std::string link_id, ConnType kind = ConnType::Remote) {
  Connection c;
  c.sender = vorn::datapath::make_queue<LinkItem>(queue_io.get_executor(), 4, false).first;
  c.client_config = std::make_shared<const vorn::config::ClientConfig>(
      vorn::config::ClientConfig::with_endpoint("http://127.0.0.1:1"));
  c.link_id = std::move(link_id);
  c.peer_node_id = "node-b";
  c.connection_type = kind;
  return c;
}

TEST(ConnectionTable, MarkEdgeChangesACopyAndKeepsOldSnapshots) {
  ConnectionTable t;
  const auto id = t.insert(dialled("l1"));
  const auto before = t.snapshot();
  EXPECT_FALSE(t.mark_edge(99));
  EXPECT_EQ(t.snapshot(), before);  // nothing published
  EXPECT_TRUE(t.mark_edge(id));
  EXPECT_EQ((*before->get(id))->connection_type, ConnType::Remote);
  EXPECT_EQ(t.get(id)->connection_type, ConnType::Edge);
  EXPECT_TRUE(t.mark_peer(id));
  EXPECT_EQ(t.get(id)->connection_type, ConnType::Peer);
  EXPECT_EQ(t.get(id)->link_id, "l1");
}

TEST(ConnectionTable, EntriesShareTheTaskCancellationToken) {
  ConnectionTable t;
  vorn::base::CancellationToken token;
  Connection c = local_connection();
  c.cancellation_token = token;
  const auto id = t.insert(std::move(c));
  ASSERT_TRUE(t.mark_edge(id));  // a copy of the entry keeps the same token
  t.get(id)->cancellation_token->cancel();
  EXPECT_TRUE(token.is_cancelled());
}

TEST(ConnectionTable, RemoveAndLookupsOfUnknownIds) {
  ConnectionTable t;
  EXPECT_FALSE(t.remove(0));
  const auto id = t.insert(local_connection());
  EXPECT_TRUE(t.contains(id));
  auto held = t.get(id);
  EXPECT_TRUE(t.remove(id));
  EXPECT_FALSE(t.remove(id));
  EXPECT_FALSE(t.contains(id));
  EXPECT_EQ(t.get(id), nullptr);
  EXPECT_EQ(held->connection_type, ConnType::Local);  // a task may keep its entry
  EXPECT_EQ(t.insert(local_connection()), id);
}

// The per-message path reads entries without a reference count while it holds
// an epoch pin: an entry removed or replaced meanwhile must stay intact until the
// pin ends, and a lookup after the change sees the new state.
TEST(ConnectionTable, PinnedEntriesOutliveChangesMadeWhileThePinLasts) {
  ConnectionTable t;
  const auto id = t.insert(dialled("first"));
  {
    const vorn::datapath::tables::EpochGuard pin;
    const auto* entry = t.find_pinned(id);
    ASSERT_NE(entry, nullptr);
    const Connection* seen = entry->get();
    EXPECT_EQ(entry->use_count(), 1);  // no reference taken
    ASSERT_TRUE(t.remove(id));
    EXPECT_EQ(t.find_pinned(id), nullptr);
    t.insert_at(dialled("second"), id);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(t.mark_edge(id));  // more retired versions
    EXPECT_EQ(seen->link_id, "first");
    EXPECT_EQ(seen->connection_type, ConnType::Remote);
    ASSERT_NE(t.find_pinned(id), nullptr);
    EXPECT_EQ((*t.find_pinned(id))->link_id, "second");
  }
  const vorn::datapath::tables::EpochGuard pin;
  EXPECT_EQ((*t.find_pinned(id))->connection_type, ConnType::Edge);
  EXPECT_EQ(t.find_pinned(id + 1), nullptr);
}

// A reader that looks one connection up once for many messages looks again
// only when the version it read is no longer the published one. Under one
// pin, every change of an entry (other connections' included, since the
// version is the table's) must move the version on, and the lookup after it
// must see the change; a version that stayed would leave the reader with a
// removed connection, or a replaced key, for the rest of its messages.
TEST(ConnectionTable, EveryChangeUnderAPinMovesTheVersionAPinnedLookupTells) {
  struct Case {
    const char* what;
    std::function<void(ConnectionTable&, std::uint64_t)> change;
    std::optional<std::string> link_id_after;  // none: the entry is gone
    ConnType kind_after;
  };
  const Case cases[] = {
      {"removed", [](ConnectionTable& t, std::uint64_t id) { ASSERT_TRUE(t.remove(id)); }, std::nullopt,
       ConnType::Remote},
      {"replaced in place", [](ConnectionTable& t, std::uint64_t id) { t.insert_at(dialled("second"), id); },
       "second", ConnType::Remote},
      {"marked as an edge", [](ConnectionTable& t, std::uint64_t id) { ASSERT_TRUE(t.mark_edge(id)); }, "first",
       ConnType::Edge},
      {"marked as a peer", [](ConnectionTable& t, std::uint64_t id) { ASSERT_TRUE(t.mark_peer(id)); }, "first",
       ConnType::Peer},
      {"another connection added", [](ConnectionTable& t, std::uint64_t) { (void)t.insert(dialled("other")); },
       "first", ConnType::Remote},
      {"removed, then its id filled again",
       [](ConnectionTable& t, std::uint64_t id) {
         ASSERT_TRUE(t.remove(id));
         ASSERT_EQ(t.insert(dialled("third")), id);
       },
       "third", ConnType::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionTable t;
    const auto id = t.insert(dialled("first"));
    const vorn::datapath::tables::EpochGuard pin;
    const void* version = nullptr;
    const auto* before = t.find_pinned(id, version);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(t.pinned_version(), version) << "nothing changed yet";
    EXPECT_EQ(t.find_pinned(id), before);
    c.change(t, id);
    EXPECT_NE(t.pinned_version(), version);
    const void* now = nullptr;
    const auto* after = t.find_pinned(id, now);
    EXPECT_EQ(now, t.pinned_version());
    if (!c.link_id_after) {
      EXPECT_EQ(after, nullptr);
      continue;
    }
    ASSERT_NE(after, nullptr);
    EXPECT_EQ((*after)->link_id, c.link_id_after);
    EXPECT_EQ((*after)->connection_type, c.kind_after);
    EXPECT_EQ((*before)->link_id, "first") << "the entry read before stays as it was while pinned";
  }
}

TEST(ConnectionTable, GatewayCandidatesAreTheEdgeEntries) {
  ConnectionTable t;
  t.insert(local_connection());
  t.insert(dialled("a"));
  std::vector<std::uint64_t> out;
  t.gateway_candidates(out);
  EXPECT_TRUE(out.empty());
  const auto e = t.insert(dialled("b", ConnType::Edge));
  t.gateway_candidates(out);
  EXPECT_EQ(out, (std::vector<std::uint64_t>{e}));
}

TEST(ConnectionTable, DescribeConnections) {
  ConnectionTable t;
  const auto local = t.insert(local_connection());
  const auto out_link = t.insert(dialled("l1", ConnType::Peer));
  std::vector<ConnectionDescription> d;
  t.describe_connections(d);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (ConnectionDescription{local, "{}", std::nullopt, std::nullopt, 0, true}));
  std::string expected_json;
  ASSERT_TRUE(t.get(out_link)->client_config->serialize(expected_json));
  EXPECT_EQ(d[1], (ConnectionDescription{out_link, expected_json, "l1", "node-b", 2, false}));
  EXPECT_NE(d[1].config_data.find("http://127.0.0.1:1"), std::string::npos);

  std::vector<ConnectionDescription> reg;
  t.describe_connections_for_registration(reg);
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0].connection_type, 1u);
  EXPECT_EQ(reg[1].connection_type, 1u);
  EXPECT_EQ(reg[1].config_data, expected_json);

  // A configuration the writer refuses (a dialled link cannot be of kind Local).
  Connection odd = dialled("l9");
  auto settings = vorn::config::ClientConfig::with_endpoint("http://127.0.0.1:2");
  settings.connection_type = ConnType::Local;
  odd.client_config = std::make_shared<const vorn::config::ClientConfig>(settings);
  t.insert(std::move(odd));
  std::vector<ConnectionDescription> with_odd;
  t.describe_connections(with_odd);
  ASSERT_EQ(with_odd.size(), 3u);
  EXPECT_EQ(with_odd[2].config_data, "{}");
}

TEST(ConnectionTable, OutgoingRemoteListings) {
  ConnectionTable t;
  t.insert(local_connection());
  const auto empty_link = t.insert(dialled(""));
  const auto good = t.insert(dialled("l2"));
  t.insert(dialled("l3", ConnType::Edge));  // not Remote
  Connection no_link = dialled("");
  no_link.link_id.reset();
  const auto none = t.insert(std::move(no_link));
  std::vector<std::string> links;
  t.outgoing_remote_link_ids(links);
  EXPECT_EQ(links, (std::vector<std::string>{"l2"}));
  std::vector<std::uint64_t> ids;
  t.outgoing_remote_ids(ids);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{empty_link, good, none}));
}

TEST(ConnectionTable, LinkIdMemoPrefersTheEarlierEntryAndDropsStaleHits) {
  ConnectionTable t;
  const auto first = t.insert(dialled("same"));
  const auto second = t.insert(dialled("same"));
  LinkIdMemo memo;
  EXPECT_EQ(memo.connection_id_for_link(t, "same"), first);
  EXPECT_EQ(memo.connection_id_for_link(t, "same"), first);  // from the memo
  EXPECT_TRUE(t.remove(first));
  EXPECT_EQ(memo.connection_id_for_link(t, "same"), second);
  // The slot reused by a connection with another link id is not taken for a hit.
  EXPECT_TRUE(t.remove(second));
  t.insert(dialled("other"));
  EXPECT_EQ(memo.connection_id_for_link(t, "same"), std::nullopt);
  EXPECT_EQ(memo.connection_id_for_link(t, "missing"), std::nullopt);
}

// A connection told to close is on its way out: it serves its link no more,
// from the memo or from the walk, and a later connection under the same link
// id is found instead.
TEST(ConnectionTable, AConnectionToldToCloseServesItsLinkNoMore) {
  ConnectionTable t;
  Connection closing = dialled("same");
  const vorn::base::CancellationToken token;
  closing.cancellation_token = token;
  const auto first = t.insert(std::move(closing));
  LinkIdMemo memo;
  EXPECT_EQ(memo.connection_id_for_link(t, "same"), first);
  token.cancel();
  EXPECT_EQ(t.find_link("same"), std::nullopt);
  EXPECT_EQ(memo.connection_id_for_link(t, "same"), std::nullopt);
  const auto second = t.insert(dialled("same"));
  EXPECT_EQ(t.find_link("same"), second);
  EXPECT_EQ(memo.connection_id_for_link(t, "same"), second);
}

// Runs one coroutine to its end on the queues' executor.
template <class F>
void run(F body) {
  boost::asio::co_spawn(queue_io, body(), boost::asio::detached);
  queue_io.restart();
  queue_io.run();
}

TEST(Connection, SendReachesTheQueueAndReportsAClosedOne) {
  LinkReceiver q;
  const Connection c = local_connection(1, &q);
  std::optional<bool> first, second;
  boost::asio::co_spawn(
      queue_io, [&]() -> boost::asio::awaitable<void> {
        vorn::proto::Message m;
        first = (co_await c.send(std::move(m))).has_value();
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      queue_io, [&]() -> boost::asio::awaitable<void> {
        vorn::proto::Message m;
        second = (co_await c.send(std::move(m))).has_value();
      },
      boost::asio::detached);  // waits for room
  queue_io.restart();
  queue_io.poll();
  EXPECT_EQ(first, true);
  EXPECT_FALSE(second.has_value());
  LinkItem item;
  ASSERT_TRUE(q.try_receive(item));
  queue_io.restart();
  queue_io.poll();
  EXPECT_EQ(second, true);  // let in when the first one was taken

  q.close();
  std::optional<std::string> error;
  run([&]() -> boost::asio::awaitable<void> {
    vorn::proto::Message m;
    auto r = co_await c.send(std::move(m));
    if (!r) error = r.error().display();
  });
  EXPECT_EQ(error, "connection send error");
  vorn::proto::Message m;
  auto r = c.try_send(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection send error");
}

TEST(Connection, ServedStreamsCarryErrorStatusesAsItems) {
  LinkReceiver q;
  const Connection c = local_connection(2, &q);
  bool done = false;
  run([&]() -> boost::asio::awaitable<void> {
    done = (co_await c.send_error({vorn::base::StatusCode::Internal, "{\"error\":\"message TTL expired\"}"})).has_value();
  });
  EXPECT_TRUE(done);
  LinkItem item;
  ASSERT_TRUE(q.try_receive(item));
  ASSERT_TRUE(std::holds_alternative<vorn::base::Status>(item));
  EXPECT_EQ(std::get<vorn::base::Status>(item).code, vorn::base::StatusCode::Internal);

  vorn::proto::Message m;
  EXPECT_EQ(c.try_send(m), TrySend::Sent);
  EXPECT_EQ(c.try_send(m), TrySend::Sent);
  EXPECT_EQ(c.try_send(m), TrySend::Full);
}

// A link whose far side cannot take a status (a dialled stream) refuses one
// instead of reporting it sent.
TEST(Connection, AStatusOnALinkThatCannotCarryOneIsRefused) {
  Connection c = dialled("l");
  std::optional<std::string> error;
  run([&]() -> boost::asio::awaitable<void> {
    auto r = co_await c.send_error({vorn::base::StatusCode::Internal, "x"});
    if (!r) error = r.error().display();
  });
  EXPECT_EQ(error, "connection send error");
}

// What the far side of a link sees: the items it takes, then whether its stream
// ended, within a generous deadline (a stream that never ends leaves it unset).
struct FarSide {
  std::size_t items = 0;
  std::optional<bool> ended;
};

FarSide drain(LinkReceiver& rx) {
  auto seen = std::make_shared<FarSide>();
  boost::asio::co_spawn(
      queue_io, [&rx, seen]() -> boost::asio::awaitable<void> {
        while (auto item = co_await rx.receive()) ++seen->items;
        seen->ended = true;
      },
      boost::asio::detached);
  queue_io.restart();
  queue_io.run_for(std::chrono::seconds(10));
  const FarSide at_deadline = *seen;
  if (!at_deadline.ended) {
    // Ends the receive still parked, so that it finishes here.
    rx.close();
    queue_io.restart();
    queue_io.run();
  }
  return at_deadline;
}

std::optional<std::string> send_through(const Connection& c) {
  std::optional<std::string> error;
  run([&]() -> boost::asio::awaitable<void> {
    vorn::proto::Message m;
    auto r = co_await c.send(std::move(m));
    error = r ? "sent" : r.error().display();
  });
  return error;
}

// A link the table lets go of must end for its far side at once, even when the
// entry lives on: in a task's copy, or in the snapshot a reader was inside when
// the entry went (reclaimed only at some later write, which may never come).
// What was queued before still arrives, and a send through a copy still held
// fails as it does once the link is gone.
TEST(ConnectionTable, AnEntryThatLeavesTheTableEndsItsOutboundStream) {
  enum class Way { RemoveWhileHeld, RemoveWhileAReaderIsInside, ReplacedByAnotherLink };
  for (const Way way : {Way::RemoveWhileHeld, Way::RemoveWhileAReaderIsInside, Way::ReplacedByAnotherLink}) {
    SCOPED_TRACE(static_cast<int>(way));
    ConnectionTable t;
    const auto other = t.insert(dialled("other"));
    LinkReceiver rx;
    const auto id = t.insert(local_connection(4, &rx));
    {
      vorn::proto::Message queued;
      ASSERT_EQ(t.get(id)->try_send(queued), TrySend::Sent);
    }
    std::shared_ptr<const Connection> held;
    LinkReceiver successor;
    switch (way) {
      case Way::RemoveWhileHeld:
        held = t.get(id);
        ASSERT_TRUE(t.remove(id));
        break;
      case Way::RemoveWhileAReaderIsInside: {
        const vorn::datapath::tables::EpochGuard reader;
        ASSERT_TRUE(t.remove(id));
        break;
      }
      case Way::ReplacedByAnotherLink:
        held = t.get(id);
        t.insert_at(local_connection(4, &successor), id);
        break;
    }
    const FarSide seen = drain(rx);
    EXPECT_EQ(seen.items, 1u);
    EXPECT_EQ(seen.ended, true) << "the far side never saw its link end";
    if (held) {
      EXPECT_EQ(send_through(*held), "connection send error");
    }
    EXPECT_TRUE(t.contains(other));
    if (way == Way::ReplacedByAnotherLink) {
      EXPECT_EQ(send_through(*t.get(id)), "sent");
    }
  }
}

// Changes that keep the link (a re-classification, the same link registered
// again under its id) must not end its stream.
TEST(ConnectionTable, ChangesThatKeepTheLinkKeepItsStream) {
  ConnectionTable t;
  LinkReceiver rx;
  const auto id = t.insert(local_connection(4, &rx));
  ASSERT_TRUE(t.mark_edge(id));
  ASSERT_TRUE(t.mark_peer(id));
  Connection same = *t.get(id);
  same.link_id = "renegotiated";
  t.insert_at(std::move(same), id);
  ASSERT_EQ(send_through(*t.get(id)), "sent");
  LinkItem item;
  EXPECT_TRUE(rx.try_receive(item));
  // Only its removal ends it.
  ASSERT_TRUE(t.remove(id));
  EXPECT_EQ(drain(rx).ended, true);
}

}  // namespace
