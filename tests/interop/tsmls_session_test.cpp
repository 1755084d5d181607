// A member of a moderated MLS group session whose MLS runs on ts-mls
// (tsmls_session_peer.mjs): a Node.js process with its own link to a real
// node, its own header MACs, tokens, control-message signatures, key package,
// welcome, commits and data protection. Our moderator and our members on two
// linked node processes (e2e/session_nodes.h) take it into their group and
// exchange encrypted messages with it both ways.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "e2e/session_nodes.h"
#include "mls/ts_mls_peer.h"
#include "session/mls_state.h"
#include "support/peer_required.h"
#include "support/run_test.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using session::SessionConfig;
using session::SessionContext;
using test::AppSide;
using test::attach_side;

// The Node.js member: its events are read on a thread and taken by the test
// body (a coroutine on the test's io_context), which waits by polling.
class TsMlsMember {
 public:
  explicit TsMlsMember(const json& config) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    const std::string arg = config.dump();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close_range(3, ~0U, 0);
      ::execl(VORN_NODE_EXECUTABLE, "node", VORN_INTEROP_DIR "/tsmls_session_peer.mjs", arg.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    to_ = ::fdopen(in[1], "w");
    readers_.emplace_back([this, fd = out[0]] { read_events(fd); });
    readers_.emplace_back([this, fd = err[0]] { read_errors(fd); });
  }
  ~TsMlsMember() {
    if (to_ != nullptr) std::fclose(to_);  // end of input ends the member
    if (pid_ > 0) {
      for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    for (auto& t : readers_) t.join();
  }
  TsMlsMember(const TsMlsMember&) = delete;
  TsMlsMember& operator=(const TsMlsMember&) = delete;

  void command(const json& c) {
    if (to_ == nullptr) return;
    const std::string line = c.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
  }

  // The first event not taken yet that `match` accepts, taken; nothing
  // within `limit`. `match` must outlive the wait.
  asio::awaitable<std::optional<json>> next(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto found = take(match)) co_return found;
      // A member that gave up (its link gone) sends nothing more.
      if (gave_up() || std::chrono::steady_clock::now() >= end) co_return std::nullopt;
      co_await test::sleep_for(10ms);
    }
  }
  // The next event of that kind (a literal, so that no temporary with a
  // destructor is part of the co_await expression).
  asio::awaitable<std::optional<json>> next(const char* event, std::chrono::milliseconds limit) {
    const std::string kind = event;
    const std::function<bool(const json&)> match = [kind](const json& e) { return e.value("event", "") == kind; };
    co_return co_await next(match, limit);
  }

  // Every event the member reported that says something went wrong on its side.
  std::vector<json> faults() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : seen_) {
      const std::string kind = e.value("event", "");
      if (kind == "error" || kind == "refused" || kind == "fatal") out.push_back(e);
    }
    return out;
  }
  // Every event and what the process wrote on its standard error, for a failure report.
  std::string transcript() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : seen_) out += e.dump() + "\n";
    return out + err_;
  }
  std::string stderr_text() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  bool gave_up() {
    std::lock_guard lock(mu_);
    for (const auto& e : seen_)
      if (e.value("event", "") == "fatal") return true;
    return false;
  }
  std::optional<json> take(const std::function<bool(const json&)>& match) {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!match(*it)) continue;
      json e = std::move(*it);
      pending_.erase(it);
      return e;
    }
    return std::nullopt;
  }
  void read_events(int fd) {
    FILE* f = ::fdopen(fd, "r");
    char buf[1 << 16];
    std::string line;
    while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) {
      line += buf;
      if (line.empty() || line.back() != '\n') continue;
      auto e = json::parse(line, nullptr, false);
      line.clear();
      if (e.is_discarded() || !e.is_object()) continue;
      std::lock_guard lock(mu_);
      seen_.push_back(e);
      pending_.push_back(std::move(e));
    }
    if (f != nullptr) std::fclose(f);
  }
  void read_errors(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      err_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  std::mutex mu_;
  std::deque<json> pending_;
  std::vector<json> seen_;
  std::string err_;
  std::vector<std::thread> readers_;
};

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// The member's name as our applications name it: its three texts and the id
// its identity (its token's subject) derives.
json name_spec(const proto::Name& n) {
  return json{{"components", {decimal(n.name->component_0), decimal(n.name->component_1), decimal(n.name->component_2)}},
              {"id", {decimal(n.name->name_id->id_0), decimal(n.name->name_id->id_1)}},
              {"strings", {n.str_name->str_component_0, n.str_name->str_component_1, n.str_name->str_component_2}}};
}

std::string text_of(const proto::Message& m) {
  auto content = m.get_payload();
  if (!content || !*content || !(*content)->content_type) return {};
  const auto* app = std::get_if<proto::ApplicationPayload>(&*(*content)->content_type);
  return app ? std::string(app->blob.begin(), app->blob.end()) : std::string();
}

struct Delivered {
  std::string text;
  std::string subject;  // "vorn-peer-subject": the sender's MLS identity
};

// The next delivery of a session within `limit`; an error report is a failure.
asio::awaitable<std::optional<Delivered>> next_delivery(SessionContext& ctx, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto got = ctx.deliveries.receive();
  auto timeout = test::sleep_for(limit);
  auto r = co_await (std::move(got) || std::move(timeout));
  if (r.index() == 1) co_return std::nullopt;
  auto& item = std::get<0>(r);
  if (!item) co_return std::nullopt;
  if (!*item) {
    ADD_FAILURE() << "delivery error: " << item->error().display();
    co_return std::nullopt;
  }
  const std::string* subject = (**item).get_metadata("vorn-peer-subject");
  co_return Delivered{text_of(**item), subject ? *subject : std::string()};
}

// The id the token subject derives is the one the name carries.
bool subject_names(const std::string& subject, const proto::Name& name) {
  auto id = name.id();
  return id && session::id_from_identity(subject).value() == *id;
}

// The texts of the deliveries whose MLS sender is the holder of `sender`'s name.
std::vector<std::string> texts_from(const std::vector<Delivered>& got, const proto::Name& sender) {
  std::vector<std::string> out;
  for (const auto& d : got)
    if (subject_names(d.subject, sender)) out.push_back(d.text);
  return out;
}

// The next `count` deliveries of a session (fewer when they stop coming).
asio::awaitable<std::vector<Delivered>> deliveries(SessionContext& ctx, std::size_t count) {
  std::vector<Delivered> out;
  while (out.size() < count) {
    auto d = co_await next_delivery(ctx, 5s);
    if (!d) break;
    out.push_back(std::move(*d));
  }
  EXPECT_EQ(out.size(), count) << "deliveries stopped";
  co_return out;
}

// The session the application is told of next, within 10 s.
asio::awaitable<std::optional<SessionContext>> next_notification_of(AppSide& side) {
  using namespace asio::experimental::awaitable_operators;
  auto got = side.notifications->receive();
  auto timeout = test::sleep_for(10s);
  auto r = co_await (std::move(got) || std::move(timeout));
  if (r.index() == 1) co_return std::nullopt;
  auto& item = std::get<0>(r);
  if (!item || !item->has_value()) co_return std::nullopt;
  co_return std::move(**item);
}

// Publishes each text on `ctx` to `to` and waits until every member acknowledged it.
asio::awaitable<bool> publish_all(SessionContext& ctx, const proto::Name& to, const std::vector<std::string>& texts) {
  auto controller = ctx.controller.lock();
  if (!controller) co_return false;
  std::vector<session::Completion> waiting;
  for (const auto& text : texts) {
    proto::SharedBytes payload(proto::Bytes(text.begin(), text.end()));
    auto done = co_await controller->publish(to, std::move(payload));
    EXPECT_TRUE(done.has_value()) << text << ": " << (done ? std::string() : done.error().display());
    if (!done) co_return false;
    waiting.push_back(std::move(*done));
  }
  for (auto& w : waiting) {
    auto outcome = co_await w.receive();
    EXPECT_TRUE(outcome && outcome->has_value())
        << "a publication was not acknowledged by every member: "
        << (outcome && !outcome->has_value() ? outcome->error().display() : std::string("no outcome"));
    if (!outcome || !outcome->has_value()) co_return false;
  }
  co_return true;
}

SessionConfig mls_group() {
  SessionConfig c;
  c.session_type = proto::SessionType::Multicast;
  c.initiator = true;
  c.interval = 100ms;
  c.max_retries = 30;
  c.mls = session::SessionMlsConfig{std::nullopt, 100};
  return c;
}

class TsMlsSessionMember : public SessionNodes {
 protected:
  void SetUp() override {
    SessionNodes::SetUp();
    std::string why;
    if (!mls::testing::TsMlsPeer::available(why)) VORN_PEER_MISSING(why);
    log::set_max_level(log::Level::Warn);
  }
  void TearDown() override {
    log::set_max_level(log::Level::Info);
    SessionNodes::TearDown();
  }

  // Invites `who` into the session: the invitation's answer, or nothing when
  // none came within 10 s.
  static asio::awaitable<std::optional<session::AckResult>> invitation(SessionContext& ctx, const proto::Name& who) {
    auto controller = ctx.controller.lock();
    if (!controller) co_return std::nullopt;
    auto invited = co_await controller->invite_participant(who);
    EXPECT_TRUE(invited.has_value()) << (invited ? std::string() : invited.error().display());
    if (!invited) co_return std::nullopt;
    using namespace asio::experimental::awaitable_operators;
    auto got = invited->receive();
    auto timeout = test::sleep_for(10s);
    auto raced = co_await (std::move(got) || std::move(timeout));
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
  }
  // The same, expecting the member taken in.
  static asio::awaitable<bool> invite(SessionContext& ctx, const proto::Name& who) {
    auto answered = co_await invitation(ctx, who);
    EXPECT_TRUE(answered && answered->has_value())
        << who.display() << ": "
        << (answered && !answered->has_value() ? answered->error().display() : std::string("no answer within 10 s"));
    co_return answered && answered->has_value();
  }

  // The ts-mls member's settings: its token id, our applications' secret and
  // the name they would give it.
  static json member_config(std::uint16_t port, const std::string& id, const proto::Name& name) {
    return json{{"port", port}, {"id", id}, {"secret", std::string(test::kSessionTestSecret)}, {"name", name_spec(name)}};
  }
  static proto::Name member_name(const std::string& id) {
    return *proto::Name::from_strings("org", "apps", "tsmls-member").with_id(session::id_from_identity(id).value());
  }
};

// The moderator runs on node A with one of our members; the ts-mls member and
// our second member are on node B. The ts-mls member joins second, so it both
// joins from a welcome that our moderator made and follows a commit that adds
// a member after it.
TEST_F(TsMlsSessionMember, JoinsOurGroupAndExchangesEncryptedMessagesWithOurMembers) {
  start_nodes();
  // The member's token id: its MLS identity and the subject of every token it signs.
  const std::string ts_id = "tsmls-member_Ts0MlsA1";
  const proto::Name ts_name = member_name(ts_id);
  json config = member_config(port_b_, ts_id, ts_name);
  config["heartbeat_ms"] = 100;
  TsMlsMember ts(config);

  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto ready = co_await ts.next("ready", 15s);
    CO_REQUIRE(ready.has_value(), "the ts-mls member did not open its link: " << ts.stderr_text());

    // Heartbeats every 250 ms: a member that stays silent for three of them
    // is reported gone, so the quiet spell below holds only when every one of
    // ours takes the ts-mls member's heartbeats.
    vorn::AppOptions quick;
    quick.sessions.heartbeat_period = 250ms;
    auto a = co_await attach_side(io_.get_executor(), port_a_, "tsmls-moderator", nullptr, quick);
    CO_REQUIRE(a.has_value(), a.error());
    auto b = co_await attach_side(io_.get_executor(), port_a_, "tsmls-ours-one", nullptr, quick);
    CO_REQUIRE(b.has_value(), b.error());
    auto c = co_await attach_side(io_.get_executor(), port_b_, "tsmls-ours-two", nullptr, quick);
    CO_REQUIRE(c.has_value(), c.error());
    AppSide& mod = **a;

    const SessionConfig config = mls_group();
    const proto::Name group = proto::Name::from_strings("org", "chat", "tsmls");
    auto created = co_await mod.app->create_session(config, group);
    CO_REQUIRE(created.has_value(), created.error().display());
    SessionContext& moderator = created->first;
    auto controller = moderator.controller.lock();
    CO_REQUIRE(controller != nullptr, "session gone");
    const proto::Name channel = controller->destination();
    const std::uint32_t session_id = controller->id();
    controller.reset();

    const bool one_in = co_await invite(moderator, (*b)->app->name());
    CO_REQUIRE(one_in, "our first member was not taken in");
    auto one_opened = co_await next_notification_of(**b);
    CO_REQUIRE(one_opened.has_value(), "our first member was not told of the session");
    SessionContext& one = *one_opened;

    // The ts-mls member: discovery, join request (its key package), welcome.
    const proto::Name invitee = proto::Name::from_strings("org", "apps", "tsmls-member");
    const bool ts_in = co_await invite(moderator, invitee);
    CO_REQUIRE(ts_in, "the ts-mls member was not taken in: " << ts.stderr_text());
    auto joined = co_await ts.next("joined", 5s);
    CO_REQUIRE(joined.has_value(), "the ts-mls member reported no join");
    EXPECT_EQ(joined->value("members", 0), 3) << joined->dump();
    EXPECT_EQ(joined->value("listed", 0), 3) << "the welcome's member list: " << joined->dump();
    EXPECT_EQ(joined->value("commit_id", 0), 2) << joined->dump();
    auto discovered = co_await ts.next("discovery", 1s);
    EXPECT_TRUE(discovered.has_value()) << "the member answered no discovery request";
    auto asked = co_await ts.next("join_request", 1s);
    EXPECT_TRUE(asked.has_value()) << "the member answered no join request";

    // A member added after it: the ts-mls member applies our moderator's commit.
    const bool two_in = co_await invite(moderator, (*c)->app->name());
    CO_REQUIRE(two_in, "our second member was not taken in");
    auto two_opened = co_await next_notification_of(**c);
    CO_REQUIRE(two_opened.has_value(), "our second member was not told of the session");
    SessionContext& two = *two_opened;
    auto commit = co_await ts.next("commit", 5s);
    CO_REQUIRE(commit.has_value(), "the ts-mls member applied no commit");
    EXPECT_EQ(commit->value("commit_id", 0), 3) << commit->dump();
    EXPECT_EQ(commit->value("members", 0), 4) << commit->dump();
    EXPECT_EQ(commit->value("listed", 0), 4) << "the update's newcomer: " << commit->dump();
    EXPECT_EQ(commit->value("epoch", 0), joined->value("epoch", 0) + 1) << commit->dump();

    // A quiet spell of six heartbeat periods: nobody is reported gone (a
    // report would come as a delivery error, failing the reads below).
    co_await test::sleep_for(1500ms);

    // Ours to it: the moderator's messages and a member's, in the epoch after
    // that commit, each sealed to its header.
    const std::vector<std::string> from_moderator{"from the moderator #0", "from the moderator #1", "from the moderator #2"};
    const bool mod_sent = co_await publish_all(moderator, channel, from_moderator);
    CO_REQUIRE(mod_sent, "the moderator's messages were not all taken");
    const std::vector<std::string> from_one{"from our member #0", "from our member #1"};
    const bool one_sent = co_await publish_all(one, channel, from_one);
    CO_REQUIRE(one_sent, "our member's messages were not all taken");
    std::vector<std::string> got_mod, got_one;
    for (std::size_t i = 0; i < from_moderator.size() + from_one.size(); ++i) {
      auto m = co_await ts.next("message", 5s);
      CO_REQUIRE(m.has_value(), "the ts-mls member decrypted " << i << " messages only");
      const std::string subject = m->value("subject", "");
      EXPECT_EQ(m->value("epoch", 0), commit->value("epoch", 0)) << m->dump();
      if (subject_names(subject, mod.app->name())) {
        got_mod.push_back(m->value("text", ""));
      } else if (subject_names(subject, (*b)->app->name())) {
        got_one.push_back(m->value("text", ""));
      } else {
        ADD_FAILURE() << "a message whose MLS sender is neither of ours: " << m->dump();
      }
    }
    EXPECT_EQ(got_mod, from_moderator);
    EXPECT_EQ(got_one, from_one);
    // Each of ours holds what the other two of ours sent, each message with
    // the MLS identity of its sender.
    const proto::Name& one_name = (*b)->app->name();
    const proto::Name& mod_name = mod.app->name();
    auto mod_got = co_await deliveries(moderator, from_one.size());
    EXPECT_EQ(texts_from(mod_got, one_name), from_one);
    auto one_got = co_await deliveries(one, from_moderator.size());
    EXPECT_EQ(texts_from(one_got, mod_name), from_moderator);
    auto two_got = co_await deliveries(two, from_moderator.size() + from_one.size());
    EXPECT_EQ(texts_from(two_got, mod_name), from_moderator);
    EXPECT_EQ(texts_from(two_got, one_name), from_one);

    // The ts-mls member loses a share of what arrives: it asks the moderator
    // again for what it missed (the moderator's own resends cover the rest)
    // and hands on every message once, in order.
    ts.command(json{{"op", "lose"}, {"share", 0.3}});
    std::vector<std::string> to_lossy;
    for (int i = 0; i < 30; ++i) to_lossy.push_back("to a lossy member #" + std::to_string(i));
    const bool lossy_sent = co_await publish_all(moderator, channel, to_lossy);
    ts.command(json{{"op", "lose"}, {"share", 0}});
    CO_REQUIRE(lossy_sent, "the moderator's messages were not all acknowledged");
    std::vector<std::string> lossy_got;
    for (std::size_t i = 0; i < to_lossy.size(); ++i) {
      auto m = co_await ts.next("message", 5s);
      if (!m) break;
      lossy_got.push_back(m->value("text", ""));
    }
    EXPECT_EQ(lossy_got, to_lossy);
    auto dropped = co_await ts.next("dropped", 100ms);
    EXPECT_TRUE(dropped.has_value()) << "the member lost nothing: recovery was not tested";
    auto asked_again = co_await ts.next("rtx_request", 100ms);
    EXPECT_TRUE(asked_again.has_value()) << "the member asked for nothing again";
    // Our moderator's answer, sealed afresh under the reply's own header, opens.
    auto reply = co_await ts.next("rtx_reply", 100ms);
    EXPECT_TRUE(reply.has_value()) << "no retransmission reply reached the member";
    for (SessionContext* ours : {&one, &two}) {
      auto got = co_await deliveries(*ours, to_lossy.size());
      EXPECT_EQ(texts_from(got, mod_name), to_lossy);
    }

    // Its messages to ours: each of the three delivers them in order with its
    // MLS identity, and acknowledges each one.
    const std::vector<std::string> from_ts{"from ts-mls #0", "from ts-mls #1", "from ts-mls #2"};
    for (const auto& text : from_ts) ts.command(json{{"op", "publish"}, {"text", text}});
    for (SessionContext* ours : {&moderator, &one, &two}) {
      auto got = co_await deliveries(*ours, from_ts.size());
      EXPECT_EQ(texts_from(got, ts_name), from_ts);
      for (const auto& d : got) EXPECT_EQ(d.subject, ts_id) << d.text;
    }
    for (std::size_t i = 0; i < from_ts.size(); ++i) {
      auto published = co_await ts.next("published", 1s);
      CO_REQUIRE(published.has_value(), "the ts-mls member reported no publication");
      const auto id = published->value("message_id", 0);
      for (int k = 0; k < 3; ++k) {
        const std::function<bool(const json&)> ack_of = [id](const json& e) {
          return e.value("event", "") == "ack" && e.value("message_id", 0) == id;
        };
        auto acked = co_await ts.next(ack_of, 5s);
        EXPECT_TRUE(acked.has_value()) << "message " << id << " acknowledged by " << k << " of our three only";
      }
    }

    // Losses on our second member's link: it asks the ts-mls member again for
    // what it missed, and gets it (a last message after the losses shows any
    // gap at the end).
    test::LossyLink& lossy = *(*c)->lossy;
    lossy.drop_share = 0.3;
    lossy.reorder_share = 0.2;
    std::vector<std::string> through_losses;
    for (int i = 0; i < 20; ++i) through_losses.push_back("through losses #" + std::to_string(i));
    for (const auto& text : through_losses) ts.command(json{{"op", "publish"}, {"text", text}});
    for (std::size_t i = 0; i < through_losses.size(); ++i) {
      auto published = co_await ts.next("published", 5s);
      CO_REQUIRE(published.has_value(), "the ts-mls member published " << i << " of its messages only");
    }
    lossy.active = false;
    through_losses.push_back("after the losses");
    ts.command(json{{"op", "publish"}, {"text", through_losses.back()}});
    for (SessionContext* ours : {&moderator, &one, &two}) {
      auto got = co_await deliveries(*ours, through_losses.size());
      EXPECT_EQ(texts_from(got, ts_name), through_losses);
    }
    EXPECT_GT(lossy.dropped.load(), 0u) << "the link lost nothing: recovery was not tested";
    auto answered = co_await ts.next("rtx", 1s);
    EXPECT_TRUE(answered.has_value()) << "the ts-mls member answered no retransmission request";
    if (answered) {
      EXPECT_TRUE(answered->value("kept", false)) << answered->dump();
    }

    // A message whose payload type was changed after sealing (the sealed
    // header record covers it) is refused by every one of ours; the genuine
    // message under the same id arrives.
    ts.command(json{{"op", "publish"}, {"text", "tampered"}, {"tamper", "payload_type"}});
    ts.command(json{{"op", "publish"}, {"text", "genuine"}});
    for (SessionContext* ours : {&moderator, &one, &two}) {
      auto got = co_await deliveries(*ours, 1);
      EXPECT_EQ(texts_from(got, ts_name), std::vector<std::string>{"genuine"});
      auto extra = co_await next_delivery(*ours, 200ms);
      EXPECT_FALSE(extra.has_value()) << "also delivered: " << extra->text;
    }

    // The moderator ends the session: the ts-mls member acknowledges the close.
    moderator = SessionContext{};
    one = SessionContext{};
    two = SessionContext{};
    auto removed = mod.app->sessions().remove_session(session_id);
    EXPECT_TRUE(removed.has_value()) << (removed ? std::string() : removed.error().display());
    auto closed = co_await ts.next("closed", 5s);
    EXPECT_TRUE(closed.has_value()) << "the ts-mls member was not told that the group closed";

    ts.command(json{{"op", "quit"}});
    for (const auto& fault : ts.faults()) ADD_FAILURE() << "the ts-mls member: " << fault.dump();
  }, 60s);
  if (HasFailure()) ADD_FAILURE() << "what the ts-mls member reported:\n" << ts.transcript();
}

// A join reply the moderator must not accept, from a member that answers each
// of its join requests alike: the invitation fails, no welcome goes out.
struct ForgedJoin {
  std::string tag;
  std::string forge;  // the ts-mls member's "forge" setting
  friend void PrintTo(const ForgedJoin& c, std::ostream* os) { *os << c.tag; }
};

class TsMlsForgedJoin : public TsMlsSessionMember, public ::testing::WithParamInterface<ForgedJoin> {};

TEST_P(TsMlsForgedJoin, InvitationFailsAndNoWelcomeGoesOut) {
  start_nodes();
  const std::string ts_id = "tsmls-member_Ts0MlsF1";
  json config = member_config(port_b_, ts_id, member_name(ts_id));
  config["forge"] = GetParam().forge;
  TsMlsMember ts(config);
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto ready = co_await ts.next("ready", 15s);
    CO_REQUIRE(ready.has_value(), "the ts-mls member did not open its link");
    auto a = co_await attach_side(io_.get_executor(), port_a_, "tsmls-moderator", nullptr);
    CO_REQUIRE(a.has_value(), a.error());
    SessionConfig quick_failure = mls_group();
    quick_failure.max_retries = 5;
    const proto::Name group = proto::Name::from_strings("org", "chat", "tsmls-forged");
    auto created = co_await (*a)->app->create_session(quick_failure, group);
    CO_REQUIRE(created.has_value(), created.error().display());

    const proto::Name invitee = proto::Name::from_strings("org", "apps", "tsmls-member");
    auto answered = co_await invitation(created->first, invitee);
    CO_REQUIRE(answered.has_value(), "the invitation got no answer");
    EXPECT_FALSE(answered->has_value()) << "the moderator took in a member whose join reply is forged";
    auto asked = co_await ts.next("join_request", 1s);
    EXPECT_TRUE(asked.has_value()) << "the member was never asked to join";
    auto joined = co_await ts.next("joined", 300ms);
    EXPECT_FALSE(joined.has_value()) << "a welcome reached the member";
  }, 30s);
  for (const auto& fault : ts.faults()) ADD_FAILURE() << "the ts-mls member: " << fault.dump();
  if (HasFailure()) ADD_FAILURE() << "what the ts-mls member reported:\n" << ts.transcript();
}

INSTANTIATE_TEST_SUITE_P(Forgeries, TsMlsForgedJoin,
                         ::testing::Values(ForgedJoin{"token_of_another_secret", "token_secret"},
                                           ForgedJoin{"signed_by_another_key", "join_reply_signature"},
                                           ForgedJoin{"credential_of_another_secret", "credential_token"},
                                           ForgedJoin{"key_package_of_another_key", "key_package_key"}),
                         [](const auto& info) { return info.param.tag; });

}  // namespace
}  // namespace vorn::e2e
