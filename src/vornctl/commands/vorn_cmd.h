// `vornctl vorn start`: a whole node inside this process, for local work.
//
// The node runs from the file given with --config, or from the built-in
// template written to a temporary file with the data-plane endpoint from
// --endpoint (or VORNCTL_VORN_ENDPOINT). The node runs on its own thread,
// "vorn-runtime", with its own runtime; this side only waits for its outcome
// and removes the temporary file, whatever the outcome.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vornctl/error_report.h"

namespace vorn::vornctl::commands::vorn_cmd {

inline constexpr std::string_view kDefaultEndpoint = "127.0.0.1:46357";
inline constexpr const char* kEndpointEnv = "VORNCTL_VORN_ENDPOINT";

struct VornStartArgs {
  std::optional<std::string> config;
  std::optional<std::string> endpoint;
};

// The built-in node configuration with `endpoint` as the one server's
// endpoint. The endpoint is written as a YAML double-quoted scalar with
// quotes, backslashes and control characters escaped, so no endpoint text can
// add keys or end the value early.
std::string render_template(std::string_view endpoint);

// A temporary file that is removed when this handle ends.
class TempConfig {
 public:
  explicit TempConfig(std::string path) : path_(std::move(path)) {}
  TempConfig(TempConfig&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempConfig& operator=(TempConfig&&) = delete;
  TempConfig(const TempConfig&) = delete;
  ~TempConfig();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The template for `endpoint` (the default one when absent) in a new file
// ".tmp" + six random characters in the temporary directory.
std::expected<TempConfig, CliError> write_temp_config(const std::optional<std::string>& endpoint);

// The command: chooses the file, runs the node on "vorn-runtime" and waits for
// its outcome without holding the caller's runtime. `build_info` is what the
// node logs at start-up.
boost::asio::awaitable<CommandResult> run(VornStartArgs args, std::string build_info);

}  // namespace vorn::vornctl::commands::vorn_cmd
