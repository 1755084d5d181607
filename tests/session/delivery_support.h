// What the reliable-delivery tests share: names and participants, data
// messages as an application and the data plane give them, a runtime whose
// timers are made but never run (the tests deliver timer notices by hand),
// and readers for a step's outputs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proto/builder.h"
#include "session/session_message.h"
#include "session/timers.h"

namespace vorn::session::testing {

inline proto::Name named(const std::string& who, std::uint64_t id) {
  return *proto::Name::from_strings("org", "ns", who).with_id(proto::u128{id});
}

inline proto::Participant participant(const proto::Name& name, bool receives = true) {
  return proto::Participant{name, proto::ParticipantSettings{true, receives}, 0};
}

inline proto::SharedBytes payload(const std::string& text) {
  return proto::SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::string text_of(const proto::Message& m) {
  auto content = m.get_payload();
  if (!content || *content == nullptr || !(*content)->content_type) return {};
  const auto* app = std::get_if<proto::ApplicationPayload>(&*(*content)->content_type);
  if (app == nullptr) return {};
  return std::string(app->blob.begin(), app->blob.end());
}

// A data message as the application hands it to its session.
inline proto::Message app_message(const proto::Name& from, const proto::Name& to, const std::string& text,
                                  bool targeted = false) {
  auto b = proto::Message::builder()
               .source(from)
               .destination(to)
               .session_message_type(proto::SessionMessageType::Msg)
               .application_payload("text", payload(text));
  if (targeted) b.metadata(proto::Metadata{{"PUBLISH_TO", "1"}});
  return *std::move(b).build_publish();
}

// A message as the data plane delivers it: arrived on connection `conn`.
inline proto::Message arrived(proto::Message m, std::uint64_t conn = 7) {
  (void)m.set_incoming_conn(conn);
  return m;
}

inline proto::Message control(const proto::Name& from, const proto::Name& to, proto::SessionMessageType type,
                              std::uint32_t id, proto::SessionType session = proto::SessionType::PointToPoint) {
  return *proto::Message::builder()
              .source(from)
              .destination(to)
              .session_type(session)
              .session_message_type(type)
              .session_id(1)
              .message_id(id)
              .application_payload("", proto::SharedBytes())
              .build_publish();
}

// A runtime for the timers the components make; never run, so no timer fires
// unless a test delivers its notice.
struct Runtime {
  boost::asio::io_context io;
  std::pair<SessionTx, SessionRx> channel = make_session_channel(io.get_executor());

  TimerFactory factory(std::uint32_t retries = 3) {
    return TimerFactory{TimerConfig{std::chrono::seconds(1), std::nullopt, retries, TimerType::Constant},
                        channel.first, io.get_executor()};
  }
  std::pair<AckSender, AckReceiver> ack() { return make_one_shot<AckResult>(io.get_executor()); }
};

inline std::vector<proto::Message> network(const SessionOutputs& out) {
  std::vector<proto::Message> v;
  for (const auto& o : out)
    if (const auto* n = std::get_if<ToNetwork>(&o)) v.push_back(n->message);
  return v;
}

inline proto::SessionMessageType type_of(const proto::Message& m) {
  return m.get_session_message_type().value_or(proto::SessionMessageType::Unspecified);
}
inline std::uint32_t id_of(const proto::Message& m) { return m.get_id().value_or(0xdeadbeef); }

// A compact picture of a step's outputs: "ack:3", "rtx:1", "app:3", "lost",
// "retry-failed:2", "reply:2".
inline std::vector<std::string> shape(const SessionOutputs& out) {
  std::vector<std::string> v;
  for (const auto& o : out) {
    if (const auto* n = std::get_if<ToNetwork>(&o)) {
      const auto t = type_of(n->message);
      const std::string kind = t == proto::SessionMessageType::MsgAck       ? "ack"
                               : t == proto::SessionMessageType::RtxRequest ? "rtx"
                               : t == proto::SessionMessageType::RtxReply   ? "reply"
                               : t == proto::SessionMessageType::Msg        ? "msg"
                                                                            : "other";
      v.push_back(kind + ":" + std::to_string(id_of(n->message)));
    } else {
      const auto& a = std::get<ToApp>(o).item;
      if (a)
        v.push_back("app:" + std::to_string(id_of(*a)));
      else if (a.error().kind() == SessionError::Kind::MessageLost)
        v.push_back("lost");
      else if (a.error().kind() == SessionError::Kind::MessageReceiveRetryFailed)
        v.push_back("retry-failed:" + std::to_string(a.error().number()));
      else
        v.push_back("error:" + a.error().display());
    }
  }
  return v;
}

}  // namespace vorn::session::testing
