#include "session/producer_buffer.h"

namespace vorn::session {

ProducerBuffer::ProducerBuffer(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<std::uint32_t> ProducerBuffer::push(const proto::Message& message) {
  settle();
  return store(message);
}
std::optional<std::uint32_t> ProducerBuffer::push(proto::Message&& message) {
  settle();
  return store(std::move(message));
}

void ProducerBuffer::push_later(const proto::Message& message) {
  settle();
  // Assigned over the one moved out before: its storage, used a moment ago,
  // takes the copy.
  later_ = message;
  staged_ = true;
}

void ProducerBuffer::settle() const {
  if (!staged_) return;
  staged_ = false;
  store(std::move(later_));
}

template <class M>
std::optional<std::uint32_t> ProducerBuffer::store(M&& message) const {
  const auto id = message.get_id();
  if (!id || messages_.contains(*id)) return std::nullopt;
  if (slots_.empty()) {
    slots_.assign(capacity_, std::nullopt);
    messages_.reserve(capacity_);
  }
  auto& slot = slots_[next_];
  const std::optional<std::uint32_t> evicted = slot;
  // The evicted entry's node takes the new message: assigned over the old
  // one, whose texts keep their storage, instead of a node freed and a new
  // one made for every message a full buffer takes.
  auto node = slot ? messages_.extract(*slot) : decltype(messages_)::node_type();
  if (node) {
    node.key() = *id;
    node.mapped() = std::forward<M>(message);
    messages_.insert(std::move(node));
  } else {
    messages_.emplace(*id, std::forward<M>(message));
  }
  slot = *id;
  next_ = (next_ + 1) % slots_.size();
  return evicted;
}

const proto::Message* ProducerBuffer::get(std::uint32_t id) const {
  settle();
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}

bool ProducerBuffer::erase(std::uint32_t id) {
  settle();
  if (messages_.erase(id) == 0) return false;
  // Its slot is left empty: the ring's order and the others' places stay.
  for (auto& slot : slots_)
    if (slot == id) slot.reset();
  return true;
}

std::vector<proto::Message> ProducerBuffer::iter() const {
  settle();
  std::vector<proto::Message> out;
  out.reserve(messages_.size());
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    const auto& slot = slots_[(next_ + k) % slots_.size()];
    if (!slot) continue;
    if (const proto::Message* m = get(*slot)) out.push_back(*m);
  }
  return out;
}

}  // namespace vorn::session
