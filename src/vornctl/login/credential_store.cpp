/*
 * Puts a finished login on disk and points the CLI's configuration at it. `save_credentials`
 * writes the full record and a bare token file, then `record_login` merges an auth section naming
 * that token file into the configuration and stores a refresh token if there is one. Both send
 * their output through `write_private_file`, which prepares the directory and swaps in a finished
 * temporary file. `record_login` does not write the token file itself, so `save_credentials` has
 * to run first.
 */
#include "vornctl/login/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace vorn::vornctl::login {

namespace fs = std::filesystem;

namespace {

// Takes the error number as a value, so a caller can keep the first failure and report it after
// cleanup calls that may change errno.
CliError io_error(std::string text, int err) {
  return CliError{std::move(text), base::io_cause(std::error_code(err, std::generic_category()))};
}

// A YAML double-quoted scalar (JSON's string form is one).
std::string yaml_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// A write may accept only part of the content, so the view shrinks by what was taken until it is
// empty: 10 bytes with 4 accepted leaves 6 for the next round. An interrupted write is retried,
// and empty content succeeds without a write.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The directory created when missing; the CLI's own directory is kept private
// (a directory the user named for --config is left as it is).
LoginResult<void> prepare_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(CliError{fmt::format("failed to create config directory: {}", dir.string()), base::io_cause(ec)});
  // The paths are compared as text after normalising, so `/h/./.vornctl` matches `/h/.vornctl`,
  // but symlinks are not resolved. If no home directory can be found, the mode is left alone and
  // this is not an error.
  auto own = cli_dir();
  if (own && fs::path(*own).lexically_normal() == dir.lexically_normal() && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(io_error(fmt::format("failed to create config directory: {}", dir.string()), errno));
  return {};
}

}  // namespace

LoginResult<fs::path> cli_dir() {
  const char* home = std::getenv("HOME");
  // USERPROFILE is consulted only when HOME is unset; a HOME that is set but empty fails below
  // instead of falling back.
  if (!home) home = std::getenv("USERPROFILE");
  // An empty home would put the tokens in whatever directory the command runs in.
  if (!home || !*home) return std::unexpected(login_error("could not determine home directory"));
  return fs::path(home) / ".vornctl";
}

LoginResult<fs::path> credentials_path() {
  auto dir = cli_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "credentials.yaml";
}

LoginResult<fs::path> token_path() {
  auto dir = cli_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "token";
}

LoginResult<void> write_private_file(const fs::path& path, std::string_view content, std::string_view what) {
  const std::string failure = fmt::format("{}: {}", what, path.string());
  // A bare file name such as `config.yaml` has no parent part and is refused here, before anything
  // is created.
  if (!path.has_parent_path()) return std::unexpected(login_error(failure, "the path has no parent directory"));
  if (auto dir = prepare_dir(path.parent_path()); !dir) return std::unexpected(dir.error());
  // The temporary file sits beside the target because a rename replaces atomically only within one
  // filesystem. For `token` the template is `.token.XXXXXX`, whose last six characters mkstemp
  // fills in.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file 0600 and only for us; the rename makes it the file.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(io_error(failure, errno));
  int err = 0;
  // A write that returns zero need not set errno, so EIO stands in; an `err` of 0 would let the
  // rename go ahead with incomplete content.
  if (!write_all(fd, content)) err = errno ? errno : EIO;
  if (!err && ::fchmod(fd, 0600) != 0) err = errno;
  // The data is flushed before the rename, or a crash could leave the new name pointing at content
  // that never reached the disk.
  if (!err && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed on failure too, and an earlier error is kept over one from close.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error(failure, err));
  }
  // The rename is durable only once the directory is.
  if (int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

LoginResult<void> save_credentials(const StoredCredentials& c) {
  auto path = credentials_path();
  if (!path) return std::unexpected(path.error());
  // Values are quoted because text such as `a: b` or `x #y` would otherwise change meaning as
  // plain YAML.
  std::string yaml = "id_token: " + yaml_string(c.id_token) + "\n";
  if (c.access_token) yaml += "access_token: " + yaml_string(*c.access_token) + "\n";
  if (c.refresh_token) yaml += "refresh_token: " + yaml_string(*c.refresh_token) + "\n";
  yaml += "client_id: " + yaml_string(c.client_id) + "\n";
  yaml += "issuer: " + yaml_string(c.issuer) + "\n";
  if (c.token_endpoint) yaml += "token_endpoint: " + yaml_string(*c.token_endpoint) + "\n";
  if (auto w = write_private_file(*path, yaml, "failed to write credentials"); !w) return std::unexpected(w.error());
  auto token = token_path();
  if (!token) return std::unexpected(token.error());
  return write_private_file(*token, c.access_token ? *c.access_token : c.id_token, "failed to write token");
}

LoginResult<LoginRecord> record_login(const StoredCredentials& c, const std::optional<std::string>& config_path,
                                      const std::optional<std::string>& server) {
  LoginRecord record;
  auto token = token_path();
  if (!token) return std::unexpected(token.error());
  record.token_path = *token;
  auto dir = cli_dir();
  if (!dir) return std::unexpected(dir.error());
  record.config_path = config_path ? fs::path(*config_path) : *dir / "config.yaml";

  // A missing or empty file leaves the root null, and the first key assigned below turns it into a
  // mapping.
  YAML::Node root;
  std::error_code ec;
  try {
    if (fs::exists(record.config_path, ec)) root = YAML::LoadFile(record.config_path.string());
  } catch (const std::exception&) {
    return std::unexpected(login_error(fmt::format("failed to parse config file: {}", record.config_path.string())));
  }
  if (!root.IsNull() && !root.IsMap())
    return std::unexpected(
        login_error(fmt::format("config file must contain a YAML mapping: {}", record.config_path.string())));
  if (server) root["endpoint"] = *server;
  YAML::Node auth;
  auth["type"] = "static_jwt";
  auth["file"] = record.token_path.string();
  auth["duration"] = "1h";
  // The whole `auth` node is replaced, so keys from an earlier auth section do not survive, while
  // other top-level keys do. Comments in the file are lost because it is emitted again from the
  // parsed nodes.
  root["auth"] = auth;
  YAML::Emitter out;
  out << root;
  if (auto w = write_private_file(record.config_path, std::string(out.c_str()) + "\n", "failed to write config file"); !w)
    return std::unexpected(w.error());

  if (c.refresh_token) {
    // The refresh token goes to the CLI directory even when `config_path` puts the configuration
    // elsewhere.
    fs::path refresh = *dir / "refresh_token";
    if (auto w = write_private_file(refresh, *c.refresh_token, "failed to write refresh token"); !w)
      return std::unexpected(w.error());
    record.refresh_token_path = refresh;
  }
  return record;
}

}  // namespace vorn::vornctl::login
