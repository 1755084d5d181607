// The TLS settings shared by client and server sections, and their sources.
//
// TlsSource names the endpoint's own certificate and key, CaSource the extra
// trust anchors; both are `type`-tagged. common::Config holds the five keys
// that stand flat in every TLS section (source, ca_source,
// include_system_ca_certs_pool, tls_version, reload_interval) plus the
// enforce_pqc flag, which only code sets. No file is touched while reading.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "config/errors.h"
#include "config/reader.h"
#include "config/value.h"
#include "config/writer.h"

namespace vorn::config::tls {

// The endpoint's own certificate and private key.
struct TlsSource {
  enum class Kind : std::uint8_t { Pem, File, None };
  Kind kind = Kind::None;
  std::string cert;  // Pem: certificate text; File: certificate path
  std::string key;   // Pem: private key text; File: key path

  static TlsSource pem(std::string cert, std::string key) { return {Kind::Pem, std::move(cert), std::move(key)}; }
  static TlsSource file(std::string cert, std::string key) { return {Kind::File, std::move(cert), std::move(key)}; }
  friend bool operator==(const TlsSource&, const TlsSource&) = default;
};

// Certificates trusted beyond the system store.
struct CaSource {
  enum class Kind : std::uint8_t { File, Pem, None };
  Kind kind = Kind::None;
  std::string value;  // File: the path; Pem: the PEM data

  static CaSource file(std::string path) { return {Kind::File, std::move(path)}; }
  static CaSource pem(std::string data) { return {Kind::Pem, std::move(data)}; }
  friend bool operator==(const CaSource&, const CaSource&) = default;
};

std::expected<void, TlsConfigError> check_enforce_pqc(bool enforce_pqc, std::string_view tls_version);

namespace common {

std::string default_tls_version();

// The five flat keys of a TLS section, plus the code-only enforce_pqc flag.
struct Config {
  TlsSource source;
  CaSource ca_source;
  bool include_system_ca_certs_pool = true;
  std::string tls_version = "tls1.3";
  std::optional<base::Duration> reload_interval;
  bool enforce_pqc = false;

  Config with_ca_file(std::string_view path) &&;
  Config with_cert_and_key(std::string_view cert, std::string_view key) &&;
  std::expected<void, TlsConfigError> check_enforce_pqc() const;
  friend bool operator==(const Config&, const Config&) = default;
};

// Takes the five keys out of a TLS section's entries; the others go to `rest`.
ReadResult<Config> read_from_entries(const Mapping& entries, Ctx ctx, Mapping* rest);
// Writes the five members into an open mapping.
void write_members(Writer& w, const Config& c);
std::string debug(const Config& c);

}  // namespace common

ReadResult<TlsSource> read_tls_source(const Value& v, Ctx ctx);
ReadResult<CaSource> read_ca_source(const Value& v, Ctx ctx);
// `secs`/`nanos` mapping, a two-element sequence, or null for none.
ReadResult<std::optional<base::Duration>> read_structured_duration(const Value& v, Ctx ctx);
void write_tls_source(Writer& w, const TlsSource& s);
void write_ca_source(Writer& w, const CaSource& s);
std::string debug(const TlsSource& s);
std::string debug(const CaSource& s);

// Checks the part before the first "://" against ws, wss, http, https, unix.
std::expected<void, ConfigError> validate_endpoint_scheme(std::string_view endpoint);

}  // namespace vorn::config::tls
