#include "vornctl/commands/controller_args.h"

namespace vorn::vornctl::commands {

namespace {

using cli::Arg;
using cli::Command;
using cli::Matches;
using cli::ReadError;
using cli::required_positional;

Command list_command(std::string about) {
  return std::move(Command("list").with_about(std::move(about)).with_alias("ls"));
}

Arg node_filter(std::string id, std::string help) {
  Arg a = Arg::option(std::move(id));
  a.with_help(std::move(help)).with_default("");
  return a;
}

Arg all_flag(std::string help) {
  Arg a = Arg::flag("all");
  a.with_short('a').with_help(std::move(help));
  return a;
}

Arg segment_option() {
  Arg a = Arg::option("segment");
  a.with_short('s').with_help("Segment name (defaults to \"default\")").with_default("default");
  return a;
}

Command link_pair_command(std::string name, std::string about) {
  Command c(std::move(name));
  c.with_about(std::move(about))
      .with_arg(required_positional("domain_a", "First domain name"))
      .with_arg(required_positional("domain_b", "Second domain name"))
      .with_arg(segment_option());
  return c;
}

template <class T>
using Read = std::expected<T, ReadError>;

// The nested command under one of the six, which must be one of `names`.
Read<std::pair<std::string_view, const Matches*>> leaf(const Matches& m, std::initializer_list<std::string_view> names) {
  auto sub = m.required_subcommand();
  if (!sub) return std::unexpected(sub.error());
  for (std::string_view n : names)
    if (sub->first == n) return sub;
  return std::unexpected(ReadError::unknown_subcommand(sub->first));
}

Read<ControllerNodeArgs> read_node(const Matches& m) {
  auto sub = leaf(m, {"list"});
  if (!sub) return std::unexpected(sub.error());
  return ControllerNodeArgs{{ControllerNodeCommand::List{}}};
}

Read<ControllerConnectionArgs> read_connection(const Matches& m) {
  auto sub = leaf(m, {"list"});
  if (!sub) return std::unexpected(sub.error());
  auto node_id = sub->second->required("node_id");
  if (!node_id) return std::unexpected(node_id.error());
  return ControllerConnectionArgs{{ControllerConnectionCommand::List{std::move(*node_id)}}};
}

Read<ControllerRouteArgs> read_route(const Matches& m) {
  auto sub = leaf(m, {"list"});
  if (!sub) return std::unexpected(sub.error());
  const Matches& l = *sub->second;
  auto origin = l.required("origin_node_id");
  if (!origin) return std::unexpected(origin.error());
  auto target = l.required("target_node_id");
  if (!target) return std::unexpected(target.error());
  return ControllerRouteArgs{
      {ControllerRouteCommand::List{l.get("node_id"), std::move(*origin), std::move(*target), l.flag("all")}}};
}

Read<ControllerLinkArgs> read_link(const Matches& m) {
  auto sub = leaf(m, {"list", "add", "remove"});
  if (!sub) return std::unexpected(sub.error());
  const Matches& l = *sub->second;
  if (sub->first == "list") {
    auto origin = l.required("origin_node_id");
    if (!origin) return std::unexpected(origin.error());
    auto target = l.required("target_node_id");
    if (!target) return std::unexpected(target.error());
    return ControllerLinkArgs{{ControllerLinkCommand::List{std::move(*origin), std::move(*target), l.flag("all")}}};
  }
  auto a = l.required("domain_a");
  if (!a) return std::unexpected(a.error());
  auto b = l.required("domain_b");
  if (!b) return std::unexpected(b.error());
  auto segment = l.required("segment");
  if (!segment) return std::unexpected(segment.error());
  if (sub->first == "add")
    return ControllerLinkArgs{{ControllerLinkCommand::Add{std::move(*a), std::move(*b), std::move(*segment)}}};
  return ControllerLinkArgs{{ControllerLinkCommand::Remove{std::move(*a), std::move(*b), std::move(*segment)}}};
}

Read<ControllerDomainArgs> read_domain(const Matches& m) {
  auto sub = leaf(m, {"list", "add", "remove"});
  if (!sub) return std::unexpected(sub.error());
  const Matches& l = *sub->second;
  if (sub->first == "list") return ControllerDomainArgs{{ControllerDomainCommand::List{}}};
  auto name = l.required("domain_name");
  if (!name) return std::unexpected(name.error());
  if (sub->first == "remove") return ControllerDomainArgs{{ControllerDomainCommand::Remove{std::move(*name)}}};
  auto secret = l.required("secret");
  if (!secret) return std::unexpected(secret.error());
  return ControllerDomainArgs{{ControllerDomainCommand::Add{std::move(*name), std::move(*secret)}}};
}

Read<ControllerSegmentArgs> read_segment(const Matches& m) {
  auto sub = leaf(m, {"list", "add", "remove"});
  if (!sub) return std::unexpected(sub.error());
  const Matches& l = *sub->second;
  if (sub->first == "list") return ControllerSegmentArgs{{ControllerSegmentCommand::List{}}};
  auto name = l.required("name");
  if (!name) return std::unexpected(name.error());
  if (sub->first == "add") return ControllerSegmentArgs{{ControllerSegmentCommand::Add{std::move(*name)}}};
  return ControllerSegmentArgs{{ControllerSegmentCommand::Remove{std::move(*name)}}};
}

template <class Record>
Read<ControllerArgs> wrap(Read<Record> r) {
  if (!r) return std::unexpected(r.error());
  return ControllerArgs{ControllerCommand{std::move(*r)}};
}

}  // namespace

Command ControllerArgs::augment(Command controller) {
  Command node("node");
  node.with_about("Access node information through the control plane")
      .with_alias("n")
      .with_alias("nodes")
      .with_alias("instance")
      .with_subcommand(list_command("List nodes connected to the control plane"))
      .requiring_subcommand();

  Command connection("connection");
  {
    Command list = list_command("List active connections on a node");
    Arg node_id = Arg::option("node_id");
    node_id.with_short('n').with_help("ID of the node").as_required();
    list.with_arg(std::move(node_id));
    connection.with_about("Manage VORN connections via the control plane")
        .with_alias("conn")
        .with_subcommand(std::move(list))
        .requiring_subcommand();
  }

  Command route("route");
  {
    Command list = list_command(
        "List routes. With -n: routes on a specific node. Without -n: all routes at the controller");
    Arg node_id = Arg::option("node_id");
    node_id.with_short('n')
        .with_help("Show routes for a specific node (per-node view)")
        .conflicting_with({"origin_node_id", "target_node_id", "all"});
    list.with_arg(std::move(node_id))
        .with_arg(std::move(
            node_filter("origin_node_id", "Filter by source (origin) node ID (controller-wide view only)").with_short('o')))
        .with_arg(std::move(
            node_filter("target_node_id", "Filter by destination (target) node ID (controller-wide view only)")
                .with_short('t')))
        .with_arg(all_flag("Show all routes (including pending, failed, deleted). Default shows only applied"));
    route.with_about("Manage VORN routes via the control plane").with_subcommand(std::move(list)).requiring_subcommand();
  }

  Command link("link");
  {
    Command list = list_command("List all links registered at the controller");
    list.with_arg(std::move(node_filter("origin_node_id", "Filter by source (origin) node ID").with_short('o')))
        .with_arg(std::move(node_filter("target_node_id", "Filter by destination (target) node ID").with_short('t')))
        .with_arg(all_flag("Show all links (including pending, failed, deleted). Default shows only applied"));
    Command remove =
        link_pair_command("remove", "Remove a topology link between two domains (API-managed mode only)");
    remove.with_alias("rm");
    link.with_about("List links from the controller DB")
        .with_subcommand(std::move(list))
        .with_subcommand(link_pair_command("add", "Add a topology link between two domains (API-managed mode only)"))
        .with_subcommand(std::move(remove))
        .requiring_subcommand();
  }

  Command domain("domain");
  {
    Command add("add");
    add.with_about("Add a registration auth domain with a shared secret (API-managed mode only)")
        .with_arg(required_positional("domain_name", "Domain name"))
        .with_arg(required_positional("secret", "Shared secret for this domain"));
    Command remove("remove");
    remove.with_about("Remove a domain, disconnecting all its nodes (API-managed mode only)")
        .with_alias("rm")
        .with_arg(required_positional("domain_name", "Domain name"));
    domain.with_about("List domains and their nodes")
        .with_subcommand(list_command("List all domains and their nodes"))
        .with_subcommand(std::move(add))
        .with_subcommand(std::move(remove))
        .requiring_subcommand();
  }

  Command segment("segment");
  {
    Command add("add");
    add.with_about("Add a new segment (API-managed mode only)").with_arg(required_positional("name", "Segment name"));
    Command remove("remove");
    remove.with_about("Remove a segment and all its links (API-managed mode only)")
        .with_alias("rm")
        .with_arg(required_positional("name", "Segment name"));
    segment.with_about("List segments (routing domains) and their domains")
        .with_subcommand(list_command("List all segments (routing domains) and their domains"))
        .with_subcommand(std::move(add))
        .with_subcommand(std::move(remove))
        .requiring_subcommand();
  }

  controller.with_subcommand(std::move(node))
      .with_subcommand(std::move(connection))
      .with_subcommand(std::move(route))
      .with_subcommand(std::move(link))
      .with_subcommand(std::move(domain))
      .with_subcommand(std::move(segment))
      .requiring_subcommand();
  return controller;
}

std::expected<ControllerArgs, ReadError> ControllerArgs::from_arg_matches(const Matches& matches) {
  auto sub = matches.required_subcommand();
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, m] = *sub;
  if (name == "node") return wrap(read_node(*m));
  if (name == "connection") return wrap(read_connection(*m));
  if (name == "route") return wrap(read_route(*m));
  if (name == "link") return wrap(read_link(*m));
  if (name == "domain") return wrap(read_domain(*m));
  if (name == "segment") return wrap(read_segment(*m));
  return std::unexpected(ReadError::unknown_subcommand(name));
}

}  // namespace vorn::vornctl::commands
