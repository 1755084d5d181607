// Header MAC sign and verify for a typical routing header: the per-message cost
// every inter-node hop pays. Also counts heap allocations per call, which must
// stay at the one 32-byte tag that sign stores (verify: none).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "datapath/header_mac.h"
#include "proto/builder.h"
#include "proto/codec.h"
#include "rpc/frame.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vorn;

proto::Name name(std::string a, std::string b, std::string c, std::uint64_t seed) {
  proto::Name n;
  n.name = proto::EncodedName{seed, seed + 1, seed + 2, proto::NameId{seed + 3, seed + 4}};
  n.str_name = proto::StringName{std::move(a), std::move(b), std::move(c)};
  return n;
}

// A publication header as an application sends it: both names with texts and
// ids, an identity token of `identity_len` bytes (0: none; 48: a shared-secret
// token; 320: a typical signed JWT), fanout 1, ttl 8, the incoming connection set.
proto::VornHeader typical_header(std::size_t identity_len) {
  proto::VornHeader h;
  h.source = name("acme", "default", "agent-alpha", 11);
  h.destination = name("acme", "default", "service-beta", 21);
  h.identity = std::string(identity_len, 't');
  h.fanout = 1;
  h.version = "3.4.3";
  h.ttl = 8;
  h.incoming_conn = 4;
  return h;
}

const datapath::LinkHmacSession& session() {
  static const auto s = *datapath::LinkHmacSession::from_key(std::vector<std::uint8_t>(32, 0x5a));
  return s;
}
constexpr std::string_view kLink = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";

void BM_HeaderMacSign(benchmark::State& state) {
  auto h = typical_header(static_cast<std::size_t>(state.range(0)));
  (void)datapath::header_mac::sign(session(), h, kLink);  // warm the per-thread buffer
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto r = datapath::header_mac::sign(session(), h, kLink);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(h.header_mac->data());
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HeaderMacSign)->Arg(0)->Arg(48)->Arg(320);

void BM_HeaderMacVerify(benchmark::State& state) {
  auto h = typical_header(static_cast<std::size_t>(state.range(0)));
  (void)datapath::header_mac::sign(session(), h, kLink);
  (void)datapath::header_mac::verify(session(), h, kLink);  // warm this thread's buffer
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto r = datapath::header_mac::verify(session(), h, kLink);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HeaderMacVerify)->Arg(0)->Arg(48)->Arg(320);

// The tags of a burst of `range(0)` headers (48-byte identity) on one link,
// per tag: compute_tags hashes a burst side by side where the CPU can.
void BM_HeaderMacBurstTags(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  std::vector<proto::VornHeader> headers(burst, typical_header(48));
  std::vector<std::array<std::uint8_t, 32>> tags(burst);
  std::vector<datapath::header_mac::TagRequest> requests;
  for (std::size_t i = 0; i < burst; ++i) {
    headers[i].ttl = static_cast<std::uint32_t>(i);
    requests.push_back({&headers[i], {headers[i].recv_from, headers[i].forward_to, headers[i].ttl}, tags[i].data()});
  }
  const auto before = g_allocations.load();
  for (auto _ : state) {
    datapath::header_mac::compute_tags(session(), kLink, requests);
    benchmark::DoNotOptimize(tags.data());
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["per_tag"] = benchmark::Counter(
      static_cast<double>(burst), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeaderMacBurstTags)->Arg(1)->Arg(8)->Arg(16)->Arg(64);
// The tags a receiver checks for a burst of `range(0)` publications of one
// flow: one route, so every header's MAC input is the same; only the data and
// message ids (outside the input) differ. Per tag.
void BM_HeaderMacBurstTagsOneFlow(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  std::vector<proto::VornHeader> headers(burst, typical_header(48));
  std::vector<std::array<std::uint8_t, 32>> tags(burst);
  std::vector<datapath::header_mac::TagRequest> requests;
  for (std::size_t i = 0; i < burst; ++i)
    requests.push_back({&headers[i], {headers[i].recv_from, headers[i].forward_to, headers[i].ttl}, tags[i].data()});
  for (auto _ : state) {
    datapath::header_mac::compute_tags(session(), kLink, requests);
    benchmark::DoNotOptimize(tags.data());
    benchmark::ClobberMemory();
  }
  state.counters["per_tag"] = benchmark::Counter(
      static_cast<double>(burst), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeaderMacBurstTagsOneFlow)->Arg(8)->Arg(64);

// The tags of a flow whose every message carries a fresh token (a session's
// data messages: 256-character shared-secret tokens), one message per call as
// a one-in-flight exchange hands them over: without a memo (0), and with the
// memo a link's reader and writer keep between calls (1), which carries the
// hash of the label, link id and names from one message to the next; and
// with the same memo in two steps (2), the input gathered and looked up
// first and hashed afterwards, as a check that waits for its route does;
// and so with each header carrying a tag of its own (3), as checks have.
void BM_HeaderMacFreshTokens(benchmark::State& state) {
  constexpr std::size_t kFlow = 64;
  std::vector<proto::VornHeader> headers(kFlow, typical_header(0));
  for (std::size_t i = 0; i < kFlow; ++i) {
    headers[i].identity = std::string(200, 'a') + std::to_string(100000 + i);
    headers[i].identity.resize(256, 'z');
    if (state.range(0) == 3) headers[i].header_mac.emplace(32, static_cast<std::uint8_t>(i));
  }
  std::array<std::uint8_t, 32> tag{};
  datapath::header_mac::TagMemo memo;
  datapath::header_mac::TagMemo* kept = state.range(0) != 0 ? &memo : nullptr;
  std::size_t i = 0;
  for (auto _ : state) {
    const proto::VornHeader& h = headers[i];
    const datapath::header_mac::TagRequest one[] = {{&h, {h.recv_from, h.forward_to, h.ttl}, tag.data()}};
    if (state.range(0) >= 2) {
      if (!memo.recall(session(), kLink, one[0])) memo.mac_pending(tag.data());
    } else {
      datapath::header_mac::compute_tags(session(), kLink, one, kept);
    }
    benchmark::DoNotOptimize(tag.data());
    benchmark::ClobberMemory();
    i = (i + 1) % kFlow;
  }
}
BENCHMARK(BM_HeaderMacFreshTokens)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// The tags of a burst of `range(0)` headers of one flow each with a fresh
// token (a session's messages or acknowledgements read or written together),
// per tag: without a memo (0: every lane hashes the label, link id and names
// again) and with the memo a link's reader and writer keep (1: the lanes go
// on from the kept hash of those blocks); with a third argument of 1 each
// header carries a tag of its own, as a reader's checks and a hop's
// signatures for its next link have them.
void BM_HeaderMacBurstFreshTokens(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  std::vector<proto::VornHeader> headers(burst, typical_header(0));
  std::vector<std::array<std::uint8_t, 32>> tags(burst);
  std::vector<datapath::header_mac::TagRequest> requests;
  for (std::size_t i = 0; i < burst; ++i) {
    headers[i].identity = std::string(200, 'a') + std::to_string(100000 + i);
    headers[i].identity.resize(256, 'z');
    if (state.range(2) != 0) headers[i].header_mac.emplace(32, static_cast<std::uint8_t>(i));
    requests.push_back({&headers[i], {headers[i].recv_from, headers[i].forward_to, headers[i].ttl}, tags[i].data()});
  }
  datapath::header_mac::TagMemo memo;
  datapath::header_mac::TagMemo* kept = state.range(1) != 0 ? &memo : nullptr;
  for (auto _ : state) {
    datapath::header_mac::compute_tags(session(), kLink, requests, kept);
    benchmark::DoNotOptimize(tags.data());
    benchmark::ClobberMemory();
  }
  state.counters["per_tag"] = benchmark::Counter(
      static_cast<double>(burst), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeaderMacBurstFreshTokens)
    ->Args({2, 1, 0})
    ->Args({4, 1, 0})
    ->Args({7, 1, 0})
    ->Args({8, 1, 0})
    ->Args({10, 1, 0})
    ->Args({11, 1, 0})
    ->Args({12, 1, 0})
    ->Args({16, 0, 0})
    ->Args({16, 1, 0})
    ->Args({64, 0, 0})
    ->Args({64, 1, 0})
    ->Args({4, 1, 1})
    ->Args({16, 1, 1})
    ->Args({64, 1, 1});

// What a forwarding hop does per publication: check the tag it came with on one
// link and sign it for the next, as two calls and as one interleaved pass.
const datapath::LinkHmacSession& out_session() {
  static const auto s = *datapath::LinkHmacSession::from_key(std::vector<std::uint8_t>(32, 0xa5));
  return s;
}
constexpr std::string_view kOutLink = "7e1a2b3c-dddd-4eee-8fff-fedcba987654";

void BM_HeaderMacVerifyAndSign(benchmark::State& state) {
  auto h = typical_header(static_cast<std::size_t>(state.range(0)));
  (void)datapath::header_mac::sign(session(), h, kLink);
  const auto arrived = *h.header_mac;
  for (auto _ : state) {
    h.header_mac = arrived;  // reuses the storage: no allocation
    auto ok = datapath::header_mac::verify(session(), h, kLink);
    auto r = datapath::header_mac::sign(out_session(), h, kOutLink);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HeaderMacVerifyAndSign)->Arg(0)->Arg(48)->Arg(320);

void BM_HeaderMacVerifyThenSign(benchmark::State& state) {
  auto h = typical_header(static_cast<std::size_t>(state.range(0)));
  (void)datapath::header_mac::sign(session(), h, kLink);
  const auto arrived = *h.header_mac;
  const datapath::header_mac::ReceivedHopFields received{h.recv_from, h.forward_to, h.ttl};
  for (auto _ : state) {
    h.header_mac = arrived;
    auto r = datapath::header_mac::verify_then_sign(session(), kLink, received, out_session(), h, kOutLink);
    benchmark::DoNotOptimize(r);
  }
  if (!datapath::header_mac::verify(out_session(), h, kOutLink)) state.SkipWithError("the pass signed wrongly");
}
BENCHMARK(BM_HeaderMacVerifyThenSign)->Arg(0)->Arg(48)->Arg(320);

// A forwarding hop's MAC work per publication of a flow with a fresh token in
// every message (256 characters, one message per call as one in flight hands
// them over): the check on the link it came from and the signature for the
// link its writer sends it on. 0: each hashed on its own, with the memo the
// reader and the writer each keep; 1: the check's input gathered before
// routing, then hashed with the writer's signature in one pass, the writer
// then sending the tag as it is.
void BM_HopFreshTokens(benchmark::State& state) {
  constexpr std::size_t kFlow = 64;
  std::vector<proto::VornHeader> headers(kFlow, typical_header(0));
  std::vector<std::array<std::uint8_t, 32>> arrived(kFlow);
  for (std::size_t i = 0; i < kFlow; ++i) {
    headers[i].identity = std::string(200, 'a') + std::to_string(100000 + i);
    headers[i].identity.resize(256, 'z');
    (void)datapath::header_mac::sign(session(), headers[i], kLink);
    std::copy(headers[i].header_mac->begin(), headers[i].header_mac->end(), arrived[i].begin());
  }
  const auto out_key = std::make_shared<const datapath::LinkHmacSession>(out_session());
  datapath::header_mac::WriterSigning writer;
  writer.install(out_key, kOutLink);
  datapath::header_mac::TagMemo reader_memo;
  datapath::header_mac::TagMemo writer_memo;
  const bool paired = state.range(0) != 0;
  std::array<std::uint8_t, 32> tag{};
  std::size_t i = 0;
  bool ok = true;
  proto::Message m =
      proto::Message::builder().source(*headers[0].source).destination(*headers[0].destination).build_publish().value();
  auto& h = *std::get<proto::Publish>(*m.message_type).header;
  for (auto _ : state) {
    h = headers[i];  // a copy is signed for no writer
    std::copy(arrived[i].begin(), arrived[i].end(), h.header_mac->begin());
    const datapath::header_mac::ReceivedHopFields received{h.recv_from, h.forward_to, h.ttl};
    const datapath::header_mac::TagRequest one[] = {{&h, received, tag.data()}};
    if (paired) {
      if (reader_memo.recall(session(), kLink, one[0])) {
        ok &= std::equal(tag.begin(), tag.end(), h.header_mac->begin());
      } else {
        ok &= writer.check_and_sign(session(), kLink, received, h, &reader_memo).has_value();
      }
    } else {
      datapath::header_mac::compute_tags(session(), kLink, one, &reader_memo);
      ok &= std::equal(tag.begin(), tag.end(), h.header_mac->begin());
    }
    proto::Message* const run[] = {&m};
    (void)writer.apply_run(run, {}, &writer_memo);
    benchmark::DoNotOptimize(h.header_mac->data());
    i = (i + 1) % kFlow;
  }
  if (!ok) state.SkipWithError("a check failed");
}
BENCHMARK(BM_HopFreshTokens)->Arg(0)->Arg(1);

// What a link's writer does per publication, a run of 64 queued messages at a
// time: sign the run's headers together, then measure each message once and
// encode it behind its gRPC prefix into the batch buffer. `range(0)` is the
// application data's size; the messages are the node's forwarded publications
// (both names, a short token, the arrival connection and the previous tag).
void BM_WriterRun(benchmark::State& state) {
  constexpr std::size_t kRun = 64;
  const auto payload = static_cast<std::size_t>(state.range(0));
  proto::Message prototype = *proto::Message::builder()
                                  .source(*proto::Name::from_strings("org", "apps", "bench-pub").with_id(7))
                                  .destination(proto::Name::from_strings("org", "bench", "sink"))
                                  .identity("app-client")
                                  .ttl(8)
                                  .fanout(1)
                                  .session_message_type(proto::SessionMessageType::Msg)
                                  .session_id(1)
                                  .message_id(0)
                                  .application_payload("bytes", proto::Bytes(payload, 0x5a))
                                  .build_publish();
  auto& header = *std::get<proto::Publish>(*prototype.message_type).header;
  header.incoming_conn = 3;
  header.header_mac = proto::Bytes(32, 0x11);
  std::vector<proto::Message> run(kRun, prototype);
  std::vector<proto::Message*> pointers;
  for (std::size_t i = 0; i < kRun; ++i) {
    std::get<proto::Publish>(*run[i].message_type).session->message_id = static_cast<std::uint32_t>(i + 1);
    pointers.push_back(&run[i]);
  }
  datapath::header_mac::WriterSigning signing;
  signing.install(std::make_shared<const datapath::LinkHmacSession>(session()), kLink);
  std::size_t last_batch = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    (void)signing.apply_run(std::span<proto::Message* const>(pointers));
    rpc::Bytes batch;
    for (proto::Message& m : run) {
      const proto::MessageEncoder encoder(m);
      const std::size_t frame = rpc::kFramePrefix + encoder.size();
      if (batch.empty()) batch.reserve(std::max(frame, last_batch));
      const std::size_t start = batch.size();
      batch.resize(start + frame);
      rpc::put_frame_prefix(batch.data() + start, encoder.size());
      encoder.write_to(batch.data() + start + rpc::kFramePrefix);
    }
    last_batch = batch.size();
    benchmark::DoNotOptimize(batch.data());
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_msg"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                        static_cast<double>(state.iterations() * kRun));
  state.counters["per_msg"] = benchmark::Counter(
      static_cast<double>(kRun), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WriterRun)->Arg(64)->Arg(1024);

// One shared key from 8 threads: it is read-only, so this should scale.
BENCHMARK(BM_HeaderMacVerify)->Arg(48)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
