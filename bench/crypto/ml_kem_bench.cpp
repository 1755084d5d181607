// ML-KEM-768 key generation, encapsulation and decapsulation, with
// @noble/post-quantum timed in the same run (a Node.js script) and printed
// beside ours, plus the Keccak permutation that dominates all three.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "command_output.h"
#include "crypto/keccak.h"
#include "crypto/ml_kem.h"
#include "crypto/random.h"

namespace {

using namespace vorn::crypto;

std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  s.fill(fill);
  return s;
}

void BM_MlKem768_KeyGen(benchmark::State& state) {
  const auto d = seed(1), z = seed(2);
  for (auto _ : state) {
    auto kp = mlkem768::keypair_from_seed(d, z);
    benchmark::DoNotOptimize(kp.encapsulation_key.data());
  }
}
BENCHMARK(BM_MlKem768_KeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlKem768_Encaps(benchmark::State& state) {
  const auto kp = mlkem768::keypair_from_seed(seed(1), seed(2));
  const auto m = seed(3);
  for (auto _ : state) {
    auto enc = mlkem768::encapsulate_derand(kp.encapsulation_key, m);
    benchmark::DoNotOptimize(enc->ciphertext.data());
  }
}
BENCHMARK(BM_MlKem768_Encaps)->Unit(benchmark::kMicrosecond);

void BM_MlKem768_Decaps(benchmark::State& state) {
  const auto kp = mlkem768::keypair_from_seed(seed(1), seed(2));
  const auto enc = mlkem768::encapsulate_derand(kp.encapsulation_key, seed(3));
  for (auto _ : state) {
    auto ss = mlkem768::decapsulate(kp.decapsulation_key, enc->ciphertext);
    benchmark::DoNotOptimize(ss->data());
  }
}
BENCHMARK(BM_MlKem768_Decaps)->Unit(benchmark::kMicrosecond);

void BM_KeccakF1600(benchmark::State& state) {
  std::uint64_t st[25] = {1};
  for (auto _ : state) {
    keccak_f1600(st);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_KeccakF1600);

// Four SHAKE128 blocks at once through the lane scheduler, the unit of matrix
// and noise sampling.
bool take_one(void*, const std::uint8_t*, std::size_t) { return true; }
void BM_SpongeJobsX4(benchmark::State& state) {
  std::uint8_t seed[34] = {};
  SpongeJob jobs[4];
  for (auto& j : jobs) j = SpongeJob{seed, kShake128Rate, 0x1f, &take_one, nullptr};
  for (auto _ : state) run_sponge_jobs(jobs);
}
BENCHMARK(BM_SpongeJobsX4);

// Runs the Node timing script and prints its figures; nothing when node or the
// interop packages are missing.
void print_noble_figures() {
  if (std::string(VORN_NODE_EXECUTABLE).empty() ||
      access(VORN_INTEROP_DIR "/node_modules/@noble/post-quantum", F_OK) != 0) {
    std::printf("@noble/post-quantum: not measured (node or tests/interop/node_modules missing)\n");
    return;
  }
  const std::string cmd = std::string("'") + VORN_NODE_EXECUTABLE + "' '" + VORN_INTEROP_DIR + "/ml_kem_timing.mjs'";
  const std::string out = vorn::bench::command_output(cmd);
  const auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) {
    std::printf("@noble/post-quantum: timing script gave no figures\n");
    return;
  }
  std::printf("@noble/post-quantum 0.8.0 ML-KEM-768 (same run): keygen %.1f us, encaps %.1f us, decaps %.1f us\n",
              j.value("keygen_us", 0.0), j.value("encaps_us", 0.0), j.value("decaps_us", 0.0));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_noble_figures();
  return 0;
}
