// `vornctl login`: signs the user in with an OpenID Connect provider by the
// authorization code flow with PKCE (S256) as a public client, the browser
// coming back to a loopback listener, and keeps the tokens for later commands.
//
// Every message goes to standard error. Codes, tokens and the verifier stay in
// memory until the ID token has passed every check, and never reach a log line
// or a message.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/tls.h"
#include "vornctl/cli/grammar.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::login {

using LoginArgs = cli::LoginArgs;

// What the command takes from its surroundings; tests replace them.
struct LoginEnvironment {
  // Trust anchors for the provider; none uses the system's roots.
  std::shared_ptr<const net::TlsClientContext> tls;
  // Where the messages go; standard error when null.
  std::ostream* messages = nullptr;
};

// The whole login; the entry's handler (commands::login::run) calls it with the
// default environment.
boost::asio::awaitable<CommandResult> run(LoginArgs args, std::optional<std::string> config_path,
                                          std::optional<std::string> server, LoginEnvironment env = {});

}  // namespace vorn::vornctl::login
