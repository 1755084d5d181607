// The identity-binding mode: what a receiver does when a token's subject is not
// the identity its signing key is trusted for. One process-wide default, read
// once from VORN_IDENTITY_BINDING.
#pragma once

#include <optional>
#include <string_view>

#include "config/auth/jwt.h"

namespace vorn::auth {

using config::auth::IdentityBinding;

namespace identity_binding {
// The process-wide mode; the first call reads the environment, later calls reuse it.
IdentityBinding current();
// Makes current() give `mode` until called again with nullopt: for tests that
// run sessions under each mode in one process.
void set_for_test(std::optional<IdentityBinding> mode);
// Unset, blank or unrecognised gives warn; the last also logs one WARN event.
IdentityBinding from_env();
// The mode of one variable value (nullopt: unset); `warned` tells an unrecognised text.
IdentityBinding parse(std::optional<std::string_view> value, bool* unrecognised = nullptr);
}  // namespace identity_binding

}  // namespace vorn::auth
