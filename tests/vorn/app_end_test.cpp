// What dropping an application leaves behind while its process goes on:
// nothing. Its sessions end (closed for their peers, or kept in its store for
// its restart), every wait on them ends, and the node lets its link go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth/shared_secret.h"
#include "base/log.h"
#include "persistence/store.h"
#include "support/run_test.h"
#include "vorn/service.h"

namespace vorn::vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using session::SessionError;

const std::string kSecret = "0123456789abcdef0123456789abcdef-secret";

auth::AuthProvider provider(const std::string& id) { return auth::AuthProvider(*auth::SharedSecret::make(id, kSecret)); }
auth::AuthVerifier verifier(const std::string& id) { return auth::AuthVerifier(*auth::SharedSecret::make(id, kSecret)); }

std::unique_ptr<Service> make_service(asio::io_context& io) {
  auto id = config::component::ComponentId::parse("vorn/x");
  auto s = Service::from_configuration(io.get_executor(), ServiceConfiguration::make_default(), *id);
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : nullptr;
}

// Polls `done` every 10 ms for at most `limit`; whether it came true.
asio::awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await test::sleep_for(10ms);
  }
  co_return true;
}

// The next item of `rx`, or nothing within `limit`.
template <class Receiver>
auto next_of(Receiver& rx, std::chrono::milliseconds limit = 5s)
    -> asio::awaitable<typename decltype(rx.receive())::value_type> {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (rx.receive() || test::sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// A wait started now that records how it ended: with a value (a delivery, a
// notification, a completion's outcome) or at the end of its channel.
struct Waited {
  bool ended = false;
  bool had_value = false;
  std::optional<SessionError::Kind> error;
};

// (A function, not a capturing lambda: the coroutine's frame keeps its
// parameters, while a lambda's captures die with the lambda.)
template <class Receiver>
asio::awaitable<void> record_wait(Receiver* rx, std::shared_ptr<Waited> out) {
  auto got = co_await rx->receive();
  out->had_value = got.has_value();
  if (got && !got->has_value()) out->error = got->error().kind();
  out->ended = true;
}

template <class Receiver>
void wait_on(const asio::any_io_executor& ex, Receiver& rx, const std::shared_ptr<Waited>& out) {
  asio::co_spawn(ex, record_wait(&rx, out), asio::detached);
}

struct App2 {
  std::unique_ptr<App> app;
  AppReceiver notifications;
};

std::optional<App2> app_of(Service& svc, const std::string& who, AppOptions options = {}) {
  auto made = svc.create_app_with_options(proto::Name::from_strings("org", "ns", who), provider(who), verifier(who),
                                          std::move(options));
  EXPECT_TRUE(made.has_value());
  if (!made) return std::nullopt;
  return App2{std::move(made->first), std::move(made->second)};
}

session::SessionConfig p2p(bool reliable) {
  session::SessionConfig config;
  config.session_type = proto::SessionType::PointToPoint;
  config.initiator = true;
  if (reliable) {
    // Retries that outlast the test by far: only the end of the session ends them.
    config.max_retries = 100000;
    config.interval = 50ms;
  }
  return config;
}

proto::SharedBytes body(const std::string& text) { return proto::SharedBytes(proto::Bytes(text.begin(), text.end())); }

struct Opened {
  session::SessionContext mine;    // the dropped application's side
  session::SessionContext theirs;  // its peer's
};

// A point-to-point session from `from` to `to`, established.
asio::awaitable<std::optional<Opened>> open_session(App2& from, App2& to, bool reliable) {
  auto created = co_await from.app->create_session(p2p(reliable), to.app->name());
  if (!created) co_return std::nullopt;
  auto established = co_await created->second.receive();
  if (!established || !established->has_value()) co_return std::nullopt;
  auto opened = co_await to.notifications.receive();
  if (!opened || !opened->has_value()) co_return std::nullopt;
  co_return Opened{std::move(created->first), std::move(**opened)};
}

struct EndCase {
  const char* what;
  bool reliable;
  int in_flight;     // messages published right before the drop, their completions unanswered
  bool silent_peer;  // the peer's application stops reading: it acknowledges nothing and answers no close
  // The application stops (its receive task ends) before it is dropped: no
  // reply reaches its sessions, so their close cannot wait for one. Its drain
  // is long here, so only a close that does not wait ends in time.
  bool stopped_first = false;
  // Then, before the drop, the application closes the session itself: its
  // drain had begun before the drop told it no reply can come.
  bool closed_first = false;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.what; }

class AppEnd : public ::testing::TestWithParam<EndCase> {
 protected:
  asio::io_context io;
};

// Whatever the application left running, dropping it ends it: the session's
// task (its controller goes), a receive waiting on its deliveries or its
// notifications, every completion it was owed, and its link on the node. A
// peer that still answers hears the close and ends its side as well.
TEST_P(AppEnd, DroppingTheAppEndsItsSessionsTheirWaitsAndItsLink) {
  const EndCase c = GetParam();
  auto svc = make_service(io);
  ASSERT_TRUE(svc);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    AppOptions options;
    // A peer that answers nothing holds a close for its drain's length.
    options.sessions.drain_timeout = c.stopped_first ? std::chrono::milliseconds(60s) : 500ms;
    auto mine = app_of(*svc, "leaving", options);
    auto peer = app_of(*svc, "staying");
    VORN_CO_ASSERT(mine && peer);
    VORN_CO_ASSERT((co_await peer->app->subscribe(peer->app->name())).has_value());
    auto opened = co_await open_session(*mine, *peer, c.reliable);
    VORN_CO_ASSERT(opened.has_value());
    const std::weak_ptr<session::SessionController> controller = opened->mine.controller;
    const std::weak_ptr<session::SessionController> peer_controller = opened->theirs.controller;
    VORN_CO_ASSERT(!controller.expired() && !peer_controller.expired());

    if (c.silent_peer) peer->app->stop();
    std::vector<session::Completion> completions;
    for (int i = 0; i < c.in_flight; ++i) {
      auto s = controller.lock();
      VORN_CO_ASSERT(s != nullptr);
      auto published = co_await s->publish(peer->app->name(), body(fmt::format("m{}", i)));
      VORN_CO_ASSERT(published.has_value());
      completions.push_back(std::move(*published));
    }
    const auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Waited>> outcomes;
    for (auto& completion : completions) wait_on(ex, completion, outcomes.emplace_back(std::make_shared<Waited>()));
    auto delivery = std::make_shared<Waited>();
    wait_on(ex, opened->mine.deliveries, delivery);
    auto notification = std::make_shared<Waited>();
    wait_on(ex, mine->notifications, notification);
    co_await test::sleep_for(20ms);
    VORN_CO_ASSERT(!delivery->ended && !notification->ended);

    const std::uint64_t conn = mine->app->conn_index();
    const auto& links = svc->message_processor()->forwarder().connection_table();
    VORN_CO_ASSERT(links.get(conn) != nullptr);
    if (c.stopped_first) {
      mine->app->stop();
      co_await test::sleep_for(20ms);  // the receive task has ended
    }
    if (c.closed_first) {
      VORN_CO_ASSERT(mine->app->sessions().remove_session(opened->mine.session_id()).has_value());
      co_await test::sleep_for(20ms);  // its drain has begun
    }
    mine->app.reset();

    EXPECT_TRUE(co_await eventually([&] { return controller.expired(); })) << c.what << ": the session's task runs on";
    EXPECT_TRUE(co_await eventually([&] { return delivery->ended; })) << c.what << ": a receive waits on";
    EXPECT_FALSE(delivery->had_value) << c.what;
    EXPECT_TRUE(co_await eventually([&] { return notification->ended; })) << c.what;
    EXPECT_FALSE(notification->had_value) << c.what;
    EXPECT_TRUE(co_await eventually([&] { return links.get(conn) == nullptr; }))
        << c.what << ": the node keeps the application's link";
    std::size_t unanswered = 0, failed = 0;
    for (const auto& o : outcomes) {
      if (!o->ended) ++unanswered;
      // An outcome is success (acknowledged before the end), or the session's
      // end in so many words; a completion dropped unanswered says nothing.
      if (o->ended && !o->had_value) ADD_FAILURE() << c.what << ": a completion ended without an outcome";
      if (o->error) {
        ++failed;
        EXPECT_TRUE(*o->error == SessionError::Kind::SessionClosed ||
                    *o->error == SessionError::Kind::SessionDrainingDrop)
            << c.what << ": " << static_cast<int>(*o->error);
      }
    }
    EXPECT_EQ(unanswered, 0u) << c.what << ": completions still waited for";
    if (c.silent_peer) {
      EXPECT_EQ(failed, outcomes.size()) << c.what << ": nothing was acknowledged";
    } else {
      // A peer that reads hears the close; a silent one is left to its own timers.
      EXPECT_TRUE(co_await eventually([&] { return peer_controller.expired(); }))
          << c.what << ": the peer's side of the session was not closed";
    }
    opened.reset();
    completions.clear();
    (void)co_await svc->shutdown();
  }, 30s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppEnd,
    ::testing::Values(EndCase{"sessions open", false, 0, false}, EndCase{"messages in flight", false, 200, false},
                      EndCase{"reliable messages in flight", true, 200, false},
                      EndCase{"a reliable session retrying to a silent peer", true, 3, true},
                      EndCase{"a stopped application", false, 0, false, true},
                      EndCase{"a stopped application with reliable messages in flight", true, 200, false, true},
                      EndCase{"a session the stopped application closed", false, 0, false, true, true},
                      EndCase{"a reliable session the stopped application closed with messages in flight", true, 200,
                              false, true, true}),
    [](const auto& info) {
      std::string name;
      for (const char ch : std::string(info.param.what))
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      return name;
    });

using Outcome = std::optional<std::expected<void, ServiceError>>;

// The application's two operations that wait for the data plane's
// acknowledgement, which only the App's receive task reads.
enum class Op { Subscribe, SetRoute };

asio::awaitable<void> operate(App* app, Op op, std::shared_ptr<Outcome> out) {
  const auto name = proto::Name::from_strings("org", "ns", "somewhere");
  if (op == Op::Subscribe)
    out->emplace(co_await app->subscribe(name));
  else
    out->emplace(co_await app->set_route(name, app->conn_index()));
}

struct WaitCase {
  const char* what;
  Op op;
  bool stopped_first;  // stop() before the operation starts; else the App is dropped while it waits
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.what; }

class AppEndWhileAnOperationWaits : public ::testing::TestWithParam<WaitCase> {};

// Once the receive task has ended (the App stopped, or dropped), no
// acknowledgement can come: an operation waiting for one ends at once with its
// own error, not at its acknowledgement timeout (a minute here), and on what it
// was given: nothing of the App is gone under it.
TEST_P(AppEndWhileAnOperationWaits, TheOperationEndsWithItsErrorAtOnceAndAfterTheApp) {
  const WaitCase c = GetParam();
  asio::io_context io;
  auto svc = make_service(io);
  ASSERT_TRUE(svc);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    AppOptions options;
    options.ack_timeout = 60s;
    auto mine = app_of(*svc, "waiting", options);
    VORN_CO_ASSERT(mine.has_value());
    // The receive task has taken its own subscription's acknowledgement.
    co_await test::sleep_for(20ms);
    if (c.stopped_first) {
      mine->app->stop();
      co_await test::sleep_for(20ms);  // the receive task has seen the stop
    }
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(co_await asio::this_coro::executor, operate(mine->app.get(), c.op, outcome), asio::detached);
    // One turn: the operation has sent its message and waits, and the data
    // plane (on this thread) has not yet answered it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!c.stopped_first) {
      VORN_CO_ASSERT(!outcome->has_value());
      mine->app.reset();
    }
    EXPECT_TRUE(co_await eventually([&] { return outcome->has_value(); }, 5s));
    VORN_CO_ASSERT(outcome->has_value());
    // A dropped App's operation may have had its answer queued already (the
    // data plane answers on this thread); a stopped one's cannot.
    if (c.stopped_first || !(**outcome).has_value()) {
      VORN_CO_ASSERT(!(**outcome).has_value());
      EXPECT_EQ((**outcome).error().kind(), ServiceError::Kind::SubscriptionError) << (**outcome).error().display();
    }
    mine.reset();
    (void)co_await svc->shutdown();
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, AppEndWhileAnOperationWaits,
                         ::testing::Values(WaitCase{"subscribe_after_stop", Op::Subscribe, true},
                                           WaitCase{"set_route_after_stop", Op::SetRoute, true},
                                           WaitCase{"subscribe_while_dropped", Op::Subscribe, false},
                                           WaitCase{"set_route_while_dropped", Op::SetRoute, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// An application with a store, dropped and started again in the same process
// from that store, runs each of its sessions once: the first instance's task
// has ended, its record stayed for the second to take up, and its peer was not
// told of an end (its side goes on). A session the application had closed,
// still draining when it was dropped (its peer answers nothing), closes to its
// end and is not taken up again.
TEST(AppEndWithAStore, AnAppStartedAgainFromItsStoreRunsEachSessionOnce) {
  asio::io_context io;
  auto svc = make_service(io);
  ASSERT_TRUE(svc);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("vorn-app-end-{}", ::getpid());
  std::filesystem::remove_all(dir);
  const auto stored = [&] {
    AppOptions options;
    options.persistence = PersistenceSetting{dir, persistence::StoreKeySource{persistence::StoreKeySource::AppDerived{"t"}}};
    options.sessions.drain_timeout = 500ms;
    return options;
  };
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto mine = app_of(*svc, "keeper", stored());
    auto peer = app_of(*svc, "other");
    VORN_CO_ASSERT(mine && peer);
    VORN_CO_ASSERT((co_await peer->app->subscribe(peer->app->name())).has_value());
    auto opened = co_await open_session(*mine, *peer, true);
    VORN_CO_ASSERT(opened.has_value());
    auto silent = app_of(*svc, "silent");
    VORN_CO_ASSERT(silent.has_value());
    VORN_CO_ASSERT((co_await silent->app->subscribe(silent->app->name())).has_value());
    auto closing = co_await open_session(*mine, *silent, true);
    VORN_CO_ASSERT(closing.has_value());
    const std::weak_ptr<session::SessionController> first = opened->mine.controller;
    const std::weak_ptr<session::SessionController> closed = closing->mine.controller;
    const std::uint32_t id = opened->mine.session_id();
    const std::uint32_t closed_id = closing->mine.session_id();
    const std::uint64_t conn = mine->app->conn_index();
    const auto& links = svc->message_processor()->forwarder().connection_table();
    silent->app->stop();
    VORN_CO_ASSERT(mine->app->sessions().remove_session(closed_id).has_value());

    mine->app.reset();
    mine.reset();
    EXPECT_TRUE(co_await eventually([&] { return first.expired(); })) << "the first instance's task runs on";
    EXPECT_TRUE(co_await eventually([&] { return closed.expired(); })) << "the closed session's drain runs on";
    EXPECT_TRUE(co_await eventually([&] { return links.get(conn) == nullptr; }));

    auto again = app_of(*svc, "keeper", stored());
    VORN_CO_ASSERT(again.has_value());
    auto restored = co_await next_of(again->notifications);
    VORN_CO_ASSERT(restored && restored->has_value());
    EXPECT_EQ((*restored)->session_id(), id) << "the session's record went with the first instance";
    EXPECT_EQ(again->app->sessions().table()->size(), 1u);
    EXPECT_FALSE(again->app->sessions().table()->contains(closed_id)) << "a session closed before the drop came back";
    // The peer's side was never closed: the restarted instance's messages reach it.
    EXPECT_FALSE(opened->theirs.controller.expired());
    auto resumed = (*restored)->controller.lock();
    VORN_CO_ASSERT(resumed != nullptr);
    auto published = co_await resumed->publish(peer->app->name(), body("after"));
    VORN_CO_ASSERT(published.has_value());
    auto got = co_await next_of(opened->theirs.deliveries);
    VORN_CO_ASSERT(got && got->has_value());
    resumed.reset();
    opened.reset();
    closing.reset();
    again.reset();
    (void)co_await svc->shutdown();
  }, 30s);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::vorn
