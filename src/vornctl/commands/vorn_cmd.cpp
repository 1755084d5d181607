#include "vornctl/commands/vorn_cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace {

// The node's thread: joined once its outcome is in (see run), and let go of if
// the command's frame ends any other way.
struct NodeThread {
  std::thread thread;
  NodeThread() = default;
  NodeThread(const NodeThread&) = delete;
  NodeThread& operator=(const NodeThread&) = delete;
  ~NodeThread() {
    if (thread.joinable()) thread.detach();
  }
};

}  // namespace

boost::asio::awaitable<CommandResult> run(VornStartArgs args, std::string build_info) {
  namespace asio = boost::asio;
  std::optional<TempConfig> temp;
  std::string path;
  if (args.config && !args.config->empty()) {
    path = *args.config;
  } else {
    auto written = write_temp_config(args.endpoint);
    if (!written) co_return std::unexpected(written.error());
    temp.emplace(std::move(*written));
    remove_temp_on_early_signal(temp->path());
    if (!base::is_valid_utf8(temp->path()))
      co_return std::unexpected(CliError{"temp config path is not UTF-8", nullptr});
    path = temp->path();
  }

  // The one-shot: the node thread posts its outcome here, or nothing when it
  // ends without one. The channel lives in this frame, which waits for that
  // post; the thread's tracked executor keeps the runtime from ending before.
  using NodeOutcome = std::expected<void, ::vorn::vorn::NodeError>;
  using Result = asio::experimental::channel<void(boost::system::error_code, std::optional<NodeOutcome>)>;
  const auto executor = co_await asio::this_coro::executor;
  Result result(executor, 1);
  NodeThread node;
  try {
    node.thread = std::thread([path, build_info, result = &result,
                               work = asio::prefer(executor, asio::execution::outstanding_work.tracked)]() mutable {
      log::set_thread_name("vorn-runtime");
      ::vorn::vorn::RunOptions options;
      options.build_info = build_info;
      std::optional<NodeOutcome> outcome;
      try {
        outcome = ::vorn::vorn::start_node(path, std::move(options));
      } catch (...) {
        // Ends without an outcome: the waiting side reports it.
      }
      asio::post(work, [result, outcome = std::move(outcome)]() mutable {
        result->try_send(boost::system::error_code{}, std::move(outcome));
      });
      work = asio::any_io_executor{};
    });
  } catch (const std::system_error& e) {
    co_return std::unexpected(CliError{"failed to spawn vorn runtime thread", base::make_cause(e.what())});
  }

  auto [ec, outcome] = co_await result.async_receive(asio::as_tuple(asio::use_awaitable));
  // The outcome is in, but the thread may still be returning from its post and
  // letting go of its copies of this runtime's executor; the runtime is torn down
  // as soon as this command ends, so the thread is waited for first. Nothing it
  // has left waits on the runtime: this holds the runtime only for that moment.
  node.thread.join();
  if (ec || !outcome) co_return std::unexpected(CliError{"vorn instance thread terminated unexpectedly", nullptr});
  if (!*outcome) {
    const ::vorn::vorn::NodeError& failed = outcome->error();
    // The operator's own file is named, as every other file the CLI reads is:
    // "failed to load configuration" alone does not say which -c was wrong.
    if (failed.kind == ::vorn::vorn::NodeError::Kind::LoadConfiguration && !temp)
      co_return std::unexpected(CliError{failed.display() + ": " + path, failed.cause()});
    co_return std::unexpected(CliError::from(failed));
  }
  co_return CommandResult{};
}

}  // namespace vorn::vornctl::commands::vorn_cmd
