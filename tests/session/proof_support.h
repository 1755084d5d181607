// Shared pieces of the control-message proof and discovery tests: applications
// with real shared-secret identities (a signature key pair each, tokens naming
// their public key), names whose ids derive from those identities, signed control
// messages, and a runner for one awaitable.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "auth/auth_provider.h"
#include "auth/shared_secret.h"
#include "proto/builder.h"
#include "session/identity_verifier.h"
#include "session/mls_state.h"

namespace vorn::session::testing {

inline const std::string kSecret(40, 's');

// g++ 12 reports the shared_ptr inside the provider's variant as maybe
// uninitialised when the variant is moved into place; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One application: its provider and the subject its tokens carry.
struct App {
  std::shared_ptr<auth::SharedSecret> secret;
  auth::AuthProvider provider;
  std::string subject;

  explicit App(const std::string& id, const std::string& key = kSecret)
      : secret(*auth::SharedSecret::make(id, key)),
        provider(auth::AuthProvider::Kind{secret}),
        subject(secret->unique_id()) {}

  // org/ns/<who> carrying the id this application's identity derives.
  proto::Name name(const std::string& who) const {
    return *proto::Name::from_strings("org", "ns", who).with_id(id_from_identity(subject).value());
  }
};

// A provider of a ready-made token: it has no signature keys and no identity to export.
inline auth::AuthProvider static_token_provider() {
  return auth::AuthProvider(auth::AuthProvider::Kind{auth::StaticTokenProvider{auth::JwtCore{}}});
}
// A provider that hands out `token` at every call.
inline auth::AuthProvider static_token_provider(std::string token) {
  auth::JwtCore core;
  core.static_token = std::make_shared<auth::SharedCell<std::optional<std::string>>>(std::move(token));
  return auth::AuthProvider(auth::AuthProvider::Kind{auth::StaticTokenProvider{std::move(core)}});
}
#pragma GCC diagnostic pop

inline auth::AuthVerifier verifier(const std::string& key = kSecret) {
  return auth::AuthVerifier(auth::AuthVerifier::Kind{*auth::SharedSecret::make("verifier", key)});
}

inline proto::Content command(proto::CommandPayloadType payload) {
  proto::Content c;
  c.content_type.emplace(std::in_place_index<1>, proto::CommandPayload{std::move(payload)});
  return c;
}

// An unsigned control message without a token.
inline proto::Message control(proto::SessionMessageType type, const proto::Name& source, const proto::Name& destination,
                              std::uint32_t message_id = 77,
                              proto::SessionType session_type = proto::SessionType::PointToPoint,
                              proto::CommandPayloadType payload = proto::CommandPayloadType{
                                  std::in_place_type<proto::DiscoveryRequestPayload>}) {
  return *proto::Message::builder()
              .source(source)
              .destination(destination)
              .session_type(session_type)
              .session_message_type(type)
              .session_id(4242)
              .message_id(message_id)
              .payload(command(std::move(payload)))
              .build_publish();
}

// Stamps a fresh token of `app` and signs, as the outbound preparation does.
inline proto::Message stamped(proto::Message m, const App& app) {
  (*m.get_vorn_header_mut())->set_identity(*app.provider.get_token());
  auto signed_ok = sign_control_message(m, app.provider);
  EXPECT_TRUE(signed_ok) << (signed_ok ? "" : signed_ok.error().display());
  return m;
}

// Runs one awaitable to its end on a context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace vorn::session::testing
