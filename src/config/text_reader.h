// Loading configuration text into the value tree.
//
// load_yaml applies the YAML 1.2 core schema to plain scalars (a plain 8 is an
// integer, a quoted "8" a string), refuses a mapping that repeats a key, and
// expands aliases within a budget. load_json reads one JSON value through a
// SAX parser with a nesting limit of 127 and keeps line and column of every
// node. Neither throws: library exceptions stop here and become TextErrors.
#pragma once

#include <expected>
#include <string_view>

#include "config/errors.h"
#include "config/value.h"

namespace vorn::config {

// Nesting limit of both formats: the outermost collection is level 1.
inline constexpr int kMaxNesting = 127;

std::expected<Value, TextError> load_yaml(std::string_view text);
std::expected<Value, TextError> load_json(std::string_view text);

// How a plain (unquoted, untagged) YAML scalar resolves under the core schema.
Value resolve_plain_scalar(const std::string& text, Mark mark = {});

}  // namespace vorn::config
