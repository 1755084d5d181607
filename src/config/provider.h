// "${env:NAME}" and "${file:PATH}" references in configuration files.
//
// A loader parses its file into the value tree, resolves every reference with
// resolve_placeholders, and only then reads typed settings. JSON connection
// data from the control plane is never resolved.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/errors.h"
#include "config/value.h"

namespace vorn::config {

// A file referenced as a value larger than this is refused: a value, not a
// stream, is wanted, and /dev/zero must not take the process down.
inline constexpr std::size_t kMaxReferencedFileSize = 16 * 1024 * 1024;

enum class ProviderKind : std::uint8_t { Env, File };

std::expected<std::string, ProviderError> resolve_env(std::string_view name);
std::expected<std::string, ProviderError> resolve_file(std::string_view path);

// The table of value providers: exactly "env" and "file".
class ProviderRegistry {
 public:
  static ProviderRegistry make();
  static ProviderRegistry empty() { return ProviderRegistry(false); }
  // NotFound when the name is not in the table.
  std::expected<std::string, ProviderError> resolve(std::string_view provider, std::string_view key) const;

 private:
  explicit ProviderRegistry(bool filled) : filled_(filled) {}
  bool filled_;
};

// Replaces reference strings in place, depth first; keys and tagged values are
// left alone. The first failing reference ends the walk.
std::expected<void, ProviderError> resolve_placeholders(const ProviderRegistry& registry, Value& tree);

}  // namespace vorn::config
