// ProducerBuffer: the last data messages a session sender produced, kept so a
// lost one can be sent again (on a retransmission request, a retransmission
// timeout, or once the first endpoint arrives). A ring of fixed capacity
// ordered by arrival: a message leaves only when newer ones push it out; the
// buffer knows nothing of acknowledgements.
//
// All storage is made at once, with the first message (an idle session, and
// a session that only receives, hold none of it); a push never grows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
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
  void push(const proto::Message& message);
  void push(proto::Message&& message);
  const proto::Message* get(std::uint32_t id) const;
  // Copies of every stored message, oldest first.
  std::vector<proto::Message> iter() const;

  std::size_t size() const { return messages_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  template <class M>
  void store(M&& message);

  std::size_t capacity_;
  std::vector<std::optional<std::uint32_t>> slots_;  // capacity_ slots from the first push on
  std::unordered_map<std::uint32_t, proto::Message> messages_;
  std::size_t next_ = 0;
};

}  // namespace vorn::session
