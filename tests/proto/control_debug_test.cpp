// Debug forms of the control-plane messages, as log events print them: absent
// parts as None, directions by name or number, secrets by length only.
#include <gtest/gtest.h>

#include "proto/control/codec.h"

namespace {

using namespace vorn::proto;
namespace ctl = vorn::proto::controller;

// The text is produced while the table is built, so the messages must be filled in before that
// point.
struct DebugCase {
  const char* what;
  std::string got;
  const char* expected;
};

TEST(ControlDebug, RoutesConnectionsAndSecretsPrintAsLogsShowThem) {
  ctl::Route full;
  full.name = Name::from_strings("org", "ns", "svc");
  // With the encoded part removed, a present Name prints None for one member and Some for the
  // other.
  full.name->name.reset();
  full.link_id = "l-1";
  // Zero is a real direction here: set, it prints Some(Outgoing), while an unset direction prints
  // None.
  full.direction = 0;
  ctl::Route unknown_direction;
  // A number without a name still prints inside Some, so it isn't mistaken for an absent
  // direction.
  unknown_direction.direction = 7;
  ctl::Route incoming;
  incoming.link_id = "";
  incoming.direction = 1;
  ctl::RegisterNodeRequest reg;
  reg.node_id = "n";
  reg.credentials = "eyJ.token.sig";
  ctl::Ack ack;
  ack.messages = {"a", "b\"c"};

  // The redacted lengths count the bytes of the hidden text: {"password":"x"} has 16 and
  // eyJ.token.sig has 13. An absent text prints None, a present empty one Some(""), and a quote
  // inside a text is escaped.
  const std::vector<DebugCase> cases = {
      {"an empty route", debug_string(ctl::Route{}), "Route { name: None, link_id: None, direction: None }"},
      {"a full route", debug_string(full),
       "Route { name: Some(Name { name: None, str_name: Some(StringName { str_component_0: \"org\", "
       "str_component_1: \"ns\", str_component_2: \"svc\" }) }), link_id: Some(\"l-1\"), direction: "
       "Some(Outgoing) }"},
      {"an unknown direction is its number", debug_string(unknown_direction),
       "Route { name: None, link_id: None, direction: Some(7) }"},
      {"incoming, with a present empty link", debug_string(incoming),
       "Route { name: None, link_id: Some(\"\"), direction: Some(Incoming) }"},
      {"a connection's configuration is shown by length", debug_string(ctl::Connection{"l", "{\"password\":\"x\"}"}),
       "Connection { link_id: \"l\", config_data: <redacted: 16 bytes> }"},
      {"a registration's token is shown by length", debug_string(reg),
       "RegisterNodeRequest { node_id: \"n\", connection_details: [], domain_name: None, connections: [], routes: "
       "[], credentials: <redacted: 13 bytes> }"},
      {"repeated texts, quoted", debug_string(ack),
       "Ack { original_message_id: \"\", success: false, messages: [\"a\", \"b\\\"c\"] }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }
}

}  // namespace
