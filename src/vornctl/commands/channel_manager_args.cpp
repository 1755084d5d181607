#include "vornctl/commands/channel_manager_args.h"

namespace vorn::vornctl::commands {

namespace cmc = channel_manager;
using cli::Arg;
using cli::ArgGroup;
using cli::Command;

namespace {

constexpr const char* kAudienceEnv = "VORNCTL_CM_AUDIENCE";

Arg channel_arg() {
  return std::move(Arg::positional("channel").with_value_name("CHANNEL").with_help("Channel name (org/namespace/channel)").as_required());
}
Arg participant_arg() {
  return std::move(
      Arg::positional("participant").with_value_name("PARTICIPANT").with_help("Participant name (org/namespace/app)").as_required());
}

Command with_request_signature(Command c) {
  c.with_arg(std::move(Arg::option("key").with_value_name("PATH").with_help(
         "Ed25519 private key (PKCS#8 PEM) to sign the request with: the channel owner's, or an operator's")))
      .with_arg(std::move(Arg::option("audience")
                              .with_value_name("AUDIENCE")
                              .with_env(kAudienceEnv)
                              .with_help("The Channel Manager the request is for: its `audience`, which is its "
                                         "local-name unless configured otherwise")))
      .with_arg(std::move(Arg::option("signed_request_file")
                              .with_value_name("PATH")
                              .with_help("File holding a request signed elsewhere (\"-\" reads stdin)")))
      .with_group(std::move(ArgGroup("signature", {"key", "signed_request_file"}).as_required()));
  return c;
}

Command with_grant_signature(Command c) {
  c.with_arg(std::move(Arg::option("key").with_value_name("PATH").with_help(
         "The channel owner's Ed25519 private key (PKCS#8 PEM) to sign a grant with")))
      .with_arg(std::move(Arg::option("grant_file")
                              .with_value_name("PATH")
                              .with_help("File holding a grant signed elsewhere (\"-\" reads stdin)")))
      .with_group(std::move(ArgGroup("signature", {"key", "grant_file"}).as_required()));
  return c;
}

cmc::RequestSignature request_signature(const cli::Matches& m) {
  return {m.get("key"), m.get("audience"), m.get("signed_request_file")};
}
cmc::GrantSignature grant_signature(const cli::Matches& m) { return {m.get("key"), m.get("grant_file")}; }

}  // namespace

cli::Command ChannelManagerArgs::augment(cli::Command cm) {
  Command create("create-channel");
  create.with_about("Create a channel, owned by whoever signs the request")
      .with_alias("cc")
      .with_arg(channel_arg())
      .with_arg(std::move(Arg::flag("disable_mls").with_help("Disable MLS for this channel (MLS is enabled by default)")))
      .with_arg(std::move(Arg::option("owner_callback_name")
                              .with_value_name("NAME")
                              .with_help("VORN name (org/namespace/app) at which the owner can be asked to approve "
                                         "participant changes others request without a grant")))
      .with_arg(std::move(Arg::option("ttl_seconds")
                              .with_value_name("SECONDS")
                              .with_rule(cli::u64_at_least(0))
                              .with_help("Delete the channel automatically this many seconds after creation")));
  Command del("delete-channel");
  del.with_about("Delete a channel, with a request signed by its owner or an operator").with_alias("dc").with_arg(channel_arg());
  Command add("add-participant");
  add.with_about("Add a participant to a channel, with a grant from its owner")
      .with_alias("ap")
      .with_arg(channel_arg())
      .with_arg(participant_arg());
  Command rm("delete-participant");
  rm.with_about("Remove a participant from a channel, with a grant from its owner")
      .with_alias("dp")
      .with_arg(channel_arg())
      .with_arg(participant_arg());
  Command lc("list-channels");
  lc.with_about("List all channels").with_alias("lc");
  Command lp("list-participants");
  lp.with_about("List participants in a channel").with_alias("lp").with_arg(channel_arg());
  Command did("did-key");
  did.with_about("Print the did:key of an Ed25519 private key, for example to list it in the Channel Manager's operators")
      .with_arg(std::move(Arg::option("key").with_value_name("PATH").with_help("Ed25519 private key (PKCS#8 PEM)").as_required()));

  cm.with_subcommand(with_request_signature(std::move(create)))
      .with_subcommand(with_request_signature(std::move(del)))
      .with_subcommand(with_grant_signature(std::move(add)))
      .with_subcommand(with_grant_signature(std::move(rm)))
      .with_subcommand(std::move(lc))
      .with_subcommand(std::move(lp))
      .with_subcommand(std::move(did));
  return cm;
}

std::expected<ChannelManagerArgs, cli::ReadError> ChannelManagerArgs::from_arg_matches(const cli::Matches& matches) {
  auto sub = matches.required_subcommand();
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, m] = *sub;
  auto channel = [&] { return m->required("channel"); };
  if (name == "create-channel") {
    auto c = channel();
    if (!c) return std::unexpected(c.error());
    auto ttl = m->optional_u64("ttl_seconds");
    if (!ttl) return std::unexpected(ttl.error());
    return ChannelManagerArgs{cmc::CreateChannel{*c, m->flag("disable_mls"), m->get("owner_callback_name"), *ttl,
                                                 request_signature(*m)}};
  }
  if (name == "delete-channel") {
    auto c = channel();
    if (!c) return std::unexpected(c.error());
    return ChannelManagerArgs{cmc::DeleteChannel{*c, request_signature(*m)}};
  }
  if (name == "add-participant" || name == "delete-participant") {
    auto c = channel();
    if (!c) return std::unexpected(c.error());
    auto p = m->required("participant");
    if (!p) return std::unexpected(p.error());
    if (name == "add-participant") return ChannelManagerArgs{cmc::AddParticipant{*c, *p, grant_signature(*m)}};
    return ChannelManagerArgs{cmc::DeleteParticipant{*c, *p, grant_signature(*m)}};
  }
  if (name == "list-channels") return ChannelManagerArgs{cmc::ListChannels{}};
  if (name == "list-participants") {
    auto c = channel();
    if (!c) return std::unexpected(c.error());
    return ChannelManagerArgs{cmc::ListParticipants{*c}};
  }
  if (name == "did-key") {
    auto k = m->required("key");
    if (!k) return std::unexpected(k.error());
    return ChannelManagerArgs{cmc::DidKey{*k}};
  }
  return std::unexpected(cli::ReadError::unknown_subcommand(name));
}

}  // namespace vorn::vornctl::commands
