// What the data plane tells the controller becomes notices for the control
// plane: subscriptions learnt and lost, new links; acknowledgements meet their
// waits; the listener survives error items and ends on its token, the drain or
// the connection's end. And a data plane that is gone fails every route at once.
#include <gtest/gtest.h>

#include "controller/commanded_routes.h"
#include "controller/dataplane_events.h"
#include "controller/dispatch_state.h"
#include "controller_fixture.h"

namespace vorn::controller::test {
namespace {

using dataplane_rpc::test::send_local;

// Drives the step from data-plane messages to notices for the control plane, plus the waits for
// subscription acknowledgements. Some tests use real nodes, where the listener the fixture starts
// fills its list of notices; others call the handler directly or run the listener loop on a queue
// of their own, so that error items and endings can be forced. This helper and the one after it
// read a notice back. The last test swaps in a state whose path into the data plane is closed and
// looks at the errors that come out.
const ctl::ConfigurationCommand* command_of(const ctl::ControlMessage& m) {
  return m.payload ? std::get_if<ctl::ConfigurationCommand>(&*m.payload) : nullptr;
}

// A notice holds one element in one list, reconcile false.
void expect_single(const ctl::ControlMessage& m, std::size_t to_set, std::size_t to_delete, std::size_t received) {
  EXPECT_TRUE(is_uuid_text(m.message_id)) << m.message_id;
  const auto* c = command_of(m);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->reconcile);
  EXPECT_EQ(c->routes_to_set.size(), to_set);
  EXPECT_EQ(c->routes_to_delete.size(), to_delete);
  EXPECT_EQ(c->connections_received.size(), received);
  EXPECT_TRUE(c->connections_to_create.empty());
  EXPECT_TRUE(c->connections_to_delete.empty());
}

// The steps build on each other: the notices are never cleared, so the subscribe gives index 0,
// the unsubscribe index 1 and the link index 2. A step added in between shifts the later counts.
asio::awaitable<void> subscriptions_and_links_become_notices(ControllerTest& t) {
  auto app = t.x.processor->register_local_connection(false);
  VORN_CO_ASSERT(app.has_value());
  const proto::Name n = name("watched");
  auto sub = *proto::Message::builder().source(name("me")).destination(n).subscription_id(1).build_subscribe();
  co_await dataplane_rpc::test::subscribe_acked(*app, std::move(sub));
  // The wait's result is not used; the assertion after it is what guards the index when no notice
  // came.
  co_await dataplane_rpc::test::until([&] { return !t.notices.empty(); });
  VORN_CO_ASSERT(t.notices.size() == 1);
  expect_single(t.notices[0], 1, 0, 0);
  const ctl::Route& set = command_of(t.notices[0])->routes_to_set[0];
  EXPECT_EQ(set.name, n);
  EXPECT_FALSE(set.link_id.has_value());
  EXPECT_FALSE(set.direction.has_value());

  // The routes recorded under that name go, whatever their connection; another
  // name, and the same components under another id, stay.
  DispatchState& s = t.dispatcher->state();
  const proto::Name other_id = *n.with_id(proto::NameId{1, 2}.value());
  // These go straight into the dispatcher's record without a subscribe. The two under n differ
  // only in the second part of the key, 3 and 5, so a removal that matched whole keys would leave
  // at least one behind.
  s.routes.record(RouteKey{n, 3}, 10);
  s.routes.record(RouteKey{n, 5}, 11);
  s.routes.record(RouteKey{name("kept"), 3}, 12);
  s.routes.record(RouteKey{other_id, 3}, 13);
  auto unsub = *proto::Message::builder().source(name("me")).destination(n).subscription_id(1).build_unsubscribe();
  co_await send_local(*app, std::move(unsub));
  // The next item on the app's queue has to be the answer to the unsubscribe, so nothing else may
  // be left waiting there.
  auto unsub_ack = co_await dataplane_rpc::test::next_item(app->from_data_plane);
  EXPECT_TRUE(dataplane_rpc::test::as_ack(unsub_ack) && dataplane_rpc::test::as_ack(unsub_ack)->success);
  co_await dataplane_rpc::test::until([&] { return t.notices.size() == 2; });
  VORN_CO_ASSERT(t.notices.size() == 2);
  expect_single(t.notices[1], 0, 1, 0);
  EXPECT_EQ(command_of(t.notices[1])->routes_to_delete[0].name, n);
  EXPECT_FALSE(s.routes.contains(RouteKey{n, 3}));
  EXPECT_FALSE(s.routes.contains(RouteKey{n, 5}));
  EXPECT_TRUE(s.routes.contains(RouteKey{name("kept"), 3}));
  EXPECT_TRUE(s.routes.contains(RouteKey{other_id, 3}));

  // A Remote link that y dials reaches x's controller as a received connection.
  auto dial = t.x.client_config(ConnType::Remote);
  // Chosen by the dialling side, y, and expected back unchanged in the notice that x gives.
  dial.link_id = "link-in";
  auto linked = co_await t.y.processor->connect(std::move(dial));
  VORN_CO_ASSERT(linked.has_value());
  co_await dataplane_rpc::test::until([&] { return t.notices.size() == 3; });
  VORN_CO_ASSERT(t.notices.size() == 3);
  expect_single(t.notices[2], 0, 0, 1);
  const ctl::ConnectionEntry& e = command_of(t.notices[2])->connections_received[0];
  // Of these fields only link_id tells this link from another; the entry carries no configuration
  // and no peer node id.
  EXPECT_EQ(e.id, 0u);
  EXPECT_EQ(e.connection_type, 1);
  EXPECT_EQ(e.config_data, "");
  EXPECT_EQ(e.link_id, "link-in");
  EXPECT_EQ(e.direction, 1);
  EXPECT_FALSE(e.peer_node_id.has_value());
  EXPECT_NE(t.notices[0].message_id, t.notices[1].message_id);
}

// The fixture's run takes a plain function pointer, so the body cannot capture and reaches
// everything through its parameter.
TEST_F(ControllerTest, SubscriptionsAndLinksBecomeNotices) { run(&subscriptions_and_links_become_notices); }

// One argument gives three shapes: no value leaves link_type unset, an empty string gives a
// payload with an empty link_id, and other text gives a payload that becomes a notice.
proto::Message link_message(std::optional<std::string> link_id) {
  proto::Message m;
  proto::Link link;
  if (link_id) {
    proto::LinkNegotiationPayload p;
    p.link_id = *link_id;
    p.node_id = "ignored";
    link.link_type.emplace(std::move(p));
  }
  m.message_type.emplace(std::in_place_type<proto::Link>, std::move(link));
  return m;
}

// Messages that give no notice, each with its own line.
TEST_F(ControllerTest, MessagesWithoutANoticeAreOnlyLogged) {
  // The expected texts are matched as prefixes, because the last one is followed by details of the
  // message.
  const std::vector<std::pair<proto::Message, std::string>> cases = {
      {link_message(std::nullopt), "handle_link_received: ignoring link message without negotiation payload"},
      {link_message(""), "handle_link_received: ignoring link message with empty link_id"},
      {dataplane_rpc::test::publish(3), "Ignoring unexpected message type from dataplane: "},
  };
  // Nothing runs the io context in this test, so the fixture's own listener stays idle and what
  // lands in notices comes from the direct calls below.
  Notify keep = [this](ctl::ControlMessage m) { notices.push_back(std::move(m)); };
  for (const auto& [message, line] : cases) {
    // Without this, a line logged for an earlier case could satisfy a later one.
    capture.clear();
    handle_datapath_message(dispatcher->state(), keep, message);
    EXPECT_TRUE(notices.empty()) << line;
    bool logged = false;
    for (const auto& e : capture.events())
      if (e.target == kServiceTarget && e.level == log::Level::Debug && e.message.starts_with(line)) logged = true;
    EXPECT_TRUE(logged) << line;
  }
  // The counter-check: the same state and callback do give a notice once the link id is not empty,
  // so the empty results above are not due to the setup.
  handle_datapath_message(dispatcher->state(), keep, link_message("L"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(command_of(notices[0])->connections_received[0].link_id, "L");
}

// An acknowledgement completes its wait; a rejection carries its text, or
// "subscription ack failed" when it has none; one without a wait is dropped.
TEST(AckWaits, EachAcknowledgementMeetsItsWaiter) {
  asio::io_context io;
  log::CaptureSink capture;
  AckWaits waits(io.get_executor());
  auto [a, wa] = waits.register_with_new_id();
  auto [b, wb] = waits.register_with_new_id();
  auto [c, wc] = waits.register_with_new_id();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  // From here a has a new waiter; wa can only report that its channel closed.
  auto replaced = waits.register_id(a);  // the first waiter of `a` is dropped
  waits.on_subscription_ack(proto::SubscriptionAck{a, true, ""});
  waits.on_subscription_ack(proto::SubscriptionAck{b, false, "no such name"});
  waits.on_subscription_ack(proto::SubscriptionAck{c, false, ""});
  // The rejection just before has used up c's waiter, so this success finds none: it is logged,
  // and c's result stays the rejection.
  waits.on_subscription_ack(proto::SubscriptionAck{c, true, ""});
  // No one has awaited yet, so an acknowledgement alone clears the entry and its result is kept
  // for the waiter to collect later.
  EXPECT_EQ(waits.pending(), 0u);
  EXPECT_TRUE(capture.contains("received subscription ack with no pending waiter", kServiceTarget));
  std::vector<std::string> got;
  // The lambda is a coroutine and a temporary, so captures would be gone once it first suspends;
  // everything is passed as a parameter instead, by reference to locals of the test.
  rpc::test::run_test(io, [&] { return [](AckWaits& w, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                          AckWaits::Waiter& wa, AckWaits::Waiter& replaced, AckWaits::Waiter& wb,
                                          AckWaits::Waiter& wc, std::vector<std::string>& got) -> asio::awaitable<void> {
    auto first = co_await await_ack(w, a, wa, 1s);
    got.push_back(first ? "ok" : first.error());
    auto second = co_await await_ack(w, a, replaced, 1s);
    got.push_back(second ? "ok" : second.error());
    auto third = co_await await_ack(w, b, wb, 1s);
    got.push_back(third ? "ok" : third.error());
    auto fourth = co_await await_ack(w, c, wc, 1s);
    got.push_back(fourth ? "ok" : fourth.error());
  }(waits, a, b, c, wa, replaced, wb, wc, got); });
  // In the order awaited: wa, which was replaced, then the new waiter of a, then b with its own
  // text, then c with the default text for an empty one.
  const std::vector<std::string> want = {"subscription ack channel closed", "ok",
                                         "ack rejected by datapath: no such name",
                                         "ack rejected by datapath: subscription ack failed"};
  EXPECT_EQ(got, want);
}

// The listener's loop on a queue of our own: an error item is logged and the
// next message handled; each of its three endings is logged.
struct Ending {
  const char* label;
  const char* logged;
};

// The number picks the ending, 0 for the token, 1 for the drain and 2 for the closed queue, and
// has to match the order of the list in the test below.
asio::awaitable<void> drive_listener(ControllerTest& t, int ending) {
  // A capacity of 8 takes both items before the listener has started, so neither try_send finds
  // the queue full.
  auto [tx, rx] = datapath::make_queue<datapath::LinkItem>(t.io.get_executor(), 8);
  base::CancellationToken token;
  base::DrainSignal drain;
  std::vector<ctl::ControlMessage> seen;
  Notify keep = [&seen](ctl::ControlMessage m) { seen.push_back(std::move(m)); };
  datapath::LinkItem error(base::Status{base::StatusCode::Unavailable, "link lost"});
  datapath::LinkItem after(link_message("after-error"));
  (void)tx.try_send(error);
  (void)tx.try_send(after);
  bool ended = false;
  asio::co_spawn(t.io, listen_to_datapath(t.dispatcher->state(), keep, std::move(rx), token, drain.watch()),
                 [&ended](std::exception_ptr) { ended = true; });
  // Gives the listener time to take both items before an ending is triggered; otherwise the checks
  // below could run too early.
  co_await rpc::test::sleep_for(50ms);
  EXPECT_TRUE(t.capture.contains("received error from the data plane", kServiceTarget));
  // Two items went in and one notice came out: the error gave none and did not stop the loop.
  EXPECT_EQ(seen.size(), 1u);
  // Held in an optional so that reset can destroy the sender and close the queue. In the other two
  // cases it stays open, so the end cannot come from a closed queue.
  std::optional<datapath::LinkSender> open(std::move(tx));
  if (ending == 0) token.cancel();
  if (ending == 1) drain.start_drain();
  if (ending == 2) open.reset();
  // The spawned listener writes to seen and ended by reference, so this coroutine has to stay
  // until it has finished.
  co_await dataplane_rpc::test::until([&] { return ended; });
  EXPECT_TRUE(ended);
}

TEST_F(ControllerTest, TheListenerEndsOnItsTokenTheDrainOrTheConnectionsEnd) {
  const std::vector<Ending> endings = {{"token", "shutting down stream on cancellation token"},
                                       {"drain", "shutting down stream on drain"},
                                       {"closed", "Data plane receiver channel closed."}};
  for (int i = 0; i < 3; ++i) {
    capture.clear();
    // This lambda is no coroutine; it only calls one, which receives i by value.
    rpc::test::run_test(io, [this, i] { return drive_listener(*this, i); }, 5s);
    EXPECT_TRUE(capture.contains(endings[static_cast<std::size_t>(i)].logged, kServiceTarget)) << endings[static_cast<std::size_t>(i)].label;
  }
}

// With the data plane's end gone, every route fails at once with the send's
// error chain, each logged once, and no waiter stays.
asio::awaitable<void> a_data_plane_that_is_gone_fails_every_route_at_once(ControllerTest& t) {
  // The link is made through the fixture's working dispatcher. The state below shares x's
  // processor and so its connection table, which lets link-G be found and leaves the send as the
  // step that fails.
  co_await t.create_link(t.y, "link-G");
  auto [in_tx, in_rx] = datapath::make_queue<datapath::InboundItem>(t.io.get_executor(), 4);
  auto [out_tx, out_rx] = datapath::make_queue<datapath::LinkItem>(t.io.get_executor(), 4);
  { auto dropped = std::move(in_rx); }
  DispatchState gone(t.x.processor, DispatcherSettings{}, datapath::LocalConnection{std::move(in_tx), 99, std::move(out_rx)});
  const std::string chain = "datapath send error: datapath error\nCaused by:\n  -> connection error";
  // The limit of one second covers both calls together, which shows that neither sits waiting for
  // an acknowledgement that cannot come.
  const auto start = std::chrono::steady_clock::now();
  const ctl::Route g = route(name("g"), "link-G");
  auto set = co_await apply_route_to_set(gone, g);
  auto del = co_await apply_route_to_delete(gone, g);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(set.error_msg, "Failed to subscribe: " + chain);
  EXPECT_EQ(del.error_msg, "Failed to unsubscribe: " + chain);
  auto logged = t.capture.find("error sending message into datapath", kServiceTarget);
  EXPECT_EQ(logged.size(), 2u);
  if (!logged.empty()) {
    // The log line names the innermost cause, while the status returned to the caller carries the
    // whole chain.
    EXPECT_EQ(logged[0].field("error"), "channel closed");
  }
  // A failed send has to take back the wait it registered, or each such route would leave an entry
  // behind.
  EXPECT_EQ(gone.acks.pending(), 0u);
}

TEST_F(ControllerTest, ADataPlaneThatIsGoneFailsEveryRouteAtOnce) {
  run(&a_data_plane_that_is_gone_fails_every_route_at_once);
}

}  // namespace
}  // namespace vorn::controller::test
