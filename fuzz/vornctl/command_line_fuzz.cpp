// Hostile command lines: the input split at NUL bytes into words, parsed and
// read against the whole grammar. Nothing may throw or abort; every outcome is
// a command, a help text (status 0) or a complete error report (status 2).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vornctl/cli/grammar.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      words.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  if (words.size() > 64) words.resize(64);
  auto cli = vorn::vornctl::cli::Cli::parse(words);
  if (cli) return 0;
  const auto& report = cli.error();
  const std::string text = report.text.plain();
  if (report.status == 0) {
    check(!report.to_stderr && text.find("\n\nUsage: vornctl") != std::string::npos);
  } else {
    check(report.status == 2 && report.to_stderr && text.ends_with("\n"));
    check(text.starts_with("error: ") ? text.ends_with("\n\nFor more information, try '--help'.\n")
                                      : text.find("\n\nUsage: vornctl") != std::string::npos);
  }
  return 0;
}
