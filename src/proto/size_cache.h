// The embedded-message lengths of one encoding, recorded by the size pass in
// pre-order and read back by the write pass in the same order, so that no
// subtree is measured twice. Internal to the codec; codec.h holds one inside
// `MessageEncoder`.
#pragma once

#include <cstddef>
#include <vector>

namespace vorn::proto {
class EncodedHeaderMemo;
}

namespace vorn::proto::wire {

class SizeCache {
 public:
  SizeCache() = default;
  // With a memo, a routing header equal to one remembered there is not
  // measured or written again: the size pass marks its slot, the write pass
  // copies the remembered bytes there, and one it writes afresh is remembered.
  explicit SizeCache(EncodedHeaderMemo* memo) : memo_(memo) {}

  // Slots past the inline ones live in the vector, at index - kInline: a
  // publication never reaches them, so its passes touch only the array.
  [[gnu::always_inline]] std::size_t reserve() {
    if (n_ >= kInline) [[unlikely]]
      heap_.push_back(0);
    return n_++;
  }
  [[gnu::always_inline]] void set(std::size_t i, std::size_t v) {
    if (i < kInline) [[likely]]
      inline_[i] = v;
    else
      heap_[i - kInline] = v;
  }
  [[gnu::always_inline]] std::size_t get(std::size_t i) const {
    return i < kInline ? inline_[i] : heap_[i - kInline];
  }

  EncodedHeaderMemo* memo() const { return memo_; }
  // The slot of the header the memo's bytes stand for, if any, and the
  // memo's entry that holds them.
  void set_memo_hit(std::size_t slot, int entry) {
    memo_hit_ = slot;
    memo_entry_ = entry;
  }
  bool memo_hit(std::size_t slot) const { return memo_hit_ == slot; }
  int memo_entry() const { return memo_entry_; }
  // The slot of the header whose names the memo's kept bytes stand for.
  void set_names_hit(std::size_t slot) { names_hit_ = slot; }
  bool names_hit(std::size_t slot) const { return names_hit_ == slot; }

 private:
  static constexpr std::size_t kInline = 48;
  std::size_t inline_[kInline];
  std::vector<std::size_t> heap_;
  std::size_t n_ = 0;
  EncodedHeaderMemo* memo_ = nullptr;
  std::size_t memo_hit_ = static_cast<std::size_t>(-1);
  std::size_t names_hit_ = static_cast<std::size_t>(-1);
  int memo_entry_ = 0;
};

}  // namespace vorn::proto::wire
