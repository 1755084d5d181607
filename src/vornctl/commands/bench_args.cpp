#include "vornctl/commands/bench_args.h"

namespace vorn::vornctl::commands {

using cli::Arg;
using cli::Command;

namespace {

constexpr const char* kSizeHelp =
    "Payload size \u2014 plain bytes or a unit suffix. SI: kb/mb/gb (\u00d71000). IEC: kib/mib/gib (\u00d71024)";
constexpr const char* kReliableHelp =
    "Run in reliable mode. By default the benchmark runs in unreliable (fire-and-forget) mode. With --reliable, the "
    "session layer retransmits unacknowledged messages and the publisher waits for an ACK before sending the next "
    "message";

cli::ValueRule size_rule() {
  return [](std::string_view v) -> std::optional<std::string> {
    auto r = bench::parse_size(v);
    if (!r) return r.error();
    return std::nullopt;
  };
}

Arg count(const char* dflt, const char* help) {
  return std::move(Arg::option("count").with_default(dflt).with_rule(cli::u64_at_least(0)).with_help(help));
}
Arg msgs(const char* help) {
  return std::move(Arg::option("msgs").with_short('n').with_default("100000").with_rule(cli::u64_at_least(0)).with_help(help));
}
Arg size() { return std::move(Arg::option("size").with_default("128").with_rule(size_rule()).with_help(kSizeHelp)); }
Arg server() {
  return std::move(Arg::option("server").with_default(std::string(bench::kDefaultServer)).with_help("VORN server URL"));
}
Arg secret() { return std::move(Arg::option("secret").with_help("Shared secret for authentication (min 32 chars)")); }
Arg prefix(const char* help) {
  return std::move(Arg::option("prefix").with_default(std::string(bench::kDefaultPrefix)).with_help(help));
}
Arg csv() { return std::move(Arg::option("csv").with_help("Append results to CSV file")); }
Arg start_index(const std::string& help) {
  return std::move(Arg::option("start_index").with_default("0").with_rule(cli::u64_at_least(0)).with_help(help));
}
Arg node_pid() {
  return std::move(Arg::option("node_pid")
                       .with_rule(cli::u64_at_least(1))
                       .with_help("Process id of the node at --server, whose CPU per message the report shows beside the "
                                  "bench's own (default: the local process listening on the --server port, if any)"));
}
Arg reliable() { return std::move(Arg::flag("reliable").with_help(kReliableHelp)); }

// The options every leaf command opens with; the count's default and the
// texts that name what is counted are each command's own.
Command& with_shared(Command& cmd, const char* count_default, const char* count_help, const char* msgs_help,
                     const char* prefix_help) {
  return cmd.with_arg(count(count_default, count_help))
      .with_arg(msgs(msgs_help))
      .with_arg(size())
      .with_arg(server())
      .with_arg(secret())
      .with_arg(prefix(prefix_help));
}

std::string start_help(const char* what, const char* name) {
  return std::string("Index of the first ") + what +
         " in this process. Use with --count to distribute " + what +
         "s across multiple processes. Example: process A: --count 2 --start-index 0  (registers " + name + "-0, " +
         name + "-1) process B: --count 2 --start-index 2  (registers " + name + "-2, " + name + "-3)";
}

std::expected<std::uint64_t, cli::ReadError> u64(const cli::Matches& m, const char* id) {
  auto v = m.optional_u64(id);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

// The options every leaf command takes, as its matches give them.
std::expected<bench::BenchOptions, cli::ReadError> options(const cli::Matches& m) {
  bench::BenchOptions c;
  for (auto [id, out] : {std::pair{"count", &c.count}, std::pair{"msgs", &c.msgs}}) {
    auto v = u64(m, id);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  // The rule already accepted the text; read it the same way.
  auto sz = bench::parse_size(m.get("size").value_or("128"));
  c.size = sz.value_or(0);
  c.server = m.get("server").value_or(std::string(bench::kDefaultServer));
  c.secret = m.get("secret").value_or(bench::default_secret());
  c.prefix = m.get("prefix").value_or(std::string(bench::kDefaultPrefix));
  c.csv = m.get("csv");
  auto pid = m.optional_u64("node_pid");
  if (!pid) return std::unexpected(pid.error());
  c.node_pid = *pid;
  return c;
}

}  // namespace

cli::Command BenchArgs::augment(cli::Command b) {
  b.with_arg(std::move(Arg::option("log_level")
                           .with_default("info")
                           .as_global()
                           .with_help("Log level for VORN internals (\"error\", \"warn\", \"info\", \"debug\", \"trace\")")));
  Command sub("sub");
  sub.with_about("Run benchmark subscribers (start before publishers)");
  with_shared(sub, "1", "Number of concurrent subscriber apps",
              "Total messages to receive across all subscribers (0 = run until Ctrl+C)",
              "Name prefix in org/namespace format (must match pub's prefix)")
      .with_arg(std::move(Arg::flag("reply").with_help("Reply mode: echo each received message back to the sender")))
      .with_arg(csv())
      .with_arg(node_pid())
      .with_arg(start_index(start_help("subscriber", "sub")));
  Command pub("pub");
  pub.with_about("Run benchmark publishers");
  with_shared(pub, "1", "Number of concurrent publisher apps", "Total messages to publish across all publishers",
              "Name prefix in org/namespace format (must match sub's prefix)")
      .with_arg(std::move(
          Arg::flag("request").with_help("Request-reply mode: wait for echo reply after each publish (measures latency)")))
      .with_arg(csv())
      .with_arg(node_pid())
      .with_arg(start_index(start_help("publisher", "pub")))
      .with_arg(reliable());
  Command csub("sub");
  csub.with_about("Start subscriber workers that join a channel (run before `bench channel pub`)");
  with_shared(csub, "2", "Number of subscriber apps to join the channel (must match pub's --count)",
              "Messages to receive per subscriber before reporting (0 = run until Ctrl+C)",
              "Name prefix in org/namespace format (must match pub's prefix)")
      .with_arg(csv())
      .with_arg(node_pid())
      .with_arg(start_index(start_help("subscriber", "channel-sub")));
  Command cpub("pub");
  cpub.with_about("Run the channel publisher: creates a group session, invites all subscribers, broadcasts");
  with_shared(cpub, "2", "Number of subscribers to invite into the channel (must match `bench channel sub --count`)",
              "Total messages to broadcast to the channel", "Name prefix in org/namespace format (must match sub's prefix)")
      .with_arg(csv())
      .with_arg(node_pid())
      .with_arg(reliable());
  Command channel("channel");
  channel.with_about("Run channel (group session) benchmark \u2014 one publisher broadcasts to N subscribers")
      .with_subcommand(std::move(csub))
      .with_subcommand(std::move(cpub))
      .requiring_subcommand();
  b.with_subcommand(std::move(sub)).with_subcommand(std::move(pub)).with_subcommand(std::move(channel));
  return b;
}

std::expected<BenchArgs, cli::ReadError> BenchArgs::from_arg_matches(const cli::Matches& matches) {
  BenchArgs out;
  out.log_level = matches.get("log_level").value_or("info");
  auto sub = matches.required_subcommand();
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, m] = *sub;
  if (name == "channel") {
    auto inner = m->required_subcommand();
    if (!inner) return std::unexpected(inner.error());
    const auto& [cname, cm] = *inner;
    // The innermost level sees --log-level wherever it was given.
    out.log_level = cm->get("log_level").value_or(out.log_level);
    auto o = options(*cm);
    if (!o) return std::unexpected(o.error());
    if (cname == "sub") {
      auto start = u64(*cm, "start_index");
      if (!start) return std::unexpected(start.error());
      out.command = bench::BenchChannelArgs{bench::BenchChannelSubArgs{std::move(*o), *start}};
      return out;
    }
    if (cname == "pub") {
      out.command = bench::BenchChannelArgs{bench::BenchChannelPubArgs{std::move(*o), cm->flag("reliable")}};
      return out;
    }
    return std::unexpected(cli::ReadError::unknown_subcommand(cname));
  }
  out.log_level = m->get("log_level").value_or(out.log_level);
  auto o = options(*m);
  if (!o) return std::unexpected(o.error());
  auto start = u64(*m, "start_index");
  if (!start) return std::unexpected(start.error());
  if (name == "sub") {
    out.command = bench::BenchSubArgs{std::move(*o), m->flag("reply"), *start};
    return out;
  }
  if (name == "pub") {
    out.command = bench::BenchPubArgs{std::move(*o), m->flag("request"), m->flag("reliable"), *start};
    return out;
  }
  return std::unexpected(cli::ReadError::unknown_subcommand(name));
}

}  // namespace vorn::vornctl::commands
