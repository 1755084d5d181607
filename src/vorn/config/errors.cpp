/*
 * Renders a NodeConfigError as text in two ways: display gives an operator's sentence chosen by
 * kind, and debug gives the variant name with its payload. display leaves the inner error out, so
 * a caller that wants it has to follow cause().
 */
#include "vorn/config/errors.h"

#include "config/debug_format.h"

namespace vorn::vorn {

std::string NodeConfigError::display() const {
  switch (kind) {
    case Kind::IoError: return "io error";
    case Kind::InvalidYaml: return "invalid configuration - impossible to parse yaml";
    case Kind::InvalidKey: return "invalid configuration - key " + key + " not valid";
    case Kind::Invalid: return "validation error";
    case Kind::YamlError: return "yaml parse error";
    case Kind::InvalidNoServices: return "invalid configuration - missing services";
    case Kind::ConfigProviderError: return "config provider error";
  }
  return "validation error";
}

std::string NodeConfigError::debug() const {
  // The enum value is the index, so the order must follow Kind's declaration: InvalidKey is 2 and
  // picks the third name.
  static constexpr std::string_view kNames[] = {"IoError",   "InvalidYaml",       "InvalidKey",         "Invalid",
                                                "YamlError", "InvalidNoServices", "ConfigProviderError"};
  std::string out(kNames[static_cast<int>(kind)]);
  if (kind == Kind::InvalidKey) return out + "(" + config::quoted(key) + ")";
  const base::CausePtr& inner = kind == Kind::Invalid ? rejected : source;
  if (inner) out += "(" + config::quoted(base::render_chain(inner->text, inner->source)) + ")";
  return out;
}

}  // namespace vorn::vorn
