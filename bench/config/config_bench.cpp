// Reading and writing transport settings: the control plane's JSON connection
// data is read per connection command and written per connection listing, so
// both paths are measured; YAML and duration text for completeness.
#include <benchmark/benchmark.h>

#include "base/duration.h"
#include "config/client.h"
#include "config/text_reader.h"

namespace {

using vorn::config::ClientConfig;

// Shared input of the JSON and YAML benchmarks, so their timings describe the same settings; a
// field added here changes all three.
ClientConfig sample() {
  ClientConfig c = ClientConfig::with_endpoint("https://peer.example:443");
  c.keepalive = vorn::config::KeepaliveConfig{};
  c.headers = {{"x-a", "1"}, {"x-b", "2"}};
  c.auth.kind = vorn::config::auth::basic::Config{"user", "password"};
  c.metadata = vorn::config::MetadataMap{};
  // Needs the map assigned just above, since the arrow reaches into an object that must already
  // exist.
  c.metadata->inner["k"] = vorn::config::MetadataValue::of_string("v");
  return c;
}

void BM_ClientConfigSerializeJson(benchmark::State& state) {
  ClientConfig c = sample();
  std::string out;
  for (auto _ : state) {
    // Emptying the string rather than making a new one normally keeps its buffer, so later passes
    // time serializing more than allocation.
    out.clear();
    auto r = c.serialize(out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop `out` holds one pass's text, so its size times the passes gives the total
  // written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ClientConfigSerializeJson);

void BM_ClientConfigFromJson(benchmark::State& state) {
  std::string json;
  (void)sample().serialize(json);
  // The text is built before the loop, so only parsing is timed.
  for (auto _ : state) {
    auto c = ClientConfig::from_json(json);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ClientConfigFromJson);

void BM_ClientConfigFromYaml(benchmark::State& state) {
  std::string yaml = *sample().to_yaml();
  for (auto _ : state) {
    // Both stages are timed: text to tree, then tree to config.
    auto tree = vorn::config::load_yaml(yaml);
    auto c = ClientConfig::from_value(*tree, vorn::config::Ctx::yaml());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_ClientConfigFromYaml);

void BM_DurationParse(benchmark::State& state) {
  for (auto _ : state) {
    auto d = vorn::base::parse_duration("1h 30m 15s 500ms");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DurationParse);

void BM_DurationFormat(benchmark::State& state) {
  // The same span as the text parsed above: 3600 + 1800 + 15 = 5415 seconds, plus 500 ms as
  // nanoseconds.
  vorn::base::Duration d{5415, 500'000'000};
  for (auto _ : state) {
    auto s = vorn::base::format_duration(d);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DurationFormat);

}  // namespace
