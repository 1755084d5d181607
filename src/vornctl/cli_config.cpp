/*
 * Finds, reads and rewrites the CLI's config file, and works out the client settings a command
 * runs with. Reading goes from load through parse to a ClientConfig, and resolve_client_config
 * then lays the command's options over it. Writing takes a separate path: a setter builds a Value,
 * set_value puts it into the raw mapping from load_mapping, and save renders the whole mapping and
 * hands it to write_file_atomically. The two paths must stay apart, because parse puts resolved
 * values where the references stood, and saving that tree would write them into the file. No state
 * is kept between calls, so the path is worked out afresh at each step.
 */
#include "vornctl/cli_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file_read.h"
#include "base/utf8.h"
#include "config/backoff.h"
#include "config/provider.h"
#include "config/text_reader.h"
#include "config/writer.h"

namespace vorn::vornctl::cli_config {

namespace {

using config::Value;

CliError plain(std::string text) { return CliError{std::move(text), nullptr}; }

CliError with_io(std::string text, std::error_code ec) { return CliError{std::move(text), base::io_cause(ec)}; }

std::string shown(const Path& p) { return p.string(); }

bool stat_ok(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Result<std::string> read_text(const Path& p) {
  auto text = base::read_whole_file(p.string());
  if (!text)
    return std::unexpected(with_io("failed to read config file: " + shown(p), {text.error(), std::generic_category()}));
  return std::move(*text);
}

// The mapping's entry under a string key, or null.
Value* find_key(Value& mapping, std::string_view key) {
  // Only string keys match, so an unquoted 1 or true in the file is not found by the text "1" or
  // "true". With duplicate keys the first one wins. The result points into the mapping, so use it
  // before adding entries.
  for (auto& [k, v] : mapping.entries_mut())
    if (k.is_string() && k.s == key) return &v;
  return nullptr;
}

// Walks the tree recursively and passes it to the writer piece by piece. A tagged value is written
// as the value it wraps.
void write_value(config::Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.b); break;
    case Value::Kind::UInt: w.uint(v.u); break;
    case Value::Kind::Int: w.sint(v.i); break;
    case Value::Kind::Float: w.floating(v.f); break;
    case Value::Kind::String: w.string(v.s); break;
    case Value::Kind::Seq:
      w.begin_seq();
      for (const Value& item : v.items()) write_value(w, item);
      w.end_seq();
      break;
    case Value::Kind::Map:
      w.begin_map();
      for (const auto& [k, item] : v.entries()) {
        // The writer takes map keys as text only, so a key is unwrapped from its tag and then
        // spelled out by kind: 8080 becomes "8080", false becomes "false", null becomes "~".
        const Value& key = k.kind == Value::Kind::Tagged ? k.inner() : k;
        switch (key.kind) {
          case Value::Kind::String: w.key(key.s); break;
          case Value::Kind::Bool: w.key(key.b ? "true" : "false"); break;
          case Value::Kind::UInt: w.key(std::to_string(key.u)); break;
          case Value::Kind::Int: w.key(std::to_string(key.i)); break;
          case Value::Kind::Null: w.key("~"); break;
          default: w.key(to_yaml_text(key)); break;
        }
        write_value(w, item);
      }
      w.end_map();
      break;
    case Value::Kind::Tagged: write_value(w, v.inner()); break;
  }
}

// A record written by `write` as a value tree, for a setter.
template <class WriteFn>
Result<Value> as_value(std::string_view key, WriteFn&& write) {
  auto w = config::Writer::yaml();
  if (!write(w)) return std::unexpected(plain("failed to serialize '" + std::string(key) + "'"));
  // The record can only be written through a Writer, while a setter needs a tree to place in the
  // mapping, so the text just written is parsed back.
  auto tree = config::load_yaml(w.yaml_text());
  if (!tree) return std::unexpected(plain("failed to serialize '" + std::string(key) + "'"));
  return std::move(*tree);
}

// Tells save whether the new content includes a secret; only then is the mode of an existing CLI
// directory tightened.
enum class Holds : std::uint8_t { Settings, Secret };

// Declared ahead because set_value calls it and the definition comes further down.
Result<void> save(const Value& mapping, const std::optional<std::string>& given, Holds holds);

Result<Path> set_value(std::string_view key, Value value, const std::optional<std::string>& given,
                       Holds holds = Holds::Settings) {
  // The whole file is read, one entry changed and the whole file written again, so the other
  // entries are carried over. A file that fails to parse stops here, before anything is written.
  auto mapping = load_mapping(given);
  if (!mapping) return std::unexpected(mapping.error());
  if (Value* slot = find_key(*mapping, key))
    *slot = std::move(value);
  else
    mapping->entries_mut().emplace_back(Value::string(std::string(key)), std::move(value));
  if (auto saved = save(*mapping, given, holds); !saved) return std::unexpected(saved.error());
  // Resolved again after the save: if no file existed before, the one just created in the CLI
  // directory is now found.
  return writable_path(given);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty and non-UTF-8 values are treated alike, so a HOME that is not valid UTF-8 falls
  // through to USERPROFILE.
  if (v == nullptr || *v == '\0' || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// An empty HOME is no home: the directory would otherwise be the relative
// `.vornctl` of whatever directory the command runs in, and tokens would be
// written there.
Result<Path> home_dir() {
  if (auto home = env_text("HOME")) return Path(*home);
  if (auto profile = env_text("USERPROFILE")) return Path(*profile);
  return std::unexpected(plain("could not determine home directory"));
}

Result<Path> cli_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".vornctl";
}

namespace {
Result<Path> in_cli_dir(const char* name) {
  auto dir = cli_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / name;
}
}  // namespace

Result<Path> token_path() { return in_cli_dir("token"); }
Result<Path> credentials_path() { return in_cli_dir("credentials.yaml"); }
Result<Path> refresh_token_path() { return in_cli_dir("refresh_token"); }

std::vector<Path> candidates() {
  std::vector<Path> out;
  // Without a home directory this entry is left out rather than reported, so a config file in the
  // working directory still works.
  if (auto dir = cli_dir()) out.push_back(*dir / kConfigFile);
  out.emplace_back(kConfigFile);
  return out;
}

Result<Path> writable_path(const std::optional<std::string>& given) {
  // A given path is returned without checking that it exists: a setter may create it, while load
  // reports the failed read.
  if (given) return Path(*given);
  for (const Path& p : candidates())
    if (stat_ok(p)) return p;
  auto dir = cli_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kConfigFile;
}

Result<config::ClientConfig> parse(std::string_view text) {
  auto tree = config::load_yaml(text);
  if (!tree) return std::unexpected(CliError::wrap("invalid YAML", tree.error()));
  const auto registry = config::ProviderRegistry::make();
  // References are resolved on the tree before it is read into a ClientConfig, so the typed reader
  // sees the final values.
  if (auto r = config::resolve_placeholders(registry, *tree); !r)
    return std::unexpected(CliError::wrap("failed to resolve ${env:...}/${file:...} reference", r.error()));
  // The key is added only to a map that lacks it. The empty text is the mark resolve_client_config
  // looks for when it fills in the command's default endpoint.
  if (tree->is_map() && find_key(*tree, "endpoint") == nullptr)
    tree->entries_mut().emplace_back(Value::string("endpoint"), Value::string(""));
  auto cfg = config::ClientConfig::from_value(*tree, config::Ctx::yaml());
  if (!cfg) return std::unexpected(CliError::wrap("invalid configuration", cfg.error()));
  return std::move(*cfg);
}

Result<config::ClientConfig> load(const std::optional<std::string>& given) {
  const auto from_file = [](const Path& p) -> Result<config::ClientConfig> {
    auto text = read_text(p);
    if (!text) return std::unexpected(text.error());
    auto cfg = parse(*text);
    if (!cfg) return std::unexpected(CliError{"failed to parse config file: " + shown(p), base::to_cause(cfg.error())});
    return cfg;
  };
  if (given) return from_file(Path(*given));
  // The first file that exists decides the result. If it cannot be read or parsed, that error is
  // returned and the next candidate is not tried.
  for (const Path& p : candidates())
    if (stat_ok(p)) return from_file(p);
  return config::ClientConfig::make_default();
}

Result<config::ClientConfig> resolve_client_config(const config::ClientConfig& loaded,
                                                   std::string_view default_endpoint, const cli::GlobalOpts& opts) {
  // Changes go into the copy, while later conditions still ask `loaded` what the file said:
  // c.endpoint, for one, is no longer empty after the next step.
  config::ClientConfig c = loaded;

  // A non-empty server option wins. An empty one selects the command's default even when the file
  // names an endpoint; with no option, the file's endpoint stays unless it is empty.
  if (opts.server && !opts.server->empty())
    c.endpoint = *opts.server;
  else if (opts.server || c.endpoint.empty())
    c.endpoint = std::string(default_endpoint);

  const std::string timeout_text = opts.timeout.value_or("15s");
  auto timeout = base::parse_duration(timeout_text);
  if (!timeout) {
    const std::string text = "invalid timeout value: '" + timeout_text + "'";
    // A number past what the parser holds was written in the right form: the
    // form's hint would mislead, and the parser's own words say no more.
    if (timeout.error() == base::kIntegerTooLarge || timeout.error() == base::kDurationTooLarge)
      return std::unexpected(CliError{text, base::make_cause(std::string(kDurationTooLong))});
    return std::unexpected(
        CliError{text, base::make_cause(std::string(kDurationForm), base::make_cause(timeout.error()))});
  }
  // The option replaces both timeouts. Without it, the 15s default applies only when the file's
  // request timeout is under 1ms: a request timeout of 30s leaves both as loaded, while 0 sets
  // both to 15s.
  if (opts.timeout || loaded.request_timeout < base::Duration::from_millis(1)) {
    c.connect_timeout = *timeout;
    c.request_timeout = *timeout;
  }

  if (opts.tls_cert_file.has_value() != opts.tls_key_file.has_value())
    return std::unexpected(plain("both tls-cert-file and tls-key-file must be specified together"));

  // Testing the certificate alone is enough, since the check above has already refused a
  // certificate without a key or a key without a certificate.
  const bool tls_option = opts.tls_insecure_skip_verify || opts.tls_ca_file || opts.tls_cert_file;
  // Plain transport is the default only when nothing speaks for TLS: no TLS option, TLS settings
  // equal to the defaults, and an endpoint that came from the option or the command rather than
  // the file.
  if (!tls_option && (opts.server || loaded.endpoint.empty()) && loaded.tls_setting == config::tls::TlsClientConfig{})
    c.tls_setting = config::tls::TlsClientConfig::insecure_config();
  if (tls_option) c.tls_setting.insecure = false;
  if (opts.tls_insecure_skip_verify) c.tls_setting.insecure_skip_verify = true;
  if (opts.tls_ca_file) c.tls_setting = std::move(c.tls_setting).with_ca_file(*opts.tls_ca_file);
  if (opts.tls_cert_file && opts.tls_key_file)
    c.tls_setting = std::move(c.tls_setting).with_cert_and_key(*opts.tls_cert_file, *opts.tls_key_file);

  if (c.endpoint.size() >= 7 && c.endpoint.starts_with("http://"))
    c.tls_setting.insecure = true;
  else if (c.endpoint.starts_with("https://"))
    c.tls_setting.insecure = false;
  else
    c.endpoint = (c.tls_setting.insecure ? "http://" : "https://") + c.endpoint;

  if (opts.basic_auth_creds) {
    // Split at the first colon, so a password may contain more of them: "ann:a:b" gives user "ann"
    // and password "a:b".
    const std::size_t colon = opts.basic_auth_creds->find(':');
    if (colon == std::string::npos) return std::unexpected(plain("basic-auth-creds must be 'username:password'"));
    c.auth.kind = config::auth::basic::Config{opts.basic_auth_creds->substr(0, colon),
                                              opts.basic_auth_creds->substr(colon + 1)};
  } else if (loaded.auth.is_none()) {
    // The stored login token is used only when neither the option nor the file sets
    // authentication. A missing home or token file is no error; the command goes on without
    // credentials. The config receives the token's path, not its text.
    if (auto token = token_path(); token && stat_ok(*token))
      c.auth.kind = config::auth::static_jwt::Config{config::auth::JwtSource{token->string()},
                                                     base::Duration::from_secs(3600)};
  }

  // Replaces whatever backoff the file configures, whichever branches were taken above.
  c.backoff = config::BackoffConfig::fixed(base::Duration{}, 0);
  return c;
}

Result<Value> load_mapping(const std::optional<std::string>& given) {
  auto path = writable_path(given);
  if (!path) return std::unexpected(path.error());
  if (!stat_ok(*path)) return Value::mapping();
  auto text = read_text(*path);
  if (!text) return std::unexpected(text.error());
  auto tree = config::load_yaml(*text);
  if (!tree) return std::unexpected(CliError::wrap("failed to parse config file: " + shown(*path), tree.error()));
  // An empty file parses as null and counts as an empty mapping. Any other non-map, such as a
  // list, is refused below, so a setter does not replace content it cannot extend.
  if (tree->is_null()) return Value::mapping();
  if (!tree->is_map()) return std::unexpected(plain("config file must contain a YAML mapping: " + shown(*path)));
  return std::move(*tree);
}

namespace {

// Whether `dir` is the CLI directory (only that one is narrowed for a secret: a
// --config file elsewhere leaves its directory, perhaps the working one, alone).
bool is_cli_dir(const Path& dir) {
  auto cli = cli_dir();
  if (!cli) return false;
  std::error_code ec;
  // Compares the directories themselves, not their spelling, so a link or a relative path to the
  // CLI directory also matches. Both must exist for that, which holds in save because the parent
  // is created first.
  return std::filesystem::equivalent(dir, *cli, ec) && !ec;
}

Result<void> save(const Value& mapping, const std::optional<std::string>& given, Holds holds) {
  auto path = writable_path(given);
  if (!path) return std::unexpected(path.error());
  // A path ending in a slash, such as "conf/", names no file and is refused before any directory
  // is made.
  if (!path->has_filename()) return std::unexpected(plain("config path must have a parent"));
  const Path parent = path->parent_path();
  // A bare file name has an empty parent: it lives in the working directory, and there is nothing
  // to create.
  if (!parent.empty()) {
    auto made = create_private_dirs(parent);
    // The directory is narrowed before the file is written, so the secret does not appear in it
    // while it is still open to others.
    if (made && holds == Holds::Secret && is_cli_dir(parent)) made = create_secret_dir(parent);
    if (!made) return std::unexpected(with_io("failed to create config directory: " + shown(parent), made.error()));
  }
  const std::string text = to_yaml_text(mapping);
  if (auto written = write_file_atomically(*path, text); !written)
    return std::unexpected(with_io("failed to write config file: " + shown(*path), written.error()));
  return {};
}

}  // namespace

Result<void> save_mapping(const Value& mapping, const std::optional<std::string>& given) {
  return save(mapping, given, Holds::Settings);
}

Result<Path> set_string(std::string_view key, std::string_view value, const std::optional<std::string>& given) {
  return set_value(key, Value::string(std::string(value)), given);
}

Result<Path> set_duration(std::string_view key, base::Duration value, const std::optional<std::string>& given) {
  // Stored as text in the formatter's notation, not as a number.
  return set_value(key, Value::string(base::format_duration(value)), given);
}

Result<Path> set_auth(std::string_view key, const config::auth::client::AuthenticationConfig& value,
                      const std::optional<std::string>& given) {
  auto tree = as_value(key, [&](config::Writer& w) { return config::auth::client::write_authentication(w, value).has_value(); });
  if (!tree) return std::unexpected(tree.error());
  return set_value(key, std::move(*tree), given, Holds::Secret);
}

Result<Path> set_tls(std::string_view key, const config::tls::TlsClientConfig& value,
                     const std::optional<std::string>& given) {
  auto tree = as_value(key, [&](config::Writer& w) {
    config::tls::write_tls_client_config(w, value);
    // This writer reports no failure, so the callback answers true for as_value.
    return true;
  });
  if (!tree) return std::unexpected(tree.error());
  return set_value(key, std::move(*tree), given);
}

Result<config::tls::TlsClientConfig> read_tls(std::string_view key, const std::optional<std::string>& given) {
  // Reads the raw mapping, not load's result, so references inside the value are not resolved
  // here.
  auto mapping = load_mapping(given);
  if (!mapping) return std::unexpected(mapping.error());
  const Value* v = find_key(*mapping, key);
  if (v == nullptr) return config::tls::TlsClientConfig{};
  auto tls = config::tls::read_tls_client_config(*v, config::Ctx::yaml());
  if (!tls) return std::unexpected(CliError::wrap("failed to parse '" + std::string(key) + "' in config file", tls.error()));
  return std::move(*tls);
}

std::string to_yaml_text(const Value& value) {
  auto w = config::Writer::yaml();
  write_value(w, value);
  std::string text = w.yaml_text();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

std::expected<void, std::error_code> create_private_dirs(const Path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  // An existing directory is accepted with its mode unchanged. stat follows links, so a link to a
  // directory counts as one.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::error_code(ENOTDIR, std::generic_category()));
  }
  // Ancestors come first, since mkdir makes one level only. The recursion ends at a directory that
  // exists, at a relative path with no parent, or at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto up = create_private_dirs(dir.parent_path()); !up) return up;
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call. It also covers a trailing slash: for "a/b/" the recursion has already made "a/b".
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::expected<void, std::error_code> create_secret_dir(const Path& dir) {
  if (auto made = create_private_dirs(dir); !made) return made;
  struct stat st {};
  // The mask picks the group and other bits: 0755 & 077 is 055, so the mode is changed, while 0700
  // gives 0 and is left alone.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

namespace {

// The file a path names once its symbolic links are followed. A file kept
// elsewhere behind a link (a dotfiles checkout) is rewritten where it lives:
// a rename over the link itself would put a copy in the link's place and
// leave the real file as it was. A dangling link names the file it would
// create; a chain longer than the kernel follows stops where it is.
Path final_target(const Path& path) {
  Path p = path;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return p;
    const Path next = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    // A relative target is taken from the link's own directory, not the working one: /h/c.yaml
    // pointing to dots/c.yaml leads to /h/dots/c.yaml.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

// A process that watches a file for reloads (a token) watches the directory
// its path is in, and a file written behind a link changes nothing there. The
// link is put back in its own place by a rename of an identical link, which
// that directory sees. Best effort: the new content is in place either way.
void renew_link(const Path& link) {
  std::error_code ec;
  const Path target = std::filesystem::read_symlink(link, ec);
  if (ec) return;
  // Placed beside the link so that the rename stays within one directory, which also keeps a
  // relative target valid. The process id separates concurrent runs, and a leftover of the same
  // name is removed first because symlink refuses an existing one.
  const Path temp = link.parent_path() / ("." + link.filename().string() + ".link" + std::to_string(::getpid()));
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return;
  if (::rename(temp.c_str(), link.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

std::expected<void, std::error_code> write_file_atomically(const Path& link_or_file, std::string_view text) {
  const Path path = final_target(link_or_file);
  const Path dir = path.has_parent_path() ? path.parent_path() : Path(".");
  // Made in the target's directory because rename cannot cross file systems. mkstemp overwrites
  // the X's in this string, so from then on it holds the real name for rename and unlink.
  std::string temp = (dir / ("." + path.filename().string() + ".tmpXXXXXX")).string();
  const int fd = ::mkstemp(temp.data());  // created 0600
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // For failures while the descriptor is open. The error number arrives by value, so close and
  // unlink cannot disturb it.
  const auto fail = [&](int err) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()));
  };
  // Sets the mode explicitly, so the result does not depend on the process's umask.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked: if 6 of 10 go out, the next round sends the remaining
    // 4. An interrupted call is repeated, and a return of 0 becomes EIO so the loop cannot spin.
    // Empty text skips the loop and gives an empty file.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename; otherwise a crash could leave the final name pointing at content
  // that never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // Does not go through fail, which would close the descriptor a second time. The error number is
  // saved first because unlink may change errno.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  // Replaces the old file in one step, so a reader opening the path gets either the old content or
  // the new, not a part of it.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  // The rename itself is on disk only once the directory is.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // The paths differ only when a link was followed; a plain file needs no renewal, as the rename
  // already changed its directory.
  if (path != link_or_file) renew_link(link_or_file);
  return {};
}

}  // namespace vorn::vornctl::cli_config
