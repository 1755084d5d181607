// Encode and decode of a typical publication, our codec beside libprotobuf's
// generated classes: a header with source and destination names, a session header,
// a 1 KiB application payload and two metadata entries.
#include <benchmark/benchmark.h>

#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "alloc_count.h"
#include "dataplane/v1/dataplane.pb.h"
#include "proto/builder.h"
#include "proto/codec.h"

namespace {

using namespace vorn::proto;

// Reports the heap allocations per iteration made since `start`.
void count_allocations(benchmark::State& state, std::uint64_t start) {
  const auto made = static_cast<double>(vorn::bench::thread_allocations() - start);
  state.counters["allocs_per_op"] = made / static_cast<double>(state.iterations());
}

// What both publications below share: a routing header with both names and the
// sender's token, a session header, and `size` bytes of application data.
MessageBuilder publication(std::size_t size) {
  MessageBuilder b = Message::builder();
  b.source(*Name::from_strings("org", "default", "publisher").with_id((u128{3} << 64) | 4))
      .destination(Name::from_strings("org", "default", "subscriber"))
      .identity(std::string(180, 't'))
      .session_type(SessionType::PointToPoint)
      .session_message_type(SessionMessageType::Msg)
      .session_id(12345)
      .message_id(678)
      .application_payload("application/octet-stream", Bytes(size, 0x5A));
  return b;
}

Message typical_publish() {
  Metadata md;
  md["PUBLISH_TO"] = "1";
  md["vorn-payload-sig"] = std::string(88, 's');
  return *publication(1024).metadata(md).build_publish();
}

// A publication as a node forwards it: the shared parts, the link's MAC and the
// incoming connection; no metadata.
Message forwarded_publish(std::size_t size) {
  Message m = *publication(size).build_publish();
  (*m.get_vorn_header_mut())->header_mac = Bytes(32, 0x11);
  (void)m.set_incoming_conn(42);
  return m;
}

dataplane::proto::v1::Message typical_lib() {
  const Bytes bytes = encode(typical_publish());
  dataplane::proto::v1::Message m;
  m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return m;
}

void Ours_Encode(benchmark::State& state) {
  const Message m = typical_publish();
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    Bytes out = encode(m);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, allocs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.encoded_len()));
}

void Lib_Encode(benchmark::State& state) {
  const auto m = typical_lib();
  for (auto _ : state) {
    std::string out = m.SerializeAsString();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.ByteSizeLong()));
}

void Ours_EncodeIntoBuffer(benchmark::State& state) {
  const Message m = typical_publish();
  std::vector<std::uint8_t> buf(4096);
  for (auto _ : state) {
    auto n = encode_into(m, std::span<std::uint8_t>(buf));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

void Lib_EncodeIntoBuffer(benchmark::State& state) {
  const auto m = typical_lib();
  std::vector<std::uint8_t> buf(4096);
  for (auto _ : state) {
    bool ok = m.SerializeToArray(buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
}

void Ours_Decode(benchmark::State& state) {
  const Bytes bytes = encode(typical_publish());
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    auto m = decode(bytes);
    benchmark::DoNotOptimize(m);
  }
  count_allocations(state, allocs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Lib_Decode(benchmark::State& state) {
  const Bytes bytes = encode(typical_publish());
  for (auto _ : state) {
    dataplane::proto::v1::Message m;
    bool ok = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// libprotobuf with a reused message object, which keeps its allocations between
// parses; shown for reference, our decode always builds a fresh value.
void Lib_DecodeReused(benchmark::State& state) {
  const Bytes bytes = encode(typical_publish());
  dataplane::proto::v1::Message m;
  for (auto _ : state) {
    bool ok = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
  }
}

// One hop's codec work on a forwarded publication: decode it from the link's
// bytes, encode it onto the next link. Arg: the application payload's size.
void Ours_DecodeEncodeForwarded(benchmark::State& state) {
  const Bytes in = encode(forwarded_publish(static_cast<std::size_t>(state.range(0))));
  Bytes out;
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    auto m = decode(in);
    out.clear();
    (void)m->encode(out);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, allocs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["sizeof(Message)"] = sizeof(Message);
}

// The two halves of that hop apart: the decode of a forwarded publication, and
// its encode into a reused buffer, as the link's batcher writes it (a frame
// prefix, then the message measured once). Arg: the application payload's size.
void Ours_DecodeForwarded(benchmark::State& state) {
  const Bytes in = encode(forwarded_publish(static_cast<std::size_t>(state.range(0))));
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    auto m = decode(in);
    benchmark::DoNotOptimize(m);
  }
  count_allocations(state, allocs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void Ours_EncodeForwarded(benchmark::State& state) {
  const Message m = forwarded_publish(static_cast<std::size_t>(state.range(0)));
  Bytes out;
  out.reserve(64 * 1024);
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    out.clear();
    out.resize(5);
    const MessageEncoder encoder(m);
    (void)encoder.append_to(out);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, allocs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.encoded_len()));
}

// A publication as the node bench's applications send it (short texts, no
// metadata), arrived with a tag.
Message app_publish(std::size_t size) {
  Message m = *Message::builder()
                   .source(Name::from_strings("org", "apps", "publisher"))
                   .destination(Name::from_strings("org", "apps", "sink"))
                   .identity("app-client")
                   .ttl(8)
                   .fanout(1)
                   .session_message_type(SessionMessageType::Msg)
                   .session_id(1)
                   .message_id(7)
                   .application_payload("bytes", Bytes(size, 0x5A))
                   .build_publish();
  (*m.get_vorn_header_mut())->header_mac = Bytes(32, 0x11);
  return m;
}

// The in link's share of the codec work of a hop on such a publication: its
// decode, and (second arg 1) the two moves a node makes of it, into the link's
// inbound queue slot and on into the out link's, each moved-from value
// destroyed there. First arg: the payload's size.
void Ours_InLinkHop(benchmark::State& state) {
  const Bytes in = encode(app_publish(static_cast<std::size_t>(state.range(0))));
  const bool moves = state.range(1) != 0;
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    auto decoded = decode(in);
    if (!moves) {
      benchmark::DoNotOptimize(decoded);
      continue;
    }
    std::optional<Message> in_slot(std::move(*decoded));
    std::optional<Message> out_slot(std::move(*in_slot));
    benchmark::DoNotOptimize(out_slot);
  }
  count_allocations(state, allocs);
}

// A publication as an application's link receives it from its node: the
// application's publication with the node's incoming connection and the out
// link's tag, decoded as the gRPC reader does, its application data a slice of
// the frame it arrived in. Each value is dropped before the next, as the
// subscriber drops each message after delivery. Arg: the payload's size.
void Ours_DecodeReceived(benchmark::State& state) {
  Message m = app_publish(static_cast<std::size_t>(state.range(0)));
  (void)m.set_incoming_conn(3);
  const auto frame = std::make_shared<const Bytes>(encode(m));
  const std::shared_ptr<const void> owner = frame;
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    auto decoded = decode_slice(*frame, owner);
    benchmark::DoNotOptimize(decoded);
  }
  count_allocations(state, allocs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame->size()));
}

// A read of `kBurst` such publications back to back in one buffer, decoded one
// after the other into a reused run of results, as the gRPC reader decodes
// the frames of one read: each a slice of the shared buffer, the run cleared
// (its messages destroyed) before the next read. The messages differ only in
// their message ids, or (second arg 1) also in their destinations, each its
// own: a read of many flows, where no name or header repeats. First arg: the
// payload's size; counters per message.
void Ours_DecodeBurst(benchmark::State& state) {
  constexpr std::size_t kBurst = 64;
  const bool distinct = state.range(1) != 0;
  auto buffer = std::make_shared<Bytes>();
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  for (std::size_t i = 0; i < kBurst; ++i) {
    Message m = app_publish(static_cast<std::size_t>(state.range(0)));
    if (distinct)
      (**m.get_vorn_header_mut()).destination = Name::from_strings("org", "apps", "sink-" + std::to_string(i));
    (void)m.set_incoming_conn(3);
    (void)m.set_message_id(static_cast<std::uint32_t>(100 + i));
    const std::size_t at = buffer->size();
    (void)m.encode(*buffer);
    frames.emplace_back(at, buffer->size() - at);
  }
  const std::shared_ptr<const void> owner = buffer;
  // Built in place, as the reader builds each result where it stays.
  struct Decoded {
    Decoded(std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>& owner)
        : message(decode_slice(bytes, owner)) {}
    std::expected<Message, DecodeError> message;
  };
  std::vector<Decoded> run;
  run.reserve(kBurst);
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    run.clear();
    for (const auto& [at, len] : frames) run.emplace_back(std::span<const std::uint8_t>(buffer->data() + at, len), owner);
    benchmark::DoNotOptimize(run.data());
  }
  const auto made = static_cast<double>(vorn::bench::thread_allocations() - allocs);
  state.counters["allocs_per_msg"] = made / static_cast<double>(state.iterations() * kBurst);
  state.counters["per_msg"] = benchmark::Counter(static_cast<double>(kBurst),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}

// The same reads decoded as a link's inbound queue decodes them: each frame
// into a slot that the message before released, keeping its header when it
// was a publication's marked one (keep_publish_header, then decode_reusing),
// so a header the slot holds the reading of is not copied again. Arguments
// as Ours_DecodeBurst's; a third arg of 1 moves each message out of its slot
// once decoded, as a subscriber's processor hands it to the application: the
// slot then keeps no header, and the next decode there copies it from the
// decoder's memo.
void Ours_DecodeBurstReusing(benchmark::State& state) {
  constexpr std::size_t kBurst = 64;
  const bool distinct = state.range(1) != 0;
  const bool moved_out = state.range(2) != 0;
  auto buffer = std::make_shared<Bytes>();
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  for (std::size_t i = 0; i < kBurst; ++i) {
    Message m = app_publish(static_cast<std::size_t>(state.range(0)));
    if (distinct)
      (**m.get_vorn_header_mut()).destination = Name::from_strings("org", "apps", "sink-" + std::to_string(i));
    (void)m.set_incoming_conn(3);
    (void)m.set_message_id(static_cast<std::uint32_t>(100 + i));
    const std::size_t at = buffer->size();
    (void)m.encode(*buffer);
    frames.emplace_back(at, buffer->size() - at);
  }
  const std::shared_ptr<const void> owner = buffer;
  std::vector<Message> slots(kBurst);
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurst; ++i) {
      keep_publish_header(slots[i]);
      DecodeError err;
      const bool ok = decode_reusing(slots[i], std::span<const std::uint8_t>(buffer->data() + frames[i].first,
                                                                              frames[i].second),
                                     &owner, err);
      benchmark::DoNotOptimize(ok);
      if (moved_out) {
        Message taken(std::move(slots[i]));
        benchmark::DoNotOptimize(taken);
      }
    }
    benchmark::DoNotOptimize(slots.data());
  }
  const auto made = static_cast<double>(vorn::bench::thread_allocations() - allocs);
  state.counters["allocs_per_msg"] = made / static_cast<double>(state.iterations() * kBurst);
  state.counters["per_msg"] = benchmark::Counter(static_cast<double>(kBurst),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}

void Lib_DecodeEncodeForwarded(benchmark::State& state) {
  const Bytes in = encode(forwarded_publish(static_cast<std::size_t>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    dataplane::proto::v1::Message m;
    bool ok = m.ParseFromArray(in.data(), static_cast<int>(in.size()));
    out.clear();
    ok = ok && m.AppendToString(&out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(Ours_DecodeEncodeForwarded)->Arg(64)->Arg(1024);
BENCHMARK(Lib_DecodeEncodeForwarded)->Arg(64)->Arg(1024);
BENCHMARK(Ours_DecodeForwarded)->Arg(64)->Arg(1024);
BENCHMARK(Ours_DecodeReceived)->Arg(64)->Arg(1024);
BENCHMARK(Ours_DecodeBurst)->Args({64, 0})->Args({1024, 0})->Args({64, 1});
BENCHMARK(Ours_DecodeBurstReusing)->Args({64, 0, 0})->Args({1024, 0, 0})->Args({64, 1, 0})->Args({64, 0, 1});
BENCHMARK(Ours_EncodeForwarded)->Arg(64)->Arg(1024);
BENCHMARK(Ours_InLinkHop)->Args({64,0})->Args({64,1})->Args({1024,0})->Args({1024,1});
BENCHMARK(Ours_Encode);
BENCHMARK(Lib_Encode);
BENCHMARK(Ours_EncodeIntoBuffer);
BENCHMARK(Lib_EncodeIntoBuffer);
BENCHMARK(Ours_Decode);
BENCHMARK(Lib_Decode);
BENCHMARK(Lib_DecodeReused);

}  // namespace
