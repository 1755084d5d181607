// ReceiverBuffer: puts one producer's data messages back into sending order.
// It finds the ids that are missing (to be asked for again), hands messages on
// in order, and hands on a missing id as lost once the session receiver
// declares it so. Pure bookkeeping: it sends nothing and starts no timers.
//
// Ids are 31-bit and wrap from 2^31 - 1 to 0; an id is new when it lies
// within 2^30 ids after the last one handed on, old otherwise.
//
// Bounds: the buffer never spans more than kMaxWindow ids past the last one
// handed on. A message further ahead (a long burst of loss, a restarted
// peer, or a forged id) slides the window forward: what it passes over is
// handed on, held messages in order and the missing ids as one run of lost
// ids (the session receiver reports each one to the application),
// and only the ids inside the new window are asked for again. So one packet
// costs at most kMaxWindow slots and retransmission requests, never 2^30.
// Ids of 2^31 and above are not sequence ids and are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "proto/messages.h"

namespace vorn::session {

inline constexpr std::string_view kReceiverBufferTarget = "vorn_session::receiver_buffer";

class ReceiverBuffer {
 public:
  // Most ids a buffer spans ahead of the last one handed on: the sender keeps
  // its last 512 messages, so a gap wider than that could not be filled anyway.
  static constexpr std::uint32_t kMaxWindow = 512;

  // `count` consecutive ids from `first` on, handed on as lost.
  struct Lost {
    std::uint32_t first = 0;
    std::uint32_t count = 1;
    bool operator==(const Lost&) const = default;
  };
  // One released entry: a message to deliver, or lost ids in its place.
  using Entry = std::variant<proto::Message, Lost>;
  using Released = boost::container::small_vector<Entry, 1>;

  struct Received {
    Released released;
    std::vector<std::uint32_t> rtx;  // ids to ask the producer for, in order
    // The message was not placed: no session header, or an id of 2^31 or more.
    bool refused = false;
    // Set when the window slid: the new last handed-on id; every id up to it
    // is settled (requests for them are no longer needed).
    std::optional<std::uint32_t> skipped_to;
  };

  // `first_expected_id`: the id the producer starts with (point-to-point: 1);
  // without one the first message received fixes the sequence.
  explicit ReceiverBuffer(std::optional<std::uint32_t> first_expected_id = std::nullopt);

  Received on_received_message(proto::Message message);
  // When `id` is the next one and nothing is held back (or the sequence has
  // not started), takes it as handed on and returns true: the caller delivers
  // the message itself. Otherwise changes nothing.
  bool accept_in_order(std::uint32_t id);
  // Declares a missing id lost and hands on whatever that unblocks. Ids
  // outside the window, already handed on, or already received are ignored.
  Released on_lost_message(std::uint32_t id);
  // Hands on everything that can be handed on now.
  Released release();

  std::optional<std::uint32_t> last_sent() const { return last_sent_; }
  // The id of the last slot; nothing while the buffer holds no slot.
  std::optional<std::uint32_t> buffer_end() const;
  // Whether `id` needs nothing more: handed on already, or held in its slot.
  bool satisfied(std::uint32_t id) const;
  std::size_t slots() const { return len_; }

  // Forward distance from a to b in the 31-bit sequence: b - a - 1, modulo.
  static std::int64_t distance(std::uint32_t a, std::uint32_t b);
  // b lies in the 2^30 ids after a.
  static bool is_after(std::uint32_t a, std::uint32_t b);

 private:
  std::optional<proto::Message>& slot(std::size_t k) { return ring_[(head_ + k) & (ring_.size() - 1)]; }
  const std::optional<proto::Message>& slot(std::size_t k) const { return ring_[(head_ + k) & (ring_.size() - 1)]; }
  void push_slot(std::optional<proto::Message> m);
  void pop_front();
  void slide_to(std::uint32_t new_last, Released& out);
  void place(proto::Message message, std::uint32_t id, Received& out);

  // Slots for ids last_sent + 1 .. last_sent + len_, in a ring whose size is a
  // power of two no larger than kMaxWindow; freed when it empties.
  std::vector<std::optional<proto::Message>> ring_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  std::unordered_set<std::uint32_t> lost_ids_;
  std::optional<std::uint32_t> last_sent_;
};

}  // namespace vorn::session
