// Loading the node configuration file and handing out its sections.
//
// load_configuration_file reads the file, checks its top level (a mapping of
// at most `runtime`, `tracing` and `services`), and resolves its "${env:...}"
// and "${file:...}" references, in that order: a foreign top-level key is
// reported even when a reference in the file would not resolve. The typed
// sections are then read on request and kept, so a second request returns the
// same value without reading or logging again. The node entry asks for
// `runtime`, the runner for `tracing` and the services; one thread at a time.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/component/id.h"
#include "config/value.h"
#include "vorn/config/errors.h"
#include "vorn/config/sections.h"
#include "vorn/config/service_config.h"

namespace vorn::vorn {

inline constexpr std::string_view kConfigTarget = "vorn::config";

// The service entries in the order of their keys in the file.
using ServiceEntries = std::vector<std::pair<config::component::ComponentId, ServiceConfiguration>>;

// A loaded file: its resolved value tree and the sections read from it so far.
class ConfigLoader {
 public:
  // The whole file, references resolved.
  const config::Value& value() const { return value_; }

 private:
  friend std::expected<ConfigLoader, NodeConfigError> load_configuration_text(std::string_view text);
  friend std::expected<const RuntimeConfiguration*, NodeConfigError> load_runtime_configuration(ConfigLoader& loader);
  friend std::expected<const TracingConfiguration*, NodeConfigError> load_tracing_configuration(ConfigLoader& loader);

  config::Value value_;
  std::optional<RuntimeConfiguration> runtime_;
  std::optional<TracingConfiguration> tracing_;
};

// Reads the file as UTF-8 text (IoError), then as load_configuration_text.
std::expected<ConfigLoader, NodeConfigError> load_configuration_file(std::string_view path);
// The steps after reading: YAML (YamlError), top level (InvalidYaml,
// InvalidKey), references (ConfigProviderError).
std::expected<ConfigLoader, NodeConfigError> load_configuration_text(std::string_view text);

// The section, read on the first request (YamlError when it does not read;
// its defaults when it is absent); never null on success.
std::expected<const RuntimeConfiguration*, NodeConfigError> load_runtime_configuration(ConfigLoader& loader);
std::expected<const TracingConfiguration*, NodeConfigError> load_tracing_configuration(ConfigLoader& loader);

// Every entry of `services`, its key parsed as a component id and its
// component_name set to the id's name part. Not kept: each call reads again.
std::expected<ServiceEntries, NodeConfigError> parse_services(const ConfigLoader& loader);

// parse_services, then each entry's checks in file order (Invalid at the first
// entry that fails).
std::expected<ServiceEntries, NodeConfigError> parse_and_validate_services(const ConfigLoader& loader);

}  // namespace vorn::vorn
