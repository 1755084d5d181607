/*
 * Feeds YAML text and temporary files through the node configuration loader and checks the values,
 * error chains and log events that come out. Loading yields a loader object, and the runtime,
 * tracing and services sections are then requested from it, so a test can fail at loading or at a
 * later section request. Rejections are compared as whole text, which pins the wording and the
 * order of causes. Tests that need real files use a fixture with its own directory, while the
 * others pass text directly. Environment variables and the log level are process-wide, so the
 * tests that change them put them back.
 */
#include "vorn/config/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/log.h"
#include "test_util.h"

namespace vorn::vorn {
namespace {

using testing::Rejection;

// Ends in a newline and starts at column one, so another top-level section can be put in front of
// it by plain concatenation, as the caching tests do.
constexpr std::string_view kOneService = "services:\n  vorn/0:\n    node_id: n0\n";

// A private directory for the files of one test, removed afterwards.
class NodeFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing X characters in place, so it needs a writable string. dir_ is
  // set only once the directory exists.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-node-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps the bytes exactly as given, which the invalid UTF-8 case relies on. The
  // stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // caller gets the path.
  std::string write(std::string_view name, std::string_view text) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  std::filesystem::path dir_;
};

// Runs the stages in a fixed order and returns the chain of the first that fails, so input with
// several faults reports only the earliest stage's. "<loaded>" means that all four stages passed.
std::string load_chain(std::string_view text) {
  auto loader = load_configuration_text(text);
  if (!loader) return base::chain(loader.error());
  auto runtime = load_runtime_configuration(*loader);
  if (!runtime) return base::chain(runtime.error());
  auto tracing = load_tracing_configuration(*loader);
  if (!tracing) return base::chain(tracing.error());
  auto services = parse_and_validate_services(*loader);
  if (!services) return base::chain(services.error());
  return "<loaded>";
}

TEST(NodeConfigFile, RejectionsGiveTheirErrorChain) {
  const Rejection cases[] = {
      {"", "invalid configuration - impossible to parse yaml"},
      {"- services", "invalid configuration - impossible to parse yaml"},
      {"{services: {vorn/0: ~}, [1]: x}", "invalid configuration - impossible to parse yaml"},
      {"Runtime: {}\nservices: {vorn/0: ~}", "invalid configuration - key Runtime not valid"},
      // The top level is checked before references are resolved.
      {"logging: '${env:VORN_TEST_SURELY_UNSET}'\nservices: {vorn/0: ~}", "invalid configuration - key logging not valid"},
      {"services: {vorn/0: ~}\nservices: {vorn/1: ~}",
       "yaml parse error\nCaused by:\n  -> duplicate entry with key \"services\" at line 2 column 1"},
      {"services: {vorn/0: '${env:VORN_TEST_SURELY_UNSET}'}",
       "config provider error\nCaused by:\n  -> environment variable error\n  -> environment variable not found"},
      {"services: {vorn/0: {node_id: '${nope:x}'}}", "config provider error\nCaused by:\n  -> not found"},
      {"runtime: {n_core: 2}\nservices: {vorn/0: ~}",
       "yaml parse error\nCaused by:\n  -> unknown field `n_core`, expected one of `n_cores`, `thread_name`, "
       "`drain_timeout`"},
      {"tracing: {log_level: [debug]}\nservices: {vorn/0: ~}",
       "yaml parse error\nCaused by:\n  -> invalid type: sequence, expected a string"},
      {"runtime: ~", "invalid configuration - missing services"},
      {"services: {}", "invalid configuration - missing services"},
      {"services: ~", "invalid configuration - impossible to parse yaml"},
      {"services: [vorn/0]", "invalid configuration - impossible to parse yaml"},
      {"services: {7: ~}", "invalid configuration - impossible to parse yaml"},
      {"services: {vorn: ~}", "invalid configuration - key id cannot be empty not valid"},
      {"services: {vorn/Node: ~}", "invalid configuration - key kind contains invalid character(s): Node not valid"},
      {"services: {vorn/0: {dataplanes: ~}}",
       "yaml parse error\nCaused by:\n  -> unknown field `dataplanes`, expected one of `node_id`, `domain_name`, "
       "`auth`, `dataplane`, `controller`, `peers`, `default_gateway`"},
      {"services: {vorn/0: 42}",
       "yaml parse error\nCaused by:\n  -> invalid type: integer `42`, expected struct ServiceConfiguration"},
      // The entry's own error follows as the cause.
      {"services: {vorn/0: {dataplane: {clients: [{endpoint: ''}]}}}",
       "validation error\nCaused by:\n  -> missing grpc endpoint"},
      {"services: {vorn/0: {dataplane: {clients: [{endpoint: 'ftp://127.0.0.1:1'}]}}}",
       "validation error\nCaused by:\n  -> invalid endpoint scheme"},
      {kOneService, "<loaded>"},
  };
  // The input is streamed because a failure in the loop would not otherwise say which row it came
  // from.
  for (const auto& c : cases) EXPECT_EQ(load_chain(c.input), c.error) << c.input;
}

// The same error is read in three ways: its kind, its cause as a separate object, and its debug
// form, which folds the cause's text into the kind.
TEST(NodeConfigFile, ValidationGivesTheEntryErrorAsItsCauseAndInItsDiagnosticForm) {
  auto loader = load_configuration_text("services: {vorn/0: {dataplane: {clients: [{endpoint: ''}]}}}");
  ASSERT_TRUE(loader.has_value());
  auto services = parse_and_validate_services(*loader);
  ASSERT_FALSE(services.has_value());
  EXPECT_EQ(services.error().kind, NodeConfigError::Kind::Invalid);
  ASSERT_NE(services.error().cause(), nullptr);
  EXPECT_EQ(services.error().cause()->text, "missing grpc endpoint");
  EXPECT_EQ(services.error().debug(), "Invalid(\"missing grpc endpoint\")");
}

TEST_F(NodeFile, OnlyServicesLoadsWithDefaultSections) {
  auto loader = load_configuration_file(write("node.yaml", kOneService));
  ASSERT_TRUE(loader.has_value()) << base::chain(loader.error());
  auto runtime = load_runtime_configuration(*loader);
  ASSERT_TRUE(runtime.has_value());
  // The first dereference opens the expected, the second the handle it holds to the configuration.
  EXPECT_EQ(**runtime, RuntimeConfiguration{});
  auto tracing = load_tracing_configuration(*loader);
  ASSERT_TRUE(tracing.has_value());
  EXPECT_EQ((*tracing)->filters, default_log_filters());
  EXPECT_EQ((*tracing)->opentelemetry.grpc.endpoint, kDefaultOtlpEndpoint);
  auto services = parse_services(*loader);
  ASSERT_TRUE(services.has_value()) << base::chain(services.error());
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ(services->front().first.to_string(), "vorn/0");
  EXPECT_EQ(services->front().second.node_id, "n0");
  // The file sets no component name. It comes from the id's part after the slash, so "vorn/0"
  // gives "0".
  EXPECT_EQ(services->front().second.component_name, "0");
}

TEST_F(NodeFile, UnreadableFilesAreIoErrors) {
  auto missing = load_configuration_file((dir_ / "absent.yaml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(base::chain(missing.error()), "io error\nCaused by:\n  -> No such file or directory (os error 2)");
  // 0xE9 opens a three-byte UTF-8 sequence, but the next byte is the closing quote and not a
  // continuation byte, so the text is invalid whatever its YAML says.
  auto latin1 = load_configuration_file(write("latin1.yaml", "services: {vorn/0: {node_id: \"caf\xe9\"}}"));
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(base::chain(latin1.error()), "io error\nCaused by:\n  -> stream did not contain valid UTF-8");
}

TEST_F(NodeFile, WholeStringReferencesAreResolvedAndNothingElse) {
  ASSERT_EQ(::setenv("VORN_NODE_CONFIG_TEST_ID", "node-from-env", 1), 0);
  std::string secret = write("secret.txt", "s3cret");
  auto loader = load_configuration_text(
      "services:\n  vorn/0:\n    node_id: ${env:VORN_NODE_CONFIG_TEST_ID}\n"
      "    domain_name: 'x ${env:VORN_NODE_CONFIG_TEST_ID}'\n"
      "    auth: {type: shared_secret, secret: '${file:" + secret + "}'}\n"
      "    dataplane:\n      clients:\n        - endpoint: 'http://127.0.0.1:1'\n"
      "          headers: {'${env:VORN_NODE_CONFIG_TEST_ID}': v}\n");
  ::unsetenv("VORN_NODE_CONFIG_TEST_ID");
  // The variable is already unset here, so the expected value can only have been read while the
  // text was loading. Unsetting it before this assertion also keeps it from leaking into other
  // tests when loading fails.
  ASSERT_TRUE(loader.has_value()) << base::chain(loader.error());
  auto services = parse_services(*loader);
  ASSERT_TRUE(services.has_value()) << base::chain(services.error());
  const ServiceConfiguration& s = services->front().second;
  EXPECT_EQ(s.node_id, "node-from-env");
  // Text before the reference makes it an ordinary string, kept literally.
  EXPECT_EQ(s.domain_name, "x ${env:VORN_NODE_CONFIG_TEST_ID}");
  EXPECT_EQ(std::get<config::auth::SharedSecretConfig>(s.auth->kind).secret, "s3cret");
  ASSERT_EQ(s.dataplane.clients.size(), 1u);
  // Mapping keys are left alone even when the whole key looks like a reference.
  EXPECT_EQ(s.dataplane.clients[0].headers.front().first, "${env:VORN_NODE_CONFIG_TEST_ID}");
}

// "b" comes before "a" so that a container sorted by key would fail. The ids also cover an empty
// name: "edge/" has kind "edge" and component name "".
TEST(NodeConfigFile, ServicesKeepTheFileOrder) {
  auto loader = load_configuration_text("services:\n  vorn/b: ~\n  vorn/a: ~\n  edge/: {node_id: e}\n");
  ASSERT_TRUE(loader.has_value());
  auto services = parse_services(*loader);
  ASSERT_TRUE(services.has_value()) << base::chain(services.error());
  ASSERT_EQ(services->size(), 3u);
  EXPECT_EQ((*services)[0].second.component_name, "b");
  EXPECT_EQ((*services)[1].second.component_name, "a");
  EXPECT_EQ((*services)[2].first.kind().str(), "edge");
  EXPECT_EQ((*services)[2].second.component_name, "");
  // Neither entry gives a node_id, and the defaults filled in must differ between services.
  EXPECT_NE((*services)[0].second.node_id, (*services)[1].second.node_id);
}

// Raises the process-wide log level for one scope. The member initializer reads the old level
// before the constructor body changes it, and the destructor restores it even when an ASSERT
// returns early.
struct DebugLevel {
  log::Level saved = log::max_level();
  DebugLevel() { log::set_max_level(log::Level::Debug); }
  ~DebugLevel() { log::set_max_level(saved); }
};

TEST(NodeConfigFile, SectionsAreReadAndLoggedOnce) {
  DebugLevel level;
  log::CaptureSink capture;
  auto loader = load_configuration_text(std::string("runtime: {n_cores: 2}\n") + std::string(kOneService));
  ASSERT_TRUE(loader.has_value());
  auto first = load_runtime_configuration(*loader);
  auto second = load_runtime_configuration(*loader);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Compares the returned handles, one dereference short of the configurations themselves.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)->n_cores, 2u);
  auto events = capture.find("Runtime configuration loaded", kConfigTarget);
  // Two requests were made above, so a single event shows that the second did not read the section
  // again.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("cfg"), "RuntimeConfiguration { n_cores: 2, thread_name: \"vorn\", drain_timeout: 10s }");
  ASSERT_TRUE(parse_and_validate_services(*loader).has_value());
  auto parsed = capture.find("Parsing services configuration entries", kConfigTarget);
  // The capture has been open since before loading, so one event also means that the earlier steps
  // did not parse the services.
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].field("count"), "1");
  auto resolved = capture.find("Resolved component configuration", kConfigTarget);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].field("component_id"), "vorn/0");
}

// A failed section is not kept, not even as its defaults: the next request
// reads it again and fails again.
TEST(NodeConfigFile, AFailedSectionIsNotCached) {
  // The integer log_level passes loading and is rejected only when the tracing section is
  // requested.
  auto loader = load_configuration_text(std::string("tracing: {log_level: 1}\n") + std::string(kOneService));
  ASSERT_TRUE(loader.has_value());
  // Had the first failure left defaults behind, the second round would succeed.
  for (int i = 0; i < 2; ++i) {
    auto t = load_tracing_configuration(*loader);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind, NodeConfigError::Kind::YamlError);
  }
}

}  // namespace
}  // namespace vorn::vorn
