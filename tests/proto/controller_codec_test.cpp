// The control channel's messages through our codec: the bytes the control plane
// and the node must agree on, what decoding keeps, merges and skips, the errors
// with their paths, and every message against libprotobuf.
#include <gtest/gtest.h>

#include <functional>

#include "control_oracle.h"
#include "proto/control/codec.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using namespace vorn::proto::controller;
using namespace vorn::proto::testing;

ControlMessage with_payload(std::string id, std::optional<Payload> payload) {
  ControlMessage m;
  m.message_id = std::move(id);
  m.payload = std::move(payload);
  return m;
}

// One value and the bytes it must encode as; every case also decodes back to
// the value.
struct EncodeCase {
  const char* what;
  std::function<Bytes()> encode;
  std::function<bool(std::span<const std::uint8_t>)> decodes_back;
  const char* bytes;
};

template <class T>
EncodeCase encode_case(const char* what, T value, const char* bytes) {
  return EncodeCase{what, [value] { return encode_to_vec(value); },
                    [value](std::span<const std::uint8_t> in) {
                      auto back = decode_as<T>(in);
                      return back && *back == value;
                    },
                    bytes};
}

TEST(ControllerCodec, ValuesEncodeAsTheChannelExpects) {
  Route empty_link;
  empty_link.link_id = "";
  Route outgoing;
  outgoing.direction = static_cast<std::int32_t>(Direction::Outgoing);
  Route sign_widened;
  sign_widened.direction = -1;
  ConnectionEntry plain_outgoing;
  plain_outgoing.direction = static_cast<std::int32_t>(Direction::Outgoing);
  ConnectionEntry unknown_direction;
  unknown_direction.direction = 7;
  RouteListResponse routes_done;
  routes_done.done = true;
  ConnectionListResponse connections_done;
  connections_done.done = true;
  RegisterNodeRequest default_details;
  default_details.connection_details.emplace_back();
  ConnectionDetails empty_metadata;
  empty_metadata.metadata.emplace();
  ConfigurationCommandAck ack_of_x;
  ack_of_x.original_message_id = "x";
  ConnectionEntry entry;
  entry.id = 300;
  entry.connection_type = static_cast<std::int32_t>(ConnectionKind::Edge);
  entry.link_id = "l";
  entry.peer_node_id = "";
  RegisterNodeRequest registration;
  registration.node_id = "n";
  registration.domain_name = "";
  registration.credentials = "t";
  Ack ack;
  ack.success = true;
  ack.messages = {"a", "", "b"};

  const std::vector<EncodeCase> cases = {
      encode_case("route list request", with_payload("a", RouteListRequest{}), "0a 01 61 22 00"),
      encode_case("connection list request", with_payload("a", ConnectionListRequest{}), "0a 01 61 32 00"),
      encode_case("empty envelope", ControlMessage{}, ""),
      encode_case("member 20 has a two-byte key", with_payload("", ack_of_x), "a2 01 03 0a 01 78"),
      encode_case("route without link or direction", Route{}, ""),
      encode_case("route with a present empty link", empty_link, "12 00"),
      encode_case("route with a present Outgoing direction", outgoing, "18 00"),
      encode_case("a negative direction is widened with its sign", sign_widened,
                  "18 ff ff ff ff ff ff ff ff ff 01"),
      encode_case("entry's plain Outgoing direction is not written", plain_outgoing, ""),
      encode_case("an unknown direction is written as it is", unknown_direction, "28 07"),
      encode_case("entry's optionals written when present, even empty", entry,
                  "08 ac 02 10 03 22 01 6c 32 00"),
      encode_case("last route list response", routes_done, "18 01"),
      encode_case("last connection list response", connections_done, "18 01"),
      encode_case("default connection details are still an element", default_details, "12 00"),
      encode_case("present empty metadata", empty_metadata, "32 00"),
      encode_case("registration", registration, "0a 01 6e 1a 00 32 01 74"),
      encode_case("repeated texts, the empty one too", ack, "10 01 1a 01 61 1a 00 1a 01 62"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes got = c.encode();
    EXPECT_EQ(to_hex(got), to_hex(hex(c.bytes)));
    EXPECT_TRUE(c.decodes_back(got));
  }
}

// Bytes that are not what our encoder writes, and the value they decode as.
struct DecodeCase {
  const char* what;
  const char* bytes;
  ControlMessage expected;
};

TEST(ControllerCodec, DecodingMergesReplacesAndSkipsAsTheWireRulesSay) {
  ConfigurationCommand both;
  both.connections_to_delete = {"a", "b"};
  Route merged_route;
  merged_route.link_id = "";
  merged_route.direction = 1;
  RouteAck merged_ack;
  merged_ack.route = merged_route;
  ConfigurationCommandAck route_status;
  route_status.routes_status = {merged_ack};
  ConnectionEntry skipped_seven;
  skipped_seven.id = 5;
  RegisterNodeRequest merged_metadata;
  // Two structs of one entry each, {"k": "v"} and {"l": "w"}.
  merged_metadata.connection_details.emplace_back().metadata =
      OpaqueMessage{hex("0a 08 0a 01 6b 12 03 1a 01 76  0a 08 0a 01 6c 12 03 1a 01 77")};

  const std::vector<DecodeCase> cases = {
      {"no bytes", "", ControlMessage{}},
      {"member 2 then member 3: the last member wins", "12 00 1a 00", with_payload("", Ack{})},
      {"two occurrences of member 2 merge in order", "12 03 22 01 61 12 03 22 01 62", with_payload("", both)},
      {"field 12 is skipped", "0a 01 61 62 02 08 01", with_payload("a", std::nullopt)},
      {"a group in an unused number is skipped", "0a 01 61 7b 08 01 7c", with_payload("a", std::nullopt)},
      {"a plain field: the last occurrence wins", "0a 01 61 0a 01 62", with_payload("b", std::nullopt)},
      {"fields out of order", "22 00 0a 01 61", with_payload("a", RouteListRequest{})},
      {"an empty request ignores its content", "22 04 08 01 12 00", with_payload("", RouteListRequest{})},
      {"a message field present twice is merged",
       "a2 01 0a 1a 08 0a 02 12 00 0a 02 18 01", with_payload("", route_status)},
      {"unknown field 7 of an entry is skipped", "3a 06 12 04 38 01 08 05",
       with_payload("", ConnectionListResponse{"", {skipped_seven}, false})},
      {"metadata present twice: its fields gather, as a merge of the two",
       "42 1a 12 18 32 0a 0a 08 0a 01 6b 12 03 1a 01 76 32 0a 0a 08 0a 01 6c 12 03 1a 01 77", with_payload("", merged_metadata)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_as<ControlMessage>(hex(c.bytes));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(canon(*got), canon(c.expected));
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(ControllerCodec, UnknownEnumNumbersSurviveBothWays) {
  for (const std::int32_t n : {2, 7, -3, 2147483647}) {
    SCOPED_TRACE(n);
    ConnectionEntry e;
    e.direction = n;
    e.connection_type = n;
    Route r;
    r.direction = n;
    ConnectionDetails d;
    d.auth_method = n;
    auto e2 = decode_as<ConnectionEntry>(encode_to_vec(e));
    auto r2 = decode_as<Route>(encode_to_vec(r));
    auto d2 = decode_as<ConnectionDetails>(encode_to_vec(d));
    ASSERT_TRUE(e2 && r2 && d2);
    EXPECT_EQ(e2->direction, n);
    EXPECT_EQ(e2->connection_type, n);
    EXPECT_EQ(r2->direction, n);
    EXPECT_EQ(d2->auth_method, n);
  }
}

struct ErrorCase {
  const char* what;
  const char* bytes;
  const char* display;
};

TEST(ControllerCodec, BadBytesFailWithTheFaultAndThePathOfFields) {
  const std::vector<ErrorCase> cases = {
      {"message id not UTF-8", "0a 01 ff",
       "failed to decode Protobuf message: ControlMessage.message_id: invalid string value: data is not UTF-8 "
       "encoded"},
      {"message id with wire type 0", "08 01",
       "failed to decode Protobuf message: ControlMessage.message_id: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"a registration's connection with a bad link id", "42 05 22 03 22 01 ff",
       "failed to decode Protobuf message: ConnectionEntry.link_id: RegisterNodeRequest.connections: "
       "ControlMessage.payload: invalid string value: data is not UTF-8 encoded"},
      {"a member with wire type 0", "10 01",
       "failed to decode Protobuf message: ControlMessage.payload: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"a route's direction as a length", "42 04 2a 02 1a 00",
       "failed to decode Protobuf message: Route.direction: RegisterNodeRequest.routes: ControlMessage.payload: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"a member longer than the input", "12 05 22 01 61", "failed to decode Protobuf message: "
                                                          "ControlMessage.payload: buffer underflow"},
      {"a field running past its message", "12 02 22 03 61 62 63",
       "failed to decode Protobuf message: ControlMessage.payload: delimited length exceeded"},
      {"a cut text", "0a 05 61", "failed to decode Protobuf message: ControlMessage.message_id: buffer underflow"},
      {"tag 0", "00", "failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 6", "0e", "failed to decode Protobuf message: invalid wire type value: 6"},
      {"a key above 32 bits", "80 80 80 80 80 01", "failed to decode Protobuf message: invalid key value: 34359738368"},
      {"a varint of eleven bytes", "3a 0e 12 0c 08 ff ff ff ff ff ff ff ff ff ff 01",
       "failed to decode Protobuf message: ConnectionEntry.id: ConnectionListResponse.entries: "
       "ControlMessage.payload: invalid varint"},
      {"a cut key", "80", "failed to decode Protobuf message: invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_as<ControlMessage>(hex(c.bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.display);
  }
}

TEST(ControllerCodec, MergeAddsToAValueAndAFailureLeavesItAsItWas) {
  ConfigurationCommand first;
  first.connections_to_delete = {"a"};
  ControlMessage m = with_payload("id", first);
  ASSERT_TRUE(merge(m, hex("12 03 22 01 62")));
  ConfigurationCommand both;
  both.connections_to_delete = {"a", "b"};
  EXPECT_EQ(m, with_payload("id", both));

  const ControlMessage before = m;
  EXPECT_FALSE(merge(m, hex("12 03 22 01 63 0a 01 ff")));
  EXPECT_EQ(m, before);

  ASSERT_TRUE(merge(m, hex("1a 02 10 01")));
  Ack ack;
  ack.success = true;
  EXPECT_EQ(m, with_payload("id", ack));
}

TEST(ControllerCodec, EncodingIntoTooSmallABufferWritesNothing) {
  const ControlMessage m = with_payload("abc", RouteListRequest{});
  ASSERT_EQ(encoded_len(m), 7u);
  Bytes small(6, 0xEE);
  auto failed = encode_into(m, std::span(small));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (EncodeError{7, 6}));
  EXPECT_EQ(small, Bytes(6, 0xEE));
  Bytes exact(7, 0xEE);
  auto written = encode_into(m, std::span(exact));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 7u);
  EXPECT_EQ(to_hex(exact), "0A 03 61 62 63 22 00");
}

TEST(ControllerCodecOracle, RandomValuesOfEveryMessageTravelBothWays) {
  Randomizer random(20270102);
  vorn::proto::wire::for_each_type<vorn::proto::wire::ControllerMessages>([&]<class T>() {
    for (int i = 0; i < 150; ++i) {
      const T value = random.make<T>();
      check_against_lib(value, std::string(vorn::proto::wire::Schema<T>::name) + " #" + std::to_string(i));
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

TEST(ControllerCodecOracle, LibprotobufReadsTheMetadataAsAStruct) {
  ::controller::proto::v1::ConnectionDetails lib;
  lib.set_endpoint("127.0.0.1:46357");
  auto& fields = *lib.mutable_metadata()->mutable_fields();
  fields["trust"].set_string_value("example.org");
  const std::string bytes = lib.SerializeAsString();
  auto ours = decode_as<ConnectionDetails>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(ours) << ours.error().display();
  ASSERT_TRUE(ours->metadata);
  const Bytes again = encode_to_vec(*ours);
  ::controller::proto::v1::ConnectionDetails back;
  ASSERT_TRUE(back.ParseFromArray(again.data(), static_cast<int>(again.size())));
  EXPECT_EQ(back.metadata().fields().at("trust").string_value(), "example.org");
  EXPECT_EQ(back.endpoint(), "127.0.0.1:46357");
}

}  // namespace
