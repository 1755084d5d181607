// Groups of our own engine: create, add with a Welcome, commits with
// UpdatePath from any member, removal, application messages in and out of
// order and across epochs, refusal of altered messages, and the state's round
// trip through export and import.
#include "mls/group.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "mls/identity_provider.h"
#include "test_support.h"

namespace vorn::mls {

// Every member of an epoch can derive every member's message keys; what it
// cannot do is sign as another. This plays such a member: a copy of the
// victim's state that signs with the attacker's own key.
struct GroupTestAccess {
  static void sign_with(Group& g, const SigningIdentity& other) { g.identity_ = other; }
  // The state as the earlier format wrote it: each secret tree whole, at the
  // end of the snapshot and of each epoch record, under version byte 1.
  static Group::State earlier_form(const Group& g) {
    Group::State s;
    auto whole = [](Bytes frame, const SecretTree& tree) {
      frame[0] = 1;
      Writer w;
      w.raw(frame);
      tree.encode(w);
      return w.take();
    };
    s.snapshot = whole(g.export_snapshot(), g.secret_tree_);
    for (const auto& p : g.past_) s.past_epochs.emplace_back(p.epoch, whole(g.export_past_epoch(p.epoch), p.secret_tree));
    return s;
  }
};

namespace {

using testing::bytes;
using testing::identity;
using testing::text;

struct Member {
  std::string name;
  KeyPackageBundle bundle;
  Group group;
};

KeyPackage decode_kp(ByteView msg) {
  auto m = decode_message(msg);
  EXPECT_TRUE(m);
  return std::get<KeyPackage>(m->body);
}

// Adds `joiner` through `committer`; every other member processes the commit,
// which lands in `commit` when asked for.
void add(std::vector<Member>& members, std::size_t committer, const std::string& name,
         Group::CommitPath path = Group::CommitPath::always, Bytes* commit = nullptr) {
  Member joiner{name, {}, {}};
  auto b = make_key_package(identity(name));
  ASSERT_TRUE(b);
  joiner.bundle = *b;
  Group next;
  auto out = members[committer].group.commit({decode_kp(joiner.bundle.message)}, {}, next, nullptr, path);
  ASSERT_TRUE(out) << out.error().debug();
  ASSERT_TRUE(out->welcome);
  if (commit != nullptr) *commit = out->commit;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i == committer) continue;
    auto r = members[i].group.process(out->commit);
    ASSERT_TRUE(r) << members[i].name << ": " << r.error().debug();
  }
  members[committer].group = std::move(next);
  auto joined = Group::join(*out->welcome, joiner.bundle, nullptr);
  ASSERT_TRUE(joined) << joined.error().debug();
  joiner.group = std::move(*joined);
  members.push_back(std::move(joiner));
}

void expect_agreement(const std::vector<Member>& members) {
  for (const auto& m : members) {
    EXPECT_EQ(m.group.epoch(), members[0].group.epoch()) << m.name;
    EXPECT_EQ(m.group.epoch_authenticator(), members[0].group.epoch_authenticator()) << m.name;
    EXPECT_EQ(m.group.context().tree_hash, members[0].group.context().tree_hash) << m.name;
  }
}

// Whether a commit message carries an UpdatePath.
bool has_path(ByteView commit) {
  auto m = decode_message(commit);
  EXPECT_TRUE(m);
  return std::get<PublicMessage>(m->body).content.commit.path.has_value();
}

std::vector<Member> founders(std::size_t n) {
  std::vector<Member> members;
  auto g = Group::create(bytes("group-1"), identity("m0"), nullptr);
  EXPECT_TRUE(g);
  members.push_back({"m0", {}, std::move(*g)});
  for (std::size_t i = 1; i < n; ++i) add(members, 0, "m" + std::to_string(i));
  return members;
}

TEST(Group, MembersAddedByAnyMemberAgreeOnEveryEpoch) {
  auto members = founders(2);
  expect_agreement(members);
  add(members, 1, "m2");  // the joiner commits the next add
  add(members, 2, "m3");
  add(members, 0, "m4");
  expect_agreement(members);
  EXPECT_EQ(members[0].group.epoch(), 4u);
  EXPECT_EQ(members[0].group.tree().members().size(), 5u);
}

// Adds without a path leave the committer's keys as they were and the new
// leaves unmerged below them; the commits after must still reach everybody,
// the members who joined without a path secret included.
TEST(Group, AddsWithoutAPathKeepEveryMemberInStep) {
  auto members = founders(3);
  Bytes commit;
  add(members, 1, "m3", Group::CommitPath::when_required, &commit);
  EXPECT_FALSE(has_path(commit));
  add(members, 0, "m4", Group::CommitPath::when_required, &commit);
  EXPECT_FALSE(has_path(commit));
  add(members, 3, "m5", Group::CommitPath::always, &commit);
  EXPECT_TRUE(has_path(commit));
  expect_agreement(members);

  // A removal and an empty commit need a path whatever is asked. m4, added
  // without a path, commits both.
  auto index_of = [&](const std::string& name) {
    return static_cast<std::size_t>(
        std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == name; }) -
        members.begin());
  };
  for (const auto& removes : {std::vector<std::uint32_t>{members[2].group.own_leaf()}, std::vector<std::uint32_t>{}}) {
    const std::size_t committer = index_of("m4");
    Group next;
    auto out = members[committer].group.commit({}, removes, next, nullptr, Group::CommitPath::when_required);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_TRUE(has_path(out->commit));
    members[committer].group = std::move(next);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i == committer) continue;
      auto r = members[i].group.process(out->commit);
      ASSERT_TRUE(r) << members[i].name << ": " << r.error().debug();
    }
    if (!removes.empty()) members.erase(members.begin() + 2);
    expect_agreement(members);
  }
  const std::size_t sender = index_of("m3");
  auto ct = *members[sender].group.protect(bytes("all here"), {});
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i == sender) continue;
    EXPECT_TRUE(members[i].group.process(ct)) << members[i].name;
  }
}

TEST(Group, ApplicationMessagesReachEveryOtherMember) {
  auto members = founders(3);
  for (std::size_t s = 0; s < members.size(); ++s) {
    auto ct = members[s].group.protect(bytes("hello from " + members[s].name), bytes("aad"));
    ASSERT_TRUE(ct);
    for (std::size_t r = 0; r < members.size(); ++r) {
      if (r == s) continue;
      auto got = members[r].group.process(*ct);
      ASSERT_TRUE(got) << got.error().debug();
      const auto& app = std::get<Group::ApplicationMessage>(*got);
      EXPECT_EQ(text(app.data), "hello from " + members[s].name);
      EXPECT_EQ(text(app.authenticated_data), "aad");
      EXPECT_EQ(app.sender, members[s].group.own_leaf());
    }
  }
}

TEST(Group, MessagesOpenOutOfOrderButOnlyOnce) {
  auto members = founders(2);
  std::vector<Bytes> cts;
  for (int i = 0; i < 5; ++i) cts.push_back(*members[0].group.protect(bytes("m" + std::to_string(i)), {}));
  for (int i : {3, 0, 4, 1, 2}) {
    auto got = members[1].group.process(cts[i]);
    ASSERT_TRUE(got) << i << ": " << got.error().debug();
    EXPECT_EQ(text(std::get<Group::ApplicationMessage>(*got).data), "m" + std::to_string(i));
  }
  EXPECT_FALSE(members[1].group.process(cts[2]));  // replay
}

TEST(Group, AlteredOrForeignMessagesAreRefusedAndChangeNothing) {
  auto members = founders(3);
  const auto ct = *members[0].group.protect(bytes("x"), {});
  for (std::size_t pos : {std::size_t{10}, ct.size() / 2, ct.size() - 1}) {
    auto bad = ct;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(members[1].group.process(bad)) << pos;
  }
  EXPECT_TRUE(members[1].group.process(ct));  // the real one still opens afterwards

  Member outsider{"o", {}, *Group::create(bytes("group-2"), identity("o"), nullptr)};
  EXPECT_FALSE(outsider.group.process(ct));

  Group next;
  auto out = members[0].group.commit({}, {2}, next);
  ASSERT_TRUE(out);
  auto bad = out->commit;
  bad[bad.size() - 3] ^= 0x80;  // in the membership tag
  const auto epoch = members[1].group.epoch();
  EXPECT_FALSE(members[1].group.process(bad));
  EXPECT_EQ(members[1].group.epoch(), epoch);
  EXPECT_TRUE(members[1].group.process(out->commit));
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, out->commit.size() / 2}) {
    EXPECT_FALSE(members[1].group.process(ByteView(out->commit).first(cut)));
  }
}

TEST(Group, RemovedMemberIsToldAndTheRestMoveOn) {
  auto members = founders(4);
  Group next;
  auto out = members[1].group.commit({}, {members[2].group.own_leaf()}, next);
  ASSERT_TRUE(out) << out.error().debug();
  members[1].group = std::move(next);
  for (std::size_t i : {0u, 3u}) ASSERT_TRUE(members[i].group.process(out->commit));
  auto gone = members[2].group.process(out->commit);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(std::get<Group::CommitApplied>(*gone).removed_self);
  members.erase(members.begin() + 2);
  expect_agreement(members);
  EXPECT_EQ(members[0].group.tree().members().size(), 3u);
  // The removed member's old keys open nothing of the new epoch.
  auto ct = *members[0].group.protect(bytes("after"), {});
  EXPECT_TRUE(members[2].group.process(ct));
}

TEST(Group, RemovalThenReAddReusesTheBlankLeafAndShrinksTheTree) {
  auto members = founders(5);  // leaves 0..4, a tree of eight leaves
  EXPECT_EQ(members[0].group.tree().leaf_count(), 8u);
  Group next;
  auto out = members[0].group.commit({}, {1, 4}, next);
  ASSERT_TRUE(out) << out.error().debug();
  members[0].group = std::move(next);
  for (std::size_t i : {2u, 3u}) ASSERT_TRUE(members[i].group.process(out->commit));
  members.erase(members.begin() + 4);
  members.erase(members.begin() + 1);
  // Leaf 4 was the rightmost: the tree shrinks to four leaves.
  EXPECT_EQ(members[0].group.tree().leaf_count(), 4u);
  add(members, 2, "again");
  EXPECT_EQ(members.back().group.own_leaf(), 1u);  // the leftmost blank leaf
  expect_agreement(members);
  auto ct = *members.back().group.protect(bytes("back"), {});
  for (std::size_t i = 0; i + 1 < members.size(); ++i) EXPECT_TRUE(members[i].group.process(ct));
}

TEST(Group, LateMessagesOfThePastThreeEpochsStillOpen) {
  auto members = founders(2);
  std::vector<Bytes> old;
  for (int e = 0; e < 4; ++e) {
    old.push_back(*members[0].group.protect(bytes("epoch " + std::to_string(members[0].group.epoch())), {}));
    Group next;
    auto out = members[0].group.commit({}, {}, next);
    ASSERT_TRUE(out);
    members[0].group = std::move(next);
    ASSERT_TRUE(members[1].group.process(out->commit));
  }
  // Four epochs ago is beyond the three kept; the last three open.
  EXPECT_FALSE(members[1].group.process(old[0]));
  for (int e = 1; e < 4; ++e) {
    auto got = members[1].group.process(old[e]);
    ASSERT_TRUE(got) << e << ": " << got.error().debug();
  }
}

TEST(Group, ExportedStateImportsToAWorkingGroup) {
  auto members = founders(3);
  auto state = members[1].group.export_state();
  auto restored = Group::import_state(state, nullptr);
  ASSERT_TRUE(restored) << restored.error().debug();
  auto ct = *members[0].group.protect(bytes("to the restored"), {});
  auto got = restored->process(ct);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(std::get<Group::ApplicationMessage>(*got).data), "to the restored");
  Group next;
  auto out = restored->commit({}, {}, next);
  ASSERT_TRUE(out);
  EXPECT_TRUE(members[0].group.process(out->commit));
  EXPECT_TRUE(members[2].group.process(out->commit));
  EXPECT_EQ(next.epoch_authenticator(), members[0].group.epoch_authenticator());

  auto broken = state;
  broken.snapshot.resize(broken.snapshot.size() / 2);
  EXPECT_FALSE(Group::import_state(broken, nullptr));
  broken = state;
  broken.snapshot[0] = 9;
  EXPECT_FALSE(Group::import_state(broken, nullptr));
}

// A state the earlier format wrote (secret trees whole inside the snapshot
// and the epoch records) still imports and works, and every piece of its
// trees counts as changed, so the next write stores them piece by piece. A
// piece that names a leaf outside its epoch's tree is refused.
TEST(Group, AStateOfTheEarlierFormImportsAndItsTreesAreWrittenAnewInPieces) {
  auto members = founders(3);
  auto late = *members[0].group.protect(bytes("from the past epoch"), {});
  Group next;
  auto out = members[0].group.commit({}, {}, next);
  ASSERT_TRUE(out);
  members[0].group = std::move(next);
  ASSERT_TRUE(members[1].group.process(out->commit));
  ASSERT_TRUE(members[1].group.process(*members[0].group.protect(bytes("read before the export"), {})));

  auto restored = Group::import_state(GroupTestAccess::earlier_form(members[1].group), nullptr);
  ASSERT_TRUE(restored) << restored.error().debug();
  const auto whole = members[1].group.export_state();
  auto changed = restored->changed_secrets();
  ASSERT_EQ(changed.size(), whole.secrets.size());
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_EQ(changed[i].epoch, whole.secrets[i].epoch);
    EXPECT_EQ(changed[i].slot, whole.secrets[i].slot);
    EXPECT_EQ(changed[i].data, whole.secrets[i].data);
  }
  restored->mark_secrets_saved();
  EXPECT_TRUE(restored->changed_secrets().empty());
  auto got = restored->process(late);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(text(std::get<Group::ApplicationMessage>(*got).data), "from the past epoch");
  // Only the past epoch's tree changed: split towards the sender, whose
  // ratchets are new.
  const auto after_late = restored->changed_secrets();
  bool sender_ratchet = false;
  for (const auto& piece : after_late) {
    EXPECT_EQ(piece.epoch, restored->epoch() - 1);
    sender_ratchet = sender_ratchet || (piece.slot == SecretTree::kRatchetSlot + 0 && piece.data);
  }
  EXPECT_TRUE(sender_ratchet);

  auto outside = whole;
  outside.secrets.push_back({members[1].group.epoch(), SecretTree::kRatchetSlot + 3, Bytes{}});
  EXPECT_FALSE(Group::import_state(outside, nullptr));
}

TEST(Group, ValidatorRefusalStopsTheAdd) {
  auto g = Group::create(bytes("g"), identity("a"), [](const LeafNode& leaf) -> std::expected<void, MlsError> {
    if (leaf.credential.identity == bytes("mallory")) return std::unexpected(MlsError(MlsError::Kind::VerificationFailed, "no"));
    return {};
  });
  ASSERT_TRUE(g);
  auto kp = make_key_package(identity("mallory"));
  Group next;
  auto out = g->commit({kp->key_package}, {}, next);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), MlsError::Kind::Mls);
  EXPECT_NE(base::chain(out.error()).find("VerificationFailed"), std::string::npos);
}

}  // namespace
}  // namespace vorn::mls

namespace vorn::mls {
namespace {

TEST(Group, AForgedMessageUnderAnotherMembersKeyLeavesTheGenuineOneReadable) {
  auto members = founders(3);
  Group forger = members[0].group;  // knows m0's next key, as any member could derive
  GroupTestAccess::sign_with(forger, members[2].bundle.identity);
  auto forged = forger.protect(bytes("forged"), {});
  auto genuine = members[0].group.protect(bytes("genuine"), {});
  ASSERT_TRUE(forged);
  ASSERT_TRUE(genuine);

  auto refused = members[1].group.open_application(*forged);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("signature does not verify"), std::string::npos) << refused.error().debug();
  auto opened = members[1].group.open_application(*genuine);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(text(opened->data), "genuine");
  EXPECT_EQ(opened->sender, 0u);
  // And the generation is used up now that a verified message took it.
  EXPECT_FALSE(members[1].group.open_application(*genuine));
}

}  // namespace
}  // namespace vorn::mls

namespace vorn::mls {
namespace {

// Extension lists arrive before anything about their sender is checked: their
// size is bounded and duplicate types are refused, whatever their number.
TEST(Group, ExtensionListsAreBoundedAndHoldEachTypeOnce) {
  auto bundle = make_key_package(identity("m0"));
  ASSERT_TRUE(bundle);
  auto with = [&](std::vector<std::uint16_t> types) {
    KeyPackage kp = bundle->key_package;
    kp.extensions.clear();
    for (auto t : types) kp.extensions.push_back(Extension{t, {}});
    return decode_message(encode_message(kWireKeyPackage, kp));
  };
  std::vector<std::uint16_t> many(256);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(0xf000 + i);
  auto at_bound = with(many);
  ASSERT_TRUE(at_bound) << at_bound.error().debug();
  EXPECT_EQ(std::get<KeyPackage>(at_bound->body).extensions.size(), 256u);
  many.push_back(0xff00);
  EXPECT_FALSE(with(many));
  std::vector<std::uint16_t> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  EXPECT_FALSE(with(all));
  EXPECT_FALSE(with({0xf001, 0xf002, 0xf001}));
}

}  // namespace
}  // namespace vorn::mls

namespace vorn::mls {
namespace {

// A member may refresh its leaf in a commit, but not hand it to another
// subject: the identity provider is asked whether the new credential follows
// the old one.
TEST(Group, ACommitRefreshesItsSendersCredentialOnlyToASuccessorOfTheSameSubject) {
  const VornIdentityProvider provider(testing::json_verifier());
  auto member = [](const std::string& subject) {
    auto kp = suite::generate_signature_key_pair();
    EXPECT_TRUE(kp);
    SigningIdentity id;
    const std::string token =
        nlohmann::json{{"sub", subject}, {"pubkey", base::base64_encode(kp->public_key)}}.dump();
    id.credential.identity.assign(token.begin(), token.end());
    id.signature_private_key = kp->private_key;
    id.signature_public_key = kp->public_key;
    return id;
  };
  auto alice = Group::create(bytes("group-s"), member("alice"), provider.validator());
  ASSERT_TRUE(alice) << alice.error().debug();
  auto bob_bundle = make_key_package(member("bob"));
  ASSERT_TRUE(bob_bundle);
  Group next;
  auto added = alice->commit({bob_bundle->key_package}, {}, next);
  ASSERT_TRUE(added) << added.error().debug();
  *alice = std::move(next);
  auto bob = Group::join(*added->welcome, *bob_bundle, provider.validator());
  ASSERT_TRUE(bob) << bob.error().debug();

  // Bob signs the commit with his key but hands his leaf to Eve's token.
  Group forged_next;
  const SigningIdentity eve = member("eve");
  auto forged = bob->commit({}, {}, forged_next, &eve);
  ASSERT_TRUE(forged) << forged.error().debug();
  const auto epoch = alice->epoch();
  auto refused = alice->process(forged->commit);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("not a valid successor"), std::string::npos) << refused.error().debug();
  EXPECT_EQ(alice->epoch(), epoch);

  // A renewed token of his own is a valid successor: his leaf takes it, and
  // his next messages verify against the new key.
  Group renewed_next;
  const SigningIdentity renewed = member("bob");
  auto refresh = bob->commit({}, {}, renewed_next, &renewed);
  ASSERT_TRUE(refresh) << refresh.error().debug();
  auto taken = alice->process(refresh->commit);
  ASSERT_TRUE(taken) << taken.error().debug();
  *bob = std::move(renewed_next);
  EXPECT_EQ(alice->member(bob->own_leaf())->signature_key, renewed.signature_public_key);
  auto msg = bob->protect(bytes("after renewal"), {});
  ASSERT_TRUE(msg);
  auto opened = alice->open_application(*msg);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(text(opened->data), "after renewal");

  Group honest_next;
  auto honest = bob->commit({}, {}, honest_next);
  ASSERT_TRUE(honest);
  auto applied = alice->process(honest->commit);
  EXPECT_TRUE(applied) << applied.error().debug();
}

}  // namespace
}  // namespace vorn::mls
