// HMAC-SHA256 per message at the sizes a routing header's MAC input has, side
// by side with OpenSSL's HMAC: the prepared key one-shot, the streaming form fed
// field-sized pieces, and the pair (one check plus one signature, the work a
// forwarding hop does per message) against two single MACs.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "crypto/hmac.h"

namespace {

using namespace vorn::crypto;

const std::vector<std::uint8_t>& key_bytes(std::uint8_t fill) {
  static const std::vector<std::uint8_t> a(32, 0x5a), b(32, 0xa5);
  return fill == 0 ? a : b;
}

std::vector<std::uint8_t> message(std::size_t len) { return std::vector<std::uint8_t>(len, 0x42); }

void BM_OpenSslHmac(benchmark::State& state) {
  const auto data = message(static_cast<std::size_t>(state.range(0)));
  const auto& key = key_bytes(0);
  unsigned char out[32];
  unsigned int out_len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &out_len);
    benchmark::DoNotOptimize(out);
  }
}

void BM_PreparedKeyMac(benchmark::State& state) {
  const auto data = message(static_cast<std::size_t>(state.range(0)));
  const HmacSha256Key key(key_bytes(0));
  HmacSha256Tag out;
  for (auto _ : state) {
    key.mac(data, out);
    benchmark::DoNotOptimize(out);
  }
}

// Pieces of 4 and 8 bytes with a text now and then, as a header is encoded;
// the cuts are worked out once, outside the timed loop.
std::vector<std::size_t> pieces_of(std::size_t len) {
  std::vector<std::size_t> pieces;
  for (std::size_t at = 0, i = 0; at < len; ++i) {
    const std::size_t n = std::min<std::size_t>(i % 3 == 0 ? 4 : i % 3 == 1 ? 8 : 24, len - at);
    pieces.push_back(n);
    at += n;
  }
  return pieces;
}

template <class Put>
void put_fields(const std::vector<std::uint8_t>& data, Put&& put) {
  static thread_local std::vector<std::size_t> pieces;
  static thread_local std::size_t pieces_for = ~std::size_t{0};
  if (pieces_for != data.size()) {
    pieces = pieces_of(data.size());
    pieces_for = data.size();
  }
  const std::uint8_t* p = data.data();
  for (std::size_t n : pieces) {
    put(p, n);
    p += n;
  }
}

void BM_StreamMac(benchmark::State& state) {
  const auto data = message(static_cast<std::size_t>(state.range(0)));
  const HmacSha256Key key(key_bytes(0));
  HmacSha256Tag out;
  for (auto _ : state) {
    HmacSha256Stream stream(key);
    put_fields(data, [&](const std::uint8_t* p, std::size_t n) { stream.update(p, n); });
    stream.finish(out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_TwoStreamMacs(benchmark::State& state) {
  const auto data = message(static_cast<std::size_t>(state.range(0)));
  const HmacSha256Key first(key_bytes(0)), second(key_bytes(1));
  HmacSha256Tag a, b;
  for (auto _ : state) {
    HmacSha256Stream s1(first);
    put_fields(data, [&](const std::uint8_t* p, std::size_t n) { s1.update(p, n); });
    s1.finish(a);
    HmacSha256Stream s2(second);
    put_fields(data, [&](const std::uint8_t* p, std::size_t n) { s2.update(p, n); });
    s2.finish(b);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

void BM_PairMac(benchmark::State& state) {
  const auto data = message(static_cast<std::size_t>(state.range(0)));
  const HmacSha256Key first(key_bytes(0)), second(key_bytes(1));
  HmacSha256Tag a, b;
  for (auto _ : state) {
    HmacSha256Pair pair(first, second);
    put_fields(data, [&](const std::uint8_t* p, std::size_t n) { pair.update(p, n); });
    pair.finish(a, b);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

void BM_TwoOpenSslHmacs(benchmark::State& state) {
  const auto data = message(static_cast<std::size_t>(state.range(0)));
  const auto& k1 = key_bytes(0);
  const auto& k2 = key_bytes(1);
  unsigned char a[32], b[32];
  unsigned int len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), k1.data(), static_cast<int>(k1.size()), data.data(), data.size(), a, &len);
    HMAC(EVP_sha256(), k2.data(), static_cast<int>(k2.size()), data.data(), data.size(), b, &len);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

// A burst of `batch` messages of 250 bytes (a typical header's MAC input)
// under one key: per message, one at a time with mac(), and with mac_many
// side by side from every batch size (`lanes_from` 1) and as it chooses.
template <int Mode>
void burst(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const HmacSha256Key key(key_bytes(0));
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<HmacSha256Tag> tags(batch);
  std::vector<HmacSha256Job> jobs;
  for (std::size_t i = 0; i < batch; ++i) messages.push_back(message(250));
  for (std::size_t i = 0; i < batch; ++i) jobs.push_back({messages[i].data(), messages[i].size(), tags[i].data()});
  for (auto _ : state) {
    if constexpr (Mode == 0) {
      for (std::size_t i = 0; i < batch; ++i) key.mac(messages[i], tags[i]);
    } else {
      key.mac_many(jobs, Mode == 1 ? 1 : HmacSha256Key::kLanesFrom);
    }
    benchmark::DoNotOptimize(tags.data());
    benchmark::ClobberMemory();
  }
  // Seconds per message.
  state.counters["per_mac"] = benchmark::Counter(
      static_cast<double>(batch), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_BurstOneByOne(benchmark::State& state) { burst<0>(state); }
void BM_BurstLanes(benchmark::State& state) { burst<1>(state); }
void BM_BurstMany(benchmark::State& state) { burst<2>(state); }

// 64: the shortest header; 250: a typical one with both names; 600: with a
// signed identity token.
#define VORN_HMAC_SIZES ->Arg(64)->Arg(250)->Arg(600)
BENCHMARK(BM_OpenSslHmac) VORN_HMAC_SIZES;
BENCHMARK(BM_PreparedKeyMac) VORN_HMAC_SIZES;
BENCHMARK(BM_StreamMac) VORN_HMAC_SIZES;
BENCHMARK(BM_TwoOpenSslHmacs) VORN_HMAC_SIZES;
BENCHMARK(BM_TwoStreamMacs) VORN_HMAC_SIZES;
BENCHMARK(BM_PairMac) VORN_HMAC_SIZES;
#define VORN_BURSTS ->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Arg(64)
BENCHMARK(BM_BurstOneByOne) VORN_BURSTS;
BENCHMARK(BM_BurstLanes) VORN_BURSTS;
BENCHMARK(BM_BurstMany) VORN_BURSTS;

}  // namespace
