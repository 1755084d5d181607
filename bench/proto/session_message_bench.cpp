// The codec's share of a session data message, the publication a session
// sends for each application message: both names with their three texts and
// ids, the sender's shared-secret token (about 250 characters, fresh for every
// message, so no two headers of a flow are alike), the link's tag, the
// version, the session header and a small application payload. Such a header
// is too long for the decoder's memory of headers and never equal to the one
// before it, so each message takes the whole of the general path; the benches
// here measure that path the way the links run it.
//
// - SessionData_Decode: frames decoded one after the other into one inbound
//   slot, as a link's reader does (keep_publish_header, then decode_reusing),
//   each message then moved out of the slot and dropped, as the processor
//   hands it on. Arg: 1 decodes slices of a shared read buffer (small frames
//   as the gRPC reader hands them over), 0 copies.
// - SessionData_Encode: each message measured and written into a reused
//   batch behind its frame prefix, with the writer's memory of headers, as a
//   link's Batcher does for a run of one.
// - SessionData_DecodeEncode: both, a node's codec work per forward.
// Counters per message: allocs_per_msg (heap allocations).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alloc_count.h"
#include "proto/builder.h"
#include "proto/codec.h"

namespace {

using namespace vorn::proto;

constexpr std::size_t kFlowMessages = 64;
constexpr std::size_t kFramePrefix = 5;

// A token shaped like a shared-secret identity: a name, a time, a nonce and a
// signed claim; `n` makes each message's differ from the others'.
std::string token(std::size_t n) {
  std::string t = "bench/ab28015-5785/sub-0/NULL_COMPONENT_7mKRlsUh:1798935311:";
  t += std::to_string(100000 + n);
  t += "vFg30log:";
  while (t.size() < 256) t += static_cast<char>('A' + (t.size() * 7 + n) % 26);
  return t;
}

Message session_data(std::size_t n) {
  Message m = *Message::builder()
                   .source(*Name::from_strings("bench", "ab28015-5785", "pub-0").with_id((u128{0x5AFF} << 64) | 0x77))
                   .destination(*Name::from_strings("bench", "ab28015-5785", "sub-0").with_id((u128{0x66E3} << 64) | 0x9))
                   .identity(token(n))
                   .fanout(1)
                   .ttl(7)
                   .session_type(SessionType::PointToPoint)
                   .session_message_type(SessionMessageType::Msg)
                   .session_id(384903558)
                   .message_id(static_cast<std::uint32_t>(1000 + n))
                   .application_payload("msg", Bytes(64, 0))
                   .build_publish();
  VornHeader& h = **m.get_vorn_header_mut();
  h.header_mac = Bytes(32, 0x81);
  h.incoming_conn = 0;
  return m;
}

// A flow's frames, back to back in one buffer as a read brings them.
struct Frames {
  std::shared_ptr<Bytes> buffer = std::make_shared<Bytes>();
  std::vector<std::span<const std::uint8_t>> frames;

  Frames() {
    std::vector<std::pair<std::size_t, std::size_t>> at;
    for (std::size_t i = 0; i < kFlowMessages; ++i) {
      const std::size_t start = buffer->size();
      (void)session_data(i).encode(*buffer);
      at.emplace_back(start, buffer->size() - start);
    }
    for (const auto& [start, len] : at) frames.emplace_back(buffer->data() + start, len);
  }
};

void report(benchmark::State& state, std::uint64_t allocs_at_start) {
  const auto made = static_cast<double>(vorn::bench::thread_allocations() - allocs_at_start);
  state.counters["allocs_per_msg"] = made / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// One frame into the slot, as a link's reader decodes it.
[[gnu::always_inline]] inline void decode_into(Message& slot, std::span<const std::uint8_t> frame,
                                               const std::shared_ptr<const void>* owner) {
  keep_publish_header(slot);
  DecodeError err;
  const bool ok = decode_reusing(slot, frame, owner, err);
  benchmark::DoNotOptimize(ok);
}

// One frame into the slot, the message then handed on and dropped.
[[gnu::always_inline]] inline void decode_one(Message& slot, std::span<const std::uint8_t> frame,
                                              const std::shared_ptr<const void>* owner) {
  decode_into(slot, frame, owner);
  Message taken(std::move(slot));
  benchmark::DoNotOptimize(taken);
}

void SessionData_Decode(benchmark::State& state) {
  const Frames flow;
  const std::shared_ptr<const void> owner = flow.buffer;
  const std::shared_ptr<const void>* shared = state.range(0) != 0 ? &owner : nullptr;
  Message slot(std::nullopt, Metadata{});
  std::size_t i = 0;
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    decode_one(slot, flow.frames[i], shared);
    i = (i + 1) % kFlowMessages;
  }
  report(state, allocs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flow.frames[0].size()));
}

// As the Batcher writes a run of one: the memory of headers forgotten around
// it, the size measured once, the frame written in place behind its prefix.
[[gnu::always_inline]] inline void encode_one(const Message& m, Bytes& batch, EncodedHeaderMemo& memo) {
  memo.forget();
  memo.vouch_covered_same(false);
  memo.vouch_last(true);
  const MessageEncoder encoder(m, &memo);
  batch.resize(kFramePrefix + encoder.size());
  encoder.write_to(batch.data() + kFramePrefix);
  memo.forget();
  benchmark::DoNotOptimize(batch.data());
}

void SessionData_Encode(benchmark::State& state) {
  std::vector<Message> messages;
  for (std::size_t i = 0; i < kFlowMessages; ++i) messages.push_back(session_data(i));
  Bytes batch;
  batch.reserve(4096);
  EncodedHeaderMemo memo;
  std::size_t i = 0;
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    encode_one(messages[i], batch, memo);
    i = (i + 1) % kFlowMessages;
  }
  report(state, allocs);
}

void SessionData_DecodeEncode(benchmark::State& state) {
  const Frames flow;
  const std::shared_ptr<const void> owner = flow.buffer;
  Message slot(std::nullopt, Metadata{});
  Bytes batch;
  batch.reserve(4096);
  EncodedHeaderMemo memo;
  std::size_t i = 0;
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    decode_into(slot, flow.frames[i], &owner);
    encode_one(slot, batch, memo);
    i = (i + 1) % kFlowMessages;
  }
  report(state, allocs);
}

BENCHMARK(SessionData_Decode)->Arg(0)->Arg(1);
BENCHMARK(SessionData_Encode);
BENCHMARK(SessionData_DecodeEncode);

}  // namespace
