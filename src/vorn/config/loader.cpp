/*
 * Turns YAML text into a ConfigLoader and reads typed sections out of it on request. The text is
 * parsed, its top level checked and its references resolved before a loader is returned, so the
 * section readers work on a resolved tree. Runtime and tracing go through load_section, which
 * keeps its result in the loader, while services are built into a new list on each call.
 */
#include "vorn/config/loader.h"

#include <array>

#include "base/log.h"
#include "config/provider.h"
#include "config/text_reader.h"

namespace vorn::vorn {

using config::Value;

namespace {

constexpr std::array<std::string_view, 3> kSections{"tracing", "runtime", "services"};

// A tagged node counts as the node it tags.
const Value& untagged(const Value& v) { return v.kind == Value::Kind::Tagged ? v.inner() : v; }

// The value of a top-level section, or null when the file does not have it.
const Value* find_section(const ConfigLoader& loader, std::string_view name) {
  // A linear scan in file order, where the first matching key wins. The result points into the
  // loader's tree and still carries its tag, if it has one, so a caller that needs the mapping
  // itself unwraps it, as parse_services does.
  for (const auto& [k, v] : untagged(loader.value()).entries()) {
    const Value& key = untagged(k);
    if (key.is_string() && key.s == name) return &v;
  }
  return nullptr;
}

NodeConfigError yaml_error(const config::TextError& e) {
  return NodeConfigError::of(NodeConfigError::Kind::YamlError, base::to_cause(e));
}

}  // namespace

std::expected<ConfigLoader, NodeConfigError> load_configuration_file(std::string_view path) {
  auto text = config::resolve_file(path);
  if (!text) {
    // The resolver's error is "file error" over the I/O error; the loader reports the I/O error itself.
    const config::ProviderError& e = text.error();
    return std::unexpected(
        NodeConfigError::of(NodeConfigError::Kind::IoError, e.source ? e.source : base::to_cause(e)));
  }
  return load_configuration_text(*text);
}

std::expected<ConfigLoader, NodeConfigError> load_configuration_text(std::string_view text) {
  auto tree = config::load_yaml(text);
  if (!tree) return std::unexpected(yaml_error(tree.error()));
  const Value& top = untagged(*tree);
  if (!top.is_map()) return std::unexpected(NodeConfigError::of(NodeConfigError::Kind::InvalidYaml));
  // An empty mapping passes this loop. Missing services are reported by parse_services, so the
  // runtime section can be loaded before anyone asks for them.
  for (const auto& [k, v] : top.entries()) {
    const Value& key = untagged(k);
    if (!key.is_string()) return std::unexpected(NodeConfigError::of(NodeConfigError::Kind::InvalidYaml));
    bool known = false;
    // The match is exact, so `Runtime` is refused and reported with the spelling used in the file.
    for (std::string_view s : kSections) known = known || key.s == s;
    if (!known) return std::unexpected(NodeConfigError::invalid_key(key.s));
  }
  config::ProviderRegistry registry = config::ProviderRegistry::make();
  // Placeholders are replaced inside the tree itself. `top` refers into that tree and should not
  // be used after this call.
  if (auto r = config::resolve_placeholders(registry, *tree); !r)
    return std::unexpected(
        NodeConfigError::of(NodeConfigError::Kind::ConfigProviderError, base::to_cause(r.error())));
  ConfigLoader loader;
  loader.value_ = std::move(*tree);
  return loader;
}

namespace {

// A typed section, read into `cache` on the first request; its defaults when
// the file does not have it.
template <class Section>
std::expected<const Section*, NodeConfigError> load_section(const ConfigLoader& loader, std::optional<Section>& cache,
                                                            std::string_view name, std::string_view loaded) {
  // The returned pointer is into the loader's own optional, so it holds only while that loader
  // stays alive and is not moved. A failed read leaves the cache empty, and the next request reads
  // the section again.
  if (cache) return &*cache;
  // These defaults stand when the section is absent. For tracing they include the loopback
  // exporter settings of OpenTelemetryConfig::make_default.
  Section cfg;
  if (const Value* v = find_section(loader, name)) {
    auto read = Section::from_value(*v);
    if (!read) return std::unexpected(yaml_error(read.error()));
    cfg = std::move(*read);
  }
  // Checking the level first avoids building the debug text for nothing. The log call comes before
  // the move below, which would leave cfg without its contents.
  if (log::enabled(log::Level::Debug)) log::debug(kConfigTarget, loaded, log::kv("cfg", debug(cfg)));
  cache = std::move(cfg);
  return &*cache;
}

}  // namespace

std::expected<const RuntimeConfiguration*, NodeConfigError> load_runtime_configuration(ConfigLoader& loader) {
  return load_section(loader, loader.runtime_, "runtime", "Runtime configuration loaded");
}

std::expected<const TracingConfiguration*, NodeConfigError> load_tracing_configuration(ConfigLoader& loader) {
  return load_section(loader, loader.tracing_, "tracing", "Tracing configuration loaded");
}

std::expected<ServiceEntries, NodeConfigError> parse_services(const ConfigLoader& loader) {
  const Value* section = find_section(loader, "services");
  if (!section) return std::unexpected(NodeConfigError::of(NodeConfigError::Kind::InvalidNoServices));
  const Value& services = untagged(*section);
  if (!services.is_map()) return std::unexpected(NodeConfigError::of(NodeConfigError::Kind::InvalidYaml));
  log::debug(kConfigTarget, "Parsing services configuration entries", log::kv("count", services.entries().size()));
  ServiceEntries out;
  out.reserve(services.entries().size());
  for (const auto& [k, v] : services.entries()) {
    const Value& key = untagged(k);
    if (!key.is_string()) return std::unexpected(NodeConfigError::of(NodeConfigError::Kind::InvalidYaml));
    auto id = config::component::ComponentId::parse(key.s);
    // The component id error's text takes the place of the key here, so display() shows that text
    // between "key" and "not valid".
    if (!id) return std::unexpected(NodeConfigError::invalid_key(id.error().display()));
    auto entry = ServiceConfiguration::from_value(v);
    if (!entry) return std::unexpected(yaml_error(entry.error()));
    // from_value has filled component_name with a generated node id, which is replaced here by the
    // name from the entry's key. This must come before the next line, which moves the id away.
    entry->component_name = id->name();
    out.emplace_back(std::move(*id), std::move(*entry));
  }
  // An empty mapping gets this far and gives the same error as an absent section, so a returned
  // list has at least one entry.
  if (out.empty()) return std::unexpected(NodeConfigError::of(NodeConfigError::Kind::InvalidNoServices));
  return out;
}

std::expected<ServiceEntries, NodeConfigError> parse_and_validate_services(const ConfigLoader& loader) {
  auto entries = parse_services(loader);
  if (!entries) return entries;
  for (const auto& [id, entry] : *entries) {
    // The first entry that fails ends the call and the whole list is dropped, although entries
    // before it may already have been logged as resolved.
    if (auto r = entry.validate(); !r) return std::unexpected(NodeConfigError::invalid(base::to_cause(r.error())));
    log::debug(kConfigTarget, "Resolved component configuration", log::kv("component_id", id.to_string()));
  }
  return entries;
}

}  // namespace vorn::vorn
