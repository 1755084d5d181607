/*
 * Runs an interactive login from start to finish as one coroutine. It discovers the provider,
 * starts a local listener, prints the authorization URL, waits for the browser's redirect, then
 * exchanges the code and validates the ID token. The state, nonce and code verifier made for the
 * request are kept in `request` and each is used again at a later step. Files are written only
 * after validation has succeeded, so a failure before that leaves an earlier login as it was. The
 * second `run` is the command's entry point and forwards to the first.
 */
#include "vornctl/login/login.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <iostream>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vornctl/login/authorization.h"
#include "vornctl/login/callback.h"
#include "vornctl/cli_config.h"
#include "vornctl/commands/handlers.h"
#include "vornctl/credentials.h"
#include "vornctl/login/discovery.h"
#include "vornctl/login/id_token.h"

namespace vorn::vornctl::login {

namespace asio = boost::asio;

asio::awaitable<CommandResult> run(LoginArgs args, std::optional<std::string> config_path,
                                   std::optional<std::string> server, LoginEnvironment env) {
  // Messages go to stderr unless the environment supplies a stream.
  std::ostream& out = env.messages ? *env.messages : std::cerr;

  auth::oidc_http::ClientOptions options;
  options.user_agent = "vornctl";
  options.timeout = auth::oidc_http::kDefaultTimeout;
  options.tls = env.tls;
  auto created = auth::oidc_http::Client::create(std::move(options));
  if (!created) co_return std::unexpected(login_error(created.error()));
  // Refers into `created`, which therefore has to stay alive through every await below.
  const auth::oidc_http::Client& client = **created;

  auto document = co_await discover(client, args.discovery_uri);
  if (!document) co_return std::unexpected(document.error());

  // The parsed target feeds both the request and the listener, so the address sent to the provider
  // and the one listened on come from the same `redirect_uri`.
  auto target = check_redirect_uri(args.redirect_uri);
  if (!target) co_return std::unexpected(target.error());
  auto request = make_authorization_request(*document, args.client_id, args.redirect_uri, *target);
  if (!request) co_return std::unexpected(request.error());

  auto ex = co_await asio::this_coro::executor;
  // The listener is bound before the URL is printed, so a quick redirect finds the port open and a
  // port already in use fails before the user is asked to do anything.
  auto listener = CallbackListener::bind(ex, *target, request->state);
  if (!listener) co_return std::unexpected(listener.error());

  out << fmt::format("listening on {}\n", args.redirect_uri);
  out << "automatic browser open is not supported on this platform!\n";
  out << fmt::format("\nOpen this URL if no browser window appeared:\n\n{}\n\n", request->authorization_url);
  // Flushed before the wait, or a buffered stream could hold back the URL the user needs in order
  // to continue.
  out.flush();

  // One deadline, taken before the first accept, bounds every wait for the browser.
  const auto deadline = deadline_after(std::chrono::steady_clock::now(), args.callback_timeout);
  auto callback = co_await listener->wait(deadline);
  if (!callback) co_return std::unexpected(callback.error());
  // Checked before the code, so that a refusal shows the provider's own reason and not a missing
  // code. Without a description the text ends after the dash, as in `provider error: access_denied
  // - `.
  if (callback->error)
    co_return std::unexpected(login_error(
        fmt::format("provider error: {} - {}", *callback->error, callback->error_description.value_or(""))));
  if (!callback->code) co_return std::unexpected(login_error("redirect missing authorization code"));
  if (!callback->state) co_return std::unexpected(login_error("redirect missing state"));
  // The comparison comes before the exchange: a redirect that does not belong to this request must
  // not have its code sent to the token endpoint.
  if (!constant_time_equal(*callback->state, request->state))
    co_return std::unexpected(login_error("state mismatch; discarding authorization code"));

  // The redirect URI is passed exactly as it was given for the authorization request, since OAuth
  // requires the two to be identical.
  CodeExchange exchange{std::move(*callback->code), args.redirect_uri, args.client_id, request->code_verifier};
  auto tokens = co_await exchange_code(client, *document, exchange);
  if (!tokens) co_return std::unexpected(tokens.error());
  auto keys = co_await fetch_jwks(client, document->jwks_uri);
  if (!keys) co_return std::unexpected(keys.error());
  if (auto valid = validate_id_token(tokens->id_token, *keys, document->issuer, args.client_id, request->nonce); !valid)
    co_return std::unexpected(valid.error());

  // The values follow the member order of `StoredCredentials`. Several neighbours are plain
  // strings, so a swapped pair would still compile.
  StoredCredentials credentials{tokens->id_token,  tokens->access_token, tokens->refresh_token,
                                args.client_id,    document->issuer,     document->token_endpoint};
  // Must come before `record_login`, whose configuration names the token file written here.
  if (auto saved = save_credentials(credentials); !saved) co_return std::unexpected(saved.error());
  auto saved_to = cli_config::credentials_path();
  if (!saved_to) co_return std::unexpected(saved_to.error());
  out << fmt::format("Credentials saved to {}\n", saved_to->string());
  auto record = record_login(credentials, config_path, server);
  if (!record) co_return std::unexpected(record.error());

  out << fmt::format("Connection config {} points at the access token in {}.\n", record->config_path.string(),
                     record->token_path.string());
  // Without a server an endpoint already in the configuration is kept, since `record_login` sets
  // that key only when one is given.
  if (!server)
    out << "No --server given, so no endpoint was recorded: pass --server, or run `vornctl config set server "
           "<host:port>`.\n";
  out << "That token expires; re-run `vornctl login` when commands stop authenticating.\n";
  if (record->refresh_token_path)
    out << fmt::format(
        "Refresh token saved to {} for long-lived processes (set `refresh_token_file` in their OIDC auth config). "
        "vornctl does not use it.\n",
        record->refresh_token_path->string());
  else
    out << "No refresh token was issued by the provider.\n";
  out.flush();
  co_return CommandResult{};
}

}  // namespace vorn::vornctl::login

namespace vorn::vornctl::commands::login {

boost::asio::awaitable<CommandResult> run(const cli::LoginArgs& args, const std::optional<std::string>& config_path,
                                          const std::optional<std::string>& server) {
  // The coroutine is made first and awaited by name: g++ 12 mishandles
  // temporaries (the default environment) inside a co_await expression.
  auto login = vornctl::login::run(args, config_path, server, vornctl::login::LoginEnvironment{});
  // The inner coroutine took its arguments by value, so its frame holds its own copies while it is
  // suspended.
  auto done = co_await std::move(login);
  co_return done;
}

}  // namespace vorn::vornctl::commands::login
