// Small helpers shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/errors.h"
#include "config/text_reader.h"
#include "config/value.h"

namespace vorn::config::testing {

inline Value yaml(std::string_view text) {
  auto v = load_yaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return v ? *v : Value{};
}

inline Value json(std::string_view text) {
  auto v = load_json(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return v ? *v : Value{};
}

// The message of a failed read, or a marker when it unexpectedly succeeded.
template <class R>
std::string error_of(const R& r) {
  if (r.has_value()) return "<read succeeded>";
  return r.error().message;
}

}  // namespace vorn::config::testing
