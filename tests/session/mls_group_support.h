// MLS group members for the session tests: applications with real
// shared-secret identities whose session MLS states are made as a session
// makes them (make_mls_state), the control messages that carry key packages,
// welcomes and commits, and data messages carried from one member to another.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "delivery_support.h"
#include "proof_support.h"
#include "proto/builder.h"
#include "session/controller.h"
#include "session/mls_state.h"
#include "session/roles/role.h"

namespace vorn::session::testing {

using proto::Message;
using proto::Name;
using proto::SessionMessageType;

inline mls::Bytes bytes(std::string_view s) { return mls::Bytes(s.begin(), s.end()); }

inline Name channel(std::uint64_t id) {
  return *Name::from_strings("org", "ns", "channel").with_id(proto::u128{id});
}

inline proto::Participant member(const Name& name, proto::ParticipantState state = proto::ParticipantState::Online) {
  proto::Participant p;
  p.name = name;
  p.settings = proto::ParticipantSettings{true, true};
  p.status = static_cast<std::int32_t>(state);
  return p;
}

inline Message control_of(SessionMessageType type, proto::CommandPayloadType payload, const Name& src, const Name& dst) {
  return *Message::builder()
              .source(src)
              .destination(dst)
              .session_type(proto::SessionType::Multicast)
              .session_message_type(type)
              .session_id(7)
              .message_id(99)
              .payload(command(std::move(payload)))
              .build_publish();
}

inline Message join_reply(const Name& from, const mls::Bytes& key_package) {
  proto::JoinReplyPayload r;
  r.key_package = key_package;
  return control_of(SessionMessageType::JoinReply, proto::CommandPayloadType{std::in_place_type<proto::JoinReplyPayload>, r},
                    from, channel(1));
}

inline Message welcome(std::uint32_t commit_id, mls::Bytes content, const Name& to) {
  proto::GroupWelcomePayload w;
  w.mls = proto::MlsPayload{commit_id, std::move(content)};
  return control_of(SessionMessageType::GroupWelcome,
                    proto::CommandPayloadType{std::in_place_type<proto::GroupWelcomePayload>, w}, channel(1), to);
}

inline Message update(std::uint32_t commit_id, mls::Bytes content) {
  proto::GroupUpdatePayload u;
  u.mls = proto::MlsPayload{commit_id, std::move(content)};
  return control_of(SessionMessageType::GroupUpdate,
                    proto::CommandPayloadType{std::in_place_type<proto::GroupUpdatePayload>, u}, channel(1), channel(2));
}

inline Message data(const Name& src, std::string_view text) {
  return *Message::builder()
              .source(src)
              .destination(channel(1))
              .identity("token-text")
              .session_type(proto::SessionType::Multicast)
              .session_message_type(SessionMessageType::Msg)
              .session_id(7)
              .message_id(3)
              .application_payload("text", bytes(text))
              .build_publish();
}


// Sends `text` from one member's state to another's; what arrived.
inline std::expected<std::string, std::string> carry(MlsState& from, const Name& from_name, MlsState& to, std::string_view text) {
  auto m = data(from_name, text);
  if (auto r = from.process_data_message(m, true); !r) return std::unexpected("encrypt: " + base::chain(r.error()));
  if (auto r = to.process_data_message(m, false); !r) return std::unexpected("decrypt: " + base::chain(r.error()));
  return text_of(m);
}

// The settings an MLS group session of `app` runs with, its group state in `storage`.
inline std::shared_ptr<SessionSettings> mls_settings(const App& app, bool moderator,
                                              std::optional<persistence::GroupStateStore> storage,
                                              std::optional<RestoredSession> restored = std::nullopt) {
  auto s = std::make_shared<SessionSettings>(app.provider, testing::verifier());
  s->id = 7;
  s->config.session_type = proto::SessionType::Multicast;
  s->config.initiator = moderator;
  s->config.mls = SessionMlsConfig{std::nullopt, 100};
  s->mls_storage = std::move(storage);
  s->restored = std::move(restored);
  return s;
}

// A member of the group that is not under test: its state lives in memory only.
struct Member {
  App app;
  Name name;
  std::optional<MlsState> state;

  explicit Member(const std::string& id) : app(id), name(app.name(id)) {
    auto s = make_mls_state(*mls_settings(app, false, persistence::GroupStateStore::in_memory()));
    EXPECT_TRUE(s) << (s ? "" : base::chain(s.error()));
    state.emplace(std::move(*s));
  }
};

// Adds `m` to the moderator's group: the commit (for the others) and m's join.
inline mls::Bytes admit(ModeratorMlsState& mod, Member& m, std::uint32_t commit_id) {
  auto kp = m.state->mls().generate_key_package();
  EXPECT_TRUE(kp);
  auto added = mod.add_member(join_reply(m.name, *kp));
  EXPECT_TRUE(added) << (added ? "" : base::chain(added.error()));
  EXPECT_TRUE(m.state->on_welcome(welcome(commit_id, added->second, m.name)));
  return added->first;
}

inline bool in_step(const MlsState& a, const MlsState& b) {
  return a.mls().group() && b.mls().group() &&
         a.mls().group()->epoch_authenticator() == b.mls().group()->epoch_authenticator();
}

}  // namespace vorn::session::testing
