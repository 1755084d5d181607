// A small mutation driver for toolchains without libFuzzer (g++, or a clang whose
// standard library lacks std::expected): the same entry point, seeds from corpus
// folders, random byte mutations and splices, run for -max_total_time seconds. It is
// no coverage-guided fuzzer, but under ASan/UBSan it still walks hostile input
// through the real connection code.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  long seconds = 60;
  std::vector<std::vector<std::uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) {
      seconds = std::stol(a.substr(16));
    } else if (a[0] != '-' && std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a)) {
        std::ifstream f(e.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
    }
  }
  if (seeds.empty()) seeds.push_back({1, 0});
  std::mt19937_64 rng(0x5eed);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<std::uint8_t> in = seeds[rng() % seeds.size()];
    int mutations = 1 + static_cast<int>(rng() % 8);
    for (int m = 0; m < mutations; ++m) {
      switch (rng() % 6) {
        case 0:  // flip a bit
          if (!in.empty()) in[rng() % in.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // set a byte to an interesting value
          if (!in.empty()) {
            static const std::uint8_t v[] = {0, 1, 0x7f, 0x80, 0xff, 0x40, 0x10};
            in[rng() % in.size()] = v[rng() % sizeof v];
          }
          break;
        case 2: {  // insert random bytes
          std::size_t pos = in.empty() ? 0 : rng() % in.size();
          std::size_t n = 1 + rng() % 16;
          for (std::size_t k = 0; k < n; ++k) in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(rng()));
          break;
        }
        case 3:  // erase a range
          if (in.size() > 2) {
            std::size_t pos = rng() % in.size();
            std::size_t n = std::min<std::size_t>(1 + rng() % 16, in.size() - pos);
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + n));
          }
          break;
        case 4: {  // splice another seed's tail
          const auto& other = seeds[rng() % seeds.size()];
          if (!other.empty()) {
            std::size_t from = rng() % other.size();
            in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
          }
          break;
        }
        case 5:  // truncate
          if (!in.empty()) in.resize(rng() % in.size());
          break;
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++runs;
  }
  std::printf("stat::number_of_executed_units: %llu\n", static_cast<unsigned long long>(runs));
  return 0;
}
