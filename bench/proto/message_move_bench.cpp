// What moving and destroying a publication costs: the node bench's 64 B
// publication (an application's names, its token, the "bytes" payload type, the
// link's tag and the incoming connection), moved from slot to slot as a hop moves
// it (decode -> queue -> processor -> output queue -> writer), each moved-from
// shell destroyed where it lies; move-assigned into reused slots, as a ring queue
// takes and gives messages; and destroyed whole, as the writer drops it.
//
// Under callgrind, count one operation at a time:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*hop_move*' \
//     message_move_bench --benchmark_filter=BM_HopMove
// and divide the instructions counted by the operations printed at exit
// (likewise hop_assign / BM_MoveAssign, drop_whole / BM_Destroy).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <new>
#include <optional>
#include <utility>

#include "proto/builder.h"

namespace {

using namespace vorn::proto;

Message app_publish(std::size_t size) {
  Message m = *Message::builder()
                   .source(Name::from_strings("org", "apps", "app-pub"))
                   .destination(Name::from_strings("org", "bench", "sink"))
                   .identity("app-client")
                   .ttl(8)
                   .fanout(1)
                   .session_message_type(SessionMessageType::Msg)
                   .session_id(1)
                   .message_id(7)
                   .application_payload("bytes", SharedBytes(Bytes(size, 0x5A)))
                   .build_publish();
  (*m.get_vorn_header_mut())->header_mac = Bytes(32, 0x11);
  (void)m.set_incoming_conn(3);
  return m;
}

struct Ops {
  std::size_t moves = 0, assigns = 0, drops = 0;
  ~Ops() {
    std::fprintf(stderr, "message_move_bench: %zu hop moves, %zu move-assigns, %zu whole drops\n", moves, assigns,
                 drops);
  }
} ops;

// A move into a fresh slot and the moved-from shell's destruction: one step of a
// hop. Not inlined, so callgrind can count it alone.
[[gnu::noinline]] void hop_move(std::optional<Message>& to, std::optional<Message>& from) {
  to.emplace(std::move(*from));
  from.reset();
  ++ops.moves;
}

// A move-assignment into a slot that holds a moved-from message.
[[gnu::noinline]] void hop_assign(Message& to, Message& from) {
  to = std::move(from);
  ++ops.assigns;
}

[[gnu::noinline]] void drop_whole(std::optional<Message>& m) {
  m.reset();
  ++ops.drops;
}

void BM_HopMove(benchmark::State& state) {
  std::optional<Message> a(app_publish(static_cast<std::size_t>(state.range(0))));
  std::optional<Message> b;
  for (auto _ : state) {
    hop_move(b, a);
    hop_move(a, b);
    benchmark::DoNotOptimize(a);
  }
  state.counters["sizeof(Message)"] = sizeof(Message);
}

void BM_MoveAssign(benchmark::State& state) {
  Message a = app_publish(static_cast<std::size_t>(state.range(0)));
  Message b;
  for (auto _ : state) {
    hop_assign(b, a);
    hop_assign(a, b);
    benchmark::DoNotOptimize(a);
  }
}

// A whole message destroyed; the copy that makes it is counted apart.
void BM_Destroy(benchmark::State& state) {
  const Message proto = app_publish(static_cast<std::size_t>(state.range(0)));
  std::optional<Message> m;
  for (auto _ : state) {
    m.emplace(proto);
    drop_whole(m);
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_HopMove)->Arg(64)->Arg(1024);
BENCHMARK(BM_MoveAssign)->Arg(64)->Arg(1024);
BENCHMARK(BM_Destroy)->Arg(64)->Arg(1024);

}  // namespace
