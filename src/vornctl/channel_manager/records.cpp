/*
 * Yields the bytes that authorise a channel or participant change. The three builders pick their
 * source the same way: with a key path the record is built and signed here, otherwise the named
 * file is read, and with neither the call fails. When both are given the key wins and the record
 * file is not opened. signer loads the key for create and delete; participant_grant does so
 * itself, as a grant has no audience.
 */
#include "vornctl/channel_manager/records.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "base/file_read.h"
#include "base/utf8.h"

namespace vorn::vornctl::channel_manager {

namespace {

CliError with_io_cause(std::string text, const std::string& why) {
  return CliError{std::move(text), base::make_cause(why)};
}

// The whole file, or the system's reason it could not be read. A path that
// opens but cannot be read (a directory) is a read error like any other,
// never an empty record or key.
std::expected<std::string, std::string> read_file(const std::string& path) {
  auto bytes = base::read_whole_file(path);
  // error() is an errno value. strerror's buffer may be reused by a later call, so its text is
  // copied at once.
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error())));
  return std::move(*bytes);
}

bool is_stdin(const std::string& path) {
  // Compared by components: "-" and "-/" name standard input, "./-" a file.
  const std::filesystem::path p(path);
  // "-/" iterates as "-" and an empty component, which the loop accepts; "-/a" has a second name
  // and is a file. An empty path has no components and is not standard input.
  auto it = p.begin();
  if (it == p.end() || *it != "-") return false;
  ++it;
  for (; it != p.end(); ++it)
    if (!it->empty()) return false;
  return true;
}

CliError from_grant(const grant::GrantError& e) { return CliError{e.display(), nullptr}; }

}  // namespace

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast as it is would wrap to a time far in the future, so it is held at 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string fresh_nonce() {
  // Each thread keeps its own generator, as one must not be used from two threads at once without
  // a lock.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::expected<auth::SigningKey, CliError> load_signing_key(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(with_io_cause("failed to read key file: " + path, text.error()));
  // Checked before parsing, so a binary file is reported as a failed read and not as a bad PEM
  // key.
  if (!base::is_valid_utf8(*text))
    return std::unexpected(with_io_cause("failed to read key file: " + path, "stream did not contain valid UTF-8"));
  auto key = auth::SigningKey::from_pem(*text);
  if (!key) return std::unexpected(CliError::wrap("not an Ed25519 PKCS#8 PEM key: " + path, key.error()));
  return std::move(*key);
}

std::expected<std::optional<std::pair<auth::SigningKey, std::string>>, CliError> signer(const RequestSignature& sig) {
  // An empty optional is not a failure: it tells the caller to look for a record file instead.
  if (!sig.key) return std::optional<std::pair<auth::SigningKey, std::string>>{};
  if (!sig.audience) return std::unexpected(CliError{"--audience is needed to sign with --key", nullptr});
  auto key = load_signing_key(*sig.key);
  if (!key) return std::unexpected(key.error());
  return std::optional{std::pair{std::move(*key), *sig.audience}};
}

std::expected<CreateRecord, CliError> create_request(const RequestSignature& sig, const CreateOptions& options) {
  auto s = signer(sig);
  if (!s) return std::unexpected(s.error());
  // *s is the optional inside the expected, so this asks whether a key was given, not whether
  // signer succeeded.
  if (*s) {
    grant::CreateChannelRequest req;
    req.audience = (*s)->second;
    req.channel = options.channel;
    // sign refuses any owner but the key's own did:key, so it is derived from the key and not
    // taken from options.
    req.owner = (*s)->first.did();
    req.mls_enabled = options.mls_enabled;
    req.ttl_seconds = options.ttl_seconds;
    req.owner_callback_name = options.owner_callback_name;
    // With the clock at 1000 the record expires at 1300.
    req.not_after = unix_now() + kValiditySeconds;
    req.nonce = fresh_nonce();
    auto bytes = req.sign((*s)->first);
    if (!bytes) return std::unexpected(from_grant(bytes.error()));
    return CreateRecord{std::move(*bytes), req.owner};
  }
  if (sig.signed_request_file) {
    auto bytes = read_signed_input(*sig.signed_request_file);
    if (!bytes) return std::unexpected(bytes.error());
    // The bytes are not parsed, so the owner is unknown here and run leaves it out of its message.
    return CreateRecord{std::move(*bytes), std::nullopt};
  }
  return std::unexpected(CliError{"--key or --signed-request-file is required", nullptr});
}

std::expected<std::string, CliError> delete_request(const RequestSignature& sig, const std::string& channel) {
  auto s = signer(sig);
  if (!s) return std::unexpected(s.error());
  if (*s) {
    grant::DeleteChannelRequest req;
    req.audience = (*s)->second;
    req.channel = channel;
    req.not_after = unix_now() + kValiditySeconds;
    req.nonce = fresh_nonce();
    auto bytes = req.sign((*s)->first);
    if (!bytes) return std::unexpected(from_grant(bytes.error()));
    return std::move(*bytes);
  }
  if (sig.signed_request_file) return read_signed_input(*sig.signed_request_file);
  return std::unexpected(CliError{"--key or --signed-request-file is required", nullptr});
}

std::expected<std::string, CliError> participant_grant(const GrantSignature& sig, const std::string& channel,
                                                       const std::string& participant, grant::GrantAction action) {
  if (!sig.key) {
    if (sig.grant_file) return read_signed_input(*sig.grant_file);
    return std::unexpected(CliError{"--key or --grant-file is required", nullptr});
  }
  auto key = load_signing_key(*sig.key);
  if (!key) return std::unexpected(key.error());
  grant::ChannelGrant g;
  g.channel = channel;
  g.invitee = participant;
  g.action = action;
  // The role is the same for a delete as for an add.
  g.role = std::string(kGrantRole);
  g.not_after = unix_now() + kValiditySeconds;
  g.nonce = fresh_nonce();
  auto bytes = g.sign(*key);
  if (!bytes) return std::unexpected(from_grant(bytes.error()));
  return std::move(*bytes);
}

// Nothing is trimmed or decoded here: unlike a key file, a record need not be UTF-8, and a final
// newline stays in it.
std::expected<std::string, CliError> read_signed_input(const std::string& path) {
  if (is_stdin(path)) {
    auto bytes = base::read_whole_fd(STDIN_FILENO);
    if (!bytes)
      return std::unexpected(
          with_io_cause("failed to read the signed request from stdin", std::strerror(bytes.error())));
    return std::move(*bytes);
  }
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(with_io_cause("failed to read signed request file: " + path, bytes.error()));
  return std::move(*bytes);
}

}  // namespace vorn::vornctl::channel_manager
