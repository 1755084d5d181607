// Where a channel-manager change's signed record comes from: signed here with
// a key file (owner, expiry, nonce and role filled in), or read as it is from
// a file or standard input and sent byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "auth/did_key.h"
#include "vornctl/channel_manager/args.h"
#include "vornctl/channel_manager/grant.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::channel_manager {

// A record signed here is valid this long.
inline constexpr std::uint64_t kValiditySeconds = 300;
inline constexpr std::string_view kGrantRole = "member";

std::expected<auth::SigningKey, CliError> load_signing_key(const std::string& path);

// Nothing without a key path; the key and audience otherwise. The audience is
// checked before the key file is read.
std::expected<std::optional<std::pair<auth::SigningKey, std::string>>, CliError> signer(const RequestSignature& sig);

struct CreateOptions {
  std::string channel;
  bool mls_enabled = true;
  std::optional<std::uint64_t> ttl_seconds;
  std::optional<std::string> owner_callback_name;
};
struct CreateRecord {
  std::string bytes;
  std::optional<std::string> owner;  // the key's did:key when signed here
};
std::expected<CreateRecord, CliError> create_request(const RequestSignature& sig, const CreateOptions& options);
std::expected<std::string, CliError> delete_request(const RequestSignature& sig, const std::string& channel);
std::expected<std::string, CliError> participant_grant(const GrantSignature& sig, const std::string& channel,
                                                       const std::string& participant, grant::GrantAction action);

// The bytes of the file, or of standard input for "-" (compared as a path:
// "-/" is standard input too, "./-" a file).
std::expected<std::string, CliError> read_signed_input(const std::string& path);

// Seconds since the epoch; 0 when the clock reads before it.
std::uint64_t unix_now();
// A random UUID v4, hyphenated, lower case.
std::string fresh_nonce();

}  // namespace vorn::vornctl::channel_manager
