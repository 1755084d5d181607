// Hostile node configuration text: every section is read and every entry
// checked; nothing may throw or abort, and a failure must name its step.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn/config/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::vorn;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loader = load_configuration_text(text);
  if (!loader) {
    if (loader.error().display().empty()) std::abort();
    return 0;
  }
  if (auto r = load_runtime_configuration(*loader)) (void)debug(**r);
  if (auto t = load_tracing_configuration(*loader)) (void)debug(**t);
  if (auto services = parse_and_validate_services(*loader)) {
    for (const auto& [id, entry] : *services)
      if (entry.component_name != id.name()) std::abort();
  }
  return 0;
}
