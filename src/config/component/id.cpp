#include "config/component/id.h"

#include <re2/re2.h>

namespace vorn::config::component {

namespace {

// Compiled once on first use (function-local statics are initialised once,
// thread-safely) and shared read-only afterwards.
const RE2& kind_pattern() {
  static const RE2 re("^[a-zA-Z][0-9a-zA-Z_]{0,62}$");
  return re;
}
const RE2& name_pattern() {
  static const RE2 re("^[a-z0-9-]+$");
  return re;
}

// RE2's "$" matches only at the very end (no trailing-newline leniency), and
// FullMatch anchors both ends; the anchors in the patterns state it once more.
bool full_match(const RE2& re, std::string_view text) { return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re); }

}  // namespace

std::expected<ComponentKind, ComponentIdError> ComponentKind::make(std::string_view text) {
  if (text.empty()) return std::unexpected(ComponentIdError{ComponentIdError::Kind::Empty, {}});
  if (!full_match(kind_pattern(), text))
    return std::unexpected(ComponentIdError{ComponentIdError::Kind::InvalidCharacter, std::string(text)});
  return ComponentKind(std::string(text));
}

std::expected<ComponentId, ComponentIdError> ComponentId::make(ComponentKind kind, std::string_view name) {
  if (name.empty()) return ComponentId(std::move(kind), {});
  if (name.size() > kMaxNameLength)
    return std::unexpected(ComponentIdError{ComponentIdError::Kind::NameTooLong, std::string(name)});
  if (!full_match(name_pattern(), name))
    return std::unexpected(ComponentIdError{ComponentIdError::Kind::InvalidCharacter, std::string(name)});
  return ComponentId(std::move(kind), std::string(name));
}

std::expected<ComponentId, ComponentIdError> ComponentId::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::unexpected(ComponentIdError{ComponentIdError::Kind::Empty, {}});
  auto kind = ComponentKind::make(text.substr(0, slash));
  if (!kind) return std::unexpected(kind.error());
  return make(std::move(*kind), text.substr(slash + 1));
}

}  // namespace vorn::config::component
