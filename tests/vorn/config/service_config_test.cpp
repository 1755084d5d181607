/*
 * Covers one service entry of the node file from YAML text to a checked configuration. Reading and
 * validation are separate steps: from_value refuses wrong keys and types, while validate runs on
 * an entry that was read and finds settings that do not fit together. The tests follow the same
 * order, with defaults and sections first, then read errors, then validation errors with their
 * causes. The remaining ones check what is derived from an entry: the data path's slow-consumer
 * settings and an auth configuration bound to the node's identity.
 */
#include "vorn/config/service_config.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "datapath/message_processor.h"
#include "test_util.h"

namespace vorn::vorn {
namespace {

using testing::error_of;
using testing::Rejection;
using testing::yaml;

// Takes the body of one entry, without the service id that stands above it in a node file.
config::ReadResult<ServiceConfiguration> read(std::string_view text) {
  return ServiceConfiguration::from_value(yaml(text));
}

// A generated id is "node-" (5 characters) and 36 more, 41 in all, with a dash after the first
// eight of those, at index 5 + 8 = 13. The length is tested first, so the index is in range by the
// time it is used.
bool is_generated_node_id(const std::string& id) { return id.size() == 41 && id.rfind("node-", 0) == 0 && id[13] == '-'; }

// With no node id given, one id is drawn and serves as both node id and component name. Two reads
// of the same text must differ, so nothing may cache the id or derive it from the input.
TEST(ServiceEntry, NullEntryIsEveryDefaultWithAFreshNodeId) {
  auto a = read("~");
  auto b = read("~");
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(is_generated_node_id(a->node_id)) << a->node_id;
  EXPECT_NE(a->node_id, b->node_id);
  EXPECT_EQ(a->component_name, a->node_id);
  EXPECT_FALSE(a->domain_name || a->auth || a->peers);
  EXPECT_TRUE(a->dataplane.is_default());
  EXPECT_TRUE(a->controller.is_default());
  EXPECT_EQ(a->default_gateway, DefaultGatewayMode::Auto);
}

// Setting `node_id` does not set the component name, which is still a generated one. Code that
// needs the configured id must therefore read node_id.
TEST(ServiceEntry, AGivenNodeIdStillDrawsTheComponentName) {
  for (std::string_view text : {"node_id: node-east-1", "node_id: '42'", "node_id: ''"}) {
    auto s = read(text);
    ASSERT_TRUE(s.has_value()) << text << ": " << s.error().display();
    // The expected id comes from the parsed YAML itself, so the quoted '42' stays text and an
    // empty string is kept as given, not replaced by a generated id.
    EXPECT_EQ(s->node_id, yaml(text).entries().front().second.s) << text;
    EXPECT_TRUE(is_generated_node_id(s->component_name)) << s->component_name;
  }
}

// Fills each section at once, so a key stored in the wrong section would show. The unquoted `off`
// has to arrive as a name; YAML 1.1 rules would make it a boolean. A null `outbound_clients` is an
// empty list.
TEST(ServiceEntry, ReadsEverySection) {
  auto s = read(
      "node_id: n1\ndomain_name: acme\nauth: {type: shared_secret, secret: s3cret}\ndefault_gateway: off\n"
      "dataplane:\n  enforce_pqc: true\n  servers: [{endpoint: 127.0.0.1:46357}]\n"
      "  clients: [{endpoint: 'http://127.0.0.1:1'}, {endpoint: 'http://127.0.0.1:2'}]\n  outbound_clients: ~\n"
      "controller: {clients: [{endpoint: 'http://cp:50051'}]}\n"
      "peers: {discovery: {type: kubernetes, namespace: ns, service_name: vorn, port: 46357}}\n");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->domain_name, "acme");
  ASSERT_TRUE(s->auth.has_value());
  EXPECT_EQ(std::get<config::auth::SharedSecretConfig>(s->auth->kind).secret, "s3cret");
  EXPECT_EQ(s->default_gateway, DefaultGatewayMode::Off);
  EXPECT_TRUE(s->dataplane.enforce_pqc);
  ASSERT_EQ(s->dataplane.servers.size(), 1u);
  ASSERT_EQ(s->dataplane.clients.size(), 2u);
  EXPECT_EQ(s->dataplane.clients[1].endpoint, "http://127.0.0.1:2");
  EXPECT_TRUE(s->dataplane.outbound_clients.empty());
  EXPECT_FALSE(s->controller.is_default());
  ASSERT_TRUE(s->peers.has_value());
  EXPECT_EQ(std::get<KubernetesDiscovery>(s->peers->discovery.kind).port, 46357);
}

// The slow-consumer rule a node runs is read from its first data-plane
// server's settings, and its defaults are the data path's.
TEST(ServiceEntry, TheSlowConsumerRuleComesFromTheFirstDataPlaneServer) {
  // Returns a value, so it cannot use ASSERT_*, which needs a void function. A text that fails to
  // read is recorded as a failure, and the default settings are returned in place of dereferencing
  // an error or an empty server list.
  const auto rule_of = [](std::string_view text) {
    auto s = read(text);
    EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().display());
    if (!s || s->dataplane.servers.empty()) return datapath::ProcessorSettings{};
    return datapath::ProcessorSettings::with_server_config(s->node_id, "", s->dataplane.servers.front(), false, true);
  };
  // The second server sets none of these keys, so taking the rule from the last server, or merging
  // the two, would bring back defaults and fail. The write deadline of 1m must come out as 60000
  // ms.
  const auto set = rule_of(
      "dataplane:\n  servers:\n    - endpoint: 127.0.0.1:1\n      full_link_wait: 40ms\n      write_deadline: 1m\n"
      "      max_parked_bytes: 65536\n      wait_for_full_links: true\n    - endpoint: 127.0.0.1:2\n");
  EXPECT_EQ(set.full_link_wait, std::chrono::milliseconds(40));
  EXPECT_EQ(set.write_deadline, std::chrono::milliseconds(60000));
  EXPECT_EQ(set.slow_link_allowance, 65536u);
  EXPECT_TRUE(set.wait_for_full_links);
  const auto unset = rule_of("dataplane:\n  servers:\n    - endpoint: 127.0.0.1:1\n");
  // Compared with the data path's own struct and not with numbers, so changing a default there
  // needs no change here, while a separate default in the server settings would be caught.
  const datapath::SlowConsumerRule defaults;
  EXPECT_EQ(unset.full_link_wait, defaults.full_link_wait);
  EXPECT_EQ(unset.write_deadline, defaults.write_deadline);
  EXPECT_EQ(unset.slow_link_allowance, defaults.slow_link_allowance);
  EXPECT_EQ(unset.wait_for_full_links, defaults.wait_for_full_links);
}

// A null section reads as if it were absent. This holds for the sections and `domain_name` only:
// `node_id`, `default_gateway` and `enforce_pqc` refuse a null, as the table of rejections shows.
TEST(ServiceEntry, NullSectionsAreTheirDefaults) {
  auto s = read("dataplane: ~\ncontroller: ~\nauth: ~\npeers: ~\ndomain_name: ~\n");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_TRUE(s->dataplane.is_default());
  EXPECT_TRUE(s->controller.is_default());
  EXPECT_FALSE(s->auth || s->peers || s->domain_name);
}

// How many routes the control planes may set: 100,000 unless the controller
// section says otherwise; a negative or text value is refused.
TEST(ServiceEntry, TheControllersRouteLimitHasADefault) {
  auto unset = read("controller: {}");
  ASSERT_TRUE(unset.has_value()) << unset.error().display();
  EXPECT_EQ(unset->controller.max_routes, 100000u);
  auto set = read("controller: {max_routes: 250}");
  ASSERT_TRUE(set.has_value()) << set.error().display();
  EXPECT_EQ(set->controller.max_routes, 250u);
  EXPECT_FALSE(read("controller: {max_routes: -1}").has_value());
  EXPECT_FALSE(read("controller: {max_routes: many}").has_value());
}

// The mode can be a plain name or a YAML tag, and the tag may carry nothing or an empty string. A
// map such as {off: ~} is not accepted.
TEST(ServiceEntry, DefaultGatewayByNameOrEmptyTag) {
  for (std::string_view text : {"default_gateway: off", "default_gateway: !off", "default_gateway: !off ''"}) {
    auto s = read(text);
    ASSERT_TRUE(s.has_value()) << text << ": " << s.error().display();
    EXPECT_EQ(s->default_gateway, DefaultGatewayMode::Off) << text;
  }
}

// Some texts depend on how a value is taken: a bare string for `private_key` counts as the name of
// a variant, hence the unknown variant `pem`, while a number there is a type error. The frame size
// is a range check made while reading, so 16 fails here and not in validate.
TEST(ServiceEntry, Rejections) {
  const Rejection cases[] = {
      {"vorn", "invalid type: string \"vorn\", expected struct ServiceConfiguration"},
      {"[1]", "invalid type: sequence, expected struct ServiceConfiguration"},
      {"dataplanes: {}",
       "unknown field `dataplanes`, expected one of `node_id`, `domain_name`, `auth`, `dataplane`, `controller`, "
       "`peers`, `default_gateway`"},
      {"1: x", "invalid type: integer `1`, expected field identifier"},
      {"node_id: 42", "invalid type: integer `42`, expected a string"},
      {"node_id: ~", "invalid type: unit value, expected a string"},
      {"default_gateway: OFF", "unknown variant `OFF`, expected `auto` or `off`"},
      {"default_gateway: ~", "invalid type: unit value, expected a YAML tag starting with '!'"},
      {"default_gateway: {off: ~}", "invalid type: map, expected a YAML tag starting with '!'"},
      {"dataplane: {enforce_pqc: 'true'}", "invalid type: string \"true\", expected a boolean"},
      {"dataplane: {enforce_pqc: ~}", "invalid type: unit value, expected a boolean"},
      {"dataplane: {server: []}",
       "unknown field `server`, expected one of `enforce_pqc`, `servers`, `clients`, `outbound_clients`, `max_routes`"},
      {"controller: {clients: {endpoint: x}}", "invalid type: map, expected a sequence"},
      {"dataplane: {servers: 5}", "invalid type: integer `5`, expected a sequence"},
      {"dataplane: {clients: [{origin: x}]}", "missing field `endpoint`"},
      {"dataplane: {servers: [{endpoint: e, max_frame_size: 16}]}",
       "invalid value: integer `16`, expected a frame size in MiB from 1 to 15"},
      {"dataplane: []", "invalid type: sequence, expected struct ServiceEndpointsConfig"},
      {"auth: {secret: s}", "missing field `type`"},
      {"auth: {type: shared_secret}", "missing field `secret`"},
      {"auth: {type: jwt, private_key: pem, trusted_keys: {file: t}}", "unknown variant `pem`, expected `data` or `file`"},
      {"auth: {type: jwt, private_key: 7, trusted_keys: {file: t}}", "invalid type: integer `7`, expected string or map"},
      {"auth: {type: jwt, private_key: {data: k}}", "missing field `trusted_keys`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read(c.input)), c.error) << c.input;
}

// Gives the error with all its causes as one text, or the marker "<valid>" when the check passes.
// A text that cannot be read fails the test at once and gives an empty string, which equals none
// of the expected results, so a typo in a case cannot pass for a validation error.
std::string validation_chain(std::string_view text) {
  auto s = read(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().display());
  if (!s) return {};
  auto v = s->validate();
  if (v) return "<valid>";
  return base::chain(v.error());
}

// The outer error and its one cause, laid out as base::chain joins them.
constexpr std::string_view kPqcChain =
    "TLS config error\nCaused by:\n  -> invalid tls version: enforce_pqc requires tls_version \"tls1.3\"";

// Where a case has two faults, the reported one tells which check ran first: with an empty client
// endpoint in the controller and a bad server scheme in the data plane, the scheme is reported.
// The outbound client under the controller's post-quantum demand also has an empty endpoint, but
// only its TLS version counts, because outbound clients skip the endpoint check.
TEST(ServiceEntryValidation, ChecksInOrderAndOnlyWhereTheyApply) {
  const Rejection cases[] = {
      // The controller's post-quantum demand binds every list of its own.
      {"controller: {enforce_pqc: true, clients: [{endpoint: 'http://cp:1', tls: {tls_version: tls1.2}}]}", kPqcChain},
      {"controller: {enforce_pqc: true, outbound_clients: [{endpoint: '', tls: {tls_version: tls1.2}}]}", kPqcChain},
      {"controller: {enforce_pqc: true, servers: [{endpoint: e, tls: {tls_version: tls1.2}}]}", kPqcChain},
      // The data plane's demand is the message processor's, not this check's.
      {"dataplane: {enforce_pqc: true, clients: [{endpoint: 'http://p:1', tls: {tls_version: tls1.2}}]}", "<valid>"},
      // Every server and client passes its own check; outbound clients do not.
      {"dataplane: {clients: [{endpoint: ''}]}", "missing grpc endpoint"},
      {"controller: {clients: [{endpoint: ''}]}", "missing grpc endpoint"},
      {"dataplane: {outbound_clients: [{endpoint: ''}]}", "<valid>"},
      {"controller: {outbound_clients: [{endpoint: ''}]}", "<valid>"},
      {"dataplane: {servers: [{endpoint: 'ftp://0.0.0.0:1'}]}", "invalid endpoint scheme"},
      {"controller: {servers: [{endpoint: 'ftp://0.0.0.0:1'}]}", "invalid endpoint scheme"},
      // Servers before clients, data plane before controller.
      {"controller: {clients: [{endpoint: ''}]}\ndataplane: {servers: [{endpoint: 'ftp://x'}]}",
       "invalid endpoint scheme"},
      {"dataplane: {clients: [{endpoint: ''}], servers: [{endpoint: 'ftp://x'}]}", "invalid endpoint scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_chain(c.input), c.error) << c.input;
}

}  // namespace
}  // namespace vorn::vorn

namespace vorn::vorn {
namespace {

// The identity overrides an id from the file as well as a missing one, and the secret stays as it
// was. A JWT configuration has to come back equal to the original, so callers can apply
// with_identity without looking at the auth type first.
TEST(NodeAuth, WithIdentityReplacesOnlyTheSharedSecretId) {
  for (std::string_view text : {"auth: {type: shared_secret, secret: s, id: configured}",
                                "auth: {type: shared_secret, secret: s}"}) {
    auto s = read(text);
    ASSERT_TRUE(s.has_value() && s->auth.has_value()) << text;
    // The result is a separate value; the caller must use it, as the JWT case below compares it
    // with the entry's own auth.
    auto named = s->auth->with_identity("acme/n1");
    const auto& secret = std::get<config::auth::SharedSecretConfig>(named.kind);
    EXPECT_EQ(secret.id, "acme/n1") << text;
    EXPECT_EQ(secret.secret, "s");
  }
  auto jwt = read("auth: {type: jwt, private_key: {file: k.pem}, trusted_keys: {data: t}}");
  ASSERT_TRUE(jwt.has_value() && jwt->auth.has_value()) << (jwt ? "" : jwt.error().display());
  EXPECT_EQ(jwt->auth->with_identity("acme/n1"), *jwt->auth);
}

}  // namespace
}  // namespace vorn::vorn
