// vornctl: the operator's command-line tool and, through `vorn start`, a
// complete messaging node. One process runs one command (cli/dispatch.h).
#include <csignal>
#include <string>
#include <vector>

#include "proto/messages.h"
#include "vornctl/build_info.h"
#include "vornctl/cli/dispatch.h"

#if defined(VORN_WITH_JEMALLOC)
// jemalloc's options, read when it starts. A node that served a burst (a
// thousand calls on one connection, say) would otherwise keep the freed pages
// resident while idle: jemalloc decays them only as it allocates, and what it
// marks free lazily still counts as resident. Its background thread decays
// them while the node is idle too, and freed pages are handed back at once
// once their second of reuse is over.
extern "C" {
// NOLINTNEXTLINE: the allocator looks for exactly this name.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) {
  // A reader that goes away (`vornctl vorn start | head -1`) must not kill the
  // node mid-run: writes to a closed pipe fail with EPIPE instead, the log drops
  // them, and the node drains and cleans up as on any other stop.
  std::signal(SIGPIPE, SIG_IGN);
  namespace bi = vorn::cli::build_info;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vorn::vornctl::VersionInfo version{std::string(vorn::proto::kHeaderVersion), bi::kBuildDate, bi::kGitSha,
                                           bi::kProfile};
  return vorn::vornctl::run_program(args, version);
}
