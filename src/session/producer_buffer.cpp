#include "session/producer_buffer.h"

namespace vorn::session {

ProducerBuffer::ProducerBuffer(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void ProducerBuffer::push(proto::Message message) {
  const auto id = message.get_id();
  if (!id || messages_.contains(*id)) return;
  if (slots_.empty()) {
    slots_.assign(capacity_, std::nullopt);
    messages_.reserve(capacity_);
  }
  auto& slot = slots_[next_];
  if (slot) messages_.erase(*slot);
  messages_.emplace(*id, std::move(message));
  slot = *id;
  next_ = (next_ + 1) % slots_.size();
}

const proto::Message* ProducerBuffer::get(std::uint32_t id) const {
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}

std::vector<proto::Message> ProducerBuffer::iter() const {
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
