// SessionReceiver: the inbound half of a session's data path. It
// acknowledges every data message to its producer, keeps one ReceiverBuffer
// per producer to hand the messages to the application in order, asks for
// each missing message again (RTX_REQUEST under a retry timer), handles the
// producers' replies, and tells the application when a message is lost.
//
// Reliable when built with timer settings; otherwise it acknowledges nothing
// and hands every message on at once, in arrival order.
//
// Owned by the session core and called only from the session's controller
// task; each operation returns the outputs to send (ToNetwork: acks and
// requests; ToApp: messages and loss reports) or a SessionError.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/messages.h"
#include "session/errors.h"
#include "session/receiver_buffer.h"
#include "session/session_message.h"
#include "session/timers.h"

namespace vorn::session {

inline constexpr std::string_view kSessionReceiverTarget = "vorn_session::session_receiver";

enum class ReceiverState : std::uint8_t { Active = 0, Draining = 1, Closed = 2 };

class SessionReceiver {
 public:
  // Most producers a reliable receiver keeps a buffer for. Each costs a
  // window of slots, retransmission requests and timers; the session admits
  // only its members as producers, and a group of more than this is beyond
  // what one receiver is meant to order. A new name past the bound is refused
  // unacknowledged, so its sender retries instead of taking it as delivered.
  static constexpr std::size_t kMaxProducers = 1024;
  // Most loss reports one run of lost ids gives the application, one per id.
  // Loss on the way passes over a run only as long as what was sent
  // meanwhile; a run past this bound means a producer that jumped ahead, and
  // its reports would only fill memory.
  static constexpr std::uint32_t kMaxLossReports = 1u << 16;

  // Reliable when `timer_factory` is given. Point-to-point producers are
  // expected to start at id 1; group producers start wherever they are.
  SessionReceiver(proto::Name local_name, std::optional<TimerFactory> timer_factory, std::uint32_t session_id,
                  proto::SessionType session_type);

  // MSG or RTX_REPLY from the data plane.
  StepResult on_message(proto::Message&& message);
  // A TimerTimeout / TimerFailure of kind RTX_REQUEST for the producer `name`.
  StepResult on_timeout(std::uint32_t id, const proto::EncodedName& name);
  StepResult on_timer_failure(std::uint32_t id, const proto::EncodedName& name);
  // A producer left: its held messages are dropped and its requests stopped.
  void remove_endpoint(const proto::Name& name);
  // Stops every request; later messages are refused.
  void close();

  // Draining: refuses new MSG, keeps handling replies and timers. Closed when
  // no request is pending, else Draining.
  void start_drain() { state_ = pending_rtx() == 0 ? ReceiverState::Closed : ReceiverState::Draining; }
  void set_state(ReceiverState s) { state_ = s; }
  ReceiverState state() const { return state_; }
  bool is_reliable() const { return timer_factory_.has_value(); }
  std::size_t pending_rtx() const;
  // Each retransmission request in flight (producer, id), in id order per producer.
  std::vector<std::pair<proto::EncodedName, std::uint32_t>> pending_requests() const;
  std::size_t producer_count() const { return producers_.size(); }

 private:
  struct PendingRtx {
    proto::Message request;
    Timer timer;
  };
  struct Producer {
    ReceiverBuffer buffer;
    std::unordered_map<std::uint32_t, PendingRtx> pending;
  };

  // The acknowledgement of a data message, appended to `out` (a reliable
  // receiver's; nothing otherwise). `targeted`: the message carries PUBLISH_TO.
  std::expected<void, SessionError> append_ack(const proto::Message& message, bool targeted,
                                               SessionOutputs& out) const;
  StepResult accept(proto::Message&& message, std::uint32_t id, bool targeted);
  StepResult on_rtx_reply(proto::Message message);
  // These append to `out`. `targeted`: the message carries PUBLISH_TO;
  // `producer`: its producer's entry when the caller has looked it up
  // already (null: looked up here, made when there is none).
  std::expected<void, SessionError> on_data_message(proto::Message&& message, bool targeted, SessionOutputs& out,
                                                    Producer* producer = nullptr);
  std::expected<void, SessionError> deliver_ordered(const proto::Name& producer, std::optional<std::uint64_t> conn,
                                                    ReceiverBuffer::Released& released,
                                                    const std::vector<std::uint32_t>& rtx, SessionOutputs& out);
  void check_retry_owner(const proto::EncodedName& name, std::uint32_t id, std::string_view callback) const;
  void append_released(SessionOutputs& out, ReceiverBuffer::Released& released, const proto::Name& producer) const;

  proto::Name local_name_;
  std::optional<std::uint32_t> first_expected_id_;
  std::optional<TimerFactory> timer_factory_;
  std::unordered_map<proto::EncodedName, Producer> producers_;
  proto::SessionType session_type_;
  std::uint32_t session_id_;
  ReceiverState state_ = ReceiverState::Active;
};

}  // namespace vorn::session
