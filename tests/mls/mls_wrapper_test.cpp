// The MLS client wrapper and its identity provider: tokens as credentials,
// signature keys bound to the token's pubkey claim, the order of operations,
// members' identities, data both ways, removal and rejoin, and what reaches
// the group-state storage.
#include "mls/mls.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "test_support.h"

namespace vorn::mls {
namespace {

using nlohmann::json;
using testing::bytes;
using testing::text;
using testing::FakeNode;
using testing::json_verifier;

// The token's raw bytes are the identity, and the credential type keeps its default, which the
// provider must take as a basic credential. Only the x509 case below sets the type itself.
Credential basic(const std::string& token) {
  Credential c;
  c.identity.assign(token.begin(), token.end());
  return c;
}

// The rows fix how claims are looked up. A top-level pubkey counts only if it is a string: with
// the number 5 there, the lookup goes on to custom_claims and finds "K". The subject comes from
// sub or, failing that, from id. {"x":1} lacks both claims and must report PublicKeyNotFound, so a
// missing key is reported ahead of a missing subject.
TEST(IdentityProvider, ClaimsCases) {
  const VornIdentityProvider p(json_verifier());
  struct Case {
    const char* token;
    const char* subject;  // null: error expected
    MlsError::Kind error;
    const char* detail;
  } cases[] = {
      {R"({"sub":"a","pubkey":"K"})", "a", {}, ""},
      {R"({"sub":"a","custom_claims":{"pubkey":"K"}})", "a", {}, ""},
      {R"({"sub":"a","pubkey":5,"custom_claims":{"pubkey":"K"}})", "a", {}, ""},
      {R"({"id":"b","pubkey":"K"})", "b", {}, ""},
      {R"({"x":1})", nullptr, MlsError::Kind::IdentityProviderError, "PublicKeyNotFound"},
      {R"({"pubkey":"K"})", nullptr, MlsError::Kind::IdentityProviderError, "SubjectNotFound"},
      {"not json", nullptr, MlsError::Kind::VerificationFailed, "could not get claims from token: token is not valid"},
  };
  for (const auto& c : cases) {
    auto r = p.claims_from_identity(basic(c.token));
    // Rows that succeed all carry the key "K", so the table has no column for it. The result is a
    // pair of subject and pubkey claim, in that order.
    if (c.subject != nullptr) {
      ASSERT_TRUE(r) << c.token << ": " << r.error().debug();
      EXPECT_EQ(r->first, c.subject);
      EXPECT_EQ(r->second, "K");
    } else {
      ASSERT_FALSE(r) << c.token;
      EXPECT_EQ(r.error().kind(), c.error) << c.token;
      EXPECT_EQ(r.error().detail(), c.detail) << c.token;
    }
  }
  // The identity stays empty, which would not parse as a token either. Expecting
  // NotBasicCredential therefore also fixes that the type is judged before the identity is read.
  Credential x509;
  x509.credential_type = kCredentialX509;
  EXPECT_EQ(p.claims_from_identity(x509).error().kind(), MlsError::Kind::NotBasicCredential);
  Credential bad;
  // The byte 0xff occurs in no valid UTF-8 text. The error must be InvalidUtf8 and not the
  // VerificationFailed that "not json" gets, so the encoding is checked before the token is
  // verified.
  bad.identity = {'{', 0xff, '}'};
  EXPECT_EQ(p.claims_from_identity(bad).error().kind(), MlsError::Kind::InvalidUtf8);
  EXPECT_EQ(p.validate_external_sender().error().kind(), MlsError::Kind::ExternalCommitNotSupported);
}

TEST(IdentityProvider, KeyMustBeTheStandardPaddedBase64OfTheSigningKey) {
  const VornIdentityProvider p(json_verifier());
  // The bytes are chosen so that the encoding shows every difference tested below: the first
  // twelve bits are 62 and 63, giving "+" and "/", and four bytes leave one over, giving the "=="
  // padding.
  const Bytes key = {0xfb, 0xff, 0x01, 0x02};  // "+/8BAg==" in the standard alphabet
  const std::string good = base::base64_encode(key);
  ASSERT_EQ(good, "+/8BAg==");
  // The first claim drops the padding and the second uses the URL-safe alphabet. A lenient decoder
  // would turn both into the very same key, so they must fail on their text alone. The third is
  // well-formed base64 of other bytes.
  for (const std::string& claim : {std::string("+/8BAg"), std::string("-_8BAg=="), std::string("AAAA")}) {
    auto r = p.validate_member(basic(json{{"sub", "a"}, {"pubkey", claim}}.dump()), key);
    ASSERT_FALSE(r) << claim;
    EXPECT_EQ(r.error().kind(), MlsError::Kind::PublicKeyMismatch) << claim;
  }
  // The accepted case shows that the refusals above come from the claim's form and not from
  // something else in the token or the key.
  EXPECT_TRUE(p.validate_member(basic(json{{"sub", "a"}, {"pubkey", good}}.dump()), key));
}

TEST(IdentityProvider, SuccessorsShareASubjectWhateverTheirKeys) {
  const VornIdentityProvider p(json_verifier());
  // The outer result says whether both tokens could be read, and the value inside is the verdict.
  // Sub "a" with K1 then K2 gives true; the same key "K" under "a" then "b" gives false, so a
  // shared key does not make a successor.
  EXPECT_TRUE(*p.valid_successor(basic(R"({"sub":"a","pubkey":"K1"})"), basic(R"({"sub":"a","pubkey":"K2"})")));
  EXPECT_FALSE(*p.valid_successor(basic(R"({"sub":"a","pubkey":"K"})"), basic(R"({"sub":"b","pubkey":"K"})")));
}

// GoogleTest builds a new fixture for each test, so keys stored in a node, or claims changed on
// it, do not carry over to the next test. Clients made from the same node within one test do share
// its keys.
class MlsWrapper : public ::testing::Test {
 protected:
  FakeNode alice{"alice", std::nullopt}, bob{"bob", std::nullopt}, carol{"carol", std::nullopt};
};

TEST_F(MlsWrapper, OperationsBeforeTheirTimeFail) {
  Mls m(alice.source(), json_verifier());
  // "x" is neither a key package nor a welcome, yet the calls here must name the missing client or
  // group. The state is thus checked before the input is parsed.
  EXPECT_EQ(m.create_group().error().kind(), MlsError::Kind::ClientNotInitialized);
  EXPECT_EQ(m.generate_key_package().error().kind(), MlsError::Kind::ClientNotInitialized);
  EXPECT_EQ(m.process_welcome(bytes("x")).error().kind(), MlsError::Kind::ClientNotInitialized);
  EXPECT_TRUE(m.save());  // in memory, with no group
  ASSERT_TRUE(m.initialize());
  // Initializing makes a client but no group, so the error moves from ClientNotInitialized to
  // GroupNotExists. Members can be added and data sent only after create_group, process_welcome or
  // restore_group.
  EXPECT_EQ(m.add_member(bytes("x")).error().kind(), MlsError::Kind::GroupNotExists);
  EXPECT_EQ(m.encrypt_message(bytes("x"), {}).error().kind(), MlsError::Kind::GroupNotExists);
  EXPECT_EQ(m.remove_member(bytes("bob")).error().kind(), MlsError::Kind::GroupNotExists);
}

TEST_F(MlsWrapper, InitializeGivesANodeWithoutKeysAFreshPairItsTokensCarry) {
  Mls m(alice.source(), json_verifier());
  ASSERT_FALSE(alice.keys);
  ASSERT_TRUE(m.initialize());
  // The new pair is written back into the node through its source. That matters because the node
  // issues the token: only a token made after this step can carry the matching pubkey claim, in
  // the same base64 form that validate_member compares.
  ASSERT_TRUE(alice.keys);
  EXPECT_EQ(alice.keys->second.size(), 65u);
  EXPECT_EQ(json::parse(alice.token())["pubkey"], base::base64_encode(alice.keys->second));
  auto first = *m.create_group();
  auto second = *m.create_group();
  EXPECT_NE(first, second);  // a second group replaces the first
}

TEST_F(MlsWrapper, ModeratorAddsAParticipantAndDataFlowsBothWays) {
  Mls mod(alice.source(), json_verifier()), part(bob.source(), json_verifier());
  ASSERT_TRUE(mod.initialize());
  ASSERT_TRUE(part.initialize());
  ASSERT_TRUE(mod.create_group());
  auto kp = part.generate_key_package();
  ASSERT_TRUE(kp);
  EXPECT_EQ(text(*mod.key_package_identity(*kp)), "bob");
  auto added = mod.add_member(*kp);
  ASSERT_TRUE(added) << added.error().debug();
  EXPECT_EQ(text(added->identity), "bob");
  // A welcome is a proper MLS message of another type, so it has to fail as an unknown payload and
  // not be read as a key package.
  auto not_kp = mod.key_package_identity(added->welcome);
  ASSERT_FALSE(not_kp);
  EXPECT_EQ(not_kp.error().kind(), MlsError::Kind::UnknownPayloadType);
  // The welcome must go to the client that generated the key package, since that one holds the
  // private keys the welcome is encrypted to. The result is the group's id.
  auto gid = part.process_welcome(added->welcome);
  ASSERT_TRUE(gid) << gid.error().debug();
  EXPECT_EQ(*gid, mod.group()->group_id());

  // The second argument comes back beside the plaintext. In MLS it is authenticated but not
  // encrypted, so nothing confidential belongs in it.
  auto ct = mod.encrypt_message(bytes("to bob"), bytes("aad"));
  ASSERT_TRUE(ct);
  auto got = part.decrypt_message(*ct);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(text(got->plaintext), "to bob");
  EXPECT_EQ(text(got->authenticated_data), "aad");
  EXPECT_EQ(text(got->sender_identity), "alice");
  EXPECT_FALSE(part.decrypt_message(*part.encrypt_message(bytes("own"), {})));  // not its own message
  // The message "own" used up the first key of bob's ratchet in this epoch and never reached
  // alice. This one is his second, so her side must step over the missing message and still
  // decrypt.
  auto reply = mod.decrypt_message(*part.encrypt_message(bytes("to alice"), {}));
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(text(reply->sender_identity), "bob");

  // A commit handed to decrypt is refused, not applied.
  auto carol_mls = Mls(carol.source(), json_verifier());
  ASSERT_TRUE(carol_mls.initialize());
  // Adding carol moves the moderator from epoch 1 to 2 while bob is still in 1, so the commit is
  // one he could apply. The refusal below is about the kind of message, not about its epoch.
  auto add2 = mod.add_member(*carol_mls.generate_key_package());
  ASSERT_TRUE(add2);
  auto refused = part.decrypt_message(add2->commit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MlsError::Kind::VerificationFailed);
  EXPECT_EQ(refused.error().detail(), "Message was not an application message");
  // The refused call must have left bob's state untouched, as the same bytes are now applied
  // through process_commit and bring him to the moderator's epoch.
  EXPECT_TRUE(part.process_commit(add2->commit));
  EXPECT_EQ(part.epoch(), mod.epoch());
}

TEST_F(MlsWrapper, AMemberWhoseTokenNamesAnotherKeyIsRefused) {
  Mls mod(alice.source(), json_verifier());
  ASSERT_TRUE(mod.initialize());
  ASSERT_TRUE(mod.create_group());
  // Eve signs with one key while her token's pubkey claim names another.
  auto signing = suite::generate_signature_key_pair();
  auto claimed = suite::generate_signature_key_pair();
  // The identity is assembled by hand and passed straight to make_key_package, because a client's
  // own initialize would give a token that names its real signing key. The key package is
  // correctly signed, and only the claim disagrees.
  SigningIdentity eve;
  eve.credential = basic(json{{"sub", "eve"}, {"pubkey", base::base64_encode(claimed->public_key)}}.dump());
  eve.signature_private_key = signing->private_key;
  eve.signature_public_key = signing->public_key;
  auto kp = make_key_package(eve);
  ASSERT_TRUE(kp);
  const auto epoch = mod.epoch();
  auto r = mod.add_member(kp->message);
  ASSERT_FALSE(r);
  // The provider's refusal arises inside the group code, so the outer error is of kind Mls and the
  // actual reason sits deeper. That is why the test searches the whole error chain.
  EXPECT_EQ(r.error().kind(), MlsError::Kind::Mls);
  EXPECT_NE(base::chain(r.error()).find("PublicKeyMismatch"), std::string::npos) << base::chain(r.error());
  EXPECT_EQ(mod.epoch(), epoch);
}

TEST_F(MlsWrapper, RemoveAndRejoinByIdentity) {
  Mls mod(alice.source(), json_verifier()), part(bob.source(), json_verifier()), other(carol.source(), json_verifier());
  for (Mls* m : {&mod, &part, &other}) ASSERT_TRUE(m->initialize());
  ASSERT_TRUE(mod.create_group());
  // The order matters: bob joins before carol is added, so that he is in the epoch her commit
  // starts from. Carol enters by the welcome alone and does not process the commit that added her.
  auto a1 = mod.add_member(*part.generate_key_package());
  ASSERT_TRUE(part.process_welcome(a1->welcome));
  auto a2 = mod.add_member(*other.generate_key_package());
  ASSERT_TRUE(part.process_commit(a2->commit));
  ASSERT_TRUE(other.process_welcome(a2->welcome));

  // Bob rejoins with a fresh key package: one commit removes and re-adds him.
  auto rj = mod.rejoin_member(bytes("bob"), *part.generate_key_package());
  // The pair holds the commit for the remaining members first and the welcome for the returning
  // one second. Bob gets no commit: the welcome replaces the group he still held.
  ASSERT_TRUE(rj) << rj.error().debug();
  ASSERT_TRUE(other.process_commit(rj->first));
  ASSERT_TRUE(part.process_welcome(rj->second));
  // The epoch authenticator is derived from the epoch's secret. Equal values show that the members
  // share the same keys, which equal epoch numbers alone would not.
  EXPECT_EQ(part.group()->epoch_authenticator(), mod.group()->epoch_authenticator());
  EXPECT_EQ(other.group()->epoch_authenticator(), mod.group()->epoch_authenticator());

  auto rm = mod.remove_member(bytes("carol"));
  ASSERT_TRUE(rm);
  ASSERT_TRUE(part.process_commit(*rm));
  ASSERT_TRUE(other.process_commit(*rm));  // carol learns she is out
  // Applying the commit that removes it makes a client drop its group, so group() is null
  // afterwards and callers have to check it.
  EXPECT_EQ(other.group(), nullptr);
  EXPECT_EQ(mod.group()->tree().members().size(), 2u);
  // The commit above already took carol out, so no member answers to that identity and a second
  // removal is an error, not an empty commit.
  EXPECT_FALSE(mod.remove_member(bytes("carol")));
}

TEST_F(MlsWrapper, ALateMessageOfARemovedMemberIsItsOwnAfterItsLeafIsReused) {
  FakeNode dave{"dave", std::nullopt};
  Mls mod(alice.source(), json_verifier()), part(bob.source(), json_verifier()),
      leaving(carol.source(), json_verifier()), joiner(dave.source(), json_verifier());
  for (Mls* m : {&mod, &part, &leaving, &joiner}) ASSERT_TRUE(m->initialize());
  ASSERT_TRUE(mod.create_group());
  auto a1 = mod.add_member(*part.generate_key_package());
  ASSERT_TRUE(part.process_welcome(a1->welcome));
  auto a2 = mod.add_member(*leaving.generate_key_package());
  ASSERT_TRUE(part.process_commit(a2->commit));
  ASSERT_TRUE(leaving.process_welcome(a2->welcome));
  // find_member takes the whole credential, here the token's bytes, while remove_member above and
  // below takes the subject. The leaf is noted now because carol cannot be looked up once she is
  // removed.
  const std::uint32_t carol_leaf = *mod.group()->find_member(bytes(carol.token()));

  // Carol's message is held back while she is removed and Dave takes her leaf.
  auto late = leaving.encrypt_message(bytes("sent before removal"), {});
  ASSERT_TRUE(late);
  auto rm = mod.remove_member(bytes("carol"));
  ASSERT_TRUE(rm);
  ASSERT_TRUE(part.process_commit(*rm));
  // MLS puts a new member into the leftmost blank leaf, which is the one carol just left.
  auto a3 = mod.add_member(*joiner.generate_key_package());
  ASSERT_TRUE(a3);
  ASSERT_TRUE(part.process_commit(a3->commit));
  ASSERT_TRUE(joiner.process_welcome(a3->welcome));
  // This is the precondition of the whole test: if dave sat in another leaf, a lookup in the wrong
  // tree would go unnoticed.
  ASSERT_EQ(*mod.group()->find_member(bytes(dave.token())), carol_leaf);

  // The message was sealed in epoch 2, the removal made epoch 3 and dave's joining epoch 4. Bob
  // needs the kept keys of epoch 2 and also its members: looking up the sender's leaf in the
  // current tree would name dave.
  auto got = part.decrypt_message(*late);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(text(got->plaintext), "sent before removal");
  EXPECT_EQ(text(got->sender_identity), "carol");
  // Dave's own messages still name him.
  auto now = part.decrypt_message(*joiner.encrypt_message(bytes("hi"), {}));
  ASSERT_TRUE(now) << now.error().debug();
  EXPECT_EQ(text(now->sender_identity), "dave");
}

TEST_F(MlsWrapper, ARenewedTokenRefreshesTheMembersLeafAndDataStillFlows) {
  Mls mod(alice.source(), json_verifier()), part(bob.source(), json_verifier());
  ASSERT_TRUE(mod.initialize());
  ASSERT_TRUE(part.initialize());
  ASSERT_TRUE(mod.create_group());
  auto added = mod.add_member(*part.generate_key_package());
  ASSERT_TRUE(part.process_welcome(added->welcome));

  bob.extra["exp"] = 4102444800;  // the renewed token differs from the one bob joined with
  auto commit = part.refresh_credential();
  ASSERT_TRUE(commit) << commit.error().debug();
  ASSERT_TRUE(mod.process_commit(*commit));
  EXPECT_EQ(mod.group()->epoch_authenticator(), part.group()->epoch_authenticator());
  const LeafNode* leaf = mod.group()->member(part.group()->own_leaf());
  ASSERT_NE(leaf, nullptr);
  // The leaf holds the full token, so this comparison fails if the commit kept the old one, even
  // though the subject is "bob" in both.
  EXPECT_EQ(text(leaf->credential.identity), bob.token());
  auto got = mod.decrypt_message(*part.encrypt_message(bytes("still here"), {}));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(text(got->sender_identity), "bob");

  // A token of another subject is no successor.
  bob.subject = "mallory";
  auto refused = part.refresh_credential();
  ASSERT_TRUE(refused);  // made locally; the others refuse it
  // Bob's client has moved on with its own commit while the moderator stays behind. The two no
  // longer share an epoch, so nothing that needs both can follow here.
  EXPECT_FALSE(mod.process_commit(*refused));
}

// What each write carries: the snapshot and a past epoch's record only when
// the epoch moves on, each past epoch once, and for a message sent or read the
// one piece of the secret tree it advanced (the sender's ratchets).
struct Saved {
  Bytes group_id;
  bool snapshot = false;
  // Epoch numbers only: fresh lists the records written for the first time, changed those that
  // rewrite a record the store already has.
  std::vector<std::uint64_t> fresh, changed;
  std::vector<Group::SecretPiece> secrets;
};
// The callback keeps a reference to the vector, so the vector must outlive every client that uses
// this storage. Tests declare it before the client for that reason.
PersistentStorage recording(std::vector<Saved>& saves) {
  return PersistentStorage{[&saves](ByteView gid, StateWrite w) -> std::expected<void, std::string> {
    Saved s{Bytes(gid.begin(), gid.end()), w.snapshot.has_value(), {}, {}, std::move(w.secrets)};
    if (w.snapshot) {
      // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
      // in a lambda that returns a result.
      EXPECT_FALSE(w.snapshot->empty());
    }
    for (const auto& e : w.new_epochs) s.fresh.push_back(e.epoch);
    for (const auto& e : w.changed_epochs) s.changed.push_back(e.epoch);
    saves.push_back(std::move(s));
    return {};
  }};
}

TEST_F(MlsWrapper, PersistentStorageGetsSnapshotsAndEachPastEpochOnce) {
  std::vector<Saved> saves;
  Mls mod(alice.source(), json_verifier(), recording(saves)), part(bob.source(), json_verifier());
  ASSERT_TRUE(mod.initialize());
  ASSERT_TRUE(part.initialize());
  auto gid = mod.create_group();
  // Creating the group already writes once: the snapshot of epoch 0, with no past epoch to record.
  // Adding bob then moves to epoch 1, so the second write carries a new snapshot and epoch 0 as
  // its one fresh record.
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].group_id, *gid);
  EXPECT_TRUE(saves[0].snapshot);
  EXPECT_TRUE(saves[0].fresh.empty());
  ASSERT_TRUE(mod.add_member(*part.generate_key_package()));
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_TRUE(saves[1].snapshot);
  EXPECT_EQ(saves[1].fresh, std::vector<std::uint64_t>{0});
  for (int message = 0; message < 2; ++message) {
    ASSERT_TRUE(mod.encrypt_message(bytes("x"), {}));
    const Saved& s = saves.back();
    // Each message makes exactly one write, so the count is 3 after the first and 4 after the
    // second.
    ASSERT_EQ(saves.size(), 3u + message);
    EXPECT_FALSE(s.snapshot) << message;
    EXPECT_TRUE(s.fresh.empty()) << message;
    EXPECT_TRUE(s.changed.empty()) << message;
    // The first message of an epoch also splits the tree secrets towards its
    // sender's leaf; every later one changes the sender's ratchets alone.
    if (message == 1) {
      ASSERT_EQ(s.secrets.size(), 1u);
      EXPECT_EQ(s.secrets[0].epoch, 1u);
      EXPECT_EQ(s.secrets[0].slot, SecretTree::kRatchetSlot + mod.group()->own_leaf());
      EXPECT_TRUE(s.secrets[0].data.has_value());
    }
  }

  PersistentStorage failing{
      [](ByteView, StateWrite) -> std::expected<void, std::string> { return std::unexpected("disk full"); }};
  Mls broken(carol.source(), json_verifier(), failing);
  ASSERT_TRUE(broken.initialize());
  // A failed store surfaces as an error with the store's own text in the chain. Creating a group
  // differs here from adding, removing or refreshing, which stay in the old epoch when the store
  // fails.
  auto r = broken.create_group();
  ASSERT_FALSE(r);
  EXPECT_NE(base::chain(r.error()).find("disk full"), std::string::npos);
  EXPECT_NE(broken.group(), nullptr);  // the new group stays although its save failed
}

// Sending and reading a message each write one piece of the same size in a
// group of 2 and in one of 40: what a message costs the store does not grow
// with the group. A message read is written too (its key is used up).
TEST_F(MlsWrapper, AMessageSentOrReadWritesOnePieceWhateverTheGroupSize) {
  std::vector<std::size_t> sizes;
  for (int members : {2, 40}) {
    SCOPED_TRACE(members);
    // Everything is built anew for each size, so the two rounds differ in the number of members
    // and not in leftover state.
    std::vector<Saved> sent, read;
    FakeNode a{"alice", std::nullopt}, b{"bob", std::nullopt};
    Mls mod(a.source(), json_verifier(), recording(sent)), part(b.source(), json_verifier(), recording(read));
    ASSERT_TRUE(mod.initialize());
    ASSERT_TRUE(part.initialize());
    ASSERT_TRUE(mod.create_group());
    auto added = mod.add_member(*part.generate_key_package());
    ASSERT_TRUE(added);
    ASSERT_TRUE(part.process_welcome(added->welcome));
    std::vector<std::unique_ptr<FakeNode>> nodes;
    for (int i = 2; i < members; ++i) {
      // Alice and bob are already in, so the count starts at 2 and 38 more join for a group of 40.
      // These clients only supply a key package and are dropped at the end of the iteration
      // without joining.
      nodes.push_back(std::make_unique<FakeNode>(FakeNode{"m" + std::to_string(i), std::nullopt}));
      Mls other(nodes.back()->source(), json_verifier());
      ASSERT_TRUE(other.initialize());
      auto more = mod.add_member(*other.generate_key_package());
      ASSERT_TRUE(more) << i;
      // Bob must apply each commit in turn. If he missed one, he would fall behind the moderator's
      // epoch and could not read the messages below.
      ASSERT_TRUE(part.process_commit(more->commit)) << i;
    }
    ASSERT_EQ(mod.group()->tree().members().size(), static_cast<std::size_t>(members));
    // Only the last of the three messages is examined. By then the first message's extra pieces
    // are written, and the sender's ratchet has advanced equally far in both rounds, so the sizes
    // can be compared.
    for (int message = 0; message < 3; ++message) {
      auto ct = mod.encrypt_message(bytes("a message of the same size"), {});
      ASSERT_TRUE(ct);
      ASSERT_TRUE(part.decrypt_message(*ct));
    }
    for (const auto* saves : {&sent, &read}) {
      const Saved& last = saves->back();
      EXPECT_FALSE(last.snapshot);
      EXPECT_TRUE(last.fresh.empty() && last.changed.empty());
      ASSERT_EQ(last.secrets.size(), 1u);
      ASSERT_TRUE(last.secrets[0].data);
      // Both sides are checked against the moderator's leaf: a reader advances and stores the
      // ratchet of the sender, not its own.
      EXPECT_EQ(last.secrets[0].slot, SecretTree::kRatchetSlot + mod.group()->own_leaf());
      sizes.push_back(last.secrets[0].data->size());
    }
  }
  // Two entries are pushed per round, sent before read, so the order is sent and read for 2
  // members, then sent and read for 40.
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes[0], sizes[2]);  // sent, 2 and 40 members
  EXPECT_EQ(sizes[1], sizes[3]);  // read
}

// A group restored from a state of the earlier whole form (secret trees
// inside the snapshot and the epoch records) is written anew by its next save:
// the snapshot, every kept epoch as changed, and every piece of its trees;
// after that, a message writes its one piece again.
TEST_F(MlsWrapper, AGroupRestoredFromTheEarlierFormIsWrittenAnewByItsNextSave) {
  Mls mod(alice.source(), json_verifier()), part(bob.source(), json_verifier());
  ASSERT_TRUE(mod.initialize());
  ASSERT_TRUE(part.initialize());
  auto gid = mod.create_group();
  auto added = mod.add_member(*part.generate_key_package());
  ASSERT_TRUE(added && part.process_welcome(added->welcome));
  auto refreshed = mod.refresh_credential();  // a second epoch of the same two members
  ASSERT_TRUE(refreshed && part.process_commit(*refreshed));
  // This advances the moderator's ratchet by one message before the export, so the restored client
  // has to carry on from a used position and not from the start.
  ASSERT_TRUE(part.decrypt_message(*mod.encrypt_message(bytes("one"), {})));

  // The earlier form, made from the current one: version byte 1, each tree whole at the end.
  const Group::State now = mod.group()->export_state();
  const std::uint32_t leaves = mod.group()->tree().leaf_count();
  // The frame is taken by value, so the exported state stays as it was. The pieces are views into
  // that state, which must outlive the call. Only pieces of the given epoch that hold data go into
  // the rebuilt tree, which is then appended to the frame.
  auto whole = [&](Bytes frame, std::uint64_t epoch) {
    std::vector<std::pair<std::uint64_t, ByteView>> pieces;
    for (const auto& p : now.secrets)
      if (p.epoch == epoch && p.data) pieces.emplace_back(p.slot, ByteView(*p.data));
    auto tree = SecretTree::from_pieces(leaves, pieces);
    EXPECT_TRUE(tree);
    frame[0] = 1;
    Writer w;
    w.raw(frame);
    tree->encode(w);
    return w.take();
  };
  Group::State earlier;
  earlier.snapshot = whole(now.snapshot, mod.group()->epoch());
  for (const auto& [epoch, data] : now.past_epochs) earlier.past_epochs.emplace_back(epoch, whole(data, epoch));
  // Without a past epoch the check on changed epochs below would compare zero with zero and prove
  // nothing.
  ASSERT_FALSE(earlier.past_epochs.empty());

  std::vector<Saved> saves;
  Mls again(alice.source(), json_verifier(), recording(saves));
  // Alice's node already holds the keys stored by the first client. The restored leaf names that
  // key, so the new client has to sign with the same pair for bob to accept its messages.
  ASSERT_TRUE(again.initialize());
  ASSERT_TRUE(again.restore_group(earlier, *gid));
  auto ct = again.encrypt_message(bytes("after the restart"), {});
  ASSERT_TRUE(ct);
  // One write after both calls means that restoring writes nothing by itself, and the rewrite
  // waits for the next save.
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_TRUE(saves[0].snapshot);
  EXPECT_TRUE(saves[0].fresh.empty());
  // The store knows these epochs already, so they come as changed and not as fresh.
  EXPECT_EQ(saves[0].changed.size(), earlier.past_epochs.size());
  EXPECT_GE(saves[0].secrets.size(), now.secrets.size());
  // Bob has already used up the key of "one". Had the restored ratchet gone back to its start,
  // this message would reuse that key and he could not read it.
  auto got = part.decrypt_message(*ct);
  ASSERT_TRUE(got) << got.error().debug();
  ASSERT_TRUE(again.encrypt_message(bytes("and the next"), {}));
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_FALSE(saves[1].snapshot);
  EXPECT_TRUE(saves[1].changed.empty());
  EXPECT_EQ(saves[1].secrets.size(), 1u);
}

TEST_F(MlsWrapper, AGroupChangeWhoseStoreFailsIsNotTakenAndTheNextOneWorks) {
  // Captured by reference, so the test can break and repair the store under a running client.
  bool store_works = true;
  PersistentStorage flaky{[&](ByteView, StateWrite) -> std::expected<void, std::string> {
    if (!store_works) return std::unexpected("disk full");
    return {};
  }};
  Mls mod(alice.source(), json_verifier(), flaky), bob_mls(bob.source(), json_verifier()),
      carol_mls(carol.source(), json_verifier());
  ASSERT_TRUE(mod.initialize());
  ASSERT_TRUE(bob_mls.initialize());
  ASSERT_TRUE(carol_mls.initialize());
  ASSERT_TRUE(mod.create_group());
  auto added = mod.add_member(*bob_mls.generate_key_package());
  ASSERT_TRUE(added);
  ASSERT_TRUE(bob_mls.process_welcome(added->welcome));
  const auto epoch = mod.epoch();

  // Each change fails on the store: none of them may leave the moderator in
  // an epoch whose commit nobody was given.
  store_works = false;
  // Carol's client has its own storage, so the moderator's failing store does not affect her key
  // package. It is kept in a variable for use again below.
  auto carol_kp = carol_mls.generate_key_package();
  ASSERT_TRUE(carol_kp);
  EXPECT_FALSE(mod.add_member(*carol_kp));
  EXPECT_FALSE(mod.remove_member(bytes("bob")));
  EXPECT_FALSE(mod.refresh_credential());
  EXPECT_EQ(mod.epoch(), epoch);

  store_works = true;
  // An unchanged epoch number alone would not show that the keys survived the three failed
  // changes. Bob, who saw none of them, must still be able to read the moderator.
  auto ct = mod.encrypt_message(bytes("still one group"), {});
  ASSERT_TRUE(ct);
  auto got = bob_mls.decrypt_message(*ct);
  ASSERT_TRUE(got) << got.error().debug();
  // The same key package is offered again, so the failed attempt must not have used it up. Bob and
  // carol then reach the moderator's epoch, one past the noted one, as the failed changes count
  // for nothing.
  auto retried = mod.add_member(*carol_kp);
  ASSERT_TRUE(retried) << retried.error().debug();
  ASSERT_TRUE(bob_mls.process_commit(retried->commit));
  ASSERT_TRUE(carol_mls.process_welcome(retried->welcome));
  EXPECT_EQ(bob_mls.epoch(), mod.epoch());
  EXPECT_EQ(carol_mls.epoch(), mod.epoch());
}

}  // namespace
}  // namespace vorn::mls
