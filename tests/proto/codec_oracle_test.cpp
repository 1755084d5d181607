// Our codec against libprotobuf's generated classes, in both directions.
#include <gtest/gtest.h>

#include "oracle.h"
#include "proto/codec.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using namespace vorn::proto::testing;

// True when no Message.metadata sits anywhere in T (only Message has a map).
template <class T>
constexpr bool has_map = std::is_same_v<T, Message>;

// An ASSERT that fails in here returns from this function only, so a caller that loops must test
// HasFatalFailure before going on to its next value.
template <class T>
void check_both_ways(const T& value, const std::string& what) {
  SCOPED_TRACE(what);
  using Lib = typename LibOf<T>::type;
  const Bytes ours = encode_to_vec(value);
  // A nested message's length stands before its bytes on the wire, so measuring and writing must
  // agree exactly.
  ASSERT_EQ(ours.size(), encoded_len(value));

  Lib lib;
  ASSERT_TRUE(lib.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  EXPECT_EQ(lib_canon(lib), canon(value));

  const std::string theirs = lib.SerializeAsString();
  // Protobuf leaves the order of map entries open, so two correct encoders may differ on a
  // Message. The byte comparison is skipped for that type even when its metadata is empty; the
  // decoded values are still compared below.
  if constexpr (!has_map<T>) {
    // Without a map, both encoders write the same canonical bytes.
    EXPECT_EQ(to_hex(Bytes(theirs.begin(), theirs.end())), to_hex(ours));
  }
  if constexpr (std::is_same_v<T, Message>) {
    // The writer's path: measured once, then written in place into a larger
    // buffer, touching exactly its own bytes.
    const MessageEncoder encoder(value);
    ASSERT_EQ(encoder.size(), ours.size());
    // One guard byte on either side: a message of 10 bytes gets a buffer of 12 and fills indexes 1
    // to 10, so a stray write at index 0 or 11 shows as a changed 0xEE.
    Bytes framed(encoder.size() + 2, 0xEE);
    encoder.write_to(framed.data() + 1);
    EXPECT_EQ(framed.front(), 0xEE);
    EXPECT_EQ(framed.back(), 0xEE);
    EXPECT_EQ(to_hex(Bytes(framed.begin() + 1, framed.end() - 1)), to_hex(ours));
  }
  auto back = decode_as<T>(std::span(reinterpret_cast<const std::uint8_t*>(theirs.data()), theirs.size()));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(canon(*back), canon(value));
  EXPECT_EQ(*back, value);
}

TEST(CodecOracle, RandomValuesOfEveryMessageTravelBothWays) {
  Randomizer random(20261231);
  vorn::proto::wire::for_each_type<vorn::proto::wire::AllMessages>([&]<class T>() {
    for (int i = 0; i < 150; ++i) {
      const T value = random.make<T>();
      check_both_ways(value, std::string(vorn::proto::wire::Schema<T>::name) + " #" + std::to_string(i));
      // This return leaves the lambda for the current type only. The failure stays recorded for
      // the test, so a later type would stop after its first value.
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

// Numbers of every bit width and its neighbours, and lengths on both sides of
// each varint length step, written as libprotobuf writes them: the measure of
// a varint and its bytes must agree at every boundary.
TEST(CodecOracle, VarintBoundariesInNumbersAndLengths) {
  // The loop below starts at 1 and ends at 2^63 + 1, so zero and the all-ones value are added
  // here. At bits = 7 it adds 127, 128 and 129, where a varint grows from one byte to two.
  std::vector<std::uint64_t> numbers = {0, ~std::uint64_t{0}};
  for (int bits = 1; bits < 64; ++bits) {
    const std::uint64_t edge = std::uint64_t{1} << bits;
    numbers.insert(numbers.end(), {edge - 1, edge, edge + 1});
  }
  for (const std::uint64_t n : numbers) {
    check_both_ways(HeartbeatPayload{n}, "epoch " + std::to_string(n));
    Publish p;
    p.header = VornHeader::make(Name::from_strings("o", "n", "s"), Name::from_strings("o", "n", "d"), "t");
    p.header->forward_to = n;
    p.header->source->name->component_1 = n;
    // The 32-bit fields get the low and the high half of n: for 2^32 + 1 both are 1, for 2^32 they
    // are 0 and 1.
    p.session = SessionHeader{1, 1, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n >> 32)};
    check_both_ways(wrap(p), "publish numbers " + std::to_string(n));
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                std::size_t{127}, std::size_t{128}, std::size_t{129}, std::size_t{16383},
                                std::size_t{16384}, std::size_t{16385}, std::size_t{70000}}) {
    Publish p;
    // The remainders keep the name and the type short while the payload grows. At 128 all three
    // are 128 long; at 70000 the name part has 100 letters and the type is empty.
    p.header = VornHeader::make(Name::from_strings("org", std::string(len % 300, 'n'), "s"),
                                Name::from_strings("org", "ns", "d"), std::string(len % 200, 't'));
    p.msg = Content::from_application_payload(ApplicationPayload::make("bytes", Bytes(len, 0x5A)));
    check_both_ways(wrap(p), "payload " + std::to_string(len));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(CodecOracle, RepresentativeMessages) {
  VornHeader h;
  h.source = Name::from_strings("org", "default", "alice");
  // The id has a different bit set in each 64-bit half, so a lost or swapped half would change the
  // value.
  h.destination = *Name::from_strings("org", "default", "bob").with_id((u128{1} << 64) | 2);
  h.identity = "eyJhbGciOi.token.sig";
  h.fanout = 1;
  h.version = "3.4.3";
  h.ttl = 8;
  h.incoming_conn = 0;
  h.header_mac = Bytes(32, 0xAB);

  Publish p;
  p.header = h;
  p.session = SessionHeader{1, 1, 42, 7};
  p.msg = Content::from_application_payload(ApplicationPayload::make("text/plain", Bytes(1024, 'x')));
  Message publish = wrap(p);
  publish.metadata["PUBLISH_TO"] = "1";
  publish.metadata["vorn-payload-sig"] = "c2ln";
  check_both_ways(publish, "publish");

  Message link = wrap(Link{LinkType{LinkNegotiationPayload{
      "5b1a9f0e-0000-4000-8000-000000000001", "3.4.3", true, Bytes(32, 1), 2, "node-a", "prod",
      Bytes(1088, 3)}}});
  link.metadata["k"] = "v";
  check_both_ways(link, "link");

  GroupUpdatePayload gu;
  gu.op = 2;
  gu.participant = Participant{Name::from_strings("a", "b", "c"), ParticipantSettings{true, true}, 1};
  // The first participant has nothing set. It must still be written as an element of length zero,
  // or the list would come back one shorter. The second is copied from the optional filled just
  // above, which must be set before it is dereferenced.
  gu.participants = {Participant{}, *gu.participant};
  gu.mls = MlsPayload{9, Bytes(5, 9)};
  check_both_ways(publish_with_content(command(gu)), "group update");
  check_both_ways(wrap(SubscriptionAck{~std::uint64_t{0}, false, "no route \"x\"\n"}), "ack");
}

}  // namespace
