// Small helpers shared by the node configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/text_reader.h"
#include "config/value.h"

namespace vorn::vorn::testing {

inline config::Value yaml(std::string_view text) {
  auto v = config::load_yaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return v ? *v : config::Value{};
}

// The message of a failed read, or a marker when it unexpectedly succeeded.
template <class R>
std::string error_of(const R& r) {
  if (r.has_value()) return "<read succeeded>";
  return r.error().message;
}

// One input that must be refused, and the exact error it gives.
struct Rejection {
  std::string_view input;
  std::string_view error;
};

}  // namespace vorn::vorn::testing
