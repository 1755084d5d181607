#include "dataplane_rpc/batcher.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

namespace vorn::dataplane_rpc {

using datapath::LinkItem;
using rpc::Status;

boost::asio::awaitable<std::optional<rpc::FrameBytes>> Batcher::next(std::optional<Status>& ending) {
  // Made in the room of a batch this thread has sent, where there is one.
  rpc::FrameBytes batch = rpc::take_frame_buffer();
  used_ = 0;
  bool more = true;
  if (pending_) {
    LinkItem item = std::move(*pending_);
    pending_.reset();
    sign_one(item);  // again: the key may have been installed since
    memo_.forget();
    more = add(batch, item, ending);
    memo_.forget();  // `item` goes at the end of this block
  } else if (!take_run(batch, ending, more)) {
    // Waits with the items left in the queue: the first one after a wait is
    // signed and encoded with the others of its run, where it lies.
    for (;;) {
      // The door is open only while the queue is waited on (and shut however
      // the wait ends, the frame's destruction included).
      struct ShutDoor {
        datapath::LinkReceiver& out;
        ~ShutDoor() { out.close_door(); }
      } const shut{out_};
      if (direct_ != nullptr) out_.open_door(*this);
      // Resumed ahead of what its thread has ready besides: the batch goes on
      // to the socket write before the sender's own bookkeeping runs on.
      const datapath::Woken woke = co_await out_.wait_or_wake(datapath::Resume::Ahead);
      out_.close_door();
      if (woke == datapath::Woken::End) co_return std::nullopt;
      if (take_run(batch, ending, more)) break;
      if (woke == datapath::Woken::Wake) co_return batch;  // empty: see next()
    }
  }
  while (more && take_run(batch, ending, more)) {
  }
  // The room grown ahead of the frames and not written goes.
  batch.resize(used_);
  last_batch_ = std::min(used_, batch_bytes_);
  co_return batch;
}

void Batcher::sign_one(LinkItem& item) {
  if (auto* message = std::get_if<proto::Message>(&item)) sign_one(*message);
}

void Batcher::sign_one(proto::Message& message) {
  if (signing_ == nullptr) return;
  // As a run of one, so that it takes the tag of the flow it continues.
  proto::Message* const one[] = {&message};
  (void)signing_->apply_run(one, {}, &tags_);
}

bool Batcher::step_here(proto::Message& message) {
  // The writer waits in next() with nothing queued and nothing pending, so
  // this frame is the link's next one, and nothing else writes meanwhile.
  if (!direct_->writes_at_once()) return false;
  // Signing again what is then refused (the size limit) gives the same tag
  // where the queue's run signs it.
  sign_one(message);
  // The memo holds no header now (forgotten after the last run), only the
  // names of the last one encoded, which this one likely has too.
  memo_.vouch_last(true);
  const proto::MessageEncoder encoder(message, &memo_);
  const std::size_t size = encoder.size();
  const std::size_t prefix = prefix_size(size);
  rpc::FrameBytes frame(prefix + size);
  put_frame(frame.data(), prefix, encoder);
  return direct_->write_now(frame);
}

// Signs the messages of a run up to its first status item, those at its
// start that were signed in an earlier run aside.
void Batcher::sign_run(LinkItem* const* items, std::size_t n) {
  same_flow_.fill(false);
  if (signing_ == nullptr) return;
  std::size_t end = presigned_;
  for (; end < n; ++end) {
    auto* message = std::get_if<proto::Message>(items[end]);
    if (message == nullptr) break;
    messages_[end - presigned_] = message;
  }
  if (end == presigned_) return;
  const std::size_t signing = end - presigned_;
  if (signing_->apply_run(std::span<proto::Message* const>(messages_.data(), signing),
                          std::span<bool>(same_flow_.data() + presigned_, signing), &tags_))
    presigned_ = end;
}

// Adds queued items to the batch, a run at a time; false when none was queued.
bool Batcher::take_run(rpc::FrameBytes& batch, std::optional<Status>& ending, bool& more) {
  const auto take = [&](LinkItem** items, std::size_t n) -> std::size_t {
    // The header remembered last lay in an item the queue has destroyed since.
    memo_.forget();
    sign_run(items, n);
    for (std::size_t i = 0; i < n; ++i) {
      more = add(batch, *items[i], ending, same_flow_[i], n - i);
      if (!more) return i + 1;
    }
    return n;
  };
  const std::size_t taken = out_.try_consume_run(std::span<LinkItem*>(run_), take);
  memo_.forget();
  // Those left queued keep their tags: the next run starts with them. None
  // taken: the queue is empty or closed, and nothing signed is left in it.
  presigned_ = presigned_ > taken && taken != 0 ? presigned_ - taken : 0;
  return taken != 0;
}

// Appends one item's frame; false when the batch is complete: a status
// (kept in `ending`), a message left for the next batch, or a full buffer.
bool Batcher::add(rpc::FrameBytes& batch, LinkItem& item, std::optional<Status>& ending, bool same_flow,
                  std::size_t run_left) {
  if (auto* status = std::get_if<Status>(&item)) {
    ending = std::move(*status);
    return false;
  }
  proto::Message& message = std::get<proto::Message>(item);
  // Measured once: the size decides the batch, then the same measure writes it.
  memo_.vouch_covered_same(same_flow);
  // The memo is forgotten once the run is taken: its last header is not kept.
  memo_.vouch_last(run_left == 1);
  const proto::MessageEncoder encoder(message, &memo_);
  const std::size_t prefix = prefix_size(encoder.size());
  const std::size_t frame = prefix + encoder.size();
  if (used_ != 0 && used_ + frame > batch_bytes_) {
    pending_ = std::move(item);
    return false;
  }
  if (const std::size_t need = used_ + frame; need > batch.size()) {
    if (need > batch.capacity()) {
      // Room for the rest of the run at this frame's size, within the batch's
      // bound: a burst after a quiet spell grows its batch once instead of
      // copying it at every doubling.
      std::size_t want = std::max(need, std::min(used_ + frame * run_left, batch_bytes_));
      want = std::max(want, used_ == 0 ? last_batch_ : std::min(2 * batch.capacity(), batch_bytes_));
      rpc::reserve_frame_bytes(batch, want);
    }
    // Grown for the rest of the run at once (within the room it has): one
    // call per run, not per frame. The bytes it grows by are not filled
    // (FrameBytes), a room taken back from a sent batch included: the frames
    // write over them, and what they leave unwritten goes at the batch's end.
    batch.resize(std::min(batch.capacity(), std::max(need, used_ + frame * run_left)));
  }
  // The prefix and message are written in place.
  put_frame(batch.data() + used_, prefix, encoder);
  used_ += frame;
  return used_ < batch_bytes_;
}

std::size_t Batcher::prefix_size(std::size_t message) const {
  return framing_ != nullptr ? framing_->prefix_size(message) : rpc::kFramePrefix;
}

void Batcher::put_frame(std::uint8_t* at, std::size_t prefix, const proto::MessageEncoder& encoder) {
  const std::size_t size = encoder.size();
  if (framing_ == nullptr) {
    rpc::put_frame_prefix(at, size);
    encoder.write_to(at + prefix);
    return;
  }
  framing_->put_prefix(at, size);
  encoder.write_to(at + prefix);
  framing_->seal(at + prefix, size);
}

}  // namespace vorn::dataplane_rpc
