// A dialled link's life across reconnections, against a scripted remote end
// (in memory, no processor of its own, so every event seen is the dialler's):
// the active-connection count stays at the links alive, each reconnection runs
// in its own span and gives the new link's task a span in place of the lost
// one's, the re-sent subscriptions that cannot be sent are logged under their
// own targets and in their own forms. Beside it: a drain lets a dial that has
// built its transport finish, a link given up in negotiation ends with a status
// that says why, and a link's refusal lines stay within their budget.
#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_stop.h"
#include "base/log.h"
#include "datapath/line_budget.h"
#include "datapath/message_processor.h"
#include "datapath/span_test_support.h"
#include "datapath/negotiation.h"
#include "proto/builder.h"

namespace vorn::datapath {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vorn_datapath::message_processing";
const proto::Name kName = proto::Name::from_strings("org", "redial", "svc");

using test::span_chain;

// The sum of the active-connection counter's changes seen so far.
std::int64_t active_connections(const log::CaptureSink& capture) {
  std::int64_t sum = 0;
  for (const auto& e : capture.events())
    if (const auto v = e.field("counter.num_active_connections")) sum += std::stoll(std::string(*v));
  return sum;
}

// The far end of one dialled link: it answers the negotiation request (no key:
// the dialler is not strict) and then holds the link until it is dropped.
struct RemoteEnd {
  InboundSender to_dialler;
  LinkReceiver from_dialler;
  bool stop_reading = false;  // closes its receiving side once it has answered
  bool stall = false;         // reads nothing once it has answered, its side left open
  std::size_t received = 0;   // messages taken after the negotiation
  // When set, the answer waits until the timer is cancelled.
  std::shared_ptr<asio::steady_timer> hold;
  bool ended = false;  // the dialler's side of the link ended
};

asio::awaitable<void> answer(std::shared_ptr<RemoteEnd> end) {
  auto request = co_await end->from_dialler.receive();
  if (!request) co_return;
  if (end->hold) {
    boost::system::error_code ignored;
    co_await end->hold->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  const auto* m = std::get_if<proto::Message>(&*request);
  if (m == nullptr) co_return;
  const auto payload = m->extract_link_negotiation();
  if (!payload) co_return;
  InboundItem reply(negotiation::build_negotiation_message(proto::Message::builder(), payload->link_id,
                                                           payload->vorn_version, true, std::nullopt, std::nullopt, 0,
                                                           "remote-node", ""));
  (void)co_await end->to_dialler.send(std::move(reply));
  if (end->stall) co_return;
  if (end->stop_reading) {
    end->from_dialler.close();
    co_return;
  }
  while (co_await end->from_dialler.receive()) ++end->received;
  end->ended = true;
}

struct Redial : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<MessageProcessor> y = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("node-y", false));
  std::vector<std::shared_ptr<RemoteEnd>> remotes;  // one per dial, in order
  bool next_stops_reading = false;                  // for the remote ends made from now on
  bool next_holds = false;                          // the next ones hold their answer
  bool next_stalls = false;                         // the next one stalls once it answered
  log::Level saved_level = log::max_level();
  std::optional<log::CaptureSink> capture;

  void SetUp() override {
    log::set_max_level(log::Level::Debug);
    capture.emplace();
    y->set_dialer([this](std::shared_ptr<const config::ClientConfig>)
                      -> asio::awaitable<std::expected<DialedLink, DataPathError>> {
      auto [in_tx, in_rx] = make_queue<InboundItem>(io.get_executor(), 128);
      auto [out_tx, out_rx] = make_queue<LinkItem>(io.get_executor(), 128);
      auto end = std::make_shared<RemoteEnd>(
          RemoteEnd{std::move(in_tx), std::move(out_rx), next_stops_reading, std::exchange(next_stalls, false)});
      if (next_holds) {
        end->hold = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
      }
      remotes.push_back(end);
      asio::co_spawn(io.get_executor(), answer(end), asio::detached);
      DialedLink dialed{LinkStream{std::move(in_rx), std::move(out_tx)}, std::nullopt, std::nullopt, std::nullopt};
      // Aborting the transport ends what the remote end sends, as a reset
      // call does.
      base::CancellationToken abort;
      asio::co_spawn(
          io.get_executor(),
          [abort, end]() -> asio::awaitable<void> {
            co_await base::async_wait_stop(abort.stop_token());
            end->to_dialler.end();
          },
          asio::detached);
      dialed.link_abort = abort;
      co_return dialed;
    });
  }
  void TearDown() override {
    y->drain();
    io.restart();
    io.run_for(50ms);
    capture.reset();
    log::set_max_level(saved_level);
  }

  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(5ms);
    }
    return done();
  }

  std::uint64_t dial(ConnType kind) {
    std::optional<std::expected<std::uint64_t, DataPathError>> linked;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto c = config::ClientConfig::with_endpoint("http://127.0.0.1:1");
          c.connection_type = kind;
          c.require_header_mac = false;  // the scripted end answers without a key
          linked = co_await y->connect(std::move(c));
        },
        asio::detached);
    EXPECT_TRUE(run_until([&] { return linked.has_value(); }));
    EXPECT_TRUE(linked && *linked) << (linked && !*linked ? linked->error().display() : "no outcome");
    return linked && *linked ? **linked : 0;
  }

  // The remote end of the current link goes away and the link is dialled
  // again to a remote that holds its negotiation answer (released by
  // cancelling its `hold`); that remote, or null when no redial came.
  std::shared_ptr<RemoteEnd> lose_while_the_next_remote_holds() {
    next_holds = true;
    const std::size_t before = remotes.size();
    const auto lost = remotes.back();
    lost->to_dialler.end();
    lost->from_dialler.close();
    if (!run_until([&] { return remotes.size() == before + 1; })) return nullptr;
    return remotes.back();
  }

  // The remote end of the current link goes away; true once the dialler has
  // re-established the link (the `n`th time).
  bool lose_and_redial(std::size_t n) {
    const auto lost = remotes.back();
    lost->to_dialler.end();
    lost->from_dialler.close();
    return run_until([&] { return capture->find("connection re-established successfully", kTarget).size() == n; });
  }
};

// Three reconnections of one Edge link: one link is alive, the count says one;
// every reconnection runs in its span under the lost link's task, and the new
// link's task runs in a span of its own where the lost one's was, not inside it.
TEST_F(Redial, AReconnectedLinkCountsOnceAndReplacesTheLostTasksSpan) {
  const std::uint64_t link = dial(ConnType::Edge);
  ASSERT_EQ(active_connections(*capture), 1);
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(lose_and_redial(n)) << "reconnection " << n;
    // The new task has registered the link once the connect it answers returns.
    EXPECT_EQ(active_connections(*capture), 1) << "after reconnection " << n;
  }
  EXPECT_EQ(y->running_tasks(), 1u);
  EXPECT_TRUE(y->forwarder().connection_table().contains(link));

  const std::string task_span = "process_stream{service_id=node-y,conn_index=0,is_local=false}";
  const std::string reconnect_span = fmt::format("reconnect{{service_id=node-y,conn_index={}}}", link);
  const auto registered = capture->find("connection registered after link negotiation", kTarget);
  ASSERT_EQ(registered.size(), 4u);
  for (const auto& e : registered) EXPECT_EQ(span_chain(e), std::vector<std::string>{task_span});
  for (const char* message : {"connection lost with remote endpoint, attempting to reconnect",
                              "connection re-established successfully"}) {
    const auto found = capture->find(message, kTarget);
    ASSERT_EQ(found.size(), 3u) << message;
    for (const auto& e : found) EXPECT_EQ(span_chain(e), (std::vector<std::string>{reconnect_span, task_span}));
  }
}

// A reconnection that disconnect gave up while the new remote held its
// negotiation answer: the lost link's slot is freed and taken by an
// application; when the answer finally comes, the new link has nothing to
// replace. It is refused and ended, and the application keeps its slot and
// its publications.
TEST_F(Redial, AReconnectionGivenUpNeverTakesTheSlotOfTheConnectionAfterIt) {
  const std::uint64_t link = dial(ConnType::Edge);
  const auto held = lose_while_the_next_remote_holds();
  ASSERT_TRUE(held) << "the link was not dialled again";
  ASSERT_TRUE(y->disconnect(link));
  ASSERT_TRUE(run_until([&] { return !y->forwarder().connection_table().contains(link); }));

  auto app = y->register_local_connection(false);
  ASSERT_TRUE(app);
  ASSERT_EQ(app->conn_index, link) << "the freed slot is given out first";
  InboundItem sub(*proto::Message::builder().source(kName).destination(kName).subscription_id(9).build_subscribe());
  ASSERT_EQ(app->to_data_plane.try_send(sub), TrySend::Sent);
  io.restart();
  io.run_for(20ms);

  held->hold->cancel();  // the held answer comes now
  ASSERT_TRUE(run_until([&] { return held->ended; })) << "the refused link is ended";
  const auto entry = y->forwarder().connection_table().get(link);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->connection_type, ConnType::Local);
  EXPECT_EQ(held->received, 0u);

  // A publication to the application's name reaches the application.
  const proto::Name from = proto::Name::from_strings("org", "redial", "publisher");
  auto publisher = y->register_local_connection(false);
  ASSERT_TRUE(publisher);
  InboundItem pub(*proto::Message::builder().source(from).destination(kName).application_payload("t", proto::Bytes(1, 1)).build_publish());
  ASSERT_EQ(publisher->to_data_plane.try_send(pub), TrySend::Sent);
  std::optional<std::optional<LinkItem>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await app->from_data_plane.receive(); }, asio::detached);
  EXPECT_TRUE(run_until([&] { return got.has_value(); }));
  EXPECT_TRUE(got && *got && std::holds_alternative<proto::Message>(**got));
  EXPECT_EQ(held->received, 0u);
  app->to_data_plane = InboundSender();
  publisher->to_data_plane = InboundSender();
}

// A reconnection that disconnect gives up stops there: the new link's
// negotiation ends without waiting for an answer that may never come (here the
// remote holds it), its transport is ended, and no link is counted alive.
TEST_F(Redial, AReconnectionGivenUpStopsItsNegotiation) {
  const std::uint64_t link = dial(ConnType::Edge);
  const auto held = lose_while_the_next_remote_holds();
  ASSERT_TRUE(held) << "the link was not dialled again";
  io.restart();
  io.run_for(20ms);  // the held remote has taken the negotiation request
  ASSERT_TRUE(y->disconnect(link));
  bool transport_ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await held->from_dialler.receive()) {
        }
        transport_ended = true;
      },
      asio::detached);
  EXPECT_TRUE(run_until([&] { return capture->contains("connection cancelled during link negotiation"); }));
  EXPECT_TRUE(run_until([&] { return transport_ended; }));
  EXPECT_TRUE(run_until([&] { return active_connections(*capture) == 0; })) << active_connections(*capture);
  EXPECT_FALSE(y->forwarder().connection_table().contains(link));
  held->hold->cancel();
}

// The subscriptions a re-established link gets back are those forwarded over
// it before it was lost; one forwarded while it was being dialled again (here
// recorded while the new remote holds its answer) is not sent a second time.
TEST_F(Redial, ARestoreSendsWhatWasForwardedBeforeTheLinkWasDialledAgain) {
  const std::uint64_t link = dial(ConnType::Edge);
  const proto::Name before = proto::Name::from_strings("org", "redial", "before");
  const proto::Name during = proto::Name::from_strings("org", "redial", "during");
  y->on_forwarded_subscription(link, RemoteSubscription{before, before, "id", 1}, true);
  const auto held = lose_while_the_next_remote_holds();
  ASSERT_TRUE(held) << "the link was not dialled again";
  io.restart();
  io.run_for(20ms);
  y->on_forwarded_subscription(link, RemoteSubscription{during, during, "id", 2}, true);
  held->hold->cancel();
  ASSERT_TRUE(run_until([&] { return capture->find("connection re-established successfully", kTarget).size() == 1; }));
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(held->received, 1u) << "only the subscription forwarded before the loss is restored";
}

// The subscriptions re-sent on a re-established link that stops reading at once:
// a remote link's restore failures are ERRORs of the restore, with the cause
// chain; a peer link's full-sync failures WARNs with the error's text alone.
// A dialled link whose far end stops reading is closed as a slow consumer
// once it has taken nothing for the write deadline, and then dialled again
// like any lost link: the new link takes the old one's place and carries what
// is sent to it.
TEST_F(Redial, ADialledLinkClosedForSlownessIsDialledAgain) {
  auto settings = ProcessorSettings::basic("node-y", false);
  settings.write_deadline = 200ms;
  y->drain();
  y = MessageProcessor::create(io.get_executor(), settings);
  SetUp();
  next_stalls = true;
  const std::uint64_t link = dial(ConnType::Edge);
  const proto::Name far = proto::Name::from_strings("org", "redial", "far");
  ASSERT_TRUE(y->forwarder().on_subscription_msg(far, link, ConnType::Edge, true, 0));
  auto app = y->register_local_connection(false);
  ASSERT_TRUE(app);
  std::uint32_t sent = 0;
  const auto publish = [&] {
    InboundItem item(*proto::Message::builder()
                          .source(proto::Name::from_strings("org", "redial", "near"))
                          .destination(far)
                          .fanout(1)
                          .application_payload("text", proto::Bytes(16, 1))
                          .build_publish());
    if (app->to_data_plane.try_send(item) == TrySend::Sent) ++sent;
  };
  const std::string closing = "closing slow consumer: its outbound queue stayed full past the write deadline";
  ASSERT_TRUE(run_until([&] {
    for (int i = 0; i < 50; ++i) publish();
    return capture->contains(closing);
  }));
  ASSERT_TRUE(run_until([&] { return capture->find("connection re-established successfully", kTarget).size() == 1; }));
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_TRUE(y->forwarder().connection_table().contains(link));
  // The new link carries the next publication to the name.
  const std::size_t before = remotes.back()->received;
  ASSERT_TRUE(run_until([&] {
    publish();
    return remotes.back()->received > before;
  }));
}

TEST_F(Redial, ResentSubscriptionsThatCannotBeSentAreLoggedInTheirOwnForms) {
  struct Case {
    const char* name;
    ConnType kind;
    const char* message;
    std::string_view target;
    bool with_causes;
  };
  const Case cases[] = {
      {"edge restore", ConnType::Edge, "error restoring subscription on remote node", "vorn_datapath::sync::remote", true},
      {"peer sync, the send", ConnType::Peer, "failed to send sync subscribe to peer, aborting full sync",
       "vorn_datapath::sync::peer", false},
      {"peer sync, its end", ConnType::Peer, "failed to send full sync after peer reconnect", kTarget, false},
  };
  std::uint64_t sub_id = 5;  // a new one each time: a repeated id is taken for a loop
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    next_stops_reading = false;
    const std::uint64_t link = dial(c.kind);
    // What there is to send again: a subscription forwarded over the link (a
    // remote link) or held for a local application (a peer link).
    y->on_forwarded_subscription(link, RemoteSubscription{kName, kName, "restored-identity", 1}, true);
    auto app = y->register_local_connection(false);
    ASSERT_TRUE(app);
    InboundItem sub(*proto::Message::builder().source(kName).destination(kName).subscription_id(sub_id++).build_subscribe());
    ASSERT_EQ(app->to_data_plane.try_send(sub), TrySend::Sent);
    io.restart();
    io.run_for(20ms);  // the subscription reaches the table

    next_stops_reading = true;
    ASSERT_TRUE(lose_and_redial(1));
    // The reconnection's own event, in its span (connect starts a sync of its
    // own for a peer link, which fails the same way outside it).
    const std::string reconnect_span = fmt::format("reconnect{{service_id=node-y,conn_index={}}}", link);
    const auto in_reconnection = [&] {
      std::vector<log::Event> out;
      for (auto& e : capture->find(c.message, c.target))
        if (const auto chain = span_chain(e); !chain.empty() && chain.front() == reconnect_span) out.push_back(std::move(e));
      return out;
    };
    run_until([&] { return !in_reconnection().empty(); });
    const auto found = in_reconnection();
    ASSERT_EQ(found.size(), 1u);
    const std::string error(found.front().field("error").value_or(""));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("\nCaused by:") != std::string::npos, c.with_causes) << error;
    if (c.kind == ConnType::Edge) {
      EXPECT_EQ(found.front().field("conn_index"), std::to_string(link));
    }
    ASSERT_TRUE(y->disconnect(link));
    app->to_data_plane = InboundSender();
    ASSERT_TRUE(run_until([&] { return y->running_tasks() == 0; }));
  }
}

// A drain that begins once the dialer has built its transport lets the dial
// (its readiness wait, its opening of the stream) run to its end; the link then
// finds the data path closed. A drain during the build ends the dial there.
TEST(DialDuringDrain, ADrainLetsADialWhoseTransportStandsFinish) {
  struct Case {
    const char* name;
    bool built;  // whether the drain comes after the transport was built
    std::string_view error;
  };
  const Case cases[] = {
      {"during the build", false, "data plane is shutting down"},
      {"while the stream opens", true, "data path is already closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto p = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("node-d", false));
    auto drain = p->get_drain_watch();
    ASSERT_TRUE(drain);
    bool building = false, opening = false, finished = false;
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    // The transport's own dialer: its build races the drain, its opening does not.
    p->set_dialer([&, watch = *drain](std::shared_ptr<const config::ClientConfig>)
                      -> asio::awaitable<std::expected<DialedLink, DataPathError>> {
      building = true;
      while (!c.built && !watch.is_draining()) co_await asio::post(io, asio::use_awaitable);
      if (watch.is_draining()) co_return std::unexpected(DataPathError(DataPathError::ShuttingDownError{}));
      opening = true;
      boost::system::error_code ec;
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto [in_tx, in_rx] = make_queue<InboundItem>(io.get_executor(), 8);
      auto [out_tx, out_rx] = make_queue<LinkItem>(io.get_executor(), 8);
      finished = true;
      co_return DialedLink{LinkStream{std::move(in_rx), std::move(out_tx)}, std::nullopt, std::nullopt, std::nullopt};
    });
    std::optional<std::expected<std::uint64_t, DataPathError>> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { outcome = co_await p->connect(config::ClientConfig::with_endpoint("http://127.0.0.1:1")); },
        asio::detached);
    for (int i = 0; i < 100 && !(c.built ? opening : building); ++i) io.run_one_for(10ms);
    p->drain();
    io.restart();
    io.run_for(50ms);
    if (c.built) {
      EXPECT_FALSE(outcome.has_value()) << "the drain cut the opening short";
      gate.cancel();
      io.restart();
      io.run_for(50ms);
      EXPECT_TRUE(finished);
    }
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().display(), c.error);
  }
}

// An accepted link given up during negotiation ends with a status saying why
// (an OpenChannel call ends with it as its grpc-status), not as a clean end.
TEST(NegotiationRefusal, ALinkGivenUpInNegotiationEndsWithItsStatus) {
  struct Case {
    const char* name;
    std::chrono::seconds timeout;
    bool send_subscribe;  // the first message is not a link negotiation
    base::StatusCode code;
    std::string_view message;
  };
  const Case cases[] = {
      {"not a negotiation", 5s, true, base::StatusCode::PermissionDenied,
       "link negotiation error first message on remote link is not a link negotiation"},
      {"out of time", 0s, false, base::StatusCode::DeadlineExceeded,
       "link negotiation error timed out waiting for link negotiation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto settings = ProcessorSettings::basic("node-n", false);
    settings.negotiation_timeout = c.timeout;
    auto p = MessageProcessor::create(io.get_executor(), settings);
    auto [link, end] = make_link(io.get_executor(), LinkCapacity{}, true);
    if (c.send_subscribe) {
      InboundItem sub(*proto::Message::builder().source(kName).destination(kName).build_subscribe());
      ASSERT_EQ(end.inbound.try_send(sub), TrySend::Sent);
    }
    ASSERT_TRUE(p->open_channel(AcceptedLink{std::move(link), std::nullopt, std::nullopt}));
    std::vector<LinkItem> sent;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto item = co_await end.outbound.receive()) sent.push_back(std::move(*item));
          ended = true;
        },
        asio::detached);
    for (int i = 0; i < 300 && !ended; ++i) io.run_one_for(10ms);
    ASSERT_TRUE(ended);
    ASSERT_EQ(sent.size(), 1u);
    const auto* status = std::get_if<base::Status>(&sent[0]);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->message, c.message);
    p->drain();
    io.restart();
    io.run_for(20ms);
  }
}

// The budget writes the first lines of each interval and counts the rest,
// handing the count back with the first line of the next interval, or at the
// link's end.
TEST(LineBudgetRules, TheFirstLinesOfEachIntervalAreWrittenAndTheRestCounted) {
  using T = LineBudget::Clock::time_point;
  const T t0{std::chrono::seconds(100)};
  struct Step {
    std::chrono::milliseconds at;  // after t0
    bool write;
    std::optional<std::uint64_t> suppressed;
  };
  const Step steps[] = {
      {0ms, true, std::nullopt},     {1ms, true, std::nullopt},    {2ms, true, std::nullopt},
      {3ms, false, std::nullopt},    {999ms, false, std::nullopt}, {1000ms, true, 2},
      {1001ms, true, std::nullopt},  {1002ms, true, std::nullopt}, {1003ms, false, std::nullopt},
      {5000ms, true, 1},             {9000ms, true, std::nullopt},
  };
  LineBudget budget(3, 1s);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    const auto d = budget.admit(t0 + s.at);
    EXPECT_EQ(d.write, s.write);
    EXPECT_EQ(d.suppressed, s.suppressed);
  }
  EXPECT_EQ(budget.take_held_back(), std::nullopt);
  for (int i = 0; i < 5; ++i) (void)budget.admit(t0 + 9001ms);
  EXPECT_EQ(budget.take_held_back(), std::optional<std::uint64_t>(3));  // two of the five were still written
  EXPECT_EQ(budget.take_held_back(), std::nullopt);
}

}  // namespace
}  // namespace vorn::datapath
