// A writer encoding a run of messages with one EncodedHeaderMemo: a routing header
// equal to the last one encoded is copied from the memo. Whatever is reused, the
// bytes must be exactly the plain encoder's, so each case runs a sequence where
// one field of the header changes and checks every message's bytes, and that
// the memo was used where the header repeated (else the cases prove nothing).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/codec.h"
#include "proto/encoded_header_memo.h"
#include "test_util.h"

namespace vorn::proto {
namespace {

using testing::to_hex;

VornHeader flow_header() {
  VornHeader h = VornHeader::make(*Name::from_strings("org", "ns", "pub").with_id((u128{3} << 64) | 4),
                                  Name::from_strings("org", "ns", "sub"), std::string(150, 't'));
  h.ttl = 7;
  h.incoming_conn = 12;
  h.header_mac = SmallBytes(std::vector<std::uint8_t>(32, 0x42));
  return h;
}

Message publication(VornHeader h, std::uint32_t message_id, std::size_t payload = 64) {
  Publish p;
  p.header = std::move(h);
  p.session = SessionHeader{1, 1, 9, message_id};
  p.msg = Content{ContentType{std::in_place_index<0>, ApplicationPayload{"bytes", Bytes(payload, 0x5a)}}};
  Message m;
  m.message_type = std::move(p);
  m.metadata["k"] = "v";
  return m;
}

// The encoding a writer with `memo` produces.
Bytes with_memo(const Message& m, EncodedHeaderMemo& memo) {
  const MessageEncoder encoder(m, &memo);
  Bytes out(encoder.size());
  encoder.write_to(out.data());
  return out;
}

struct Change {
  const char* field;
  std::function<void(VornHeader&)> apply;
};

// Each case: the flow's header twice, the changed header twice, then the
// flow's and the changed one taking turns. The second of each pair repeats the
// last header, the ones taking turns the header before it.
TEST(EncodedHeaderMemo, ARunWithOneChangedHeaderFieldEncodesAsThePlainEncoder) {
  const std::vector<Change> changes = {
      {"source name id", [](VornHeader& h) { h.source->name->name_id->id_1 ^= 1; }},
      {"source name id dropped", [](VornHeader& h) { h.source->name->name_id.reset(); }},
      {"source component text", [](VornHeader& h) { h.source->str_name->str_component_2 = "puc"; }},
      {"destination component", [](VornHeader& h) { h.destination->name->component_1 += 1; }},
      {"destination dropped", [](VornHeader& h) { h.destination.reset(); }},
      {"identity, last byte", [](VornHeader& h) { h.identity.back() = 'u'; }},
      {"identity, first byte", [](VornHeader& h) { h.identity.front() = 'u'; }},
      {"identity longer", [](VornHeader& h) { h.identity += std::string(400, 'x'); }},
      {"identity empty", [](VornHeader& h) { h.identity.clear(); }},
      {"fanout", [](VornHeader& h) { h.fanout = 2; }},
      {"version", [](VornHeader& h) { h.version = "3.4.4"; }},
      {"ttl", [](VornHeader& h) { h.ttl = 6; }},
      {"ttl zero", [](VornHeader& h) { h.ttl = 0; }},
      {"recv_from", [](VornHeader& h) { h.recv_from = 5; }},
      {"forward_to", [](VornHeader& h) { h.forward_to = 0; }},
      {"incoming_conn", [](VornHeader& h) { h.incoming_conn = 13; }},
      {"incoming_conn dropped", [](VornHeader& h) { h.incoming_conn.reset(); }},
      {"error", [](VornHeader& h) { h.error = false; }},
      {"MAC, one byte", [](VornHeader& h) { (*h.header_mac)[31] ^= 1; }},
      {"MAC, a middle byte", [](VornHeader& h) { (*h.header_mac)[13] ^= 0x80; }},
      {"MAC, one byte longer", [](VornHeader& h) { h.header_mac->push_back(0x42); }},
      {"MAC, the first half", [](VornHeader& h) { h.header_mac = SmallBytes(std::vector<std::uint8_t>(16, 0x42)); }},
      {"MAC dropped", [](VornHeader& h) { h.header_mac.reset(); }},
      {"end-to-end signature", [](VornHeader& h) { h.e2e_header_sig = Bytes{1, 2, 3}; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.field);
    VornHeader changed = flow_header();
    change.apply(changed);
    ASSERT_NE(changed, flow_header());
    // All alive at once, as the messages of a queued run are.
    const std::vector<Message> run = {publication(flow_header(), 1), publication(flow_header(), 2),
                                      publication(changed, 3), publication(changed, 4),
                                      publication(flow_header(), 5), publication(changed, 6)};
    EncodedHeaderMemo memo;
    for (std::size_t i = 0; i < run.size(); ++i) {
      EXPECT_EQ(to_hex(with_memo(run[i], memo)), to_hex(encode(run[i]))) << "message " << i;
    }
    EXPECT_EQ(memo.reused(), 4u);
  }
}

// A flow whose every header carries a fresh token never repeats a header: the
// memo stops keeping their bytes after a while, yet a flow whose headers repeat
// is learned again within kUnreusedToPause messages, and one that takes turns
// with the fresh flow is copied at every repeat. The bytes are the plain
// encoder's throughout.
TEST(EncodedHeaderMemo, FreshTokensInARowAreKeptOnlyNowAndThenAndARepeatingFlowIsStillLearned) {
  const auto fresh = [](std::size_t i) {
    VornHeader h = flow_header();
    h.identity = std::string(250, 'f') + std::to_string(i);
    return h;
  };
  struct Case {
    const char* name;
    std::size_t fresh_first;  // fresh-token headers before the rest
    std::size_t repeats;      // then copies of the flow's header...
    bool taking_turns;        // ...each after a fresh-token header of its own
    std::size_t most_kept;    // headers kept at most
    std::size_t least_reused;
  };
  constexpr std::size_t kPause = EncodedHeaderMemo::kUnreusedToPause;
  const Case cases[] = {
      {"fresh tokens alone", 300, 0, false, 300 / 4, 0},
      {"fresh tokens, then one header repeating", 300, 60, false, 300 / 4 + kPause + 1, 60 - kPause - 1},
      {"fresh tokens taking turns with a repeating header", 0, 100, true, 100 + 1, 99},
      {"fresh tokens, then taking turns", 200, 100, true, 200 / 4 + 100 + kPause + 1, 99 - kPause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> run;
    for (std::size_t i = 0; i < c.fresh_first; ++i) run.push_back(publication(fresh(i), static_cast<std::uint32_t>(i)));
    for (std::size_t i = 0; i < c.repeats; ++i) {
      if (c.taking_turns) run.push_back(publication(fresh(100000 + i), 7));
      run.push_back(publication(flow_header(), static_cast<std::uint32_t>(i)));
    }
    EncodedHeaderMemo memo;
    for (std::size_t i = 0; i < run.size(); ++i)
      ASSERT_EQ(to_hex(with_memo(run[i], memo)), to_hex(encode(run[i]))) << "message " << i;
    EXPECT_GT(memo.remembered(), 0u);
    EXPECT_LE(memo.remembered(), c.most_kept);
    EXPECT_GE(memo.reused(), c.least_reused);
  }
}

// Headers whose tokens were stamped by a provider that makes each token once
// (HeaderMark::stamp_fresh_identity): the memo tells two stampings apart by
// their marks alone, so an equal header of another stamping is encoded
// afresh, which only the marks can decide (its bytes are the same). One of
// the same stamping, or one where either has none, is still found. The bytes
// are the plain encoder's throughout.
TEST(EncodedHeaderMemo, TwoStampingsOfFreshTokensAreToldApartByTheirMarksAlone) {
  const auto stamped = [](const HeaderMark& stamping) {
    VornHeader h = flow_header();
    h.mark.stamp_fresh_identity(stamping);
    return h;
  };
  const HeaderMark one = HeaderMark::fresh();
  const HeaderMark two = HeaderMark::fresh();
  VornHeader unstamped = stamped(one);
  unstamped.mark.clear();
  struct Case {
    const char* name;
    VornHeader first;
    VornHeader second;
    std::size_t reused;
  };
  const Case cases[] = {
      {"two stampings", stamped(one), stamped(two), 0},
      {"one stamping", stamped(one), stamped(one), 1},
      {"a copy without the stamping", stamped(one), unstamped, 1},
      {"the stamped after the unstamped", unstamped, stamped(two), 1},
      {"neither stamped", unstamped, unstamped, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.first, c.second);
    const std::vector<Message> run = {publication(c.first, 1), publication(c.second, 2)};
    EncodedHeaderMemo memo;
    for (std::size_t i = 0; i < run.size(); ++i)
      EXPECT_EQ(to_hex(with_memo(run[i], memo)), to_hex(encode(run[i]))) << "message " << i;
    EXPECT_EQ(memo.reused(), c.reused);
  }
}

// Between two messages of one flow: a message of another kind, with the same
// header (its bytes are the same) or with none, and a larger publication, whose
// header the memo's buffer then held, before a smaller one.
TEST(EncodedHeaderMemo, ReuseAcrossOtherKindsAndSizesKeepsThePlainBytes) {
  VornHeader longer = flow_header();
  longer.identity.assign(2000, 'L');
  Subscribe subscribe;
  subscribe.header = flow_header();
  Message sub;
  sub.message_type = std::move(subscribe);
  Message ack;
  ack.message_type = SubscriptionAck{7, true, "fine"};
  const std::vector<Message> run = {publication(flow_header(), 1), sub,
                                    ack,
                                    publication(flow_header(), 2, 16384),
                                    publication(longer, 3),
                                    publication(flow_header(), 4, 0),
                                    publication(flow_header(), 5)};
  EncodedHeaderMemo memo;
  for (std::size_t i = 0; i < run.size(); ++i) {
    EXPECT_EQ(to_hex(with_memo(run[i], memo)), to_hex(encode(run[i]))) << "message " << i;
  }
  // The subscription, the 16 KiB publication, the empty one (the header
  // before the longer one) and the last one.
  EXPECT_EQ(memo.reused(), 4u);
}

// Vouched for (signing found the covered fields equal), a header is compared
// in the fields its tag does not cover only: one of them changed is encoded
// afresh, the same header is reused. The vouch holds for one header only.
TEST(EncodedHeaderMemo, AVouchedHeaderIsStillComparedInTheFieldsTheTagLeavesOut) {
  const std::vector<Change> uncovered = {
      {"incoming_conn", [](VornHeader& h) { h.incoming_conn = 99; }},
      {"version", [](VornHeader& h) { h.version = "9"; }},
      {"MAC", [](VornHeader& h) { (*h.header_mac)[0] ^= 1; }},
      {"MAC, its third word", [](VornHeader& h) { (*h.header_mac)[20] ^= 4; }},
      {"end-to-end signature", [](VornHeader& h) { h.e2e_header_sig = Bytes{4}; }},
  };
  for (const Change& change : uncovered) {
    SCOPED_TRACE(change.field);
    VornHeader changed = flow_header();
    change.apply(changed);
    const std::vector<Message> run = {publication(flow_header(), 1), publication(changed, 2),
                                      publication(changed, 3)};
    EncodedHeaderMemo memo;
    for (std::size_t i = 0; i < run.size(); ++i) {
      memo.vouch_covered_same(i > 0);
      EXPECT_EQ(to_hex(with_memo(run[i], memo)), to_hex(encode(run[i]))) << "message " << i;
    }
    EXPECT_EQ(memo.reused(), 1u);
  }
  // Not vouched for again, a header that differs in a covered field is not
  // taken for the last one.
  EncodedHeaderMemo memo;
  VornHeader other_ttl = flow_header();
  other_ttl.ttl += 1;
  const std::vector<Message> run = {publication(flow_header(), 1), publication(flow_header(), 2),
                                    publication(other_ttl, 3)};
  memo.vouch_covered_same(true);
  for (const Message& m : run) EXPECT_EQ(to_hex(with_memo(m, memo)), to_hex(encode(m)));
  EXPECT_EQ(memo.reused(), 1u);
}

// Copies of one reading (one mark), vouched for: the mark stands for the
// names, token, version and signature, the vouch for the covered fields, and
// what is left, the tag and the arrival connection, is still compared. The
// same header changed in place with its mark kept is encoded afresh too.
TEST(EncodedHeaderMemo, AVouchedCopyOfOneReadingIsStillComparedInItsTagAndConnection) {
  VornHeader marked = flow_header();
  marked.mark = HeaderMark::fresh();
  const std::vector<Change> left = {
      {"incoming_conn", [](VornHeader& h) { h.incoming_conn = 99; }},
      {"incoming_conn dropped", [](VornHeader& h) { h.incoming_conn.reset(); }},
      {"MAC, its first byte", [](VornHeader& h) { (*h.header_mac)[0] ^= 1; }},
      {"MAC, its last word", [](VornHeader& h) { (*h.header_mac)[30] ^= 4; }},
      {"MAC dropped", [](VornHeader& h) { h.header_mac.reset(); }},
  };
  for (const Change& change : left) {
    SCOPED_TRACE(change.field);
    VornHeader changed = marked;
    change.apply(changed);
    ASSERT_TRUE(changed.mark.same_as(marked.mark));
    const std::vector<Message> run = {publication(marked, 1), publication(marked, 2), publication(changed, 3),
                                      publication(changed, 4), publication(marked, 5)};
    EncodedHeaderMemo memo;
    for (std::size_t i = 0; i < run.size(); ++i) {
      memo.vouch_covered_same(i > 0);
      EXPECT_EQ(to_hex(with_memo(run[i], memo)), to_hex(encode(run[i]))) << "message " << i;
    }
    // The second copy of each; the last one repeats the header before the
    // last, which the vouch does not speak of.
    EXPECT_EQ(memo.reused(), 3u);
  }
  Message m = publication(marked, 1);
  EncodedHeaderMemo memo;
  (void)with_memo(m, memo);
  auto& header = *std::get<Publish>(*m.message_type).header;
  (*header.header_mac)[5] ^= 0xff;
  header.incoming_conn = 77;
  memo.vouch_covered_same(true);
  EXPECT_EQ(to_hex(with_memo(m, memo)), to_hex(encode(m)));
  EXPECT_EQ(memo.reused(), 0u);
}

// A memo never stands for a header it may no longer describe: the same header
// changed in place since it was encoded, or one forgotten by its writer.
TEST(EncodedHeaderMemo, AHeaderChangedInPlaceOrForgottenIsEncodedAfresh) {
  Message m = publication(flow_header(), 1);
  EncodedHeaderMemo memo;
  (void)with_memo(m, memo);
  (*std::get<Publish>(*m.message_type).header->header_mac)[0] ^= 0xff;
  EXPECT_EQ(to_hex(with_memo(m, memo)), to_hex(encode(m)));

  const Message again = publication(flow_header(), 2);
  memo.forget();
  EXPECT_EQ(to_hex(with_memo(again, memo)), to_hex(encode(again)));
  EXPECT_EQ(memo.reused(), 0u);
}

// A session's data: a fresh token in every message, so no header equals the
// one before it, each message a run of its own (the memo forgotten between
// them, the last header of a run not remembered), as a link writer sends one
// publication at a time. The names are the same from one message to the next
// and their bytes are copied; a name that differs in any part is written
// afresh, and the kept names stay through it; after enough of those in a row
// the new names are kept instead. Every message's bytes are the plain
// encoder's and decode to it.
TEST(EncodedHeaderMemo, NamesKeptAcrossRunsAreCopiedOnlyForEqualNames) {
  const std::vector<Change> changes = {
      {"source id, one bit", [](VornHeader& h) { h.source->name->name_id->id_1 ^= 1; }},
      {"source id, its high word", [](VornHeader& h) { h.source->name->name_id->id_0 ^= 1; }},
      {"source id dropped", [](VornHeader& h) { h.source->name->name_id.reset(); }},
      {"source hashed component", [](VornHeader& h) { h.source->name->component_0 ^= 1u << 20; }},
      {"source encoded part dropped", [](VornHeader& h) { h.source->name.reset(); }},
      {"source text, same length", [](VornHeader& h) { h.source->str_name->str_component_2 = "puc"; }},
      {"source text, first component", [](VornHeader& h) { h.source->str_name->str_component_0 = "orh"; }},
      {"destination text longer", [](VornHeader& h) { h.destination->str_name->str_component_1 = "ns-longer"; }},
      {"destination text emptied", [](VornHeader& h) { h.destination->str_name->str_component_2.clear(); }},
      {"destination texts dropped", [](VornHeader& h) { h.destination->str_name.reset(); }},
      {"destination id given", [](VornHeader& h) { h.destination->name->name_id = NameId{0, 1}; }},
      {"destination dropped", [](VornHeader& h) { h.destination.reset(); }},
      {"both dropped", [](VornHeader& h) { h.source.reset(), h.destination.reset(); }},
      {"the two swapped", [](VornHeader& h) { std::swap(h.source, h.destination); }},
  };
  std::size_t token = 0;
  const auto fresh = [&token](VornHeader h) {
    h.identity = "token-" + std::to_string(++token) + std::string(240, 'k');
    return h;
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.field);
    VornHeader changed = flow_header();
    change.apply(changed);
    ASSERT_TRUE(changed.source != flow_header().source || changed.destination != flow_header().destination);
    // The flow twice (the second copies the names), the changed names once
    // (the flow's stay kept: the next copies them), then the changed names
    // until they are kept and once more (copied), the flow again.
    std::vector<Message> run = {publication(fresh(flow_header()), 1), publication(fresh(flow_header()), 2),
                                publication(fresh(changed), 3), publication(fresh(flow_header()), 4)};
    for (std::uint32_t i = 0; i <= EncodedHeaderMemo::kNamesMissesToReplace; ++i)
      run.push_back(publication(fresh(changed), 5 + i));
    run.push_back(publication(fresh(flow_header()), 99));
    EncodedHeaderMemo memo;
    for (std::size_t i = 0; i < run.size(); ++i) {
      memo.forget();
      memo.vouch_last(true);
      const Bytes bytes = with_memo(run[i], memo);
      EXPECT_EQ(to_hex(bytes), to_hex(encode(run[i]))) << "message " << i;
      auto back = decode(bytes);
      ASSERT_TRUE(back.has_value()) << "message " << i;
      EXPECT_EQ(*back, run[i]) << "message " << i;
    }
    EXPECT_EQ(memo.names_reused(), 3u);
    EXPECT_EQ(memo.reused(), 0u);
  }
}

// The last header of a run is not remembered: the same header encoded next
// is written afresh. The vouch holds for one header only, whether that one
// was written afresh or copied from the memo.
TEST(EncodedHeaderMemo, TheHeaderVouchedLastIsNotRememberedAndTheVouchHoldsForOne) {
  VornHeader other_ttl = flow_header();
  other_ttl.ttl = 6;
  // Three messages with one header, two with another, all alive at once.
  const std::vector<Message> a = {publication(flow_header(), 1), publication(flow_header(), 2),
                                  publication(flow_header(), 3)};
  const std::vector<Message> b = {publication(other_ttl, 4), publication(other_ttl, 5)};
  EncodedHeaderMemo memo;
  const auto check = [&memo](const Message& m, std::size_t reused_after) {
    EXPECT_EQ(to_hex(with_memo(m, memo)), to_hex(encode(m)));
    EXPECT_EQ(memo.reused(), reused_after);
  };
  memo.vouch_last(true);
  check(a[0], 0);
  check(a[1], 0);  // a[0] was not remembered; a[1] is
  check(a[0], 1);
  memo.vouch_last(true);
  check(a[2], 2);  // copied, the vouch spent with it
  check(b[0], 2);
  check(b[1], 3);  // b[0] was remembered
}

}  // namespace
}  // namespace vorn::proto
