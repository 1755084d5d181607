// The `login` command's arguments as the command line gives them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::vornctl::login {

inline constexpr std::string_view kDefaultRedirectUri = "http://127.0.0.1:8250/callback";
inline constexpr std::uint64_t kDefaultCallbackTimeout = 300;

struct LoginArgs {
  std::string client_id;
  // The provider's discovery document (its .well-known/openid-configuration URL).
  std::string discovery_uri;
  // Sent to the provider exactly as given; the callback listener binds its host and port.
  std::string redirect_uri = std::string(kDefaultRedirectUri);
  // Seconds to wait for the browser's redirect; at least 1, up to the u64 maximum.
  std::uint64_t callback_timeout = kDefaultCallbackTimeout;
};

}  // namespace vorn::vornctl::login
