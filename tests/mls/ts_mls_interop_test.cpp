// Interoperation with ts-mls, an independent RFC 9420 implementation: groups
// made by either side joined by the other from a Welcome, commits with
// UpdatePath from either side (ts-mls framing them as PrivateMessage and as
// PublicMessage), application data both ways, and removal and re-adding of
// members across epochs. Agreement is checked on the epoch authenticator,
// which only matches when both sides derived the same key schedule. Every
// case runs twice: with the engine alone, and with the identity provider the
// node uses checking every member (credentials are tokens naming the key).
#include <gtest/gtest.h>

#include "base/base64.h"
#include "mls/group.h"
#include "mls/identity_provider.h"
#include "support/peer_required.h"
#include "test_support.h"
#include "ts_mls_peer.h"

namespace vorn::mls {
namespace {

using nlohmann::json;
using testing::bytes;
using testing::from_hex;
using testing::identity;
using testing::text;
using testing::to_hex;
using testing::TsMlsPeer;

class TsMlsInterop : public ::testing::TestWithParam<bool> {
 protected:
  bool checked() const { return GetParam(); }

  IdentityChecks checks() const { return checked() ? provider_.validator() : IdentityChecks(nullptr); }

  // The credential identity a member goes by: its name, or a token of that
  // subject naming its signature key.
  std::string token_for(const std::string& name, ByteView public_key) {
    const std::string token = json{{"sub", name}, {"pubkey", base::base64_encode(public_key)}}.dump();
    names_[name] = token;
    return token;
  }
  std::string id_text(const std::string& name) const {
    auto it = names_.find(name);
    return it == names_.end() ? name : it->second;
  }

  SigningIdentity who(const std::string& name) {
    SigningIdentity id = identity(name);
    if (checked()) {
      const std::string token = token_for(name, id.signature_public_key);
      id.credential.identity.assign(token.begin(), token.end());
    }
    return id;
  }

  // Makes ts client `client` (again, after a drop); with the provider in
  // place its credential is a token naming the key we give it.
  void ts_client(const std::string& client) {
    json req{{"op", "new_client"}, {"client", client}};
    if (checked()) {
      auto kp = suite::generate_signature_key_pair();
      ASSERT_TRUE(kp);
      req["identity_hex"] = to_hex(bytes(token_for(client, kp->public_key)));
      req["signature_secret_key"] = to_hex(kp->private_key);
      req["signature_public_key"] = to_hex(kp->public_key);
    }
    peer_->ok(req);
  }

  void SetUp() override {
    std::string why;
    if (!TsMlsPeer::available(why)) {
      if (std::string(VORN_NODE_EXECUTABLE).empty()) VORN_PEER_MISSING(why);
      FAIL() << why;
    }
    peer_ = std::make_unique<TsMlsPeer>();
  }

  // Our group and the ts client agree on the epoch's key schedule.
  void expect_same_epoch(const Group& ours, const std::string& client) {
    auto st = peer_->ok({{"op", "state"}, {"client", client}});
    EXPECT_EQ(st["epoch"].get<std::uint64_t>(), ours.epoch()) << client;
    EXPECT_EQ(st["epoch_authenticator"].get<std::string>(), to_hex(ours.epoch_authenticator())) << client;
    EXPECT_EQ(st["tree_hash"].get<std::string>(), to_hex(ours.context().tree_hash)) << client;
  }

  // Application data from us to the ts client and back.
  void exchange(Group& ours, const std::string& client, const std::string& tag) {
    auto ct = ours.protect(bytes("ours " + tag), bytes("aad-" + tag));
    ASSERT_TRUE(ct) << ct.error().debug();
    auto got = peer_->ok({{"op", "unprotect"}, {"client", client}, {"message", to_hex(*ct)}});
    EXPECT_EQ(text(from_hex(got["plaintext"])), "ours " + tag);
    EXPECT_EQ(text(from_hex(got["authenticated_data"])), "aad-" + tag);
    auto theirs = peer_->ok({{"op", "protect"}, {"client", client}, {"plaintext", to_hex(bytes("theirs " + tag))},
                             {"authenticated_data", to_hex(bytes("x"))}});
    auto opened = ours.process(from_hex(theirs["message"]));
    ASSERT_TRUE(opened) << opened.error().debug();
    const auto& app = std::get<Group::ApplicationMessage>(*opened);
    EXPECT_EQ(text(app.data), "theirs " + tag);
    EXPECT_EQ(text(app.authenticated_data), "x");
  }

  // A ts-mls client that creates a group.
  void ts_group(const std::string& client, const std::string& group_id = "") {
    ts_client(client);
    json req{{"op", "create_group"}, {"client", client}};
    if (!group_id.empty()) req["group_id"] = to_hex(bytes(group_id));
    peer_->ok(req);
  }

  KeyPackageBundle our_key_package(const std::string& name) {
    auto b = make_key_package(who(name));
    EXPECT_TRUE(b);
    return *b;
  }

  std::unique_ptr<TsMlsPeer> peer_;
  VornIdentityProvider provider_{testing::json_verifier()};
  std::map<std::string, std::string> names_;
};

TEST_P(TsMlsInterop, OurGroupAddsATsMemberWhoJoinsFromOurWelcome) {
  auto a = Group::create(bytes("ours-1"), who("alice"), checks());
  ASSERT_TRUE(a);
  ts_client("bob");
  auto kp = peer_->ok({{"op", "key_package"}, {"client", "bob"}});
  auto m = decode_message(from_hex(kp["key_package"]));
  ASSERT_TRUE(m) << m.error().debug();
  Group next;
  auto out = a->commit({std::get<KeyPackage>(m->body)}, {}, next);
  ASSERT_TRUE(out) << out.error().debug();
  *a = std::move(next);
  peer_->ok({{"op", "join"}, {"client", "bob"}, {"welcome", to_hex(*out->welcome)}});
  expect_same_epoch(*a, "bob");
  exchange(*a, "bob", "1");
}

TEST_P(TsMlsInterop, TsGroupAddsOurMemberWhoJoinsFromItsWelcome) {
  ts_group("carol", "theirs-1");
  auto dave = our_key_package("dave");
  auto c = peer_->ok({{"op", "commit"}, {"client", "carol"}, {"add", {to_hex(dave.message)}}});
  auto joined = Group::join(from_hex(c["welcome"]), dave, checks());
  ASSERT_TRUE(joined) << joined.error().debug();
  expect_same_epoch(*joined, "carol");
  exchange(*joined, "carol", "1");
}

TEST_P(TsMlsInterop, CommitsWithUpdatePathFromEitherSideAreProcessedByTheOther) {
  ts_group("erin");
  auto frank = our_key_package("frank");
  auto c = peer_->ok({{"op", "commit"}, {"client", "erin"}, {"add", {to_hex(frank.message)}}});
  auto f = Group::join(from_hex(c["welcome"]), frank, checks());
  ASSERT_TRUE(f) << f.error().debug();
  for (const char* wire : {"private", "public", "private"}) {
    auto u = peer_->ok({{"op", "update"}, {"client", "erin"}, {"wire", wire}});
    auto r = f->process(from_hex(u["commit"]));
    ASSERT_TRUE(r) << wire << ": " << r.error().debug();
    expect_same_epoch(*f, "erin");

    Group next;
    auto ours = f->commit({}, {}, next);
    ASSERT_TRUE(ours) << ours.error().debug();
    *f = std::move(next);
    auto p = peer_->ok({{"op", "process"}, {"client", "erin"}, {"message", to_hex(ours->commit)}});
    EXPECT_EQ(p["kind"], "commit");
    expect_same_epoch(*f, "erin");
    exchange(*f, "erin", wire);
  }
}

// Our add without a path: a ts member follows it, a ts joiner joins from its
// welcome (no path secret in it), and the joiner's own first commit, whose
// path reaches the leaves left unmerged, is followed by everybody.
TEST_P(TsMlsInterop, OurAddWithoutAPathIsFollowedByTsMembersAndTheirJoiner) {
  auto a = Group::create(bytes("ours-np"), who("anna"), checks());
  ASSERT_TRUE(a);
  Group next;
  for (const char* t : {"tom", "tess"}) {
    ts_client(t);
    auto kp = peer_->ok({{"op", "key_package"}, {"client", t}});
    auto m = decode_message(from_hex(kp["key_package"]));
    ASSERT_TRUE(m) << m.error().debug();
    auto out = a->commit({std::get<KeyPackage>(m->body)}, {}, next, nullptr, Group::CommitPath::when_required);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_FALSE(std::get<PublicMessage>(decode_message(out->commit)->body).content.commit.path);
    *a = std::move(next);
    if (std::string(t) == "tess") peer_->ok({{"op", "process"}, {"client", "tom"}, {"message", to_hex(out->commit)}});
    peer_->ok({{"op", "join"}, {"client", t}, {"welcome", to_hex(*out->welcome)}});
  }
  expect_same_epoch(*a, "tom");
  expect_same_epoch(*a, "tess");

  auto u = peer_->ok({{"op", "update"}, {"client", "tess"}, {"wire", "public"}});
  auto r = a->process(from_hex(u["commit"]));
  ASSERT_TRUE(r) << r.error().debug();
  peer_->ok({{"op", "process"}, {"client", "tom"}, {"message", u["commit"]}});
  expect_same_epoch(*a, "tom");
  expect_same_epoch(*a, "tess");
  exchange(*a, "tess", "after");
}

TEST_P(TsMlsInterop, MixedGroupRemovesAndReAddsMembersAcrossEpochs) {
  // Ours: g0 (creator) and g2; theirs: t1 and t3.
  auto g0 = Group::create(bytes("mixed"), who("g0"), checks());
  ASSERT_TRUE(g0);
  ts_client("t1");
  ts_client("t3");
  auto t1kp = peer_->ok({{"op", "key_package"}, {"client", "t1"}});
  auto g2b = our_key_package("g2");
  auto t3kp = peer_->ok({{"op", "key_package"}, {"client", "t3"}});
  std::vector<KeyPackage> adds;
  for (const Bytes& msg : {from_hex(t1kp["key_package"]), g2b.message, from_hex(t3kp["key_package"])})
    adds.push_back(std::get<KeyPackage>(decode_message(msg)->body));
  Group next;
  auto out = g0->commit(adds, {}, next);
  ASSERT_TRUE(out) << out.error().debug();
  *g0 = std::move(next);
  peer_->ok({{"op", "join"}, {"client", "t1"}, {"welcome", to_hex(*out->welcome)}});
  peer_->ok({{"op", "join"}, {"client", "t3"}, {"welcome", to_hex(*out->welcome)}});
  auto g2 = Group::join(*out->welcome, g2b, checks());
  ASSERT_TRUE(g2) << g2.error().debug();
  for (const char* t : {"t1", "t3"}) expect_same_epoch(*g0, t);

  // t1 removes our g2 (a PrivateMessage commit); g0 and t3 follow, g2 learns it is out.
  auto rm = peer_->ok({{"op", "remove"}, {"client", "t1"}, {"identities", {id_text("g2")}}});
  auto r0 = g0->process(from_hex(rm["commit"]));
  ASSERT_TRUE(r0) << r0.error().debug();
  auto r2 = g2->process(from_hex(rm["commit"]));
  ASSERT_TRUE(r2) << r2.error().debug();
  EXPECT_TRUE(std::get<Group::CommitApplied>(*r2).removed_self);
  peer_->ok({{"op", "process"}, {"client", "t3"}, {"message", rm["commit"]}});
  expect_same_epoch(*g0, "t3");

  // g0 removes t3 and re-adds g2 with a fresh key package in one commit.
  auto g2again = our_key_package("g2");
  auto t3 = g0->find_member(bytes(id_text("t3")));
  ASSERT_TRUE(t3);
  out = g0->commit({g2again.key_package}, {*t3}, next);
  ASSERT_TRUE(out) << out.error().debug();
  *g0 = std::move(next);
  auto p1 = peer_->ok({{"op", "process"}, {"client", "t1"}, {"message", to_hex(out->commit)}});
  EXPECT_FALSE(p1["removed"].get<bool>());
  auto p3 = peer_->ok({{"op", "process"}, {"client", "t3"}, {"message", to_hex(out->commit)}});
  EXPECT_TRUE(p3["removed"].get<bool>());
  g2 = Group::join(*out->welcome, g2again, checks());
  ASSERT_TRUE(g2) << g2.error().debug();
  expect_same_epoch(*g0, "t1");
  expect_same_epoch(*g2, "t1");
  exchange(*g2, "t1", "after re-add");
  exchange(*g0, "t1", "creator");

  // t1 re-adds t3 with a new key package; our members follow.
  peer_->ok({{"op", "drop"}, {"client", "t3"}});
  ts_client("t3");
  auto t3again = peer_->ok({{"op", "key_package"}, {"client", "t3"}});
  auto add = peer_->ok({{"op", "add"}, {"client", "t1"}, {"key_package", t3again["key_package"]}, {"wire", "public"}});
  ASSERT_TRUE(g0->process(from_hex(add["commit"])));
  ASSERT_TRUE(g2->process(from_hex(add["commit"])));
  peer_->ok({{"op", "join"}, {"client", "t3"}, {"welcome", add["welcome"]}});
  expect_same_epoch(*g0, "t3");
  expect_same_epoch(*g2, "t3");
  exchange(*g2, "t3", "all four");
}

TEST_P(TsMlsInterop, AlteredTsMessagesAreRefused) {
  ts_group("gina");
  auto hank = our_key_package("hank");
  auto c = peer_->ok({{"op", "commit"}, {"client", "gina"}, {"add", {to_hex(hank.message)}}});
  auto h = Group::join(from_hex(c["welcome"]), hank, checks());
  ASSERT_TRUE(h) << h.error().debug();
  auto msg = from_hex(peer_->ok({{"op", "protect"}, {"client", "gina"}, {"plaintext", "00"}})["message"]);
  auto bad = msg;
  bad[bad.size() - 1] ^= 1;
  EXPECT_FALSE(h->process(bad));
  EXPECT_TRUE(h->process(msg));
  auto u = from_hex(peer_->ok({{"op", "update"}, {"client", "gina"}, {"wire", "public"}})["commit"]);
  auto badc = u;
  badc[badc.size() / 2] ^= 1;
  EXPECT_FALSE(h->process(badc));
  EXPECT_TRUE(h->process(u));
  expect_same_epoch(*h, "gina");
}

// A ts member whose token names a key other than the one it signs with: the
// engine alone takes it, the identity provider refuses it.
TEST_P(TsMlsInterop, ATsMemberWhoseTokenNamesAnotherKeyIsTakenOnlyWithoutTheProvider) {
  auto a = Group::create(bytes("ours-k"), who("alice"), checks());
  ASSERT_TRUE(a);
  auto signing = suite::generate_signature_key_pair();
  auto claimed = suite::generate_signature_key_pair();
  ASSERT_TRUE(signing);
  ASSERT_TRUE(claimed);
  peer_->ok({{"op", "new_client"},
             {"client", "mallory"},
             {"identity_hex", to_hex(bytes(token_for("mallory", claimed->public_key)))},
             {"signature_secret_key", to_hex(signing->private_key)},
             {"signature_public_key", to_hex(signing->public_key)}});
  auto kp = peer_->ok({{"op", "key_package"}, {"client", "mallory"}});
  auto m = decode_message(from_hex(kp["key_package"]));
  ASSERT_TRUE(m);
  Group next;
  auto out = a->commit({std::get<KeyPackage>(m->body)}, {}, next);
  if (checked()) {
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().debug().find("PublicKeyMismatch"), std::string::npos) << out.error().debug();
  } else {
    EXPECT_TRUE(out) << out.error().debug();
  }
}

INSTANTIATE_TEST_SUITE_P(Checks, TsMlsInterop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("WithIdentityProvider") : std::string("EngineAlone");
                         });

}  // namespace
}  // namespace vorn::mls
