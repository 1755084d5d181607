#include "session/producer_buffer.h"

#include "session/cache_ahead.h"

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

// Fibonacci hashing: sequential ids, the usual content, spread over the
// whole index rather than filling one run of it.
std::size_t ProducerBuffer::home(std::uint32_t id) const {
  return static_cast<std::size_t>((id * 0x9e3779b9u) >> index_shift_);
}

std::uint32_t ProducerBuffer::find(std::uint32_t id) const {
  if (index_.empty()) return kNoSlot;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask) {
    const std::uint32_t slot = index_[i];
    if (slot == kNoSlot) return kNoSlot;
    if (slots_[slot].id == id) return slot;
  }
}

void ProducerBuffer::index_insert(std::uint32_t id, std::uint32_t slot) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = home(id);
  while (index_[i] != kNoSlot) i = (i + 1) & mask;
  index_[i] = slot;
}

// Removes `id`'s entry and closes the gap it leaves (backward shift), so that
// a lookup's probe never stops short of an entry placed past it.
void ProducerBuffer::index_erase(std::uint32_t id) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = home(id);
  while (index_[i] == kNoSlot || slots_[index_[i]].id != id) i = (i + 1) & mask;
  for (std::size_t j = (i + 1) & mask; index_[j] != kNoSlot; j = (j + 1) & mask) {
    // The entry at j may move back to i when its home is not in (i, j].
    const std::size_t h = home(slots_[index_[j]].id);
    if (((j - h) & mask) >= ((j - i) & mask)) {
      index_[i] = index_[j];
      i = j;
    }
  }
  index_[i] = kNoSlot;
}

template <class M>
std::optional<std::uint32_t> ProducerBuffer::store(M&& message) const {
  const auto id = message.get_id();
  if (!id || find(*id) != kNoSlot) return std::nullopt;
  if (index_.empty()) {
    std::size_t size = 2;
    index_shift_ = 31;
    while (size < 2 * capacity_) {
      size *= 2;
      --index_shift_;
    }
    index_.assign(size, kNoSlot);
  }
  std::optional<std::uint32_t> evicted;
  if (next_ == slots_.size()) {
    slots_.emplace_back();
  } else if (Slot& old = slots_[next_]; old.used) {
    evicted = old.id;
    index_erase(old.id);
    old.used = false;
    --stored_;
  }
  // Assigned over the message the slot held before, whose texts keep their
  // storage: a full ring takes a message without freeing or making any.
  Slot& slot = slots_[next_];
  slot.message = std::forward<M>(message);
  slot.id = *id;
  slot.used = true;
  ++stored_;
  index_insert(*id, static_cast<std::uint32_t>(next_));
  next_ = (next_ + 1) % capacity_;
  // The slot the next message takes, cold since the ring last came round.
  if (next_ < slots_.size()) cache_ahead(slots_[next_]);
  return evicted;
}

const proto::Message* ProducerBuffer::get(std::uint32_t id) const {
  settle();
  const std::uint32_t slot = find(id);
  return slot == kNoSlot ? nullptr : &slots_[slot].message;
}

bool ProducerBuffer::erase(std::uint32_t id) {
  settle();
  const std::uint32_t at = find(id);
  if (at == kNoSlot) return false;
  // Its slot is left empty: the ring's order and the others' places stay. The
  // message goes now (its payload with it), not when the slot comes round.
  index_erase(id);
  Slot& slot = slots_[at];
  slot.used = false;
  slot.message = proto::Message();
  --stored_;
  return true;
}

std::vector<proto::Message> ProducerBuffer::iter() const {
  settle();
  std::vector<proto::Message> out;
  out.reserve(stored_);
  const std::size_t n = slots_.size();
  // Until the ring is full, its oldest slot is the first.
  const std::size_t oldest = n < capacity_ ? 0 : next_;
  for (std::size_t k = 0; k < n; ++k) {
    const Slot& slot = slots_[(oldest + k) % n];
    if (slot.used) out.push_back(slot.message);
  }
  return out;
}

}  // namespace vorn::session
