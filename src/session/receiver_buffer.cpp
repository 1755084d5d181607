/*
 * Keeps a run of slots just past last_sent_, where an empty slot is an id still missing, and hands
 * entries out only from the front. An arrival first slides the window if its id lies too far ahead
 * and is then placed; release drains the front until it meets a gap not declared lost. Slots store
 * no ids of their own: slot k stands for last_sent_ + k + 1, so whatever drops a front slot must
 * also advance last_sent_ by one.
 */
#include "session/receiver_buffer.h"

#include <bit>

#include "base/log.h"

namespace vorn::session {

namespace {

constexpr std::string_view T = kReceiverBufferTarget;
constexpr std::int64_t kSequence = std::int64_t{1} << 31;
constexpr std::int64_t kForwardWindow = std::int64_t{1} << 30;

std::uint32_t next_id(std::uint32_t id) { return (id + 1) & 0x7fffffffu; }
// k must not be negative, as % could then give a negative result; stepping back by n is written as
// adding kSequence - n.
std::uint32_t plus(std::uint32_t id, std::int64_t k) {
  return static_cast<std::uint32_t>((static_cast<std::int64_t>(id) + k) % kSequence);
}

}  // namespace

// From 10, id 11 is at distance 0, id 10 itself at -1, and id 9 wraps round to 2^31 - 2, which
// is_after then takes as old.
std::int64_t ReceiverBuffer::distance(std::uint32_t a, std::uint32_t b) {
  const auto sa = static_cast<std::int64_t>(a);
  const auto sb = static_cast<std::int64_t>(b);
  return sb >= sa ? sb - sa - 1 : sb + kSequence - sa - 1;
}

bool ReceiverBuffer::is_after(std::uint32_t a, std::uint32_t b) {
  const std::int64_t d = distance(a, b);
  return d >= 0 && d < kForwardWindow;
}

ReceiverBuffer::ReceiverBuffer(std::optional<std::uint32_t> first_expected_id) {
  // Starts one id before the expected one: with 1 expected, last_sent_ is 0, and a first arrival
  // of 3 shows 1 and 2 as missing.
  if (first_expected_id) last_sent_ = plus(*first_expected_id & 0x7fffffffu, kSequence - 1);
}

std::optional<std::uint32_t> ReceiverBuffer::buffer_end() const {
  if (!last_sent_ || len_ == 0) return std::nullopt;
  return plus(*last_sent_, static_cast<std::int64_t>(len_));
}

bool ReceiverBuffer::satisfied(std::uint32_t id) const {
  if (!last_sent_ || id > 0x7fffffffu) return false;
  if (!is_after(*last_sent_, id)) return true;
  const std::int64_t d = distance(*last_sent_, id);
  return d < static_cast<std::int64_t>(len_) && slot(static_cast<std::size_t>(d)).has_value();
}

void ReceiverBuffer::push_slot(std::optional<proto::Message> m) {
  if (len_ == ring_.size()) {
    // Grow by doubling; the window bound keeps it at kMaxWindow slots at most.
    std::vector<std::optional<proto::Message>> bigger(ring_.empty() ? 4 : ring_.size() * 2);
    // Moves the slots in logical order while head_ still describes the old ring; only then may
    // head_ return to 0. Sizes 4, 8, 16 and so on keep the mask in slot() valid.
    for (std::size_t k = 0; k < len_; ++k) bigger[k] = std::move(slot(k));
    ring_ = std::move(bigger);
    head_ = 0;
  }
  slot(len_) = std::move(m);
  ++len_;
}

void ReceiverBuffer::pop_front() {
  slot(0).reset();
  head_ = (head_ + 1) & (ring_.size() - 1);
  --len_;
}

bool ReceiverBuffer::accept_in_order(std::uint32_t id) {
  // With slots held, moving last_sent_ alone would give every slot the wrong id.
  if (id > 0x7fffffffu || len_ != 0) return false;
  if (last_sent_ && id != next_id(*last_sent_)) return false;
  last_sent_ = id;
  log::debug(T, "No loss detected, return message", log::kv("id", id));
  return true;
}

ReceiverBuffer::Received ReceiverBuffer::on_received_message(proto::Message message) {
  Received out;
  const auto got = message.get_id();
  if (!got || *got > 0x7fffffffu) {
    log::warn(T, "refused message without a sequence id", log::kv("id", got.value_or(0)));
    out.refused = true;
    return out;
  }
  const std::uint32_t id = *got;
  log::debug(T, "Received message", log::kv("id", id));
  // With last_sent_ 10, id 522 is at distance 511 and fits; id 1000 is at 989, so new_last becomes
  // 488 and the window covers 489 to 1000.
  if (last_sent_ && is_after(*last_sent_, id) && distance(*last_sent_, id) >= kMaxWindow) {
    // Keep the newest kMaxWindow ids in the window; settle everything before.
    const std::uint32_t new_last = plus(id, kSequence - kMaxWindow);
    log::debug(T, "message beyond the reception window, slide it", log::kv("id", id), log::kv("new_last", new_last));
    slide_to(new_last, out.released);
    out.skipped_to = new_last;
    for (auto& e : release()) out.released.push_back(std::move(e));
  }
  place(std::move(message), id, out);
  return out;
}

// Needs last_sent_ to be set. Missing ids gather in one run until a held message flushes it, which
// keeps id order: 4 and 5 missing, 6 held, 7 missing gives Lost{4, 2}, message 6, Lost{7, 1}.
void ReceiverBuffer::slide_to(std::uint32_t new_last, Released& out) {
  const std::int64_t skip = distance(*last_sent_, new_last) + 1;
  std::optional<Lost> run;
  auto flush = [&] {
    if (run) out.emplace_back(*run);
    run.reset();
  };
  auto lose = [&](std::uint32_t id, std::uint32_t count) {
    if (run && plus(run->first, run->count) == id)
      run->count += count;
    else {
      flush();
      run = Lost{id, count};
    }
  };
  std::int64_t passed = 0;
  while (passed < skip && len_ > 0) {
    const std::uint32_t id = next_id(*last_sent_);
    if (slot(0)) {
      flush();
      out.emplace_back(std::move(*slot(0)));
    } else {
      lose(id, 1);
    }
    lost_ids_.erase(id);
    pop_front();
    last_sent_ = id;
    ++passed;
  }
  // The ring is empty by now, so the remaining ids are counted in one step, not walked: from 10 to
  // new_last 488 with no slots this is Lost{11, 478}.
  if (passed < skip) {
    lose(next_id(*last_sent_), static_cast<std::uint32_t>(skip - passed));
    last_sent_ = new_last;
  }
  flush();
  if (len_ == 0) {
    ring_.clear();
    ring_.shrink_to_fit();
    head_ = 0;
  }
  // Declarations for ids now behind the window are settled.
  std::erase_if(lost_ids_, [&](std::uint32_t x) { return !is_after(*last_sent_, x); });
}

void ReceiverBuffer::place(proto::Message message, std::uint32_t id, Received& out) {
  if (!last_sent_ || (id == next_id(*last_sent_) && len_ == 0)) {
    last_sent_ = id;
    log::debug(T, "No loss detected, return message", log::kv("id", id));
    out.released.emplace_back(std::move(message));
    return;
  }
  if (!is_after(*last_sent_, id)) {
    log::debug(T, "Received possibly DUP message or beacon for a received message, drop it");
    return;
  }
  const auto d = static_cast<std::size_t>(distance(*last_sent_, id));
  if (len_ == 0) {
    log::debug(T, "Losses found", log::kv("losses", d));
    for (std::size_t k = 0; k < d; ++k) {
      push_slot(std::nullopt);
      out.rtx.push_back(plus(*last_sent_, static_cast<std::int64_t>(k) + 1));
    }
    push_slot(std::move(message));
    return;
  }
  log::debug(T, "buffer is not empty and received OOO packet, process it", log::kv("id", id));
  if (d < len_) {
    log::debug(T, "message is inside the buffer range", log::kv("id", id));
    auto& s = slot(d);
    if (s) {
      log::info(T, "Received DUP message, drop it");
      return;
    }
    log::debug(T, "add message and try to release msgs", log::kv("msg_id", id), log::kv("pos", d));
    s = std::move(message);
    for (auto& e : release()) out.released.push_back(std::move(e));
    return;
  }
  // The last slot always holds a message, so newly missing ids start at len_ and none is listed
  // twice: last_sent_ 10, slots up to 13 and id 16 give d 5 and requests for 14 and 15.
  for (std::size_t k = len_; k < d; ++k) {
    const std::uint32_t c = plus(*last_sent_, static_cast<std::int64_t>(k) + 1);
    log::debug(T, "detect packet loss to add at the end of the buffer", log::kv("current", c));
    push_slot(std::nullopt);
    out.rtx.push_back(c);
  }
  log::debug(T, "add packet at the end of the buffer", log::kv("id", id));
  push_slot(std::move(message));
}

// A declaration waits in lost_ids_ until its slot reaches the front. With 11 and 13 missing and 12
// and 14 held, declaring 13 first returns nothing; declaring 11 then returns Lost 11, message 12,
// Lost 13, message 14.
ReceiverBuffer::Released ReceiverBuffer::on_lost_message(std::uint32_t id) {
  log::debug(T, "message definitely lost", log::kv("id", id));
  if (!last_sent_ || id > 0x7fffffffu || !is_after(*last_sent_, id)) return {};
  const std::int64_t d = distance(*last_sent_, id);
  if (d >= static_cast<std::int64_t>(len_) || slot(static_cast<std::size_t>(d))) return {};
  lost_ids_.insert(id);
  return release();
}

ReceiverBuffer::Released ReceiverBuffer::release() {
  Released out;
  while (len_ > 0) {
    const std::uint32_t c = next_id(*last_sent_);
    if (slot(0)) {
      out.emplace_back(std::move(*slot(0)));
    } else if (lost_ids_.erase(c) != 0) {
      out.emplace_back(Lost{c, 1});
    } else {
      break;
    }
    pop_front();
    last_sent_ = c;
  }
  if (len_ == 0 && !ring_.empty()) {
    log::debug(T, "clean reception buffer which is empty now");
    ring_.clear();
    ring_.shrink_to_fit();
    head_ = 0;
  }
  return out;
}

}  // namespace vorn::session
