// A reliable session's receive path, driven by a script of what peers send
// it: data messages from a few producers with ids near their streams or
// anywhere in the 32-bit range, retransmission replies (with and without the
// error flag), acknowledgements and retransmission requests for ids this
// session sent or never sent, control types the data path does not take,
// timer notices and participants leaving, and whole encoded messages. The
// application side sends data now and then, so acknowledgements have
// something real to settle.
//
// Checked after every step:
// - per producer, what reaches the application is in sequence order and never
//   the same id twice, and only ids that producer actually sent;
// - retransmission requests in flight stay within the reception window (per
//   producer, ReceiverBuffer::kMaxWindow), and so do the requests one step
//   makes;
// - an acknowledgement settles at most the id it names, and one for an id
//   this session never sent changes nothing and sends nothing;
// - a retransmission request for an id never sent is answered with an error
//   reply, never with data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/fuzz_input.h"
#include "proto/builder.h"
#include "proto/codec.h"
#include "session/core.h"
#include "session/receiver_buffer.h"

namespace {

using namespace vorn;
using namespace vorn::session;
using proto::SessionMessageType;
using proto::SessionType;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "session_payload_fuzz: %s\n", what);
  std::abort();
}

using vorn::fuzz::Input;

proto::Name named(const std::string& who, std::uint64_t id) {
  return *proto::Name::from_strings("org", "ns", who).with_id(proto::u128{id});
}

constexpr std::uint32_t kSessionId = 4;
constexpr int kProducers = 3;

proto::Message session_message(const proto::Name& from, const proto::Name& to, SessionMessageType type,
                               std::uint32_t id, SessionType session_type, std::string_view text, bool error) {
  auto b = proto::Message::builder()
               .source(from)
               .destination(to)
               .identity(std::string())
               .session_type(session_type)
               .session_message_type(type)
               .session_id(kSessionId)
               .message_id(id)
               .application_payload("text", proto::SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
  if (error) b.error(true);
  auto m = std::move(b).build_publish();
  if (!m) die("builder refused a session message");
  return std::move(*m);
}

struct World {
  boost::asio::io_context io;
  std::pair<SessionTx, SessionRx> channel = make_session_channel(io.get_executor());
  proto::Name self = named("self", 100);
  std::vector<proto::Name> producers;
  proto::Name stranger = named("stranger", 99);
  SessionType type;
  Session session;

  TimerFactory factory() {
    return TimerFactory{TimerConfig{std::chrono::seconds(1), std::nullopt, 3, TimerType::Constant}, channel.first,
                        io.get_executor()};
  }
  explicit World(SessionType t)
      : type(t),
        session(self, SessionSender(factory(), kSessionId, t), SessionReceiver(self, factory(), kSessionId, t)) {
    for (int k = 0; k < kProducers; ++k) producers.push_back(named("p" + std::to_string(k), 1 + k));
  }
};

// What the script knows of each producer's stream.
struct Stream {
  std::uint32_t next = 1;                 // the id a well-behaved producer sends next
  std::set<std::uint32_t> fed;            // ids given to the session
  std::optional<std::uint32_t> delivered;  // the last id handed to the application
};

std::uint32_t pick_id(Input& in, std::uint32_t base) {
  const std::uint8_t how = in.u8();
  switch (how % 4) {
    case 0:
    case 1: return (base + (how >> 2) % 12 - 3) & kSequenceMask;  // near the stream
    case 2: return (base + 400 + in.u8() * 4) & kSequenceMask;     // around the window's edge
    default: return in.u32();                                      // anywhere, the targeted bit too
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t flags = in.u8();
  World w((flags & 1) != 0 ? SessionType::Multicast : SessionType::PointToPoint);
  const int endpoints = w.type == SessionType::Multicast ? kProducers : 1;
  for (int k = 0; k < endpoints; ++k) {
    auto added =
        w.session.add_participant(proto::Participant{w.producers[k], proto::ParticipantSettings{true, true}, 0});
    if (!added) die("a participant was refused");
  }

  std::unordered_map<proto::EncodedName, Stream> streams;
  for (const auto& p : w.producers) streams[*p.name];
  std::set<std::uint32_t> sent_ids;  // ids this session's sender gave its messages

  for (unsigned step = 0; step < 400 && !in.empty(); ++step) {
    const std::uint8_t op = in.u8();
    const int k = (op >> 4) % kProducers;
    const proto::Name& producer = w.producers[k];
    Stream& stream = streams[*producer.name];
    const std::vector<std::uint32_t> pending_before = w.session.sender()->pending_ids();
    std::optional<std::uint32_t> acked;        // a MsgAck's id
    std::optional<std::uint32_t> rtx_request;  // an RtxRequest's id
    std::optional<proto::EncodedName> removed;
    std::expected<SessionOutputs, SessionError> out = SessionOutputs{};

    switch (op % 10) {
      case 0: {  // the application sends
        auto m = session_message(w.self, w.producers[0], SessionMessageType::Msg, 0, w.type, "out", false);
        out = w.session.on_message(OnMessage{std::move(m), MessageDirection::South, std::nullopt});
        if (out) sent_ids.insert(w.session.sender()->last_message_id());
        w.session.sender()->settle_sent();
        break;
      }
      case 1:
      case 2: {  // data from a producer
        const std::uint32_t id = pick_id(in, stream.next);
        const bool targeted = (in.u8() & 7) == 0;
        auto m = session_message(producer, w.self, SessionMessageType::Msg, id, w.type, "data", false);
        if (targeted) m.insert_metadata(kPublishToKey, "TRUE");
        (void)m.set_incoming_conn(7);
        if (!targeted || w.type == SessionType::PointToPoint) stream.fed.insert(id);
        if (id == stream.next) stream.next = (id + 1) & kSequenceMask;
        out = w.session.on_message(OnMessage{std::move(m), MessageDirection::North, std::nullopt});
        break;
      }
      case 3: {  // a retransmission reply
        const std::uint32_t id = pick_id(in, stream.next);
        const bool error = (in.u8() & 1) != 0;
        auto m = session_message(producer, w.self, SessionMessageType::RtxReply, id, w.type, "again", error);
        (void)m.set_incoming_conn(7);
        if (!error) stream.fed.insert(id);
        out = w.session.on_message(OnMessage{std::move(m), MessageDirection::North, std::nullopt});
        break;
      }
      case 4: {  // an acknowledgement
        const std::uint8_t how = in.u8();
        std::uint32_t id = in.u32();
        if ((how & 1) != 0 && !sent_ids.empty()) {
          auto it = sent_ids.begin();
          std::advance(it, id % sent_ids.size());
          id = *it;
        }
        const proto::Name& from = (how & 2) != 0 ? w.stranger : producer;
        auto m = session_message(from, w.self, SessionMessageType::MsgAck, id, w.type, "", false);
        acked = id;
        out = w.session.on_message(OnMessage{std::move(m), MessageDirection::North, std::nullopt});
        break;
      }
      case 5: {  // a retransmission request
        const std::uint32_t id = (in.u8() & 1) != 0 ? w.session.sender()->last_message_id() - in.u8() % 4 : in.u32();
        auto m = session_message(producer, w.self, SessionMessageType::RtxRequest, id, w.type, "", false);
        (void)m.set_incoming_conn(7);
        rtx_request = id;
        out = w.session.on_message(OnMessage{std::move(m), MessageDirection::North, std::nullopt});
        break;
      }
      case 6: {  // a timer notice
        const std::uint8_t how = in.u8();
        std::uint32_t id = (how & 4) != 0 ? pick_id(in, stream.next) : in.u32();
        const bool failure = (how & 1) != 0;
        const auto kind = (how & 2) != 0 ? SessionMessageType::RtxRequest : SessionMessageType::Msg;
        if (kind == SessionMessageType::Msg && (how & 8) != 0 && !sent_ids.empty()) id = *sent_ids.rbegin();
        if (failure)
          out = w.session.on_message(TimerFailure{id, kind, *producer.name, 1});
        else
          out = w.session.on_message(TimerTimeout{id, kind, *producer.name, 1});
        break;
      }
      case 7: {  // a control type the data path does not take
        const auto t = static_cast<SessionMessageType>(5 + in.u8() % 20);
        auto m = session_message(producer, w.self, t, in.u32(), w.type, "ctl", false);
        out = w.session.on_message(OnMessage{std::move(m), MessageDirection::North, std::nullopt});
        if (out) die("a control message was taken by the data path");
        break;
      }
      case 8: {  // a whole encoded message, as the data plane decodes it
        const std::size_t len = in.u8() | (static_cast<std::size_t>(in.u8() & 3) << 8);
        auto bytes = in.bytes(len);
        auto m = proto::decode(bytes);
        if (!m) break;
        auto src = m->get_src();
        auto id = m->get_id();
        auto t = m->get_session_message_type();
        if (t && (*t == SessionMessageType::Msg || *t == SessionMessageType::RtxReply) && src && id) {
          streams[*src].fed.insert(*id);
        }
        if (t && *t == SessionMessageType::MsgAck && id) acked = *id;
        if (t && *t == SessionMessageType::RtxRequest && id) rtx_request = *id;
        out = w.session.on_message(OnMessage{std::move(*m), MessageDirection::North, std::nullopt});
        break;
      }
      case 9: {  // a participant leaves (rarely)
        if ((in.u8() & 15) == 0) {
          w.session.remove_participant(producer);
          removed = *producer.name;
        }
        break;
      }
    }

    // Delivery order, duplicates and origin.
    std::size_t requests = 0;
    if (out) {
      for (auto& o : *out) {
        if (auto* net = std::get_if<ToNetwork>(&o)) {
          auto t = net->message.get_session_message_type();
          if (t && *t == SessionMessageType::RtxRequest) ++requests;
          if (rtx_request && t && *t == SessionMessageType::RtxReply && !sent_ids.contains(*rtx_request)) {
            const auto err = net->message.get_error().value_or(std::nullopt);
            if (!err.value_or(false)) die("a retransmission request for an id never sent was answered with data");
          }
          continue;
        }
        auto& app = std::get<ToApp>(o);
        if (!app.item) continue;
        const proto::Message& m = *app.item;
        if (m.contains_metadata(kPublishToKey)) continue;  // targeted: handed on as it came
        auto src = m.get_src();
        auto id = m.get_id();
        if (!src || !id) die("delivered a message without a source or id");
        auto s = streams.find(*src);
        if (s == streams.end() || !s->second.fed.contains(*id)) die("delivered an id its producer never sent");
        if (s->second.delivered && !ReceiverBuffer::is_after(*s->second.delivered, *id))
          die("delivered out of order or twice");
        s->second.delivered = *id;
      }
    }
    if (requests > ReceiverBuffer::kMaxWindow) die("one step asked for more than the window");

    // The window bounds what is asked for again.
    std::unordered_map<proto::EncodedName, std::size_t> per_producer;
    for (const auto& [name, id] : w.session.receiver()->pending_requests()) {
      if (++per_producer[name] > ReceiverBuffer::kMaxWindow) die("requests in flight exceed the window");
    }

    // Acknowledgements settle only what they name.
    const std::vector<std::uint32_t> pending_after = w.session.sender()->pending_ids();
    if (acked) {
      if (!sent_ids.contains(*acked)) {
        if (pending_after != pending_before) die("an ack for an id never sent changed what is pending");
        if (out && !out->empty()) die("an ack for an id never sent produced output");
      } else {
        std::vector<std::uint32_t> expect = pending_before;
        std::erase(expect, *acked);
        if (pending_after != pending_before && pending_after != expect) die("an ack settled another id");
      }
    }
    if (rtx_request) {
      std::vector<std::uint32_t> expect = pending_before;
      std::erase(expect, *rtx_request);
      if (pending_after != pending_before && pending_after != expect) die("a retransmission request settled another id");
    }
    if (pending_after.size() > sent_ids.size()) die("more pending than sent");
    if (removed) streams[*removed].delivered.reset();  // its stream starts again if it comes back
  }
  return 0;
}
