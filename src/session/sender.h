// SessionSender: the outbound half of a session's data path. It stamps each
// application data message with the session header (type, session id,
// message id) and its fanout, keeps it for retransmission, tracks which remote
// endpoints still owe an acknowledgement, sends it again when its timer
// expires, answers retransmission requests, and answers the application's
// acknowledgement notifier with the message's outcome.
//
// Reliable when built with a TimerFactory (every message waits for an
// acknowledgement from each endpoint under a retry timer); otherwise messages
// go once and acknowledgements are ignored.
//
// Owned by the session core and called only from the session's controller
// task; every operation is a synchronous step returning the messages to send
// (ToNetwork outputs) or a SessionError. Timer notices reach it through the
// session channel and are passed to on_timeout / on_timer_failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "persistence/store.h"
#include "proto/messages.h"
#include "session/errors.h"
#include "session/pending_table.h"
#include "session/producer_buffer.h"
#include "session/session_message.h"
#include "session/timers.h"

namespace vorn::session {

inline constexpr std::string_view kSessionSenderTarget = "vorn_session::session_sender";
// The metadata key that makes a group message go to its destination alone.
inline constexpr std::string_view kPublishToKey = "PUBLISH_TO";
// A multicast data message may be delivered to this many subscribers.
inline constexpr std::uint32_t kMulticastFanout = 256;
// A persisted sender reserves its sequential ids in blocks, one store write
// each. The store holds the last id the sender may have used: the end of the
// block it is in, written before the block's first id goes out, so a restart
// (which starts past the stored value) never hands out an id sent before it.
// A crash skips what was left of the block (all of it, when the crash came
// right after its write): ids skipped, never reused.
//
// A write costs hundreds of microseconds (a transaction made durable), a
// message's step a fraction of one, so the block follows the sending rate:
// it doubles while one lasts less than half of kSequenceBlockSpan and halves
// while one lasts more than twice that, between the two bounds below. A slow
// session writes once per kSequenceBlock ids and a crash skips few; a fast
// one writes a few dozen times a second, and a crash skips about
// kSequenceBlockSpan's worth of its ids.
inline constexpr std::uint32_t kSequenceBlock = 256;
inline constexpr std::uint32_t kMaxSequenceBlock = std::uint32_t{1} << 16;
inline constexpr std::chrono::milliseconds kSequenceBlockSpan{50};
// A persisted sender that has sent nothing for this long writes its last
// used id, giving the rest of its block up (see settle_sequence): a session
// stopped between its bursts, the usual way, is restarted right after the
// last id it sent, and its peers see no gap in its ids.
inline constexpr std::chrono::milliseconds kSequenceSettleAfter{10};

enum class SenderState : std::uint8_t { Active = 0, Draining = 1, Closed = 2 };

// The endpoints that still owe one message's acknowledgement. A few are kept
// in place and looked through in turn (a point-to-point session has one: its
// every message then costs no allocation and no hashing here); from
// kInPlace + 1 on they go to a hash set, so a large group's acknowledgements
// each cost one lookup. In no particular order.
class EndpointSet {
 public:
  static constexpr std::size_t kInPlace = 8;

  // True when `name` was not in the set.
  bool insert(const proto::EncodedName& name);
  // True when `name` was in the set.
  bool erase(const proto::EncodedName& name);
  bool contains(const proto::EncodedName& name) const;
  bool empty() const { return few_.empty() && !in_many(); }
  std::size_t size() const { return few_.size() + (many_ ? many_->size() : 0); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& n : few_) f(n);
    if (many_)
      for (const auto& n : *many_) f(n);
  }

 private:
  bool in_many() const { return many_ && !many_->empty(); }
  boost::container::small_vector<proto::EncodedName, 1> few_;  // empty while many_ holds any
  // Behind a pointer: every message's pending entry holds a set, and only a
  // large group's ever uses this part.
  std::unique_ptr<std::unordered_set<proto::EncodedName>> many_;
};

class SessionSender {
 public:
  // Reliable when `timer_factory` is given.
  SessionSender(std::optional<TimerFactory> timer_factory, std::uint32_t session_id, proto::SessionType session_type);
  SessionSender(SessionSender&&) = default;
  // Not assigned over: the pending entries' timers must stop in their own
  // pool before it goes, which member-wise assignment would not keep to.
  SessionSender& operator=(SessionSender&&) = delete;

  // Reads the last used message id from `key` of `store` (4 bytes,
  // little-endian); the next sequential id is the one after it. From then on
  // the store holds the end of the block of ids in use (kSequenceBlock).
  void restore_sequence(persistence::EncryptedStore store, std::string key);

  // MSG from the application (South), MSG_ACK and RTX_REQUEST from the data plane.
  StepResult on_message(proto::Message&& message, std::optional<AckSender>&& ack);
  // A MSG_ACK from the data plane, read where it lies: what on_message does
  // with one, which sends nothing.
  std::expected<void, SessionError> on_ack_message(const proto::Message& ack);
  // A participant joined: it becomes an endpoint when it receives data.
  StepResult add_endpoint(const proto::Participant& participant);
  // A participant left. Messages it alone still owed an acknowledgement for
  // are settled now (their notifiers answered), not left waiting.
  void remove_endpoint(const proto::Name& name);
  // A TimerTimeout / TimerFailure of kind MSG.
  StepResult on_timeout(std::uint32_t id);
  StepResult on_timer_failure(std::uint32_t id);
  // A delivery error the data plane reported for one of this session's messages.
  StepResult on_send_failure(const SessionError& error);
  // The endpoints that have not acknowledged `id` yet.
  std::vector<proto::Name> unacked_endpoints(std::uint32_t id) const;
  // Stops every timer; every waiting notifier gets SessionClosed.
  void close();

  // Draining: refuses new application messages, keeps handling the rest.
  // Closed when nothing is pending, else Draining.
  void start_drain() { state_ = pending_acks_.empty() ? SenderState::Closed : SenderState::Draining; }
  void set_state(SenderState state) { state_ = state; }
  SenderState state() const { return state_; }
  bool is_reliable() const { return timer_factory_.has_value(); }
  std::size_t pending() const { return pending_acks_.size(); }
  // The ids still waiting for an acknowledgement (each under its timer), ascending.
  std::vector<std::uint32_t> pending_ids() const;
  std::size_t endpoint_count() const { return endpoints_.size(); }
  std::uint32_t last_message_id() const { return last_message_id_; }
  // Whether the store holds an id past the last one used (a block not used up).
  bool sequence_reserved_ahead() const { return persistence_ && persistence_->reserved > 0; }
  // Writes the last used id to the store in place of its block's end: a
  // restart then goes on right after it. The next id writes a block again.
  void settle_sequence();
  const ProducerBuffer& buffer() const { return buffer_; }
  // Stores in the buffer what a step copied for it (ProducerBuffer::push_later):
  // called once the step's outputs are out.
  void settle_sent() { buffer_.settle(); }

 private:
  struct PendingMessage {
    PoolTimer timer;
    EndpointSet missing;
    // Targeted messages only (the buffer never holds them). Behind a pointer:
    // an entry is made for every message sent, and one with the message in
    // place was most of a kilobyte to clear and to bring into the cache,
    // with thousands of them outstanding at a fast publisher's rate.
    std::unique_ptr<proto::Message> message;
    bool acknowledged = false;              // some recipient has acknowledged it
    bool lost = false;                      // some recipient asked for it once it was gone
    // The publisher's, for a message sent when it was published; one sent
    // later (held until the first endpoint came) has its in ack_notifiers_.
    std::optional<AckSender> notifier;
  };
  struct Persistence {
    persistence::EncryptedStore store;
    std::string key;
    // Ids left in the block whose end the store holds; none after a restore,
    // so the first id writes a block of its own.
    std::uint32_t reserved = 0;
    // The size of the next block, and when the last one was written.
    std::uint32_t block = kSequenceBlock;
    std::optional<std::chrono::steady_clock::time_point> written;
  };

  StepResult on_application_message(proto::Message&& message, std::optional<AckSender>&& ack);
  // The next sequential id, its block's end written first when it starts one.
  std::uint32_t next_sequential_id();
  StepResult send_new_message(proto::Message&& message, bool targeted, std::optional<AckSender>&& notifier);
  // An acknowledgement, or a retransmission request, from the message's
  // source. `lost`: the request came for a message the buffer no longer
  // holds, so that recipient will never have it.
  void on_ack(const proto::Message& message, bool lost = false);
  StepResult retransmission_reply(const proto::Message& request);
  StepResult clear_state(std::uint32_t id, const SessionError& error);
  void answer(std::uint32_t id, AckResult result);
  // answer() for a message whose entry is `pending`.
  void settle(std::uint32_t id, PendingMessage& pending, AckResult result);

  ProducerBuffer buffer_;
  std::optional<Persistence> persistence_;
  std::optional<TimerFactory> timer_factory_;
  // Every pending message's retry timer, one slot each, used again as
  // messages settle. Before the table: its entries' timers go first.
  std::unique_ptr<TimerPool> retry_timers_;
  // What an endpoint owes is found here, by its name in each entry's
  // `missing`: an index by endpoint cost a set insertion for every message
  // sent and an erasure for every acknowledgement, for the rare removal of
  // an endpoint. An entry is made and dropped for every message: sequential
  // ones in a ring in id order (see PendingTable), so that costs no node, no
  // hashing and, as entries are made and acknowledged in order, no cache miss.
  PendingTable<PendingMessage> pending_acks_;
  std::unordered_map<proto::EncodedName, proto::Name> endpoints_;
  // The notifiers of messages held without an endpoint (see PendingMessage).
  std::unordered_map<std::uint32_t, AckSender> ack_notifiers_;
  proto::SessionType session_type_;
  std::uint32_t last_message_id_ = 0;
  std::uint32_t session_id_;
  bool stored_without_endpoints_ = false;
  SenderState state_ = SenderState::Active;
};

}  // namespace vorn::session
