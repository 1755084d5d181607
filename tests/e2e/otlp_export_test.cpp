// A node started with export enabled sends its spans and counters to the
// collector its tracing section names: here a fake collector in the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/process.h"
#include "vorn/telemetry/fake_collector.h"

namespace vorn::e2e {
namespace {

using ::vorn::vorn::telemetry::test::FakeCollector;

// A node started from a file with this `opentelemetry` section, run until it is
// up, then stopped with SIGINT.
Outcome run_node_with_export(const std::string& opentelemetry) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-e2e-otlp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Outcome{-1, "", "no temporary directory"};
  const std::filesystem::path dir = pattern;
  const std::string path = (dir / "node.yaml").string();
  std::ofstream(path) << "runtime:\n  drain_timeout: 5s\ntracing:\n  opentelemetry:\n"
                      << opentelemetry
                      // A service with neither server nor client does not start.
                      << "services:\n  vorn/0:\n    dataplane:\n      servers:\n"
                         "        - endpoint: \"127.0.0.1:0\"\n          tls:\n            insecure: true\n";
  Child node({VORNCTL_PATH, "vorn", "start", "--config", path}, {{"NO_COLOR", "1"}, {"TMPDIR", dir.string()}});
  const bool up = node.wait_for_output("service started service=vorn/0");
  node.signal(SIGINT);
  const int status = node.wait();
  std::filesystem::remove_all(dir);
  return Outcome{up ? status : -1, node.out(), node.err()};
}

TEST(NodeExport, SpansAndCountersReachTheCollectorByShutdown) {
  FakeCollector collector;
  ASSERT_TRUE(collector.running()) << collector.error();
  const Outcome node = run_node_with_export("    enabled: true\n    service_name: e2e-node\n    grpc:\n      endpoint: \"" +
                                            collector.endpoint() + "\"\n");
  EXPECT_EQ(node.status, 0) << node.out << node.err;
  EXPECT_EQ(node.out.find("telemetry set-up failed"), std::string::npos) << node.out;
  EXPECT_EQ(node.err.find("Error shutting down"), std::string::npos) << node.err;

  bool lifecycle = false;
  std::string service_name;
  for (const auto& req : collector.traces()) {
    for (const auto& rs : req.resource_spans()) {
      for (const auto& kv : rs.resource().attributes())
        if (kv.key() == "service.name") service_name = kv.value().string_value();
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) lifecycle = lifecycle || s.name() == "application_lifecycle";
    }
  }
  EXPECT_TRUE(lifecycle) << "no application_lifecycle span among " << collector.traces().size() << " requests";
  EXPECT_EQ(service_name, "e2e-node");

  // The runner counts one subscribe at start-up.
  std::int64_t subscribes = -1;
  for (const auto& req : collector.metrics())
    for (const auto& rm : req.resource_metrics())
      for (const auto& sm : rm.scope_metrics())
        for (const auto& m : sm.metrics())
          if (m.name() == "num_messages_by_type")
            for (const auto& p : m.sum().data_points())
              for (const auto& kv : p.attributes())
                if (kv.key() == "message_type" && kv.value().string_value() == "subscribe") subscribes = p.as_int();
  EXPECT_EQ(subscribes, 1);
}

// With the collector down the node starts, serves and stops as ever; what it
// could not send is said at the end, and the exit status stays 0.
TEST(NodeExport, ACollectorThatIsDownLeavesTheNodeAlone) {
  std::uint16_t closed_port = 0;
  {
    FakeCollector gone;
    ASSERT_TRUE(gone.running());
    closed_port = gone.port();
  }
  const Outcome node = run_node_with_export("    enabled: true\n    grpc:\n      endpoint: \"http://127.0.0.1:" +
                                            std::to_string(closed_port) + "\"\n");
  EXPECT_EQ(node.status, 0) << node.out << node.err;
  EXPECT_NE(node.out.find("stopping service service=vorn/0"), std::string::npos) << node.out;
  EXPECT_EQ(node.out.find("telemetry set-up failed"), std::string::npos) << node.out;
  EXPECT_NE(node.out.find("OTLP export failed"), std::string::npos) << node.out;
  EXPECT_NE(node.err.find("Error shutting down tracer provider: "), std::string::npos) << node.err;
}

}  // namespace
}  // namespace vorn::e2e
