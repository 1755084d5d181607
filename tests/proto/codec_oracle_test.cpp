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

template <class T>
void check_both_ways(const T& value, const std::string& what) {
  SCOPED_TRACE(what);
  using Lib = typename LibOf<T>::type;
  const Bytes ours = encode_to_vec(value);
  ASSERT_EQ(ours.size(), encoded_len(value));

  Lib lib;
  ASSERT_TRUE(lib.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  EXPECT_EQ(lib_canon(lib), canon(value));

  const std::string theirs = lib.SerializeAsString();
  if constexpr (!has_map<T>) {
    // Without a map, both encoders write the same canonical bytes.
    EXPECT_EQ(to_hex(Bytes(theirs.begin(), theirs.end())), to_hex(ours));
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
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

TEST(CodecOracle, RepresentativeMessages) {
  VornHeader h;
  h.source = Name::from_strings("org", "default", "alice");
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
  gu.participants = {Participant{}, *gu.participant};
  gu.mls = MlsPayload{9, Bytes(5, 9)};
  check_both_ways(publish_with_content(command(gu)), "group update");
  check_both_ways(wrap(SubscriptionAck{~std::uint64_t{0}, false, "no route \"x\"\n"}), "ack");
}

}  // namespace
