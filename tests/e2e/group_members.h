// A moderated group across the two linked nodes of session_nodes.h: the
// moderator and the first participant attach to node A, the second and third
// participant to node B, so every message of the group crosses the peer link
// for some of its receivers and stays on one node for others. Each member is
// an application of this process (support/session_side.h); the moderator's
// session is the one it created, a participant's the one its welcome opened.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "e2e/session_nodes.h"
#include "mls/mls.h"
#include "session/core.h"
#include "session/mls_binding.h"
#include "session/mls_state.h"

namespace vorn::e2e {

// One member of the group.
struct GroupMember {
  std::string app_id;
  std::uint16_t port = 0;
  vorn::AppOptions options;
  std::unique_ptr<test::AppSide> side;
  // The member's session of the group: the moderator's from its creation, a
  // participant's once its welcome announced it.
  session::SessionContext session;
  bool has_session = false;

  // The name the moderator invites: the application's, without its id.
  proto::Name invited_name() const { return proto::Name::from_strings("org", "apps", app_id); }
  // The full name, with the id of the application's identity.
  const proto::Name& name() const { return side->app->name(); }
  std::shared_ptr<session::SessionController> controller() const { return session.controller.lock(); }
  // Whether `subject` is this member's token subject: the one its name's id
  // derives from.
  bool has_subject(const std::string& subject) const {
    auto own = name().id();
    return own && *own == session::id_from_identity(subject).value();
  }
};

// A completion's outcome within `limit`: nothing when it did not come in time;
// an empty answer when the sender was dropped unanswered.
inline asio::awaitable<std::optional<std::optional<session::AckResult>>> outcome_within(session::Completion& completion,
                                                                         std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto got = completion.receive();
  auto timeout = test::sleep_for(limit);
  auto r = co_await (std::move(got) || std::move(timeout));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<std::optional<session::AckResult>>(std::move(std::get<0>(r)));
}

// What an outcome_within says, for a failure message.
inline std::string outcome_text(const std::optional<std::optional<session::AckResult>>& o) {
  if (!o) return "no answer in time";
  if (!*o) return "dropped unanswered";
  return **o ? std::string("success") : (**o).error().display();
}
inline bool succeeded(const std::optional<std::optional<session::AckResult>>& o) { return o && *o && (*o)->has_value(); }

// The moderator's place among the members.
inline constexpr std::size_t kModerator = 0;

class GroupSessions : public SessionNodes {
 protected:
  void SetUp() override {
    SessionNodes::SetUp();
    log::set_max_level(log::Level::Warn);
    const std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(std::hash<std::string>{}(tag) % 100000);
    channel_ = proto::Name::from_strings("org", "chat", "group-" + suffix);
    const std::array<std::string, 4> roles{"moderator", "p1", "p2", "p3"};
    for (std::size_t i = 0; i < members_.size(); ++i) {
      members_[i].app_id = roles[i] + "-" + suffix;
      members_[i].port = i < 2 ? port_a_ : port_b_;
    }
  }
  void TearDown() override {
    for (auto& m : members_) {
      m.session = session::SessionContext{};
      m.has_session = false;
      m.side.reset();
    }
    log::set_max_level(log::Level::Info);
    SessionNodes::TearDown();
  }

  GroupMember& moderator() { return members_[kModerator]; }

  // Gives the member a store of its own: its identity, sessions and MLS group
  // state survive the application.
  void with_store(GroupMember& m) {
    m.options.persistence = vorn::PersistenceSetting{
        dir_ / (m.app_id + "-store"), persistence::StoreKeySource{persistence::StoreKeySource::AppDerived{"test"}}};
  }

  // Attaches the member's application to its node.
  asio::awaitable<bool> attach(GroupMember& m) {
    auto side = co_await test::attach_side(io_.get_executor(), m.port, m.app_id, nullptr, m.options);
    EXPECT_TRUE(side.has_value()) << m.app_id << ": " << (side ? std::string() : side.error());
    if (!side) co_return false;
    m.side = std::move(*side);
    co_return true;
  }

  // Attaches every member and has the moderator create the group session.
  asio::awaitable<bool> open_group(bool mls) {
    for (auto& m : members_)
      if (!co_await attach(m)) co_return false;
    session::SessionConfig config = reliable(proto::SessionType::Multicast, mls);
    auto created = co_await moderator().side->app->create_session(config, channel_);
    EXPECT_TRUE(created.has_value()) << (created ? std::string() : created.error().display());
    if (!created) co_return false;
    moderator().session = std::move(created->first);
    moderator().has_session = true;
    co_return true;
  }

  // Opens the group and invites p1, p2 and p3 into it.
  asio::awaitable<bool> open_full_group(bool mls) {
    const bool opened = co_await open_group(mls);
    if (!opened) co_return false;
    const std::vector<std::size_t> invitees{1, 2, 3};
    const bool joined = co_await invite(invitees);
    co_return joined;
  }

  // Invites the members named, all at once (the moderator takes them one at a
  // time), and waits until each invitation succeeded and each invitee was told
  // of the session.
  asio::awaitable<bool> invite(const std::vector<std::size_t>& who) {
    using namespace std::chrono_literals;
    auto controller = moderator().controller();
    EXPECT_TRUE(controller != nullptr) << "the moderator's session is gone";
    if (!controller) co_return false;
    std::vector<session::Completion> waiting;
    for (std::size_t i : who) {
      auto invited = co_await controller->invite_participant(members_[i].invited_name());
      EXPECT_TRUE(invited.has_value()) << members_[i].app_id << ": "
                                       << (invited ? std::string() : invited.error().display());
      if (!invited) co_return false;
      waiting.push_back(std::move(*invited));
    }
    bool all = true;
    for (std::size_t k = 0; k < who.size(); ++k) {
      GroupMember& m = members_[who[k]];
      auto outcome = co_await outcome_within(waiting[k], 10s);
      EXPECT_TRUE(succeeded(outcome)) << "the invitation of " << m.app_id << ": " << outcome_text(outcome);
      if (!succeeded(outcome)) all = false;
      auto opened = co_await next_notification(*m.side, 10s);
      EXPECT_TRUE(opened && opened->has_value()) << m.app_id << " was not told of the session";
      if (!opened || !opened->has_value()) {
        all = false;
        continue;
      }
      m.session = std::move(**opened);
      m.has_session = true;
      EXPECT_EQ(m.session.session_id(), controller->id()) << m.app_id << " joined another session";
    }
    co_return all;
  }

  // What the member's application hands down to its session: a control
  // message from the session's own name to `to`, and the outcome of the
  // request within 10 s.
  asio::awaitable<std::optional<std::optional<session::AckResult>>> ask(GroupMember& m, proto::SessionMessageType type,
                                                                        const proto::Name& to,
                                                                        proto::CommandPayloadType payload) {
    using namespace std::chrono_literals;
    auto controller = m.controller();
    EXPECT_TRUE(controller != nullptr) << m.app_id << ": no session";
    if (!controller) co_return std::nullopt;
    proto::Content content;
    content.content_type.emplace(std::in_place_index<1>, proto::CommandPayload{std::move(payload)});
    auto built = proto::Message::builder()
                     .source(controller->source())
                     .destination(to)
                     .identity(std::string())
                     .session_type(proto::SessionType::Multicast)
                     .session_message_type(type)
                     .session_id(controller->id())
                     .message_id(session::random_message_id())
                     .payload(std::move(content))
                     .build_publish();
    EXPECT_TRUE(built.has_value());
    if (!built) co_return std::nullopt;
    proto::Message request = std::move(*built);
    auto done = co_await controller->publish_message(std::move(request));
    EXPECT_TRUE(done.has_value()) << m.app_id << ": " << (done ? std::string() : done.error().display());
    if (!done) co_return std::nullopt;
    co_return co_await outcome_within(*done, 10s);
  }

  // The moderator's application asks it to remove the member (named without
  // its id, as the application knows it).
  asio::awaitable<std::optional<std::optional<session::AckResult>>> remove(GroupMember& who) {
    const proto::Name name = who.invited_name();
    proto::CommandPayloadType payload{std::in_place_type<proto::LeaveRequestPayload>};
    co_return co_await ask(moderator(), proto::SessionMessageType::LeaveRequest, name, std::move(payload));
  }

  // The member's application announces it online or offline to the group.
  asio::awaitable<std::optional<std::optional<session::AckResult>>> set_state(GroupMember& m,
                                                                              proto::ParticipantState state) {
    proto::UpdateParticipantStatePayload announce;
    announce.participant = m.name();
    announce.new_state = static_cast<std::int32_t>(state);
    proto::CommandPayloadType payload{std::in_place_type<proto::UpdateParticipantStatePayload>, announce};
    const proto::Name to = channel_;
    co_return co_await ask(m, proto::SessionMessageType::UpdateParticipantState, to, std::move(payload));
  }

  // Waits until the member's application no longer holds its session of the
  // group (within 5 s); whether it went.
  asio::awaitable<bool> session_ended(GroupMember& m) {
    co_return co_await session_ended(m, moderator().session.session_id());
  }
  // The same for the group's session `id`, for when the moderator's own has
  // gone.
  asio::awaitable<bool> session_ended(GroupMember& m, std::uint32_t id) {
    using namespace std::chrono_literals;
    co_return co_await test::holds_within(5s, [&] { return !m.side->app->sessions().table()->contains(id); });
  }

  // The names the member's session knows as the group, full, sorted, with
  // their status.
  asio::awaitable<std::vector<std::pair<std::string, std::int32_t>>> view_of(GroupMember& m) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    auto controller = m.controller();
    EXPECT_TRUE(controller != nullptr) << m.app_id << ": no session";
    if (!controller) co_return out;
    auto list = co_await controller->participants();
    EXPECT_TRUE(list.has_value()) << m.app_id << ": " << (list ? std::string() : list.error().display());
    if (!list) co_return out;
    for (const auto& p : *list) {
      auto n = p.get_name();
      out.emplace_back(n ? n->display() : std::string("<no name>"), p.status);
    }
    std::sort(out.begin(), out.end());
    co_return out;
  }
  // The member's view once it is `expected`, else the last one it showed
  // within 10 s: for what the member learns from a message still on its way
  // when the application's answer comes (a rejoin is answered with its
  // welcome; the member list follows in the group update after it).
  asio::awaitable<std::vector<std::pair<std::string, std::int32_t>>> view_once(
      GroupMember& m, const std::vector<std::pair<std::string, std::int32_t>>& expected) {
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + 10s;
    auto view = co_await view_of(m);
    while (view != expected && std::chrono::steady_clock::now() < end) {
      co_await test::sleep_for(20ms);
      view = co_await view_of(m);
    }
    co_return view;
  }
  // The view every member of `who` should have: those members, online.
  std::vector<std::pair<std::string, std::int32_t>> online(const std::vector<std::size_t>& who) const {
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (std::size_t i : who)
      out.emplace_back(members_[i].name().display(), static_cast<std::int32_t>(proto::ParticipantState::Online));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The member's application goes down and comes back from its store: the
  // application keeps its name, and its session of the group is given back
  // to it with the same id.
  asio::awaitable<bool> restart(GroupMember& m) {
    using namespace std::chrono_literals;
    const std::uint32_t id = m.session.session_id();
    const proto::Name before = m.name();
    m.session = session::SessionContext{};
    m.has_session = false;
    m.side.reset();
    if (!co_await attach(m)) co_return false;
    EXPECT_EQ(m.name(), before) << m.app_id << " came back under another name";
    auto restored = co_await next_notification(*m.side, 5s);
    EXPECT_TRUE(restored && restored->has_value()) << m.app_id << "'s session was not restored";
    if (!restored || !restored->has_value()) co_return false;
    m.session = std::move(**restored);
    m.has_session = true;
    EXPECT_EQ(m.session.session_id(), id) << m.app_id << " came back with another session";
    co_return m.session.session_id() == id;
  }

  // A raw connection on the member's processor with an identity of its own
  // (its MLS signature keys installed, so its tokens name them), its name
  // subscribed over the member's link so that answers to it come back.
  asio::awaitable<std::expected<RawEndpoint, std::string>> raw_on(GroupMember& m, const std::string& id) {
    auto secret = auth::SharedSecret::make(id, std::string(test::kSessionTestSecret));
    if (!secret) co_return std::unexpected(std::string("no secret"));
    auto provider = std::make_shared<auth::AuthProvider>(*secret);
    mls::Mls client(session::token_source(provider), session::claims_verifier(auth::AuthVerifier(*secret)));
    if (auto keys = client.initialize(); !keys) co_return std::unexpected("no MLS keys: " + keys.error().debug());
    auto local = m.side->processor->register_local_connection(false);
    if (!local) co_return std::unexpected(std::string("no local connection"));
    auto own = provider->get_id();
    if (!own) co_return std::unexpected(std::string("no id"));
    proto::Name name = *proto::Name::from_strings("org", "apps", id).with_id(session::id_from_identity(*own).value());
    RawEndpoint raw{std::move(*local), name, *provider};
    auto sub = proto::Message::builder()
                   .source(name)
                   .destination(name)
                   .subscription_id(0x5eed0000u + static_cast<std::uint64_t>(id.size()))
                   .forward_to(m.side->link)
                   .build_subscribe();
    if (!sub) co_return std::unexpected(sub.error().display());
    const bool sent = co_await raw.send(std::move(*sub));
    if (!sent) co_return std::unexpected(std::string("subscription not sent"));
    co_return std::move(raw);
  }

  // A key package of the raw endpoint's identity.
  static std::expected<mls::Bytes, std::string> key_package_of(const RawEndpoint& raw) {
    auto secret = auth::SharedSecret::make("verifier", std::string(test::kSessionTestSecret));
    if (!secret) return std::unexpected(std::string("no secret"));
    auto provider = std::make_shared<auth::AuthProvider>(raw.provider);
    mls::Mls client(session::token_source(provider), session::claims_verifier(auth::AuthVerifier(*secret)));
    if (auto r = client.initialize(); !r) return std::unexpected(r.error().debug());
    auto kp = client.generate_key_package();
    if (!kp) return std::unexpected(kp.error().debug());
    return std::move(*kp);
  }

  // Each of `talkers` publishes one message to the channel; every other
  // talker reads exactly the messages of the others, each from its sender's
  // full name (and, with MLS, opened by the group as the sender's); each of
  // `outsiders` reads nothing of them. `tag` names the round in the texts.
  asio::awaitable<void> expect_exchange(const std::vector<std::size_t>& talkers, const std::string& tag,
                                        const std::vector<std::size_t>& outsiders = {}) {
    using namespace std::chrono_literals;
    const bool mls = moderator().controller() && moderator().controller()->config().mls.has_value();
    std::map<std::size_t, std::string> sent;
    for (std::size_t i : talkers) {
      GroupMember& m = members_[i];
      auto controller = m.controller();
      EXPECT_TRUE(controller != nullptr) << m.app_id << ": no session";
      if (!controller) co_return;
      const std::string text = tag + " from " + m.app_id;
      proto::SharedBytes payload(proto::Bytes(text.begin(), text.end()));
      auto done = co_await controller->publish(channel_, std::move(payload));
      EXPECT_TRUE(done.has_value()) << text << ": " << (done ? std::string() : done.error().display());
      if (!done) co_return;
      auto outcome = co_await outcome_within(*done, 10s);
      EXPECT_TRUE(succeeded(outcome)) << text << ": " << outcome_text(outcome);
      sent[i] = text;
    }
    for (std::size_t j : talkers) {
      GroupMember& reader = members_[j];
      std::set<std::string> expected;
      for (const auto& [i, text] : sent)
        if (i != j) expected.insert(text);
      std::set<std::string> got;
      while (got.size() < expected.size()) {
        auto d = co_await next_delivery(reader.session, 10s);
        if (!d) break;
        if (!*d) {
          ADD_FAILURE() << reader.app_id << " got an error report: " << d->error().display();
          continue;
        }
        const std::string text = text_of(**d);
        // A member back from offline may still be given what it missed.
        if (may_still_come_.contains(text)) continue;
        got.insert(text);
        // Who sent it, by the text; the delivery names the same sender.
        for (const auto& [i, t] : sent) {
          if (t != text) continue;
          auto source = (*d)->get_source();
          EXPECT_TRUE(source && source->full_eq(members_[i].name()).value_or(false))
              << reader.app_id << " got \"" << text << "\" from " << (source ? source->display() : std::string("?"));
          if (mls) {
            auto subject = (*d)->metadata.find(std::string(session::kPeerSubjectKey));
            EXPECT_TRUE(subject != (*d)->metadata.end() && members_[i].has_subject(subject->second))
                << reader.app_id << " got \"" << text << "\" opened as "
                << (subject != (*d)->metadata.end() ? subject->second : std::string("nobody's"));
          }
        }
      }
      EXPECT_EQ(got, expected) << reader.app_id << " in round " << tag;
    }
    for (std::size_t o : outsiders) {
      GroupMember& m = members_[o];
      if (!m.has_session) continue;
      auto extra = co_await next_delivery(m.session, 300ms);
      EXPECT_FALSE(extra && extra->has_value())
          << m.app_id << " still got \"" << text_of(**extra) << "\" in round " << tag;
    }
  }

  // The texts of a round that a reader may still be given in a later round
  // (a member that was offline then catches up once it is back).
  std::set<std::string> may_still_come_;
  proto::Name channel_;
  std::array<GroupMember, 4> members_;
};

// The tests that run on a plain group and on an MLS group alike.
struct GroupKind {
  std::string tag;
  bool mls;
};
inline auto group_kinds() { return ::testing::Values(GroupKind{"plain", false}, GroupKind{"mls", true}); }
inline std::string group_kind_name(const ::testing::TestParamInfo<GroupKind>& info) { return info.param.tag; }

}  // namespace vorn::e2e
