// Component identifiers: "kind/name", as the node's services table keys them.
//
// The kind is 1 to 63 characters, a letter then letters, digits or "_"; the
// name is empty, or at most 1024 bytes of lower-case letters, digits and "-".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/errors.h"

namespace vorn::config::component {

inline constexpr std::size_t kMaxNameLength = 1024;

// A kind that has passed the kind rule.
class ComponentKind {
 public:
  static std::expected<ComponentKind, ComponentIdError> make(std::string_view text);
  const std::string& str() const { return text_; }
  friend bool operator==(const ComponentKind&, const ComponentKind&) = default;

 private:
  explicit ComponentKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A component's identifier: kind "/" name.
class ComponentId {
 public:
  static std::expected<ComponentId, ComponentIdError> parse(std::string_view text);
  static std::expected<ComponentId, ComponentIdError> make(ComponentKind kind, std::string_view name);
  const ComponentKind& kind() const { return kind_; }
  const std::string& name() const { return name_; }
  std::string to_string() const { return kind_.str() + "/" + name_; }
  friend bool operator==(const ComponentId&, const ComponentId&) = default;

 private:
  ComponentId(ComponentKind kind, std::string name) : kind_(std::move(kind)), name_(std::move(name)) {}
  ComponentKind kind_;
  std::string name_;
};

}  // namespace vorn::config::component
