// The control plane's and the channel manager's API messages through our codec:
// the requests the command-line tool writes, what it reads from the answers
// (fields it does not know skipped, presence kept, unknown statuses kept), the
// decode errors, and every message against libprotobuf.
#include <gtest/gtest.h>

#include <functional>

#include "control_oracle.h"
#include "proto/control/codec.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using namespace vorn::proto::testing;
namespace cp = vorn::proto::controlplane;
namespace cm = vorn::proto::channel_manager;

// One row of the encoding table. The std::function hides the message type, so requests of
// different types fit in one vector; the expected bytes are hexadecimal text.
struct EncodeCase {
  const char* what;
  std::function<Bytes()> encode;
  const char* bytes;
};

template <class T>
EncodeCase encode_case(const char* what, T value, const char* bytes) {
  // The lambda keeps its own copy of the message and encodes it when the row is run, under that
  // row's trace, not while the table is being built.
  return EncodeCase{what, [value] { return encode_to_vec(value); }, bytes};
}

TEST(ControlApiCodec, RequestsEncodeAsTheServicesExpect) {
  // Optional fields that were never set must leave no bytes. Only fields 1 and 5 appear: 0a 01 63
  // is field 1 with one byte, "c", and 2a 01 78 is field 5 with "x".
  cm::CreateChannelCommand signed_only;
  signed_only.channel_name = "c";
  signed_only.signed_request = Bytes{'x'};
  // The counterpart: an optional field that is set is written even when it holds its default. The
  // empty callback becomes 1a 00, the zero time to live 20 00 and the empty signed record 2a 00,
  // so the receiver can tell them from absent ones.
  cm::CreateChannelCommand present_defaults;
  present_defaults.channel_name = "c";
  present_defaults.mls_enabled = true;
  present_defaults.owner_callback_name = "";
  present_defaults.ttl_seconds = 0;
  present_defaults.signed_request = Bytes{};
  cm::DeleteChannelCommand delete_c;
  delete_c.channel_name = "c";
  delete_c.signed_request = Bytes{};
  cm::AddParticipantCommand add;
  add.channel_name = "c";
  add.participant_name = "p";
  // 0xff can't occur in UTF-8 and 0x00 would end a C string, so a grant handled as text would be
  // refused or cut short.
  add.grant = Bytes{0xff, 0x00};
  // The channel name is left unset, so the bytes begin with field 2 (tag 12) and nothing marks the
  // gap.
  cm::DeleteParticipantCommand remove;
  remove.participant_name = "p";
  remove.grant = Bytes{'g'};

  // Fields without presence follow the other rule: an empty string is omitted. The empty first
  // filter of the link request leaves just 12 01 74, and a domain without a secret ends after its
  // name.
  const std::vector<EncodeCase> cases = {
      encode_case("list nodes", cp::ListNodesRequest{}, ""),
      encode_case("list segments", cp::ListSegmentsRequest{}, ""),
      encode_case("list domains", cp::ListDomainsRequest{}, ""),
      encode_case("list routes without filters", cp::ListRoutesRequest{}, ""),
      encode_case("list links with a target filter only", cp::ListLinksRequest{"", "t"}, "12 01 74"),
      encode_case("node routes", cp::ListNodeRoutesRequest{"n"}, "0a 01 6e"),
      encode_case("add domain", cp::AddDomainRequest{"d", "s"}, "0a 01 64 12 01 73"),
      encode_case("add domain without secret", cp::AddDomainRequest{"d", ""}, "0a 01 64"),
      encode_case("add topology link", cp::AddTopologyLinkRequest{"a", "b", "c"}, "0a 01 61 12 01 62 1a 01 63"),
      encode_case("list channels", cm::ListChannelsRequest{}, ""),
      encode_case("create: only the name and the signed record", signed_only, "0a 01 63 2a 01 78"),
      encode_case("create: present empty callback and zero time to live", present_defaults,
                  "0a 01 63 10 01 1a 00 20 00 2a 00"),
      encode_case("delete with an empty signed record", delete_c, "0a 01 63 12 00"),
      encode_case("add participant: the grant's bytes unchanged", add, "0a 01 63 12 01 70 1a 02 ff 00"),
      encode_case("delete participant without a channel", remove, "12 01 70 1a 01 67"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides pass through to_hex, so the spacing in the table doesn't matter and a mismatch
    // prints as readable bytes.
    EXPECT_EQ(to_hex(c.encode()), to_hex(hex(c.bytes)));
  }
}

// Bytes and the value they decode as, compared by their canonical texts (which
// show presence), or the error's text.
struct DecodeCase {
  // Names the row in the trace when its comparison fails.
  const char* what;
  const char* bytes;
  // Instantiated for the row's message type, this turns either outcome into text, so good answers
  // and errors share one table and one comparison.
  std::function<std::string(const Bytes&)> decode;
  std::string expected;
};

// Returns the canonical text of the value on success and the error's display text otherwise. An
// error row whose bytes decode after all therefore fails on the differing text.
template <class T>
std::string decoded(const Bytes& b) {
  auto got = decode_as<T>(b);
  return got ? canon(*got) : got.error().display();
}

// T is deduced from the expected value, which also selects the decoder. The expected text is made
// right here, so the value must be complete before the table is built.
template <class T>
DecodeCase decode_case(const char* what, const char* bytes, const T& expected) {
  return DecodeCase{what, bytes, &decoded<T>, canon(expected)};
}

// T appears in no parameter, so the caller has to name it: error_case<cp::NodeEntry>(...).
template <class T>
DecodeCase error_case(const char* what, const char* bytes, std::string display) {
  return DecodeCase{what, bytes, &decoded<T>, std::move(display)};
}

TEST(ControlApiCodec, AnswersDecodeAsTheToolReadsThem) {
  // In its row, 1a 01 78 is field 3 with one byte, which the decoder must step over by its length
  // to reach 20 01, status 1.
  cp::NodeEntry node;
  node.id = "n";
  node.status = 1;
  // A skipped number this time: 48 05 is field 9 with the varint 5, and 50 07 after it sets
  // last_updated to 7.
  cp::RouteEntry route;
  route.last_updated = 7;
  cp::NodeEntry unknown_status;
  unknown_status.status = 7;
  cm::CommandResponse ok;
  ok.success = true;
  // A present empty reason (1a 00) must not decode as an absent one; the successful response above
  // leaves the message absent.
  cm::CommandResponse refused;
  refused.error_msg = "";
  cm::ChannelInfo no_expiry;
  no_expiry.channel_name = "c";
  cm::ChannelInfo zero_expiry;
  zero_expiry.expires_at = 0;
  // The row sends error text "a", then "x", then "b", then "y". The single field keeps the later
  // "b", while the list gathers both names in order even though the fields are interleaved.
  cm::ListChannelsResponse lists;
  lists.error_msg = "b";
  lists.channel_name = {"x", "y"};
  cm::CreateChannelCommand opaque;
  opaque.signed_request = Bytes{0xff, 0x00};
  cp::SegmentEntry segment;
  segment.domains = {"a", "b"};
  // The edge travels as 1a 06 followed by six bytes, which are themselves fields 1 and 2 of the
  // nested message.
  segment.edges = {cp::SegmentEdge{"a", "b"}};

  // In a nested error the innermost field is named first, then the field that holds it. The same
  // bytes can be right or wrong by type: 1a 00 is an empty text in CommandResponse but a wire type
  // error in ChannelInfo, whose field 3 is a number. In the cut answer, 1a 02 announces two bytes
  // and only one follows.
  const std::vector<DecodeCase> cases = {
      decode_case("a node entry's field 3 is dropped", "0a 01 6e 1a 01 78 20 01", node),
      decode_case("a route entry's field 9 is dropped", "48 05 50 07", route),
      decode_case("an unknown node status is kept", "20 07", unknown_status),
      decode_case("an empty segment list", "", cp::SegmentListResponse{}),
      decode_case("an empty node entry", "", cp::NodeEntry{}),
      decode_case("repeated texts append, an edge is a message", "12 01 61 12 01 62 1a 06 0a 01 61 12 01 62",
                  segment),
      decode_case("a change applied, no error message", "10 01", ok),
      decode_case("a change refused with a present empty reason", "1a 00", refused),
      decode_case("a command response's field 1 is dropped", "08 00 10 01", ok),
      decode_case("a channel without expiry", "0a 01 63", no_expiry),
      decode_case("a channel expiring at 0", "18 00", zero_expiry),
      decode_case("an empty participant list", "", cm::ListParticipantsResponse{}),
      decode_case("an optional text present twice: the last wins; a list appends",
                  "12 01 61 1a 01 78 12 01 62 1a 01 79", lists),
      decode_case("a signed record is bytes, not text", "2a 02 ff 00", opaque),
      error_case<cm::ListChannelsResponse>(
          "a channel name that is not UTF-8", "1a 01 ff",
          "failed to decode Protobuf message: ListChannelsResponse.channel_name: invalid string value: data is not "
          "UTF-8 encoded"),
      error_case<cp::NodeEntry>("a node status sent as a length", "22 00",
                                "failed to decode Protobuf message: NodeEntry.status: invalid wire type: "
                                "LengthDelimited (expected Varint)"),
      error_case<cp::NodeEntry>("an endpoint that is not UTF-8", "12 03 0a 01 ff",
                                "failed to decode Protobuf message: ConnectionDetails.endpoint: NodeEntry.connections: "
                                "invalid string value: data is not UTF-8 encoded"),
      error_case<cp::RouteEntry>("a route name sent as a number", "30 01",
                                 "failed to decode Protobuf message: RouteEntry.name: invalid wire type: Varint "
                                 "(expected LengthDelimited)"),
      error_case<cp::RouteEntry>("a route name's encoded part sent as a number", "32 02 08 01",
                                 "failed to decode Protobuf message: Name.name: RouteEntry.name: invalid wire type: "
                                 "Varint (expected LengthDelimited)"),
      error_case<cm::ChannelInfo>("an expiry sent as a length", "1a 00",
                                  "failed to decode Protobuf message: ChannelInfo.expires_at: invalid wire type: "
                                  "LengthDelimited (expected Varint)"),
      error_case<cm::CommandResponse>("a cut answer", "1a 02 61",
                                      "failed to decode Protobuf message: CommandResponse.error_msg: buffer underflow"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.decode(hex(c.bytes)), c.expected);
  }
}

TEST(ControlApiCodec, StatusNumbersReadAsTheToolTellsThemApart) {
  using cp::variant_name_of_link_status;
  using cp::variant_name_of_node_status;
  using cp::variant_name_of_route_status;
  // The same number means different things by kind: 2 is Applied for a link, Failed for a route
  // and NotConnected for a node, so the three lookups can't stand in for one another.
  EXPECT_EQ(variant_name_of_link_status(2), "Applied");
  EXPECT_EQ(variant_name_of_route_status(2), "Failed");
  EXPECT_EQ(variant_name_of_route_status(1), "Applied");
  EXPECT_EQ(variant_name_of_route_status(4), "Pending");
  EXPECT_EQ(variant_name_of_node_status(2), "NotConnected");
  // Decoding keeps unknown numbers, so the lookups must accept any int32, negative ones included,
  // and answer nullopt where there is no name.
  for (const std::int32_t unknown : {0, 5, 7, -1}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(variant_name_of_node_status(unknown), std::nullopt);
    EXPECT_EQ(variant_name_of_link_status(unknown), std::nullopt);
    EXPECT_EQ(variant_name_of_route_status(unknown), std::nullopt);
  }
}

TEST(ControlApiCodecOracle, RandomValuesOfEveryMessageTravelBothWays) {
  Randomizer random(20270103);
  // One generic lambda serves both message lists below. Its early return ends the loop for the
  // current type only.
  const auto run = [&]<class T>() {
    for (int i = 0; i < 150; ++i) {
      const T value = random.make<T>();
      check_against_lib(value, std::string(vorn::proto::wire::Schema<T>::name) + " #" + std::to_string(i));
      if (::testing::Test::HasFatalFailure()) return;
    }
  };
  vorn::proto::wire::for_each_type<vorn::proto::wire::ControlPlaneMessages>(run);
  vorn::proto::wire::for_each_type<vorn::proto::wire::ChannelManagerMessages>(run);
}

}  // namespace
