// The error of loading a node configuration file.
//
// NodeConfigError says which step of loading failed: reading the file, its
// top level, a section's content, a reference, or a service entry's checks.
// Its texts are fixed; the inner error, where there is one, is the cause.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vorn::vorn {

struct NodeConfigError {
  enum class Kind : std::uint8_t {
    IoError,              // the file cannot be read as UTF-8 text
    InvalidYaml,          // the top level, or `services`, is not a mapping of string keys
    InvalidKey,           // a top-level key or a services key that is not valid
    Invalid,              // a service entry that fails its checks
    YamlError,            // text that is no YAML, or a section that does not read
    InvalidNoServices,    // no `services`, or an empty one
    ConfigProviderError,  // a "${env:...}" / "${file:...}" reference that does not resolve
  };

  Kind kind = Kind::InvalidYaml;
  std::string key;        // InvalidKey: the key, or the component id error's text
  base::CausePtr source;  // IoError, YamlError, ConfigProviderError: the inner error
  // Invalid: the refused entry's error, the cause of "validation error" in the
  // chain (an operator must learn what was refused) and in the diagnostic form.
  base::CausePtr rejected;

  static NodeConfigError of(Kind k, base::CausePtr cause = nullptr) { return NodeConfigError{k, {}, std::move(cause), nullptr}; }
  static NodeConfigError invalid_key(std::string key) {
    return NodeConfigError{Kind::InvalidKey, std::move(key), nullptr, nullptr};
  }
  static NodeConfigError invalid(base::CausePtr why) { return NodeConfigError{Kind::Invalid, {}, nullptr, std::move(why)}; }

  std::string display() const;
  base::CausePtr cause() const { return kind == Kind::Invalid ? rejected : source; }
  // The variant name, with its payload in parentheses: `InvalidKey("Runtime")`.
  std::string debug() const;
};

}  // namespace vorn::vorn
