#include "vornctl/commands/vorn_cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "vorn/runtime.h"

namespace vorn::vornctl::commands::vorn_cmd {

namespace {

CliError io_error(std::string text, int err) {
  return CliError{std::move(text), base::make_cause(std::system_category().message(err))};
}

// The temporary file's path for the signal handler below: a fixed buffer, since
// a handler may touch nothing that allocates.
char g_temp_path[4096];

// Until the node's runner listens for SIGINT/SIGTERM (it replaces this handler
// when it does), a signal still ends the process as it always did, but not
// before the temporary file is gone: unlink and raise are async-signal-safe.
extern "C" void remove_temp_and_die(int sig) {
  if (g_temp_path[0] != '\0') ::unlink(g_temp_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void remove_temp_on_early_signal(const std::string& path) {
  if (path.size() >= sizeof g_temp_path) return;
  std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = remove_temp_and_die;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

std::string render_template(std::string_view endpoint) {
  // The hex debug form is a valid YAML double-quoted scalar: quotes and
  // backslashes escaped, every control as \n, \r, \t or \xNN.
  const std::string quoted = base::escaped(endpoint, base::kHexDebug);
  return "runtime:\n"
         "  n_cores: 0\n"
         "  thread_name: \"vorn-worker\"\n"
         "  drain_timeout: 10s\n"
         "\n"
         "tracing:\n"
         "  log_level: info\n"
         "  display_thread_names: true\n"
         "\n"
         "services:\n"
         "  vorn/0:\n"
         "    dataplane:\n"
         "      servers:\n"
         "        - endpoint: " +
         quoted +
         "\n"
         "          tls:\n"
         "            insecure: true\n"
         "      clients: []\n";
}

TempConfig::~TempConfig() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<TempConfig, CliError> write_temp_config(const std::optional<std::string>& endpoint) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / ".tmpXXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(io_error("failed to create temp config file", errno));
  TempConfig file(pattern);
  const std::string text = render_template(endpoint ? *endpoint : std::string(kDefaultEndpoint));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(io_error("failed to write temp config", err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(io_error("failed to write temp config", errno));
  return file;
}

std::expected<void, CliError> run(const VornStartArgs& args, const std::string& build_info) {
  std::optional<TempConfig> temp;
  std::string path;
  if (args.config && !args.config->empty()) {
    path = *args.config;
  } else {
    auto written = write_temp_config(args.endpoint);
    if (!written) return std::unexpected(written.error());
    temp.emplace(std::move(*written));
    remove_temp_on_early_signal(temp->path());
    if (!base::is_valid_utf8(temp->path()))
      return std::unexpected(CliError{"temp config path is not UTF-8", nullptr});
    path = temp->path();
  }

  // The node's outcome comes back over a one-shot promise; a thread that ends
  // without setting it breaks the promise, which is what we report.
  std::promise<std::expected<void, ::vorn::vorn::NodeError>> sender;
  auto receiver = sender.get_future();
  try {
    std::thread node([path, build_info, sender = std::move(sender)]() mutable {
      log::set_thread_name("vorn-runtime");
      ::vorn::vorn::RunOptions options;
      options.build_info = build_info;
      try {
        sender.set_value(::vorn::vorn::start_node(path, std::move(options)));
      } catch (...) {
        // Leaving without a value breaks the promise: the waiting side reports it.
      }
    });
    node.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(CliError{"failed to spawn vorn runtime thread", base::make_cause(e.what())});
  }

  try {
    auto outcome = receiver.get();
    if (!outcome) return std::unexpected(CliError::from(outcome.error()));
    return {};
  } catch (const std::future_error&) {
    return std::unexpected(CliError{"vorn instance thread terminated unexpectedly", nullptr});
  }
}

}  // namespace vorn::vornctl::commands::vorn_cmd
