// The CLI's files on disk: where they are found, how the settings are read and
// resolved, what `config set` and a login write (modes, whole-file writes,
// keys kept in place), and what `config list` hides.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "auth/builder.h"
#include "config/text_reader.h"
#include "vornctl/cli_config.h"
#include "vornctl/commands/config_cmd.h"
#include "vornctl/credentials.h"

namespace vorn::vornctl {
namespace {

namespace fs = std::filesystem;
using cli::SetArgs;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Names in a directory other than `keep`: a temporary file left behind shows here.
std::vector<std::string> others_in(const fs::path& dir, std::vector<std::string> keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

// A home directory and a working directory of the test's own, and none of
// the variables that would point elsewhere.
class CliFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "vornctl-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  fs::path cli_dir() const { return home_ / ".vornctl"; }
  fs::path home_config() const { return cli_dir() / "config.yaml"; }

  fs::path root_, home_, work_, old_cwd_;
};

// Without the mend an empty HOME made the CLI directory the relative
// `.vornctl` of the working directory, and secrets went there.
TEST_F(CliFiles, AnEmptyHomeIsNoHome) {
  ::setenv("HOME", "", 1);
  for (auto path : {cli_config::token_path(), cli_config::credentials_path(), cli_config::refresh_token_path(),
                    cli_config::writable_path(std::nullopt)}) {
    ASSERT_FALSE(path.has_value()) << *path;
    EXPECT_EQ(path.error().text, "could not determine home directory");
  }
  EXPECT_EQ(cli_config::candidates(), std::vector<fs::path>{"config.yaml"});
  EXPECT_FALSE(commands::config_cmd::set(SetArgs{SetArgs::Server{"h:1"}}, std::nullopt).has_value());
  const StoredCredentials creds{"id", std::nullopt, std::nullopt, "client", "https://issuer", ""};
  EXPECT_FALSE(save_credentials(creds).has_value());
  EXPECT_FALSE(fs::exists(work_ / ".vornctl"));

  // USERPROFILE stands in for an empty HOME.
  ::setenv("USERPROFILE", home_.c_str(), 1);
  EXPECT_EQ(*cli_config::token_path(), home_ / ".vornctl" / "token");
}

TEST_F(CliFiles, SecretsAre0600InA0700DirectoryWrittenWhole) {
  // An existing directory left open to others is narrowed.
  fs::create_directories(cli_dir());
  ::chmod(cli_dir().c_str(), 0755);
  write_file(cli_dir() / "token", "old-token");
  const ino_t old_inode = inode_of(cli_dir() / "token");

  const StoredCredentials creds{"id-token", "access-token", "refresh-1", "client", "https://issuer",
                                "https://issuer/token"};
  ASSERT_TRUE(save_credentials(creds).has_value());
  auto record = record_login(creds, std::nullopt, std::string("ctl.example:443"));
  ASSERT_TRUE(record.has_value()) << record.error().text;

  EXPECT_EQ(mode_of(cli_dir()), 0700u);
  for (const char* name : {"credentials.yaml", "token", "refresh_token", "config.yaml"})
    EXPECT_EQ(mode_of(cli_dir() / name), 0600u) << name;
  // Replaced by a rename, not rewritten in place; nothing left beside.
  EXPECT_NE(inode_of(cli_dir() / "token"), old_inode);
  EXPECT_EQ(others_in(cli_dir(), {"credentials.yaml", "token", "refresh_token", "config.yaml"}),
            std::vector<std::string>{});

  EXPECT_EQ(read_file(cli_dir() / "token"), "access-token");
  EXPECT_EQ(read_file(cli_dir() / "refresh_token"), "refresh-1");
  EXPECT_EQ(read_file(cli_dir() / "credentials.yaml"),
            "id_token: id-token\naccess_token: access-token\nrefresh_token: refresh-1\nclient_id: client\n"
            "issuer: https://issuer\ntoken_endpoint: https://issuer/token\n");
  EXPECT_EQ(record->config_path, home_config());
  EXPECT_EQ(record->token_path, cli_dir() / "token");
  EXPECT_EQ(record->refresh_token_path, cli_dir() / "refresh_token");

  // The settings now carry the token and the server.
  auto loaded = cli_config::load(std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->endpoint, "ctl.example:443");
  const auto* jwt = std::get_if<config::auth::static_jwt::Config>(&loaded->auth.kind);
  ASSERT_NE(jwt, nullptr);
  EXPECT_EQ(jwt->source.file, (cli_dir() / "token").string());
  EXPECT_EQ(jwt->duration, base::Duration::from_secs(3600));

  // Without an access token the ID token is the token; without a refresh token
  // the earlier refresh token stays.
  const StoredCredentials second{"id-2", std::nullopt, std::nullopt, "client", "https://issuer", ""};
  ASSERT_TRUE(save_credentials(second).has_value());
  ASSERT_TRUE(record_login(second, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(read_file(cli_dir() / "token"), "id-2");
  EXPECT_EQ(read_file(cli_dir() / "refresh_token"), "refresh-1");
  EXPECT_EQ(read_file(cli_dir() / "credentials.yaml"), "id_token: id-2\nclient_id: client\nissuer: https://issuer\n");
}

// `config set` of a secret narrows an open CLI directory as a login does; a
// setting that is no secret leaves it, and a --config file elsewhere leaves its
// own directory alone.
TEST_F(CliFiles, ConfigSetOfASecretNarrowsTheCliDirectory) {
  struct Case {
    std::string name;
    SetArgs args;
    bool elsewhere;  // --config names a file outside the CLI directory
    unsigned cli_mode, other_mode;
  };
  const std::vector<Case> cases = {
      {"basic credentials", SetArgs{SetArgs::BasicAuthCreds{"admin:hunter2"}}, false, 0700u, 0755u},
      {"a server", SetArgs{SetArgs::Server{"h:1"}}, false, 0755u, 0755u},
      {"basic credentials elsewhere", SetArgs{SetArgs::BasicAuthCreds{"admin:hunter2"}}, true, 0755u, 0755u},
  };
  const fs::path other = work_ / "mine";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(cli_dir());
    fs::create_directories(other);
    ::chmod(cli_dir().c_str(), 0755);
    ::chmod(other.c_str(), 0755);
    const std::optional<std::string> given =
        c.elsewhere ? std::optional<std::string>((other / "config.yaml").string()) : std::nullopt;
    auto set = commands::config_cmd::set(c.args, given);
    ASSERT_TRUE(set.has_value()) << set.error().text;
    EXPECT_EQ(mode_of(cli_dir()), c.cli_mode);
    EXPECT_EQ(mode_of(other), c.other_mode);
    EXPECT_EQ(mode_of(c.elsewhere ? other / "config.yaml" : home_config()), 0600u);
  }
}

// Files kept elsewhere behind symbolic links (a dotfiles checkout, a secrets
// directory) are rewritten where they live. Without the mend the rename put a
// copy in the link's place and left the real files as they were.
TEST_F(CliFiles, FilesBehindSymbolicLinksAreRewrittenWhereTheyLive) {
  const fs::path dotfiles = root_ / "dotfiles" / "vornctl.yaml";
  const fs::path secret = root_ / "secrets" / "token";
  write_file(dotfiles, "endpoint: old.example:1\nkept: yes\n");
  write_file(secret, "old-token");
  fs::create_directories(cli_dir());
  fs::create_symlink("../../dotfiles/vornctl.yaml", home_config());  // relative to the link
  fs::create_symlink(secret, cli_dir() / "token");

  ASSERT_TRUE(commands::config_cmd::set(SetArgs{SetArgs::Server{"new.example:2"}}, std::nullopt).has_value());
  const StoredCredentials creds{"id-token", "access-token", std::nullopt, "client", "https://issuer", ""};
  ASSERT_TRUE(save_credentials(creds).has_value());

  EXPECT_TRUE(fs::is_symlink(home_config()));
  EXPECT_TRUE(fs::is_symlink(cli_dir() / "token"));
  EXPECT_EQ(read_file(dotfiles), "endpoint: new.example:2\nkept: yes\n");
  EXPECT_EQ(read_file(secret), "access-token");
  EXPECT_EQ(others_in(dotfiles.parent_path(), {"vornctl.yaml"}), std::vector<std::string>{});
  EXPECT_EQ(others_in(secret.parent_path(), {"token"}), std::vector<std::string>{});
  EXPECT_EQ(others_in(cli_dir(), {"config.yaml", "token", "credentials.yaml"}), std::vector<std::string>{});
}

// A process that reloads the token watches the directory of the path it was
// given, the link's; the file behind the link changes elsewhere. Without the
// link renewed in its place, nothing in that directory tells the watcher.
TEST_F(CliFiles, AWatcherOfATokenBehindALinkSeesTheNewToken) {
  const fs::path secret = root_ / "secrets" / "token";
  write_file(secret, "old-token");
  fs::create_directories(cli_dir());
  fs::create_symlink(secret, cli_dir() / "token");
  boost::asio::io_context io;
  auto watching = auth::build_static_provider(
      config::auth::static_jwt::Config{{(cli_dir() / "token").string()}, {}}, io.get_executor());
  ASSERT_TRUE(watching.has_value());
  ASSERT_EQ(watching->get_token().value_or("none"), "old-token");

  ASSERT_TRUE(cli_config::write_file_atomically(cli_dir() / "token", "new-token").has_value());
  // Bounded by two seconds of the watcher's events, not a measure of them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (watching->get_token().value_or("none") != "new-token" && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(watching->get_token().value_or("none"), "new-token");
  EXPECT_TRUE(fs::is_symlink(cli_dir() / "token"));
  EXPECT_EQ(fs::read_symlink(cli_dir() / "token"), secret);
  EXPECT_EQ(others_in(cli_dir(), {"token"}), std::vector<std::string>{});
}

// A write cut short (here by the file-size limit) leaves the old file whole.
// A plain truncate-and-write would leave it cut at the limit.
TEST_F(CliFiles, AWriteThatFailsLeavesTheOldFile) {
  const fs::path file = home_config();
  const std::string old_text = "endpoint: old.example:1\n";
  write_file(file, old_text);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto written = cli_config::set_string("endpoint", std::string(4096, 'x'), std::nullopt);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "failed to write config file: " + file.string());
  EXPECT_EQ(base::cause_texts(written.error().source), std::vector<std::string>{
      std::make_error_code(std::errc::file_too_large).message()});
  EXPECT_EQ(read_file(file), old_text);
  EXPECT_EQ(others_in(cli_dir(), {"config.yaml"}), std::vector<std::string>{});
}

TEST_F(CliFiles, ConfigSetRewritesOneKeyAndKeepsTheRest) {
  write_file(home_config(),
             "endpoint: first.example:1\nunknown_key: kept\nproxy:\n  url: ${env:VORNCTL_TEST_PROXY}\n"
             "tls:\n  tls_version: tls1.2\n");
  using commands::config_cmd::set;
  ASSERT_TRUE(set(SetArgs{SetArgs::Server{"second.example:2"}}, std::nullopt).has_value());
  ASSERT_TRUE(set(SetArgs{SetArgs::Server{"third.example:3"}}, std::nullopt).has_value());
  ASSERT_TRUE(set(SetArgs{SetArgs::Timeout{"120s"}}, std::nullopt).has_value());
  ASSERT_TRUE(set(SetArgs{SetArgs::TlsCaFile{"/etc/ca.pem"}}, std::nullopt).has_value());
  ASSERT_TRUE(set(SetArgs{SetArgs::BasicAuthCreds{"admin:pa:ss"}}, std::nullopt).has_value());
  auto tree = config::load_yaml(read_file(home_config()));
  ASSERT_TRUE(tree.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree->entries()) keys.push_back(k.s);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "unknown_key", "proxy", "tls", "connect_timeout",
                                            "request_timeout", "auth"}));
  const std::string text = read_file(home_config());
  EXPECT_NE(text.find("endpoint: third.example:3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("${env:VORNCTL_TEST_PROXY}"), std::string::npos) << text;
  EXPECT_NE(text.find("connect_timeout: 2m\nrequest_timeout: 2m\n"), std::string::npos) << text;
  EXPECT_NE(text.find("password: pa:ss"), std::string::npos) << text;
  // The CA file joins what the TLS section had.
  auto tls = cli_config::read_tls("tls", std::nullopt);
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(tls->config.tls_version, "tls1.2");
  EXPECT_EQ(tls->config.ca_source, config::tls::CaSource::file("/etc/ca.pem"));
  EXPECT_EQ(mode_of(home_config()), 0600u);

  for (const auto& [given, written] : std::vector<std::pair<std::string, std::string>>{
           {"90s", "90s"}, {"2m", "2m"}, {"15s", "15s"}}) {
    ASSERT_TRUE(set(SetArgs{SetArgs::Timeout{given}}, std::nullopt).has_value());
    const std::string t = read_file(home_config());
    EXPECT_NE(t.find("connect_timeout: " + written + "\nrequest_timeout: " + written + "\n"), std::string::npos) << t;
  }
}

TEST_F(CliFiles, ConfigSetRefusesBadValuesBeforeTouchingTheFile) {
  using commands::config_cmd::set;
  const std::string before = "endpoint: e:1\n";
  write_file(home_config(), before);
  struct Case {
    SetArgs args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SetArgs{SetArgs::TlsInsecureSkipVerify{"TRUE"}},
       "invalid value 'TRUE' for tls-insecure-skip-verify, expected true or false"},
      {SetArgs{SetArgs::TlsInsecureSkipVerify{"1"}},
       "invalid value '1' for tls-insecure-skip-verify, expected true or false"},
      {SetArgs{SetArgs::BasicAuthCreds{"no-colon"}}, "basic-auth-creds must be 'username:password'"},
      {SetArgs{SetArgs::Timeout{"soon"}}, std::string(base::kIntegerEmpty)},
  };
  for (const Case& c : cases) {
    auto r = set(c.args, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_EQ(read_file(home_config()), before);
  ASSERT_TRUE(set(SetArgs{SetArgs::TlsInsecureSkipVerify{"true"}}, std::nullopt).has_value());
  EXPECT_TRUE(cli_config::read_tls("tls", std::nullopt)->insecure_skip_verify);

  write_file(home_config(), "- a list\n");
  auto r = set(SetArgs{SetArgs::Server{"x:1"}}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "config file must contain a YAML mapping: " + home_config().string());
  write_file(home_config(), "tls: 5\n");
  r = set(SetArgs{SetArgs::TlsCaFile{"ca.pem"}}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "failed to parse 'tls' in config file");
}

TEST_F(CliFiles, TheFileIsFoundInHomeThenInTheWorkingDirectory) {
  auto none = cli_config::load(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->endpoint, "");
  write_file(work_ / "config.yaml", "endpoint: work.example:1\n");
  EXPECT_EQ(cli_config::load(std::nullopt)->endpoint, "work.example:1");
  EXPECT_EQ(*cli_config::writable_path(std::nullopt), fs::path("config.yaml"));
  write_file(home_config(), "endpoint: home.example:1\n");
  EXPECT_EQ(cli_config::load(std::nullopt)->endpoint, "home.example:1");
  EXPECT_EQ(*cli_config::writable_path(std::nullopt), home_config());

  auto missing = cli_config::load(std::string("nope.yaml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "failed to read config file: nope.yaml");

  write_file(work_ / "empty.yaml", "");
  auto empty = cli_config::load(std::string("empty.yaml"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "failed to parse config file: empty.yaml");
  EXPECT_EQ(base::cause_texts(empty.error().source).at(0), "invalid configuration");
  auto mapping = cli_config::load_mapping(std::string("empty.yaml"));
  ASSERT_TRUE(mapping.has_value());
  EXPECT_TRUE(mapping->is_map() && mapping->entries().empty());

  // Only TLS settings, no endpoint: it parses.
  write_file(work_ / "tls.yaml", "tls:\n  insecure_skip_verify: true\n");
  auto tls_only = cli_config::load(std::string("tls.yaml"));
  ASSERT_TRUE(tls_only.has_value());
  EXPECT_TRUE(tls_only->tls_setting.insecure_skip_verify);
}

struct ResolveCase {
  std::string name;
  std::string file;  // config.yaml text; empty for none
  cli::GlobalOpts opts;
  std::string default_endpoint;
  std::string endpoint;
  bool insecure;
  std::optional<base::Duration> timeout;  // both timeouts
};

TEST_F(CliFiles, GlobalOptionsResolveOverTheFile) {
  const auto secs = [](std::uint64_t s) { return base::Duration::from_secs(s); };
  cli::GlobalOpts server_only;
  server_only.server = "h:1";
  cli::GlobalOpts https_server;
  https_server.server = "https://h:1";
  cli::GlobalOpts http_with_ca;
  http_with_ca.server = "http://h:1";
  http_with_ca.tls_ca_file = "ca.pem";
  cli::GlobalOpts empty_server;
  empty_server.server = "";
  cli::GlobalOpts one_minute;
  one_minute.timeout = "1m";
  cli::GlobalOpts capital;
  capital.server = "HTTP://h:1";
  const std::vector<ResolveCase> cases = {
      {"nothing anywhere", "", {}, "127.0.0.1:50051", "http://127.0.0.1:50051", true, secs(15)},
      {"--server without scheme, no TLS", "", server_only, "127.0.0.1:46358", "http://h:1", true, secs(15)},
      {"endpoint in the file keeps TLS", "endpoint: h:1\n", {}, "127.0.0.1:46358", "https://h:1", false, secs(15)},
      {"https:// over an insecure file", "tls:\n  insecure: true\n", https_server, "d:1", "https://h:1", false,
       secs(15)},
      {"http:// beats --tls.ca_file", "", http_with_ca, "d:1", "http://h:1", true, secs(15)},
      {"empty --server takes the default", "endpoint: file:1\n", empty_server, "127.0.0.1:10356",
       "http://127.0.0.1:10356", true, secs(15)},
      {"--timeout sets both", "", one_minute, "d:1", "http://d:1", true, secs(60)},
      {"the file's timeout stays", "request_timeout: 30s\n", {}, "d:1", "http://d:1", true, std::nullopt},
      {"the scheme test is case-sensitive", "", capital, "d:1", "http://HTTP://h:1", true, secs(15)},
  };
  for (const ResolveCase& c : cases) {
    fs::remove(home_config());
    if (!c.file.empty()) write_file(home_config(), c.file);
    auto loaded = cli_config::load(std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << c.name;
    auto r = cli_config::resolve_client_config(*loaded, c.default_endpoint, c.opts);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->endpoint, c.endpoint) << c.name;
    EXPECT_EQ(r->tls_setting.insecure, c.insecure) << c.name;
    if (c.timeout) {
      EXPECT_EQ(r->connect_timeout, *c.timeout) << c.name;
      EXPECT_EQ(r->request_timeout, *c.timeout) << c.name;
    } else {
      EXPECT_EQ(r->connect_timeout, base::Duration{}) << c.name;
      EXPECT_EQ(r->request_timeout, secs(30)) << c.name;
    }
    EXPECT_EQ(r->backoff, config::BackoffConfig::fixed(base::Duration{}, 0)) << c.name;
  }

  fs::remove(home_config());
  const auto resolve = [](const cli::GlobalOpts& o) {
    return cli_config::resolve_client_config(config::ClientConfig::make_default(), "d:1", o);
  };
  // A refused timeout: the first cause says what a valid value looks like,
  // before the parser's own words; a value in the right form but too large
  // says so instead, once.
  struct RefusedTimeout {
    std::string text;
    std::vector<std::string> causes;
  };
  const std::vector<RefusedTimeout> refused = {
      {"soon", {std::string(cli_config::kDurationForm), std::string(base::kIntegerEmpty)}},
      {"15 parsecs", {std::string(cli_config::kDurationForm), std::string(base::kDurationMissingFormat)}},
      {"99999999999999999999999s", {"the value is too large: a duration is at most 18446744073709551615s (about "
                                    "584 billion years)"}},
      {"18446744073709551616s", {std::string(cli_config::kDurationTooLong)}},
      {"1000000000000y", {std::string(cli_config::kDurationTooLong)}},
      {"18446744073709551615s1s", {std::string(cli_config::kDurationTooLong)}},
  };
  for (const RefusedTimeout& c : refused) {
    cli::GlobalOpts bad;
    bad.timeout = c.text;
    const auto r = resolve(bad);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text, "invalid timeout value: '" + c.text + "'");
    EXPECT_EQ(base::cause_texts(r.error().source), c.causes) << c.text;
  }
  EXPECT_NE(cli_config::kDurationForm.find("15s"), std::string::npos);
  // The largest duration itself is taken.
  cli::GlobalOpts largest;
  largest.timeout = "18446744073709551615s";
  ASSERT_TRUE(resolve(largest).has_value());
  EXPECT_EQ(resolve(largest)->request_timeout.secs, std::numeric_limits<std::uint64_t>::max());
  cli::GlobalOpts half;
  half.tls_cert_file = "c.pem";
  EXPECT_EQ(resolve(half).error().text, "both tls-cert-file and tls-key-file must be specified together");
  cli::GlobalOpts creds;
  creds.basic_auth_creds = "nocolon";
  EXPECT_EQ(resolve(creds).error().text, "basic-auth-creds must be 'username:password'");
  creds.basic_auth_creds = "user:";
  const auto basic = std::get<config::auth::basic::Config>(resolve(creds)->auth.kind);
  EXPECT_EQ(basic.username, "user");
  EXPECT_EQ(basic.password, "");
  // A logged-in user's token is used when the file names no auth.
  EXPECT_TRUE(resolve({})->auth.is_none());
  write_file(cli_dir() / "token", "t");
  EXPECT_TRUE(std::holds_alternative<config::auth::static_jwt::Config>(resolve({})->auth.kind));
}

config::Value yaml(const std::string& text) {
  auto v = config::load_yaml(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : config::Value{};
}

TEST(ConfigRedact, SecretsBecomeTheMarkerAndTheRestStays) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"auth:\n  type: basic\n  username: admin\n  password: hunter2\n",
       "auth:\n  type: basic\n  username: admin\n  password: (redacted)\n"},
      {"headers:\n  x-token: abc\n  x-empty: \"\"\n  x-n: 5\n",
       "headers:\n  x-token: (redacted)\n  x-empty: \"\"\n  x-n: (redacted)\n"},
      {"headers: 5\n", "headers: 5\n"},
      {"tls:\n  source:\n    type: pem\n    cert: CERT\n    key: KEY\n",
       "tls:\n  source:\n    type: pem\n    cert: CERT\n    key: (redacted)\n"},
      {"tls:\n  source:\n    type: file\n    cert: c.pem\n    key: k.pem\n",
       "tls:\n  source:\n    type: file\n    cert: c.pem\n    key: k.pem\n"},
      {"key:\n  data: SECRET\n  other: x\ndata: visible\n", "key:\n  data: (redacted)\n  other: x\ndata: visible\n"},
      {"auth:\n  type: oidc\n  client_secret: s\n  refresh_token: ~\nproxy:\n  password: p\n",
       "auth:\n  type: oidc\n  client_secret: (redacted)\n  refresh_token: ~\nproxy:\n  password: (redacted)\n"},
      {"list:\n  - password: a\n  - password: \"\"\n", "list:\n  - password: (redacted)\n  - password: \"\"\n"},
      // A password in a proxy URL's user information; the rest of the URL,
      // and URLs elsewhere or without one, stay as they are.
      {"proxy:\n  url: http://ops:s3cr@t@proxy.local:3128/x?y=1\n",
       "proxy:\n  url: http://ops:(redacted)@proxy.local:3128/x?y=1\n"},
      {"proxy:\n  url: socks5://ops:pw@[::1]:1080\n", "proxy:\n  url: socks5://ops:(redacted)@[::1]:1080\n"},
      {"proxy:\n  url: ops:pw@proxy.local:3128\n", "proxy:\n  url: ops:(redacted)@proxy.local:3128\n"},
      {"proxy:\n  url: http://ops@proxy.local:3128\n", "proxy:\n  url: http://ops@proxy.local:3128\n"},
      {"proxy:\n  url: http://proxy.local:3128/a@b\n", "proxy:\n  url: http://proxy.local:3128/a@b\n"},
      {"proxy:\n  url: \"http://ops:@proxy.local\"\n", "proxy:\n  url: \"http://ops:@proxy.local\"\n"},
      {"other:\n  url: http://ops:pw@host\n", "other:\n  url: http://ops:pw@host\n"},
  };
  for (const Case& c : cases) {
    config::Value v = yaml(c.in);
    commands::config_cmd::redact(v);
    EXPECT_EQ(v, yaml(c.out)) << c.in << "\ngot:\n" << cli_config::to_yaml_text(v);
  }
}

TEST_F(CliFiles, ConfigListShowsEveryKeyWithSecretsHidden) {
  write_file(home_config(),
             "endpoint: h:1\nauth:\n  type: basic\n  username: admin\n  password: ${env:VORNCTL_TEST_PW}\n"
             "headers:\n  authorization: Bearer x\n  x-empty: \"\"\n");
  ::setenv("VORNCTL_TEST_PW", "hunter2", 1);
  auto text = commands::config_cmd::list_text(std::nullopt);
  ::unsetenv("VORNCTL_TEST_PW");
  ASSERT_TRUE(text.has_value()) << text.error().text;
  EXPECT_EQ(text->find("hunter2"), std::string::npos) << *text;
  EXPECT_EQ(text->find("Bearer"), std::string::npos) << *text;
  auto tree = config::load_yaml(*text);
  ASSERT_TRUE(tree.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree->entries()) keys.push_back(k.s);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "origin", "server_name", "compression", "rate_limit", "tls",
                                            "keepalive", "proxy", "connect_timeout", "request_timeout", "buffer_size",
                                            "headers", "auth", "backoff", "metadata", "link_id", "require_header_mac",
                                            "connection_type"}));
  EXPECT_NE(text->find("username: admin\n  password: (redacted)\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("authorization: (redacted)"), std::string::npos) << *text;
  EXPECT_NE(text->find("x-empty: \"\""), std::string::npos) << *text;
}

}  // namespace
}  // namespace vorn::vornctl
