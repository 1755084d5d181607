// ProducerBuffer: the last data messages a session sender produced, kept so a
// lost one can be sent again (on a retransmission request, a retransmission
// timeout, or once the first endpoint arrives). A ring of fixed capacity
// ordered by arrival: a message leaves only when newer ones push it out; the
// buffer knows nothing of acknowledgements.
//
// Its storage grows with the messages it holds, up to its capacity (an idle
// session, and a session that only receives, hold none of it), and is then
// reused: a message taking an evicted one's place is assigned over it, and is
// found by id through a small open-addressed index of slot numbers, so a push
// costs no allocation, no node and no division.
//
// A message may also be pushed later (push_later): copied at once into a
// place of its own, reused from one message to the next, and taken into the
// ring by settle() or by whatever member is called next, so that every
// member sees what push() would have left. The ring's slot is cold by the
// time it comes round again: a sender stores what it sends this way and
// settles once the message is on its way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/messages.h"

namespace vorn::session {

class ProducerBuffer {
 public:
  // The sender's buffer: enough for a burst of retransmissions, bounded so a
  // fast producer's memory is too.
  static constexpr std::size_t kSenderCapacity = 512;

  // `capacity` at least 1 (0 is taken as 1).
  explicit ProducerBuffer(std::size_t capacity = kSenderCapacity);

  // Stores the message under its session header's id, evicting the oldest
  // when full. A message whose id is already stored is dropped: the first copy
  // wins. One without a session header is dropped.
  // The id of the message it pushed out to make room, if one was.
  std::optional<std::uint32_t> push(const proto::Message& message);
  std::optional<std::uint32_t> push(proto::Message&& message);
  // push(message), its copy made now and stored in the ring by settle().
  void push_later(const proto::Message& message);
  // Stores the message pushed later, if any.
  void settle() const;
  const proto::Message* get(std::uint32_t id) const;
  // Forgets the message stored under `id` (true when one was): a message its
  // publisher was told had failed must not be sent again on a later request.
  bool erase(std::uint32_t id);
  // Copies of every stored message, oldest first.
  std::vector<proto::Message> iter() const;

  std::size_t size() const {
    settle();
    return stored_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::uint32_t kNoSlot = 0xffffffffu;
  struct Slot {
    proto::Message message;
    std::uint32_t id = 0;
    bool used = false;  // holds a stored message
  };

  template <class M>
  std::optional<std::uint32_t> store(M&& message) const;
  // The slot holding `id`, or kNoSlot.
  std::uint32_t find(std::uint32_t id) const;
  std::size_t home(std::uint32_t id) const;
  void index_insert(std::uint32_t id, std::uint32_t slot) const;
  void index_erase(std::uint32_t id) const;

  std::size_t capacity_;
  // The ring is mutable for settle(), which every reader calls first: what
  // they read is the content push() would have left, the staged message in it.
  // Slots are added as the ring fills, up to capacity_; `next_` is the one the
  // next message takes (the oldest, once the ring is full).
  mutable std::vector<Slot> slots_;
  mutable std::size_t next_ = 0;
  mutable std::size_t stored_ = 0;
  // Slot numbers by id, open-addressed (linear probing, a power of two at
  // least twice the capacity, so it is never more than half full); kNoSlot
  // marks an empty entry. Made with the first message.
  mutable std::vector<std::uint32_t> index_;
  mutable unsigned index_shift_ = 0;
  // The message pushed later, while `staged_` is set; its storage stays for
  // the next one.
  mutable proto::Message later_;
  mutable bool staged_ = false;
};

}  // namespace vorn::session
