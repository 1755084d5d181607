// A target's own default for libFuzzer's -max_len, for inputs that must reach
// past a limit the seeds' lengths would hold the fuzzer below. Call it from
// LLVMFuzzerInitialize with a flag such as "-max_len=16384"; a -max_len given
// on the command line wins.
#pragma once

#include <string_view>
#include <vector>

namespace vorn::fuzz {

inline int default_max_len(int* argc, char*** argv, char* flag) {
  for (int i = 1; i < *argc; ++i)
    if (std::string_view((*argv)[i]).starts_with("-max_len=")) return 0;
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  // After the program's name: libFuzzer reads flags anywhere, the standalone
  // driver skips what it does not know.
  args.insert(args.begin() + 1, flag);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

}  // namespace vorn::fuzz
