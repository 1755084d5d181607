// The writer side of a data-plane link: what the data path queued outbound,
// collected into one buffer of gRPC frames per write.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "datapath/header_mac.h"
#include "datapath/link_stream.h"
#include "proto/codec.h"
#include "rpc/frame.h"
#include "rpc/status.h"

namespace vorn::dataplane_rpc {

// A batch stops growing at this size: large enough that a burst of small
// messages leaves in one write, small enough to stay far below any message
// limit and to go on in a kept frame buffer (rpc::take_frame_buffer). A
// session's message carries a fresh token, which makes it several times a
// plain one of the same payload (about 1 KB at 64 B): at 64 KiB a burst of
// them took a write (and the receiving end's wake-up) every 65 messages,
// twice as many writes as the same burst without sessions.
inline constexpr std::size_t kBatchBytes = rpc::kKeptFrameBufferMax;
// A call's inbound frames are taken up to this much at a time.
inline constexpr std::size_t kReadBatchBytes = 64 * 1024;

// Collects what the data path queued into one buffer of gRPC frames (or of a
// Framing's frames). A status item ends the batch (and the call); a message
// that would push a non-empty batch past its bound (kBatchBytes unless set)
// waits for the next one. Queued messages are encoded
// where they lie in the queue, a run of them at a time: only one left for the
// next batch is moved out. Each batch is one allocation as a rule: it starts
// with room for what the previous batch held (bursts come in runs) or for its
// run's items at the first one's size, whichever is more, and grows only past
// that. The messages of one flow carry equal routing headers: within a run, a
// header equal to one of the last two encoded is not encoded again, its bytes
// are copied, and a flow that goes on from one run to the next keeps its tag.
//
// With a FrameWriter, a message sent to the link's queue from the writer's
// own thread while the writer waits on the empty queue is written from the
// sender's stack (a ConsumerStep door), signed and encoded as a run of one,
// when the call would put it on the socket at once: the frame goes out
// before the sender goes on, instead of after whatever the sender does until
// its thread comes back to the writer (in a local application's process, the
// rest of its publish and its next steps). Where the call would not write it
// at once (a write in flight, no window, a full buffer) the door refuses it
// and it is queued and batched as any other: the first message of a burst
// goes through the door, the rest behind it in the queue, in order.
class FrameWriter {
 public:
  // A frame handed to write_now now would go to the socket at once.
  virtual bool writes_at_once() const = 0;
  // Writes `frame` at once (true, taken) or leaves it as it was (false).
  virtual bool write_now(rpc::FrameBytes& frame) = 0;

 protected:
  ~FrameWriter() = default;
};

// A call's writing end as a FrameWriter (rpc::ClientCall, rpc::ServerCall).
template <class Call>
class CallFrameWriter final : public FrameWriter {
 public:
  explicit CallFrameWriter(Call& call) : call_(call) {}
  bool writes_at_once() const override { return call_.writes_at_once(); }
  bool write_now(rpc::FrameBytes& frame) override { return call_.write_frame_now(frame); }

 private:
  Call& call_;
};

// How a batch lays each message out, for a link that frames its messages
// otherwise than gRPC's 5-byte prefix (a WebSocket's binary frames): a prefix
// before the encoded message, and what the frame needs once the message is
// written behind it (a client's masking, done while the bytes are in cache).
class Framing {
 public:
  // The prefix in front of a message of `message` bytes.
  virtual std::size_t prefix_size(std::size_t message) const = 0;
  // Writes that prefix at `at`.
  virtual void put_prefix(std::uint8_t* at, std::size_t message) = 0;
  // The message's `size` bytes at `at` are written.
  virtual void seal(std::uint8_t* at, std::size_t size) = 0;

 protected:
  ~Framing() = default;
};

class Batcher final : private datapath::ConsumerStep {
 public:
  // With `signing`, the headers of each run of queued messages are signed
  // together just before they are encoded (once the link's key is installed
  // there): a burst's MACs are computed side by side where the CPU can.
  // With `direct`, the batcher opens its door while it waits (see
  // FrameWriter); `direct` must outlive the batcher's waits. With `framing`,
  // messages are framed by it instead of as gRPC frames. `batch_bytes` is
  // where a batch stops growing.
  explicit Batcher(datapath::LinkReceiver& out, const datapath::header_mac::WriterSigning* signing = nullptr,
                   FrameWriter* direct = nullptr, Framing* framing = nullptr, std::size_t batch_bytes = kBatchBytes)
      : out_(out), signing_(signing), direct_(direct), framing_(framing), batch_bytes_(batch_bytes) {}
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // The next batch; nullopt once the queue has ended and nothing is left.
  // `ending` receives a status item met on the way. A wake of the queue
  // (its QueueWaker) that finds nothing queued gives an empty batch: the
  // writer looks at whatever it was woken for and asks again.
  boost::asio::awaitable<std::optional<rpc::FrameBytes>> next(std::optional<rpc::Status>& ending);

 private:
  // Queued items looked at in one go.
  static constexpr std::size_t kRunItems = 64;

  void sign_one(datapath::LinkItem& item);
  void sign_one(proto::Message& message);
  // The door: writes `message` through direct_ where it goes out at once.
  bool step_here(proto::Message& message) override;
  void sign_run(datapath::LinkItem* const* items, std::size_t n);
  std::size_t prefix_size(std::size_t message) const;
  // Writes one frame at `at`: its prefix of `prefix` bytes, then the message.
  void put_frame(std::uint8_t* at, std::size_t prefix, const proto::MessageEncoder& encoder);
  bool take_run(rpc::FrameBytes& batch, std::optional<rpc::Status>& ending, bool& more);
  // `same_flow`: the item's header has the covered fields of the header before
  // it (see EncodedHeaderMemo::vouch_covered_same). `run_left`: the items of
  // its run from this one on, for the room the batch reserves.
  bool add(rpc::FrameBytes& batch, datapath::LinkItem& item, std::optional<rpc::Status>& ending, bool same_flow = false,
           std::size_t run_left = 1);

  datapath::LinkReceiver& out_;
  const datapath::header_mac::WriterSigning* signing_;
  FrameWriter* direct_;
  Framing* framing_;
  std::size_t batch_bytes_;
  std::optional<datapath::LinkItem> pending_;
  std::size_t last_batch_ = 0;  // bytes of the previous batch, at most batch_bytes_
  // Bytes of frames written at the start of the batch being made; the batch
  // may be longer, grown ahead for the rest of a run.
  std::size_t used_ = 0;
  // How many items at the head of the queue a run has signed already.
  std::size_t presigned_ = 0;
  std::array<datapath::LinkItem*, kRunItems> run_{};
  std::array<proto::Message*, kRunItems> messages_{};
  // Per item of the current run: signing found its header to have the
  // covered fields of the header before it.
  std::array<bool, kRunItems> same_flow_{};
  // The last tag computed, for the first header of the next run.
  datapath::header_mac::TagMemo tags_;
  // The last headers encoded; they lie in queued messages, so they are
  // forgotten whenever the queue may have destroyed those.
  proto::EncodedHeaderMemo memo_;
};

}  // namespace vorn::dataplane_rpc
