// Three `vornctl vorn start` processes as static peers on loopback, A's link to
// B through a TCP relay of the test's own, which can close A's side of the link
// alone (B's side stays open and is neither read nor written: a peer that lost
// power, a NAT that forgot the flow), stall it with both sides open, or cut
// both sides for a while. After each
// flap every subscriber gets exactly what was published to it, and a node
// without a subscriber of a name gets none of its publications.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/app_client.h"
#include "support/run_test.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::AppClient;

// A relay from a port of its own to `target`, on a thread of its own. Every
// connection it accepts is relayed both ways to a connection of its own to the
// target, until the test closes one side or both, or stalls it.
class FlapRelay {
 public:
  explicit FlapRelay(std::uint16_t target)
      : target_(target), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FlapRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Closes the dialler's side of every relayed link; the target's side stays
  // open, unread and unwritten, for as long as the relay lives.
  void drop_dialler_side() {
    on_relay([this] {
      for (auto& p : pairs_)
        if (p->near.is_open()) {
          p->keep_far = true;
          boost::system::error_code ignored;
          p->near.close(ignored);
        }
    });
  }
  // The relayed links carry nothing more, and both their sides stay open (a
  // route that black-holes the flow); what connects later is relayed.
  void stall() {
    on_relay([this] {
      for (auto& p : pairs_) {
        p->keep_far = p->keep_near = true;
        boost::system::error_code ignored;
        p->near.cancel(ignored);
        p->far.cancel(ignored);
      }
    });
  }
  // While cut, every relayed link is closed on both sides and what connects is
  // closed at once.
  void cut(bool on) {
    on_relay([this, on] {
      cut_ = on;
      if (!on) return;
      for (auto& p : pairs_) close_both(*p);
    });
  }
  std::size_t accepted() {
    std::size_t n = 0;
    on_relay([&] { n = accepted_; });
    return n;
  }

 private:
  struct Pair {
    tcp::socket near;  // the dialler's side
    tcp::socket far;   // the target's side
    bool keep_far = false;   // left open when the relaying ends
    bool keep_near = false;
  };

  template <class F>
  void on_relay(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  static void close_both(Pair& p) {
    boost::system::error_code ignored;
    p.near.close(ignored);
    p.far.close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (cut_) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++accepted_;
      asio::co_spawn(io_, relay(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> relay(tcp::socket near) {
    auto pair = std::make_shared<Pair>(Pair{std::move(near), tcp::socket(io_)});
    auto [ec] = co_await pair->far.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    pairs_.push_back(pair);
    // Whichever way ends first ends the other; a side the test keeps open is
    // then left alone, unread.
    co_await (pump(pair->near, pair->far) || pump(pair->far, pair->near));
    boost::system::error_code ignored;
    if (!pair->keep_near) pair->near.close(ignored);
    if (!pair->keep_far) pair->far.close(ignored);
  }

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  const std::uint16_t target_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Pair>> pairs_;  // relay thread only
  bool cut_ = false;                          // relay thread only
  std::size_t accepted_ = 0;                  // relay thread only
  std::thread thread_;
};

std::string text_of(const proto::Message& m) {
  const proto::SharedBytes* payload = AppClient::payload_of(m);
  return payload ? std::string(payload->begin(), payload->end()) : std::string();
}

class PeerFlap : public NodeDir {
 protected:
  void SetUp() override {
    NodeDir::SetUp();
    log::set_max_level(log::Level::Warn);
    for (const char* n : {"a", "b", "c"}) ports_[n] = free_loopback_port();
    relay_ = std::make_unique<FlapRelay>(ports_.at("b"));
  }
  void TearDown() override {
    apps_.clear();
    for (auto& [name, node] : nodes_) {
      node->signal(SIGINT);
      EXPECT_EQ(node->wait(), 0) << name << ": " << node->out() << node->err();
    }
    nodes_.clear();
    relay_.reset();
    log::set_max_level(log::Level::Info);
    NodeDir::TearDown();
  }

  // Peer links over WebSocket: each node serves them on a port of its own
  // beside its gRPC one, and its peers dial that port (B's through the relay).
  void with_websocket_peer_links() {
    for (const char* n : {"a", "b", "c"}) ws_ports_[n] = free_loopback_port();
    relay_ = std::make_unique<FlapRelay>(ws_ports_.at("b"));
  }

  // Every node lists the other two; A reaches B through the relay. Links ping
  // every second and redial every 100 ms for as long as a test lasts.
  std::string node_file(const std::string& name) {
    const bool ws = !ws_ports_.empty();
    std::string peers;
    for (const auto& [n, port] : ports_) {
      const std::uint16_t target = ws ? ws_ports_.at(n) : port;
      const std::uint16_t via = name == "a" && n == "b" ? relay_->port() : target;
      peers += static_peer_entry(n, ws ? fmt::format("ws://127.0.0.1:{}/link", via) : loopback_endpoint(via),
                                 "              keepalive:\n"
                                 "                http2_keepalive: 1s\n"
                                 "                timeout: 2s\n"
                                 "              backoff:\n"
                                 "                type: fixed_interval\n"
                                 "                interval: 100ms\n"
                                 "                max_attempts: 200\n");
    }
    const std::string ws_server = ws ? fmt::format("        - endpoint: \"ws://127.0.0.1:{}/link\"\n"
                                                   "          tls:\n"
                                                   "            insecure: true\n",
                                                   ws_ports_.at(name))
                                     : std::string();
    return write(name + ".yaml", node_yaml(name, ports_.at(name), "2s", ws_server + static_peers_section(peers)));
  }

  void start_mesh() {
    // B and C first, so that A's dials find them.
    for (const char* n : {"c", "b", "a"}) {
      auto child = std::make_unique<Child>(
          std::vector<std::string>{kVornctlPath, "vorn", "start", "--config", node_file(n)}, env_with_tmp());
      ASSERT_TRUE(child->wait_for_output("dataplane server started")) << child->out() << child->err();
      nodes_[n] = std::move(child);
    }
    ASSERT_TRUE(nodes_.at("a")->wait_for_count("connected to peer", 2)) << nodes_.at("a")->out();
    ASSERT_TRUE(nodes_.at("b")->wait_for_output("connected to peer")) << nodes_.at("b")->out();
  }

  // An application on `node` (publisher and subscriber alike) subscribed to `names`.
  asio::awaitable<AppClient*> app(const std::string& node, const std::string& label,
                                  const std::vector<proto::Name>& names) {
    auto attached = co_await AppClient::attach(io_.get_executor(), loopback_endpoint(ports_.at(node)), label);
    EXPECT_TRUE(attached.has_value()) << (attached ? "" : attached.error());
    if (!attached) co_return nullptr;
    for (const proto::Name& name : names) {
      auto subscribed = co_await (*attached)->subscribe(name);
      EXPECT_TRUE(subscribed.has_value()) << label << ": " << (subscribed ? "" : subscribed.error());
      if (!subscribed) co_return nullptr;
    }
    apps_[label] = std::move(*attached);
    co_return apps_[label].get();
  }

  // Whether A dialled through the relay again (it had accepted `links`) within `limit`.
  asio::awaitable<bool> redialled(std::size_t links, std::chrono::seconds limit) {
    const auto deadline = AppClient::Clock::now() + limit;
    while (relay_->accepted() == links && AppClient::Clock::now() < deadline) {
      asio::steady_timer t(io_, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return relay_->accepted() > links;
  }

  // Publishes from `from` to `name` until `to` receives one.
  asio::awaitable<bool> reachable(AppClient& from, AppClient& to, const proto::Name& name) {
    const auto deadline = AppClient::Clock::now() + 15s;
    for (std::uint32_t attempt = 1; AppClient::Clock::now() < deadline; ++attempt) {
      const std::string text = fmt::format("probe #{}", attempt);
      proto::Message m = from.publication(name, proto::Bytes(text.begin(), text.end()), attempt);
      if (!co_await from.send(std::move(m))) co_return false;
      if (auto got = co_await to.receive(AppClient::Clock::now() + 200ms); got && got->message) co_return true;
    }
    co_return false;
  }

  // What reaches a subscriber until it has been quiet for `quiet`, probes left out.
  static asio::awaitable<std::map<std::string, int>> collect(AppClient& sub, AppClient::Clock::duration quiet) {
    std::map<std::string, int> seen;
    while (auto got = co_await sub.receive(AppClient::Clock::now() + quiet))
      if (got->message && !text_of(*got->message).starts_with("probe")) ++seen[text_of(*got->message)];
    co_return seen;
  }

  // `count` publications from `from` to `name` with `fanout`; the texts sent.
  static asio::awaitable<std::map<std::string, int>> publish(AppClient& from, const proto::Name& name, int count,
                                                             std::uint32_t fanout, const std::string& round) {
    std::map<std::string, int> sent;
    for (int i = 0; i < count; ++i) {
      const std::string text = fmt::format("{} #{}", round, i);
      proto::Message m = from.publication(name, proto::Bytes(text.begin(), text.end()), 10000 + i);
      std::get<proto::Publish>(*m.message_type).header->fanout = fanout;
      EXPECT_TRUE(co_await from.send(std::move(m)));
      sent[text] = 1;
    }
    co_return sent;
  }

  std::map<std::string, std::uint16_t> ports_;
  std::map<std::string, std::uint16_t> ws_ports_;  // with_websocket_peer_links
  std::unique_ptr<FlapRelay> relay_;
  std::map<std::string, std::unique_ptr<Child>> nodes_;
  std::map<std::string, std::unique_ptr<AppClient>> apps_;
  asio::io_context io_;
};

const proto::Name kOnA = proto::Name::from_strings("org", "flap", "on-a");
const proto::Name kOnB = proto::Name::from_strings("org", "flap", "on-b");
const proto::Name kEveryone = proto::Name::from_strings("org", "flap", "everyone");

// A's side of its link to B closes; B's stays open and silent. A dials again at
// once, and its new link is the one B uses: B's publications reach A, fanout 1
// and 16, every one exactly once, and a subscription made on B afterwards is
// acknowledged and reached from A.
TEST_F(PeerFlap, AHalfOpenLinkGivesWayToThePeersNewLink) {
  start_mesh();
  if (HasFatalFailure()) return;
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    // Named lists: g++ 12 cannot keep a braced list alive across a co_await.
    const std::vector<proto::Name> on_a{kOnA, kEveryone}, on_b{kOnB, kEveryone}, on_c{kEveryone}, none;
    AppClient* a = co_await app("a", "app-a", on_a);
    AppClient* b = co_await app("b", "app-b", on_b);
    AppClient* c = co_await app("c", "app-c", on_c);
    AppClient* b_pub = co_await app("b", "app-b-pub", none);  // a node does not echo to the sender
    CO_REQUIRE(a && b && c && b_pub, "applications");
    CO_REQUIRE(co_await reachable(*b_pub, *a, kOnA), "B to A before the flap");
    CO_REQUIRE(co_await reachable(*a, *b, kOnB), "A to B before the flap");
    const std::size_t links = relay_->accepted();

    relay_->drop_dialler_side();
    // A's new link through the relay, then B's probes to A's name travel on it.
    CO_REQUIRE(co_await redialled(links, 5s), "A dialled B again");
    CO_REQUIRE(co_await reachable(*b_pub, *a, kOnA), "B to A after the flap");
    (void)co_await collect(*a, 300ms);

    const auto to_a = co_await publish(*b_pub, kOnA, 120, 1, "fanout 1 to A");
    EXPECT_EQ(co_await collect(*a, 1500ms), to_a) << "what A's subscriber received";
    const auto to_all = co_await publish(*b_pub, kEveryone, 40, 16, "fanout 16 to all");
    const std::vector<AppClient*> subscribers{a, b, c};
    for (AppClient* sub : subscribers) EXPECT_EQ(co_await collect(*sub, 1500ms), to_all);

    // A subscription made on B now is acknowledged by every peer in time, and
    // A's publications reach it.
    const proto::Name late = proto::Name::from_strings("org", "flap", "late-on-b");
    const std::vector<proto::Name> on_b2{late};
    AppClient* b2 = co_await app("b", "app-b2", on_b2);
    CO_REQUIRE(b2, "a new subscription on B");
    CO_REQUIRE(co_await reachable(*a, *b2, late), "A to B's new subscriber");
    (void)co_await collect(*b2, 300ms);
    const auto to_late = co_await publish(*a, late, 50, 1, "fanout 1 to B's new subscriber");
    EXPECT_EQ(co_await collect(*b2, 1500ms), to_late);
  }, 90s);
}

// A's link to B stalls without closing: A's pings go unanswered, A closes it
// and dials again, and B, for which the old link still looks live, takes the
// new one in its place: B's publications reach A, every one exactly once.
// Over each kind of peer link: HTTP/2 pings on a gRPC link, WebSocket pings on
// a WebSocket one.
class PeerFlapStall : public PeerFlap, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerFlapStall, AStalledLinkIsFoundByItsPingsAndDialledAgain) {
  if (GetParam()) with_websocket_peer_links();
  start_mesh();
  if (HasFatalFailure()) return;
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const std::vector<proto::Name> on_a{kOnA}, none;
    AppClient* a = co_await app("a", "app-a", on_a);
    AppClient* b_pub = co_await app("b", "app-b-pub", none);
    CO_REQUIRE(a && b_pub, "applications");
    CO_REQUIRE(co_await reachable(*b_pub, *a, kOnA), "B to A before the stall");
    const std::size_t links = relay_->accepted();
    relay_->stall();
    // Pings every second, each answered within 2 s: the dead link is found
    // within a few seconds.
    CO_REQUIRE(co_await redialled(links, 10s), "A dialled B again");
    CO_REQUIRE(co_await reachable(*b_pub, *a, kOnA), "B to A after the stall");
    (void)co_await collect(*a, 300ms);
    const auto to_a = co_await publish(*b_pub, kOnA, 120, 1, "after the stall");
    EXPECT_EQ(co_await collect(*a, 1500ms), to_a) << "what A's subscriber received";
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Links, PeerFlapStall, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "ws" : "grpc"); });

// A and B are cut apart, and meanwhile B's subscriber of a name that C also
// subscribes leaves. Once A's link to B is re-established (under a short cut
// and a long one), A's publications of that name go to C alone: B, which has
// no subscriber any more, gets none, so C gets all of them.
TEST_F(PeerFlap, AfterACutAPeersRoutesAreWhatItsNewSyncSays) {
  struct Case {
    const char* name;
    std::chrono::milliseconds cut;
  };
  const Case cases[] = {{"short cut", 300ms}, {"long cut", 8000ms}};
  const proto::Name both = proto::Name::from_strings("org", "flap", "on-b-and-c");
  start_mesh();
  if (HasFatalFailure()) return;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    test::run_test(io_, [&]() -> asio::awaitable<void> {
      const std::string n = std::to_string(round);
      const std::vector<proto::Name> none, stays{kOnB}, shared{both};
      AppClient* a = co_await app("a", "app-a" + n, none);
      AppClient* b_stays = co_await app("b", "app-b-stays" + n, stays);
      AppClient* b_leaves = co_await app("b", "app-b-leaves" + n, shared);
      AppClient* on_c = co_await app("c", "app-c" + n, shared);
      CO_REQUIRE(a && b_stays && b_leaves && on_c, "applications");
      CO_REQUIRE(co_await reachable(*a, *b_stays, kOnB), "A to B");
      // A has both routes of the name: its fanout-1 publications reach B and C.
      bool reached_b = false, reached_c = false;
      for (int i = 0; i < 40 && !(reached_b && reached_c); ++i) {
        (void)co_await publish(*a, both, 1, 1, "spread");
        reached_b = reached_b || !(co_await collect(*b_leaves, 50ms)).empty();
        reached_c = reached_c || !(co_await collect(*on_c, 50ms)).empty();
      }
      CO_REQUIRE(reached_b && reached_c, "A reaches the name on B and on C");

      relay_->cut(true);
      apps_.erase("app-b-leaves" + n);  // B's subscriber of the name leaves during the cut
      asio::steady_timer t(io_, c.cut);
      co_await t.async_wait(asio::use_awaitable);
      relay_->cut(false);
      CO_REQUIRE(co_await reachable(*a, *b_stays, kOnB), "A to B after the cut");
      (void)co_await collect(*on_c, 300ms);

      const auto sent = co_await publish(*a, both, 200, 1, "after the cut");
      EXPECT_EQ(co_await collect(*on_c, 1500ms), sent) << "what C's subscriber received";
      apps_.clear();
    }, 90s);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vorn::e2e
