#include "vornctl/cli/grammar.h"

namespace vorn::vornctl::cli {

namespace {

template <class T>
using Read = std::expected<T, ReadError>;

Arg global_option(std::string id, std::string long_name, std::string help) {
  Arg a = Arg::option(id);
  a.with_long(std::move(long_name)).with_help(std::move(help)).with_env("VORNCTL_COMMON_OPTS_" + a.value_name).as_global();
  return a;
}

Command add_global_options(Command root) {
  root.with_heading("Global Options");
  {
    Arg config = Arg::option("config");
    config.with_help("Path to vornctl configuration file").with_env("VORNCTL_CONFIG");
    root.with_arg(std::move(config));
  }
  root.with_arg(std::move(global_option("basic_auth_creds", "basic-auth-creds", "Basic auth credentials (username:password)")
                              .with_short('b')
                              .hiding_env_value()));
  root.with_arg(global_option("server", "server", "VORN gRPC control API endpoint (host:port)"));
  root.with_arg(global_option("timeout", "timeout", "gRPC request timeout (e.g. 15s, 1m)"));
  {
    Arg skip = Arg::flag("tls_insecure_skip_verify");
    skip.with_long("tls.insecure_skip_verify")
        .with_help("Use TLS but skip server certificate verification")
        .with_env("VORNCTL_COMMON_OPTS_TLS_INSECURE_SKIP_VERIFY")
        .as_global();
    skip.possible_values = {"true", "false"};
    root.with_arg(std::move(skip));
  }
  root.with_arg(global_option("tls_ca_file", "tls.ca_file", "Path to TLS CA certificate"));
  root.with_arg(global_option("tls_cert_file", "tls.cert_file", "Path to client TLS certificate"));
  root.with_arg(global_option("tls_key_file", "tls.key_file", "Path to client TLS key"));
  root.with_heading("");
  return root;
}

Command set_item(std::string name, std::string about) {
  Command c(std::move(name));
  c.with_about(std::move(about)).with_arg(required_positional("value"));
  return c;
}

Command config_command() {
  Command list("list");
  list.with_about("List current configuration values").with_alias("ls");
  Command tls_cert("tls-cert");
  tls_cert.with_about("Set TLS client certificate and key file paths together")
      .with_arg(required_positional("cert_file", "Path to client TLS certificate file"))
      .with_arg(required_positional("key_file", "Path to client TLS key file"));
  Command set("set");
  set.with_about("Set a configuration value")
      .with_subcommand(set_item("basic-auth-creds", "Set basic auth credentials (username:password)"))
      .with_subcommand(set_item("server", "Set the gRPC server address (host:port)"))
      .with_subcommand(set_item("timeout", "Set the request timeout (e.g. 15s, 1m)"))
      .with_subcommand(set_item("tls-ca-file", "Set TLS CA certificate file path"))
      .with_subcommand(std::move(tls_cert))
      .with_subcommand(set_item("tls-insecure-skip-verify",
                                "Set TLS insecure skip verify mode - skips TLS certificate verification (true/false)"))
      .requiring_subcommand();
  Command config("config");
  config.with_about("Manage vornctl configuration")
      .with_subcommand(std::move(list))
      .with_subcommand(std::move(set))
      .requiring_subcommand();
  return config;
}

Command node_command() {
  Command route_list("list");
  route_list.with_about("List routes on a node").with_alias("ls");
  Command route("route");
  route.with_about("Manage routes directly on a VORN node").with_subcommand(std::move(route_list)).requiring_subcommand();
  Command connection_list("list");
  connection_list.with_about("List active connections on a node").with_alias("ls");
  Command connection("connection");
  connection.with_about("Manage connections directly on a VORN node")
      .with_alias("conn")
      .with_subcommand(std::move(connection_list))
      .requiring_subcommand();
  Command node("node");
  node.with_about("Commands to interact with VORN nodes directly")
      .with_alias("n")
      .with_alias("instance")
      .with_alias("i")
      .with_subcommand(std::move(route))
      .with_subcommand(std::move(connection))
      .requiring_subcommand();
  return node;
}

Command vorn_command() {
  Arg config = Arg::option("config");
  config.with_short('c').with_help("Path to YAML configuration file");
  Arg endpoint = Arg::option("endpoint");
  endpoint.with_help("Server endpoint override").with_env(commands::vorn_cmd::kEndpointEnv);
  Command start("start");
  start.with_about("Start a local VORN instance")
      .with_arg(std::move(config))
      .with_arg(std::move(endpoint))
      .with_group(ArgGroup("source", {"config", "endpoint"}));
  Command vorn("vorn");
  vorn.with_about("Commands for managing a local VORN instance")
      .with_alias("s")
      .with_subcommand(std::move(start))
      .requiring_subcommand();
  return vorn;
}

Command login_command() {
  Arg client_id = Arg::option("client_id");
  client_id.with_help("OIDC client ID").as_required();
  Arg discovery = Arg::option("discovery_uri");
  discovery.with_help("OIDC Connect discovery URL (the .well-known/openid-configuration endpoint)").as_required();
  Arg redirect = Arg::option("redirect_uri");
  redirect.with_help("Loopback redirect URI; must be registered with the provider exactly as given")
      .with_default("http://127.0.0.1:8250/callback");
  Arg timeout = Arg::option("callback_timeout");
  timeout.with_help("Seconds to wait for the browser redirect").with_default("300").with_rule(u64_at_least(1));
  Command login("login");
  login.with_about("OIDC authentication")
      .with_arg(std::move(client_id))
      .with_arg(std::move(discovery))
      .with_arg(std::move(redirect))
      .with_arg(std::move(timeout));
  return login;
}

Read<ConfigArgs> read_config(const Matches& m) {
  auto sub = m.required_subcommand();
  if (!sub) return std::unexpected(sub.error());
  if (sub->first == "list") return ConfigArgs{ConfigArgs::List{}};
  if (sub->first != "set") return std::unexpected(ReadError::unknown_subcommand(sub->first));
  auto item = sub->second->required_subcommand();
  if (!item) return std::unexpected(item.error());
  const auto& [name, im] = *item;
  if (name == "tls-cert") {
    auto cert = im->required("cert_file");
    if (!cert) return std::unexpected(cert.error());
    auto key = im->required("key_file");
    if (!key) return std::unexpected(key.error());
    return ConfigArgs{SetArgs{SetArgs::TlsCert{std::move(*cert), std::move(*key)}}};
  }
  const auto with_value = [&](auto alternative) -> Read<ConfigArgs> {
    auto value = im->required("value");
    if (!value) return std::unexpected(value.error());
    alternative.value = std::move(*value);
    return ConfigArgs{SetArgs{std::move(alternative)}};
  };
  if (name == "basic-auth-creds") return with_value(SetArgs::BasicAuthCreds{});
  if (name == "server") return with_value(SetArgs::Server{});
  if (name == "timeout") return with_value(SetArgs::Timeout{});
  if (name == "tls-ca-file") return with_value(SetArgs::TlsCaFile{});
  if (name == "tls-insecure-skip-verify") return with_value(SetArgs::TlsInsecureSkipVerify{});
  return std::unexpected(ReadError::unknown_subcommand(name));
}

Read<NodeArgs> read_node(const Matches& m) {
  auto sub = m.required_subcommand();
  if (!sub) return std::unexpected(sub.error());
  if (sub->first != "route" && sub->first != "connection")
    return std::unexpected(ReadError::unknown_subcommand(sub->first));
  auto leaf = sub->second->required_subcommand();
  if (!leaf) return std::unexpected(leaf.error());
  if (leaf->first != "list") return std::unexpected(ReadError::unknown_subcommand(leaf->first));
  if (sub->first == "route") return NodeArgs{NodeRouteArgs{}};
  return NodeArgs{NodeConnectionArgs{}};
}

Read<VornArgs> read_vorn(const Matches& m) {
  auto sub = m.required_subcommand();
  if (!sub) return std::unexpected(sub.error());
  if (sub->first != "start") return std::unexpected(ReadError::unknown_subcommand(sub->first));
  return VornArgs{{sub->second->get("config"), sub->second->get("endpoint")}};
}

Read<LoginArgs> read_login(const Matches& m) {
  LoginArgs args;
  for (auto [id, field] : {std::pair{"client_id", &args.client_id}, std::pair{"discovery_uri", &args.discovery_uri},
                           std::pair{"redirect_uri", &args.redirect_uri}}) {
    auto v = m.required(id);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto timeout = m.required_u64("callback_timeout");
  if (!timeout) return std::unexpected(timeout.error());
  args.callback_timeout = *timeout;
  return args;
}

template <class T>
Read<std::optional<Commands>> as_command(Read<T> r) {
  if (!r) return std::unexpected(r.error());
  return std::optional<Commands>{Commands{std::move(*r)}};
}

}  // namespace

Command Cli::definition() {
  Command root("vornctl");
  root.with_about("VORN control CLI");
  root = add_global_options(std::move(root));
  root.with_subcommand(std::move(Command("version").with_about("Print version information")));
  root.with_subcommand(config_command());
  root.with_subcommand(node_command());
  {
    Command controller("controller");
    controller = commands::ControllerArgs::augment(std::move(controller));
    controller.with_about("Commands to interact with the VORN Control Plane").with_alias("c").with_alias("ctrl");
    root.with_subcommand(std::move(controller));
  }
  root.with_subcommand(vorn_command());
  {
    Command cm = commands::ChannelManagerArgs::augment(Command("channel-manager"));
    cm.with_about("Commands to interact with the Channel Manager service").with_alias("cm").requiring_subcommand();
    root.with_subcommand(std::move(cm));
  }
  {
    Command bench = commands::BenchArgs::augment(Command("bench"));
    bench.with_about("Benchmark VORN messaging performance").requiring_subcommand();
    root.with_subcommand(std::move(bench));
  }
  root.with_subcommand(login_command());
  return root;
}

std::expected<Cli, ReadError> Cli::from_arg_matches(const Matches& m) {
  Cli cli;
  cli.global.config = m.get("config");
  cli.global.basic_auth_creds = m.get("basic_auth_creds");
  cli.global.server = m.get("server");
  cli.global.timeout = m.get("timeout");
  cli.global.tls_insecure_skip_verify = m.flag("tls_insecure_skip_verify");
  cli.global.tls_ca_file = m.get("tls_ca_file");
  cli.global.tls_cert_file = m.get("tls_cert_file");
  cli.global.tls_key_file = m.get("tls_key_file");

  const auto name = m.subcommand_name();
  if (!name) return cli;
  const Matches& sub = *m.subcommand_matches();
  Read<std::optional<Commands>> command = std::optional<Commands>{};
  if (*name == "version")
    command = std::optional<Commands>{Commands{VersionArgs{}}};
  else if (*name == "config")
    command = as_command(read_config(sub));
  else if (*name == "node")
    command = as_command(read_node(sub));
  else if (*name == "controller")
    command = as_command(commands::ControllerArgs::from_arg_matches(sub));
  else if (*name == "vorn")
    command = as_command(read_vorn(sub));
  else if (*name == "channel-manager")
    command = as_command(commands::ChannelManagerArgs::from_arg_matches(sub));
  else if (*name == "bench")
    command = as_command(commands::BenchArgs::from_arg_matches(sub));
  else if (*name == "login")
    command = as_command(read_login(sub));
  if (!command) return std::unexpected(command.error());
  cli.command = std::move(*command);
  return cli;
}

std::expected<Cli, Report> Cli::parse(std::span<const std::string> args) {
  const Command def = definition();
  auto matches = cli::parse(def, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = from_arg_matches(*matches);
  if (!cli) return std::unexpected(read_error_report(def, cli.error()));
  return std::move(*cli);
}

}  // namespace vorn::vornctl::cli
