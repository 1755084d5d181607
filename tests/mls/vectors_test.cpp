// The RFC 9420 test-vector families that can be derived for cipher suite 2,
// computed on both sides: ours against ts-mls's own primitives (tree math,
// ExpandWithLabel / DeriveSecret / DeriveTreeSecret, SignWithLabel,
// EncryptWithLabel, the secret tree and the epoch key schedule), plus the
// tree-math values anyone can check by hand.
#include <gtest/gtest.h>

#include "crypto/node_peer.h"
#include "mls/key_schedule.h"
#include "mls/suite.h"
#include "mls/tree_math.h"
#include "support/peer_required.h"
#include "test_support.h"
#include "ts_mls_peer.h"

namespace vorn::mls {
namespace {

using nlohmann::json;
using testing::bytes;
using testing::from_hex;
using testing::to_hex;
namespace tm = tree_math;

// The array layout puts leaves at even indices and parents at odd ones, so leaf n is node 2n and 8
// leaves give 2 * 8 - 1 = 15 nodes with root 7. In a tree of one leaf that leaf, node 0, is also
// the root. A direct path leaves out the starting node and ends with the root.
TEST(TreeMath, HandCheckedValuesOfAnEightLeafTree) {
  EXPECT_EQ(tm::root(8), 7u);
  EXPECT_EQ(tm::root(1), 0u);
  EXPECT_EQ(tm::node_width(8), 15u);
  EXPECT_EQ(tm::left(7), 3u);
  EXPECT_EQ(tm::right(7), 11u);
  EXPECT_EQ(tm::parent(0), 1u);
  EXPECT_EQ(tm::parent(11), 7u);
  EXPECT_EQ(tm::sibling(0), 2u);
  EXPECT_EQ(tm::sibling(3), 11u);
  EXPECT_EQ(tm::direct_path(0, 8), (std::vector<std::uint32_t>{1, 3, 7}));
  // The copath takes the sibling of the starting node and of each path node below the root, bottom
  // up: the siblings of 0, 1 and 3 are 2, 5 and 11.
  EXPECT_EQ(tm::copath(0, 8), (std::vector<std::uint32_t>{2, 5, 11}));
  EXPECT_EQ(tm::direct_path(14, 8), (std::vector<std::uint32_t>{13, 11, 7}));
  // Node 3 heads nodes 0 to 6, so leaf node 4 is inside; node 8 lies on the far side of root 7.
  EXPECT_TRUE(tm::in_subtree(4, 3));
  EXPECT_FALSE(tm::in_subtree(8, 3));
}

// TsMlsPeer serves here only for its availability check; the requests themselves go through
// run_node_peer, one batch per test, with no peer kept running between them.
class DerivedVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::TsMlsPeer::available(why)) {
      if (std::string(VORN_NODE_EXECUTABLE).empty()) VORN_PEER_MISSING(why);
      // Reached when a node executable is configured but the ts-mls package is not installed, so
      // an incomplete setup shows up as a failure.
      FAIL() << why;
    }
  }

  // Replies carry no id and are matched to requests by position, so the array must come back with
  // the same length and order. An error entry fails the test with the peer's own text.
  static json run(const json& requests) {
    auto j = crypto::testing::run_node_peer("mls_vectors.mjs", requests);
    EXPECT_TRUE(j.is_array() && j.size() == requests.size()) << j.dump().substr(0, 300);
    for (const auto& r : j) EXPECT_FALSE(r.contains("error")) << r.dump();
    return j;
  }

  // Inputs can be fresh on each run because the expected values come from the other side, not from
  // constants.
  static Bytes random(std::size_t n) { return *suite::random(n); }
};

TEST_F(DerivedVectors, TreeMathMatchesForEveryNodeOfTreesUpTo128Leaves) {
  json req = json::array();
  // MLS trees are full binary trees, so leaf counts are powers of two; the largest here has 255
  // nodes.
  const std::vector<std::uint32_t> sizes = {1, 2, 4, 8, 16, 32, 64, 128};
  for (auto n : sizes) req.push_back({{"op", "tree"}, {"leaves", n}});
  const json out = run(req);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto n = sizes[i];
    EXPECT_EQ(out[i]["root"].get<std::uint32_t>(), tm::root(n)) << n;
    EXPECT_EQ(out[i]["width"].get<std::uint32_t>(), tm::node_width(n)) << n;
    for (const auto& e : out[i]["nodes"]) {
      const auto x = e["x"].get<std::uint32_t>();
      // Leaves have no children and the root has no parent or sibling, so these fields are
      // compared only where the peer sent them. tm::parent takes no tree size and cannot tell the
      // root by itself.
      if (e.contains("left")) {
        EXPECT_EQ(e["left"].get<std::uint32_t>(), tm::left(x)) << n << "/" << x;
        EXPECT_EQ(e["right"].get<std::uint32_t>(), tm::right(x)) << n << "/" << x;
      }
      if (e.contains("parent")) {
        EXPECT_EQ(e["parent"].get<std::uint32_t>(), tm::parent(x)) << n << "/" << x;
        EXPECT_EQ(e["sibling"].get<std::uint32_t>(), tm::sibling(x)) << n << "/" << x;
      }
    }
  }
}

TEST_F(DerivedVectors, LabelledDerivationsMatch) {
  // One row feeds three derivations: expand uses context and length, derive_secret uses neither,
  // and derive_tree_secret uses generation and length.
  struct Case {
    Bytes secret;
    std::string label;
    Bytes context;
    std::size_t length;
    std::uint32_t generation;
  };
  // The rows reach the edges of the encoding: an empty context, the largest 32-bit generation, and
  // a label and context long enough to need a two-byte length prefix. The 64-byte output exceeds
  // one 32-byte SHA-256 block, so HKDF-Expand must run a second round.
  std::vector<Case> cases = {{random(32), "joiner", random(80), 32, 0},
                             {random(32), "key", {}, 16, 7},
                             {Bytes(32, 0), "welcome", random(3), 12, 0xffffffffu},
                             {random(32), std::string(200, 'x'), random(300), 64, 1}};
  json req = json::array();
  for (const auto& c : cases) {
    req.push_back({{"op", "expand"}, {"secret", to_hex(c.secret)}, {"label", c.label}, {"context", to_hex(c.context)}, {"length", c.length}});
    req.push_back({{"op", "derive_secret"}, {"secret", to_hex(c.secret)}, {"label", c.label}});
    req.push_back({{"op", "derive_tree_secret"}, {"secret", to_hex(c.secret)}, {"label", c.label}, {"generation", c.generation}, {"length", c.length}});
  }
  const json out = run(req);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case pushed three requests, so case 2 finds its replies at 6, 7 and 8; adding a fourth
    // operation means changing this stride too.
    EXPECT_EQ(out[3 * i]["out"], to_hex(suite::expand_with_label(c.secret, c.label, c.context, c.length))) << i;
    EXPECT_EQ(out[3 * i + 1]["out"], to_hex(suite::derive_secret(c.secret, c.label))) << i;
    EXPECT_EQ(out[3 * i + 2]["out"], to_hex(suite::derive_tree_secret(c.secret, c.label, c.generation, c.length))) << i;
  }
}

// HPKE encryption uses a fresh ephemeral key, so equal inputs give different bytes and outputs
// cannot be compared directly. Each side instead verifies or opens what the other made.
TEST_F(DerivedVectors, SignaturesAndLabelledEncryptionOpenOnTheOtherSide) {
  auto ours = *suite::generate_signature_key_pair();
  auto theirs = *suite::generate_signature_key_pair();
  const Bytes content = random(100);
  const Bytes our_sig = *suite::sign_with_label(ours.private_key, "LeafNodeTBS", content);
  auto hpke_ours = *suite::generate_hpke_key_pair();
  auto hpke_theirs = *suite::generate_hpke_key_pair();
  const Bytes context = random(40), pt = random(32);
  auto ct = *suite::encrypt_with_label(hpke_theirs.public_key, "UpdatePathNode", context, pt);
  // The checks below index replies by this order: 0 and 1 verify our signature under the right and
  // a wrong label, 2 signs, 3 opens our ciphertext, and 4 encrypts to our key.
  json req = json::array({
      {{"op", "verify"}, {"pub", to_hex(ours.public_key)}, {"label", "LeafNodeTBS"}, {"content", to_hex(content)}, {"sig", to_hex(our_sig)}},
      {{"op", "verify"}, {"pub", to_hex(ours.public_key)}, {"label", "KeyPackageTBS"}, {"content", to_hex(content)}, {"sig", to_hex(our_sig)}},
      {{"op", "sign"}, {"priv", to_hex(theirs.private_key)}, {"label", "GroupInfoTBS"}, {"content", to_hex(content)}},
      {{"op", "decrypt"}, {"priv", to_hex(hpke_theirs.private_key)}, {"label", "UpdatePathNode"}, {"context", to_hex(context)},
       {"kem_output", to_hex(ct.kem_output)}, {"ct", to_hex(ct.ciphertext)}},
      {{"op", "encrypt"}, {"pub", to_hex(hpke_ours.public_key)}, {"label", "Welcome"}, {"context", to_hex(context)}, {"pt", to_hex(pt)}},
  });
  const json out = run(req);
  EXPECT_TRUE(out[0]["ok"].get<bool>());
  EXPECT_FALSE(out[1]["ok"].get<bool>());  // the label is part of what is signed
  EXPECT_TRUE(suite::verify_with_label(theirs.public_key, "GroupInfoTBS", content, from_hex(out[2]["sig"])));
  EXPECT_FALSE(suite::verify_with_label(theirs.public_key, "LeafNodeTBS", content, from_hex(out[2]["sig"])));
  EXPECT_EQ(out[3]["pt"], to_hex(pt));
  // The public key goes in beside the private one because HPKE binds the recipient's public key
  // into the shared secret.
  auto opened = suite::decrypt_with_label(hpke_ours.private_key, hpke_ours.public_key, "Welcome", context,
                                          {from_hex(out[4]["kem_output"]), from_hex(out[4]["ct"])});
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(*opened, pt);
  // The same ciphertext under another label must not open: the label is part of the HPKE info, so
  // a different key comes out and the authentication tag fails.
  EXPECT_FALSE(suite::decrypt_with_label(hpke_ours.private_key, hpke_ours.public_key, "UpdatePathNode", context,
                                         {from_hex(out[4]["kem_output"]), from_hex(out[4]["ct"])}));
}

TEST_F(DerivedVectors, SecretTreeAndKeyScheduleMatch) {
  const Bytes encryption_secret = random(32);
  struct Query {
    std::uint32_t leaves, leaf, generation;
    bool handshake;
  };
  // Fields run leaves, leaf, generation, handshake. The rows take in a tree whose root is itself
  // the leaf, first and last leaves, both ratchets, and generation 15, which lies fifteen ratchet
  // steps past the first key.
  const std::vector<Query> queries = {{1, 0, 0, false}, {8, 0, 0, false}, {8, 7, 3, true},
                                      {8, 5, 15, false}, {128, 100, 2, true}, {128, 127, 0, false}};
  json req = json::array();
  for (const auto& q : queries)
    req.push_back({{"op", "secret_tree"}, {"leaves", q.leaves}, {"encryption_secret", to_hex(encryption_secret)},
                   {"queries", {{{"leaf", q.leaf}, {"generation", q.generation}, {"handshake", q.handshake}}}}});
  const Bytes epoch_secret = random(32);
  // Pushed after the tree queries, so its reply is the last one, at out[queries.size()].
  req.push_back({{"op", "key_schedule"}, {"epoch_secret", to_hex(epoch_secret)}});
  const json out = run(req);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto& q = queries[i];
    // A new tree per query keeps each answer independent of the ones before. Note that peek takes
    // handshake before generation, the reverse of the Query fields.
    SecretTree t(encryption_secret, q.leaves);
    auto kn = t.peek(q.leaf, q.handshake, q.generation);
    ASSERT_TRUE(kn);
    EXPECT_EQ(out[i]["out"][0]["key"], to_hex(kn->key)) << i;
    EXPECT_EQ(out[i]["out"][0]["nonce"], to_hex(kn->nonce)) << i;
  }
  const json& ks = out[queries.size()];
  // The encryption secret is not among the values compared; the tree queries above start from a
  // random one of their own.
  const auto s = EpochSecrets::from_epoch_secret(epoch_secret);
  EXPECT_EQ(ks["initSecret"], to_hex(s.init_secret));
  EXPECT_EQ(ks["senderDataSecret"], to_hex(s.sender_data_secret));
  EXPECT_EQ(ks["exporterSecret"], to_hex(s.exporter_secret));
  EXPECT_EQ(ks["externalSecret"], to_hex(s.external_secret));
  EXPECT_EQ(ks["confirmationKey"], to_hex(s.confirmation_key));
  EXPECT_EQ(ks["membershipKey"], to_hex(s.membership_key));
  EXPECT_EQ(ks["resumptionPsk"], to_hex(s.resumption_psk));
  EXPECT_EQ(ks["epochAuthenticator"], to_hex(s.epoch_authenticator));
}

}  // namespace
}  // namespace vorn::mls
