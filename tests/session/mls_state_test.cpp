// The session MLS state: commits applied once each in commit-id order after
// the welcome whatever order they arrive in, bounded hold-back, moderator
// removal and rejoin by name, and data messages encrypted with the
// header-integrity AAD and checked on the way in.
#include "session/mls_state.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "mls/test_support.h"
#include "proto/builder.h"
#include "proto/header_integrity.h"

namespace vorn::session {
namespace {

using mls::testing::bytes;
using mls::testing::FakeNode;
using mls::testing::json_verifier;
using mls::testing::text;
using proto::Message;
using proto::Name;

Name named(const std::string& who, std::optional<std::string> id_from = std::nullopt) {
  Name n = Name::from_strings("org", "ns", who);
  if (id_from) n = *std::move(n).with_id(id_from_identity(*id_from).value());
  return n;
}

proto::Content command(proto::CommandPayloadType payload) {
  proto::Content c;
  c.content_type.emplace(std::in_place_index<1>, proto::CommandPayload{std::move(payload)});
  return c;
}

Message control(proto::SessionMessageType type, proto::Content content, Name src = named("moderator"),
                Name dst = named("participant")) {
  return *Message::builder()
              .source(std::move(src))
              .destination(std::move(dst))
              .session_type(proto::SessionType::Multicast)
              .session_message_type(type)
              .session_id(1)
              .message_id(99)
              .payload(std::move(content))
              .build_publish();
}

Message welcome(std::uint32_t commit_id, mls::Bytes mls_content) {
  proto::GroupWelcomePayload w;
  w.mls = proto::MlsPayload{commit_id, std::move(mls_content)};
  return control(proto::SessionMessageType::GroupWelcome, command(proto::CommandPayloadType{std::in_place_type<proto::GroupWelcomePayload>, w}));
}

Message update(std::uint32_t commit_id, mls::Bytes mls_content) {
  proto::GroupUpdatePayload u;
  u.mls = proto::MlsPayload{commit_id, std::move(mls_content)};
  return control(proto::SessionMessageType::GroupUpdate, command(proto::CommandPayloadType{std::in_place_type<proto::GroupUpdatePayload>, u}));
}

Message join_reply(const Name& from, std::optional<mls::Bytes> key_package) {
  proto::JoinReplyPayload r;
  r.key_package = std::move(key_package);
  return control(proto::SessionMessageType::JoinReply, command(proto::CommandPayloadType{std::in_place_type<proto::JoinReplyPayload>, r}), from,
                 named("moderator"));
}

Message data(const Name& src, proto::SessionMessageType type = proto::SessionMessageType::Msg,
             std::string payload_type = "text", mls::Bytes blob = bytes("hello")) {
  return *Message::builder()
              .source(src)
              .destination(named("channel"))
              .identity("token-text")
              .session_type(proto::SessionType::Multicast)
              .session_message_type(type)
              .session_id(1)
              .message_id(7)
              .application_payload(payload_type, blob)
              .build_publish();
}

const proto::ApplicationPayload& app_of(const Message& m) {
  return std::get<proto::ApplicationPayload>(*(*m.get_payload())->content_type);
}

// A moderator, a participant that joined from its welcome (commit id 5), and
// spare clients whose key packages make further commits.
class SessionMls : public ::testing::Test {
 protected:
  void SetUp() override {
    mod_.emplace(*MlsState::create(mls::Mls(alice_.source(), json_verifier()), 100, IdentityBinding::Off));
    part_.emplace(*MlsState::create(mls::Mls(bob_.source(), json_verifier()), 100, IdentityBinding::Off));
    ASSERT_TRUE(mod_->state().mls().create_group());
    auto kp = part_->mls().generate_key_package();
    ASSERT_TRUE(kp);
    auto added = mod_->add_member(join_reply(named("bob"), *kp));
    ASSERT_TRUE(added) << base::chain(added.error());
    welcome_ = added->second;
    ASSERT_TRUE(part_->on_welcome(welcome(5, welcome_)));
  }

  // The next commit of the moderator (adding a spare client that never joins).
  mls::Bytes next_commit() {
    spares_.push_back(std::make_unique<FakeNode>(FakeNode{"spare" + std::to_string(spares_.size()), std::nullopt}));
    mls::Mls spare(spares_.back()->source(), json_verifier());
    EXPECT_TRUE(spare.initialize());
    auto added = mod_->add_member(join_reply(named(spares_.back()->subject), *spare.generate_key_package()));
    EXPECT_TRUE(added);
    return added->first;
  }

  // The moderator as its members know it: by the name its identity derives.
  Name moderator() const { return named("moderator", alice_.subject); }

  bool in_step() const {
    return part_->mls().group()->epoch_authenticator() == mod_->state().mls().group()->epoch_authenticator();
  }

  FakeNode alice_{"alice", std::nullopt}, bob_{"bob", std::nullopt};
  std::vector<std::unique_ptr<FakeNode>> spares_;
  std::optional<ModeratorMlsState> mod_;
  std::optional<MlsState> part_;
  mls::Bytes welcome_;
};

TEST_F(SessionMls, CommitsApplyOnceInCommitIdOrderWhateverTheArrival) {
  EXPECT_EQ(part_->last_mls_msg_id(), 5u);
  const auto c6 = next_commit(), c7 = next_commit(), c8 = next_commit();
  EXPECT_TRUE(*part_->on_control_message(update(7, c7), moderator()));
  EXPECT_EQ(part_->stored_commits(), 1u);
  EXPECT_TRUE(*part_->on_control_message(update(6, c6), moderator()));
  EXPECT_TRUE(*part_->on_control_message(update(8, c8), moderator()));
  EXPECT_EQ(part_->last_mls_msg_id(), 8u);
  EXPECT_EQ(part_->stored_commits(), 0u);
  EXPECT_TRUE(in_step());

  const auto c9 = next_commit(), c10 = next_commit(), c11 = next_commit();
  EXPECT_TRUE(*part_->on_control_message(update(9, c9), moderator()));
  EXPECT_TRUE(*part_->on_control_message(update(11, c11), moderator()));
  EXPECT_FALSE(*part_->on_control_message(update(11, c11), moderator()));  // already held
  EXPECT_TRUE(*part_->on_control_message(update(10, c10), moderator()));
  EXPECT_EQ(part_->last_mls_msg_id(), 11u);
  EXPECT_TRUE(in_step());

  EXPECT_FALSE(*part_->on_control_message(update(4, c6), moderator()));  // already processed
  EXPECT_FALSE(*part_->on_control_message(update(11 + MlsState::kMaxStoredCommits + 1, c6), moderator()));
  EXPECT_EQ(part_->stored_commits(), 0u);
  // A second welcome is dropped even with another commit id.
  EXPECT_TRUE(part_->on_welcome(welcome(40, welcome_)));
  EXPECT_EQ(part_->last_mls_msg_id(), 11u);
}

TEST_F(SessionMls, WrongKindsOfControlMessagesAndEarlyCommits) {
  proto::GroupProposalPayload gp;
  auto proposal = control(proto::SessionMessageType::GroupProposal,
                          command(proto::CommandPayloadType{std::in_place_type<proto::GroupProposalPayload>, gp}));
  auto r = part_->on_control_message(proposal, moderator());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SessionError::Kind::MlsOp);
  EXPECT_EQ(r.error().mls_error()->kind(), mls::MlsError::Kind::UnknownPayloadType);

  auto no_mls = control(proto::SessionMessageType::GroupUpdate,
                        command(proto::CommandPayloadType{std::in_place_type<proto::GroupUpdatePayload>, proto::GroupUpdatePayload{}}));
  EXPECT_EQ(part_->on_control_message(no_mls, moderator()).error().mls_error()->kind(),
            mls::MlsError::Kind::NoGroupUpdatePayload);

  // A fresh participant drops commits before its welcome and loses them.
  FakeNode carol{"carol", std::nullopt};
  auto early = *MlsState::create(mls::Mls(carol.source(), json_verifier()), 100, IdentityBinding::Off);
  EXPECT_FALSE(*early.on_control_message(update(6, next_commit()), named("carol")));
  EXPECT_FALSE(*early.on_control_message(proposal, named("carol")));

  auto missing = control(proto::SessionMessageType::GroupWelcome,
                         command(proto::CommandPayloadType{std::in_place_type<proto::GroupWelcomePayload>, proto::GroupWelcomePayload{}}));
  EXPECT_EQ(early.on_welcome(missing).error().kind(), SessionError::Kind::WelcomeMessageMissingMlsPayload);
  EXPECT_EQ(early.on_welcome(missing).error().display(), "missing mls payload in welcome message");
}

TEST_F(SessionMls, AStoredCommitThatFailsStillAdvances) {
  const auto c6 = next_commit(), c7 = next_commit();
  auto bad = c6;
  bad[bad.size() / 2] ^= 1;
  auto r = part_->on_control_message(update(6, bad), moderator());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SessionError::Kind::MlsOp);
  EXPECT_EQ(part_->last_mls_msg_id(), 6u);
  // The next id goes on from 7 (and fails in MLS, since epoch 6 was never reached).
  EXPECT_FALSE(part_->on_control_message(update(7, c7), moderator()));
  EXPECT_EQ(part_->last_mls_msg_id(), 7u);
}

// Every member can make a commit of its own; only the moderator's are the
// group's. One from another member's leaf is refused, whether it is the next
// one in line or one held back for later, and the member stays where the
// group is: the moderator's next commit still applies.
TEST_F(SessionMls, ACommitFromAnotherMembersLeafIsRefused) {
  FakeNode carol_node{"carol", std::nullopt};
  auto carol = MlsState::create(mls::Mls(carol_node.source(), json_verifier()), 100, IdentityBinding::Off);
  ASSERT_TRUE(carol);
  auto kp = carol->mls().generate_key_package();
  ASSERT_TRUE(kp);
  auto added = mod_->add_member(join_reply(named("carol", "carol"), *kp));
  ASSERT_TRUE(added) << base::chain(added.error());
  ASSERT_TRUE(*part_->on_control_message(update(6, added->first), moderator()));
  ASSERT_TRUE(carol->on_welcome(welcome(6, added->second)));
  // Carol commits bob's removal from her own leaf.
  auto own = carol->mls().remove_member(bytes("bob"));
  ASSERT_TRUE(own) << own.error().debug();
  const std::uint64_t epoch = *part_->mls().epoch();
  for (const std::uint32_t id : {7u, 9u}) {
    SCOPED_TRACE(id);
    auto r = part_->on_control_message(update(id, *own), moderator());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SessionError::Kind::MlsOp);
    EXPECT_EQ(*part_->mls().epoch(), epoch);
    EXPECT_EQ(part_->last_mls_msg_id(), 6u);
    EXPECT_EQ(part_->stored_commits(), 0u);
  }
  ASSERT_TRUE(*part_->on_control_message(update(7, next_commit()), moderator()));
  EXPECT_TRUE(in_step());
}

// Held-back commits are bounded by their bytes as well as their count: big
// updates stop being held once the bytes are spent (long before the count
// is), while the one in line is always taken and those held follow it.
TEST_F(SessionMls, HeldBackCommitsAreBoundedByTheirBytes) {
  std::vector<mls::Bytes> commits;
  for (int i = 0; i < 11; ++i) commits.push_back(next_commit());  // ids 6 to 16
  const std::string pad(1u << 20, 'x');
  std::uint32_t held = 0;
  for (std::uint32_t k = 1; k < commits.size(); ++k) {
    auto m = update(6 + k, commits[k]);
    m.insert_metadata("pad", pad);
    auto r = part_->on_control_message(std::move(m), moderator());
    ASSERT_TRUE(r) << r.error().display();
    if (*r) ++held;
    EXPECT_LE(part_->stored_commit_bytes(), MlsState::kMaxStoredCommitBytes);
  }
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, 10u) << "every big update was held: only the count bounds them";
  EXPECT_EQ(part_->stored_commits(), held);
  ASSERT_TRUE(*part_->on_control_message(update(6, commits[0]), moderator()));
  EXPECT_EQ(part_->last_mls_msg_id(), 6u + held);
  EXPECT_EQ(part_->stored_commits(), 0u);
  EXPECT_EQ(part_->stored_commit_bytes(), 0u);
}

TEST_F(SessionMls, DataMessagesTravelEncryptedAndArriveWithTheSenderSubject) {
  auto m = data(named("alice", "alice"));
  const auto aad_before = *proto::build_header_integrity_aad(m);
  ASSERT_TRUE(mod_->state().process_data_message(m, true));
  EXPECT_EQ(app_of(m).payload_type, "text");
  EXPECT_NE(app_of(m).blob, bytes("hello"));
  EXPECT_EQ(*proto::build_header_integrity_aad(m), aad_before);  // only the blob changed
  ASSERT_TRUE(part_->process_data_message(m, false));
  EXPECT_EQ(app_of(m).blob, bytes("hello"));
  EXPECT_EQ(*m.get_metadata(kPeerSubjectKey), "alice");

  // An RTX_REPLY is protected like a MSG; acknowledgements and subscribes pass untouched.
  auto rtx = data(named("alice", "alice"), proto::SessionMessageType::RtxReply);
  ASSERT_TRUE(mod_->state().process_data_message(rtx, true));
  EXPECT_NE(app_of(rtx).blob, bytes("hello"));
  for (auto t : {proto::SessionMessageType::MsgAck, proto::SessionMessageType::RtxRequest}) {
    auto ack = data(named("alice"), t);
    const auto before = ack;
    ASSERT_TRUE(mod_->state().process_data_message(ack, true));
    EXPECT_EQ(ack, before);
  }
  auto sub = *Message::builder().source(named("a")).destination(named("b")).build_subscribe();
  const auto sub_before = sub;
  EXPECT_TRUE(part_->process_data_message(sub, false));
  EXPECT_EQ(sub, sub_before);
}

// The group keeps three past epochs so that late data messages still open. A
// member removed since keeps the secrets of the epoch it was removed from;
// what it sends under them must not reach the group any more. A member that
// stays keeps its late messages.
TEST_F(SessionMls, APastEpochsDataMessageOpensOnlyFromAMemberStillInTheGroup) {
  FakeNode carol_node{"carol", std::nullopt};
  auto carol = MlsState::create(mls::Mls(carol_node.source(), json_verifier()), 100, IdentityBinding::Off);
  ASSERT_TRUE(carol);
  auto added = mod_->add_member(join_reply(named("carol"), *carol->mls().generate_key_package()));
  ASSERT_TRUE(added) << base::chain(added.error());
  ASSERT_TRUE(*part_->on_control_message(update(6, added->first), moderator()));
  ASSERT_TRUE(carol->on_welcome(welcome(6, added->second)));

  auto late = data(named("bob"));
  ASSERT_TRUE(part_->process_data_message(late, true));  // sent just before the removal
  auto commit = mod_->remove_participant(control(proto::SessionMessageType::LeaveRequest, proto::Content{}, named("m"),
                                                 named("carol")));
  ASSERT_TRUE(commit) << base::chain(commit.error());
  ASSERT_TRUE(*part_->on_control_message(update(7, *commit), moderator()));
  ASSERT_TRUE(in_step());

  // Carol never takes her removal in and goes on sending in the epoch she knows.
  for (MlsState* to : {&mod_->state(), &*part_}) {
    auto m = data(named("carol"));
    ASSERT_TRUE(carol->process_data_message(m, true));
    auto opened = to->process_data_message(m, false);
    EXPECT_FALSE(opened) << "a removed member's message was delivered";
    if (!opened) {
      EXPECT_EQ(opened.error().kind(), SessionError::Kind::MlsOp);
    }
    EXPECT_NE(app_of(m).blob, bytes("hello")) << "refused, yet left in the clear";
  }
  auto got = mod_->state().process_data_message(late, false);
  ASSERT_TRUE(got) << base::chain(got.error());
  EXPECT_EQ(app_of(late).blob, bytes("hello"));
}

TEST_F(SessionMls, HeaderChecksFollowTheSampledShare) {
  // With 100 % an altered header is refused; the ciphertext stays as it arrived.
  auto m = data(named("alice", "alice"));
  ASSERT_TRUE(mod_->state().process_data_message(m, true));
  auto altered = m;
  ASSERT_TRUE(altered.set_message_id(8));
  std::vector<log::Event> events;
  auto sink = log::add_sink([&](const log::Event& e) { events.push_back(e); });
  auto r = part_->process_data_message(altered, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mls_error()->kind(), mls::MlsError::Kind::VerificationFailed);
  EXPECT_EQ(r.error().mls_error()->detail(), "Header integrity mismatch");
  EXPECT_EQ(app_of(altered).blob, app_of(m).blob);
  bool logged = false;
  for (const auto& e : events) logged |= e.message.starts_with("Header integrity validation failed!");
  EXPECT_TRUE(logged);

  // With 0 % the same alteration is delivered.
  FakeNode dave{"dave", std::nullopt};
  auto lax = *MlsState::create(mls::Mls(dave.source(), json_verifier()), 0, IdentityBinding::Off);
  auto added = mod_->add_member(join_reply(named("dave"), *lax.mls().generate_key_package()));
  ASSERT_TRUE(lax.on_welcome(welcome(6, added->second)));
  auto m2 = data(named("alice", "alice"));
  ASSERT_TRUE(mod_->state().process_data_message(m2, true));
  ASSERT_TRUE(m2.set_message_id(9));
  ASSERT_TRUE(lax.process_data_message(m2, false));
  EXPECT_EQ(app_of(m2).blob, bytes("hello"));
}

TEST_F(SessionMls, SenderNamesAreBoundToTheirMlsIdentityByMode) {
  struct Case {
    IdentityBinding mode;
    bool delivered;
  } cases[] = {{IdentityBinding::Off, true}, {IdentityBinding::Warn, true}, {IdentityBinding::Enforce, false}};
  for (const auto& c : cases) {
    FakeNode erin{"erin", std::nullopt};
    auto st = *MlsState::create(mls::Mls(erin.source(), json_verifier()), 100, c.mode);
    auto added = mod_->add_member(join_reply(named("erin" + std::to_string(int(c.mode))), *st.mls().generate_key_package()));
    ASSERT_TRUE(added);
    ASSERT_TRUE(st.on_welcome(welcome(1, added->second)));
    // Alice claims a name whose id derives from "mallory".
    auto m = data(named("alice", "mallory"));
    ASSERT_TRUE(mod_->state().process_data_message(m, true));
    auto r = st.process_data_message(m, false);
    EXPECT_EQ(r.has_value(), c.delivered) << int(c.mode);
    if (r) {
      EXPECT_EQ(*m.get_metadata(kPeerSubjectKey), "alice");  // the MLS identity, never the claimed name
    } else {
      EXPECT_EQ(r.error().mls_error()->detail(), "sender name doesn't match its MLS identity");
    }
  }
}

TEST_F(SessionMls, MalformedDataMessagesAreRefused) {
  auto commit_as_data = data(named("alice", "alice"), proto::SessionMessageType::Msg, "text", next_commit());
  auto r = part_->process_data_message(commit_as_data, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mls_error()->detail(), "Message was not an application message");

  auto no_content = data(named("alice"));
  std::get<proto::Publish>(*no_content.message_type).msg.reset();
  EXPECT_EQ(part_->process_data_message(no_content, false).error().kind(), SessionError::Kind::MissingPayload);
  auto unset = data(named("alice"));
  ASSERT_TRUE(unset.set_payload(proto::Content{}));
  EXPECT_EQ(part_->process_data_message(unset, true).error().message_error()->kind(),
            proto::MessageError::Kind::ContentTypeNotSet);
  auto cmd = data(named("alice"));
  ASSERT_TRUE(cmd.set_payload(command(proto::CommandPayloadType{std::in_place_type<proto::HeartbeatPayload>, proto::HeartbeatPayload{}})));
  EXPECT_EQ(part_->process_data_message(cmd, true).error().message_error()->kind(),
            proto::MessageError::Kind::NotApplicationPayload);

  FakeNode frank{"frank", std::nullopt};
  auto lonely = *MlsState::create(mls::Mls(frank.source(), json_verifier()), 100, IdentityBinding::Off);
  auto d = data(named("frank"));
  EXPECT_EQ(lonely.process_data_message(d, true).error().mls_error()->kind(), mls::MlsError::Kind::GroupNotExists);
}

TEST_F(SessionMls, ModeratorRemovesAndReadmitsByName) {
  const Name bob = named("bob");
  ASSERT_TRUE(mod_->participant_identity(bob).has_value());
  EXPECT_EQ(text(*mod_->participant_identity(bob)), "bob");
  EXPECT_EQ(text(*mod_->key_package_identity(join_reply(bob, *part_->mls().generate_key_package()))), "bob");

  auto absent = mod_->remove_participant(control(proto::SessionMessageType::LeaveRequest, proto::Content{}, named("m"), named("nobody")));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "participant not found in group: " + named("nobody").display());

  // Rejoin: one commit removes and re-adds bob, who joins again from the new welcome.
  auto kp = part_->mls().generate_key_package();
  auto rj = mod_->rejoin_participant(bob, *kp);
  ASSERT_TRUE(rj) << base::chain(rj.error());
  auto id = part_->mls().process_welcome(rj->second);
  ASSERT_TRUE(id) << id.error().debug();
  EXPECT_TRUE(in_step());
  EXPECT_EQ(text(*mod_->participant_identity(bob)), "bob");

  auto leave = control(proto::SessionMessageType::LeaveRequest, proto::Content{}, named("m"), bob);
  auto commit = mod_->remove_participant(leave);
  ASSERT_TRUE(commit) << base::chain(commit.error());
  EXPECT_FALSE(mod_->participant_identity(bob).has_value());
  EXPECT_EQ(mod_->remove_participant(leave).error().kind(), SessionError::Kind::ParticipantNotFound);
  EXPECT_FALSE(mod_->add_member(join_reply(named("x"), std::nullopt)));  // no key package: empty bytes do not decode
  EXPECT_EQ(mod_->next_commit_id(), 1u);  // a group's first commit id is 1
}

// Two members of one subject ("bob", two applications with keys of their
// own): each is named by its own leaf. Re-admitting the second re-admits that
// one; removing it leaves the first in the group, reading the next message.
TEST_F(SessionMls, TwoMembersOfOneSubjectAreToldApartByTheirLeaves) {
  FakeNode other_bob{"bob", std::nullopt};
  auto second = MlsState::create(mls::Mls(other_bob.source(), json_verifier()), 100, IdentityBinding::Off);
  ASSERT_TRUE(second);
  const Name first_name = named("bob"), second_name = named("bob-2");
  auto kp = second->mls().generate_key_package();
  ASSERT_TRUE(kp);
  auto added = mod_->add_member(join_reply(second_name, *kp));
  ASSERT_TRUE(added) << base::chain(added.error());
  ASSERT_TRUE(*part_->on_control_message(update(6, added->first), moderator()));
  ASSERT_TRUE(second->on_welcome(welcome(6, added->second)));
  // Its subject was already in the group: recorded empty, found by its leaf.
  for (const auto& [name, identity] : mod_->mls_participants())
    EXPECT_EQ(text(identity), name == second_name ? "" : "bob") << name.display();
  ASSERT_TRUE(mod_->participant_identity(second_name).has_value());
  EXPECT_EQ(text(*mod_->participant_identity(second_name)), "bob");

  // The second bob rejoins: the first stays where it is.
  const auto first_leaf = part_->mls().group()->own_leaf();
  auto kp2 = second->mls().generate_key_package();
  ASSERT_TRUE(kp2);
  auto rj = mod_->rejoin_participant(second_name, *kp2);
  ASSERT_TRUE(rj) << base::chain(rj.error());
  ASSERT_TRUE(*part_->on_control_message(update(7, rj->first), moderator()));
  ASSERT_NE(part_->mls().group(), nullptr) << "re-admitting the second bob removed the first";
  EXPECT_EQ(part_->mls().group()->own_leaf(), first_leaf);
  ASSERT_TRUE(second->rejoin(rj->second, 7));

  // The second bob is removed: the first stays and reads what comes next.
  // What the second sends under the epoch it is removed in is refused after,
  // though a member of its subject is still in the group.
  auto late = data(named("bob-2", "bob"));
  ASSERT_TRUE(second->process_data_message(late, true));
  auto leave = control(proto::SessionMessageType::LeaveRequest, proto::Content{}, named("m"), second_name);
  auto commit = mod_->remove_participant(leave);
  ASSERT_TRUE(commit) << base::chain(commit.error());
  ASSERT_TRUE(*part_->on_control_message(update(8, *commit), moderator()));
  ASSERT_NE(part_->mls().group(), nullptr) << "removing the second bob removed the first";
  ASSERT_TRUE(*second->on_control_message(update(8, *commit), moderator()));
  EXPECT_EQ(second->mls().group(), nullptr) << "the second bob is still in the group";
  auto m = data(named("alice", "alice"));
  ASSERT_TRUE(mod_->state().process_data_message(m, true));
  ASSERT_TRUE(part_->process_data_message(m, false));
  EXPECT_EQ(text(app_of(m).blob), "hello");
  EXPECT_TRUE(in_step());
  EXPECT_FALSE(part_->process_data_message(late, false)) << "the removed bob's late message was taken";
  EXPECT_TRUE(mod_->participant_identity(first_name).has_value());
  EXPECT_FALSE(mod_->participant_identity(second_name).has_value());
}

TEST_F(SessionMls, ARejoinWelcomeDropsTheCommitsHeldForIdsItPassed) {
  const auto c6 = next_commit(), c7 = next_commit();
  (void)c6;  // lost: bob falls behind
  EXPECT_TRUE(*part_->on_control_message(update(7, c7), moderator()));
  EXPECT_EQ(part_->stored_commits(), 1u);

  // The moderator re-admits bob at commit 8; commit 7 can never apply now.
  auto rj = mod_->rejoin_participant(named("bob"), *part_->mls().generate_key_package());
  ASSERT_TRUE(rj) << base::chain(rj.error());
  ASSERT_TRUE(part_->rejoin(rj->second, 8));
  EXPECT_EQ(part_->last_mls_msg_id(), 8u);
  EXPECT_EQ(part_->stored_commits(), 0u);
  EXPECT_TRUE(in_step());
  EXPECT_TRUE(*part_->on_control_message(update(9, next_commit()), moderator()));
  EXPECT_EQ(part_->last_mls_msg_id(), 9u);
  EXPECT_TRUE(in_step());

  // A welcome that does not join changes nothing.
  auto bad = part_->rejoin(bytes("not a welcome"), 20);
  ASSERT_FALSE(bad);
  EXPECT_EQ(part_->last_mls_msg_id(), 9u);
}

}  // namespace
}  // namespace vorn::session
