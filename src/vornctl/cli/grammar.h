// The command line of vornctl: the root command with its global options, the
// eight commands under it, and the records the parse is read into.
//
// `vornctl [global options] [command ...]`. Seven global options are accepted
// before the command name and at any depth after it; `--config` (the CLI
// configuration file) only before the command name. Cli::parse is the one
// reader: it parses, reads the records, and on a parse error, a help request
// or a reading error returns the Report that ends the process.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "vornctl/cli/parser.h"
#include "vornctl/commands/bench_args.h"
#include "vornctl/commands/channel_manager_args.h"
#include "vornctl/commands/controller_args.h"
#include "vornctl/commands/vorn_cmd.h"

namespace vorn::vornctl::cli {

// The eight global options, by their ids.
struct GlobalOpts {
  std::optional<std::string> config;  // root only: the CLI configuration file
  std::optional<std::string> basic_auth_creds;
  std::optional<std::string> server;
  std::optional<std::string> timeout;  // a duration text, checked when the settings are resolved
  bool tls_insecure_skip_verify = false;
  std::optional<std::string> tls_ca_file;
  std::optional<std::string> tls_cert_file;
  std::optional<std::string> tls_key_file;
};

struct VersionArgs {};

// `config set <item> ...`: one alternative per settable item.
struct SetArgs {
  struct BasicAuthCreds {
    std::string value;
  };
  struct Server {
    std::string value;
  };
  struct Timeout {
    std::string value;
  };
  struct TlsCaFile {
    std::string value;
  };
  struct TlsCert {
    std::string cert_file;
    std::string key_file;
  };
  struct TlsInsecureSkipVerify {
    std::string value;
  };
  std::variant<BasicAuthCreds, Server, Timeout, TlsCaFile, TlsCert, TlsInsecureSkipVerify> value;
};

struct ConfigArgs {
  struct List {};
  std::variant<List, SetArgs> command;
};

// `node route list` and `node connection list`: no options of their own.
struct NodeRouteArgs {};
struct NodeConnectionArgs {};
struct NodeArgs {
  std::variant<NodeRouteArgs, NodeConnectionArgs> command;
};

// `vorn start`, the one command under `vorn`.
struct VornArgs {
  commands::vorn_cmd::VornStartArgs start;
};

struct LoginArgs {
  std::string client_id;
  std::string discovery_uri;
  std::string redirect_uri;
  std::uint64_t callback_timeout = 300;  // seconds, at least 1
};

// version, config, node, controller, vorn, channel-manager, bench, login.
using Commands = std::variant<VersionArgs, ConfigArgs, NodeArgs, commands::ControllerArgs, VornArgs,
                              commands::ChannelManagerArgs, commands::BenchArgs, LoginArgs>;

struct Cli {
  GlobalOpts global;
  std::optional<Commands> command;  // absent: the root alone, whose help the entry prints

  // The whole definition, root and every command. Environment fallbacks are
  // read here.
  static Command definition();
  // The parse of the words after the program name; a Report when the process
  // is to end with it (help, status 0; any error, status 2).
  static std::expected<Cli, Report> parse(std::span<const std::string> args);
  // The reading step on its own.
  static std::expected<Cli, ReadError> from_arg_matches(const Matches& matches);
};

}  // namespace vorn::vornctl::cli
