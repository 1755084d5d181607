// The `controller` subtree of the command line and the records it is read
// into. The grammar lives here with the records so the two cannot drift; the
// controller dispatcher matches on ControllerArgs::command and hands each
// record to its command.
//
// All values are plain texts taken as given; `all` is a flag. The two filters
// of the list commands read as the empty text when not given, and `segment`
// as "default".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "vornctl/cli/parser.h"

namespace vorn::vornctl::commands {

struct ControllerNodeCommand {
  struct List {};
  std::variant<List> value;
};

struct ControllerConnectionCommand {
  struct List {
    std::string node_id;
  };
  std::variant<List> value;
};

struct ControllerRouteCommand {
  struct List {
    std::optional<std::string> node_id;  // per-node view when present
    std::string origin_node_id;
    std::string target_node_id;
    bool all = false;
  };
  std::variant<List> value;
};

struct ControllerLinkCommand {
  struct List {
    std::string origin_node_id;
    std::string target_node_id;
    bool all = false;
  };
  struct Add {
    std::string domain_a;
    std::string domain_b;
    std::string segment;
  };
  struct Remove {
    std::string domain_a;
    std::string domain_b;
    std::string segment;
  };
  std::variant<List, Add, Remove> value;
};

struct ControllerDomainCommand {
  struct List {};
  struct Add {
    std::string domain_name;
    std::string secret;
  };
  struct Remove {
    std::string domain_name;
  };
  std::variant<List, Add, Remove> value;
};

struct ControllerSegmentCommand {
  struct List {};
  struct Add {
    std::string name;
  };
  struct Remove {
    std::string name;
  };
  std::variant<List, Add, Remove> value;
};

struct ControllerNodeArgs {
  ControllerNodeCommand command;
};
struct ControllerConnectionArgs {
  ControllerConnectionCommand command;
};
struct ControllerRouteArgs {
  ControllerRouteCommand command;
};
struct ControllerLinkArgs {
  ControllerLinkCommand command;
};
struct ControllerDomainArgs {
  ControllerDomainCommand command;
};
struct ControllerSegmentArgs {
  ControllerSegmentCommand command;
};

// node, connection, route, link, domain, segment, in that order.
using ControllerCommand = std::variant<ControllerNodeArgs, ControllerConnectionArgs, ControllerRouteArgs,
                                       ControllerLinkArgs, ControllerDomainArgs, ControllerSegmentArgs>;

struct ControllerArgs {
  ControllerCommand command;

  // Adds the six subcommands and everything below them to `controller`.
  static cli::Command augment(cli::Command controller);
  // The record from the matches of `controller`.
  static std::expected<ControllerArgs, cli::ReadError> from_arg_matches(const cli::Matches& matches);
};

}  // namespace vorn::vornctl::commands
