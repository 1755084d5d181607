// The command line as a user meets it: every parse error with its exact report
// and status, the records each accepted line reads into, the environment
// fallbacks, and the help of the root and of a few commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "vornctl/cli/dispatch.h"
#include "vornctl/cli/grammar.h"

namespace vorn::vornctl::cli {
namespace {

// The variables the definition reads; each test starts with none of them set.
const char* const kVariables[] = {"VORNCTL_CONFIG",
                                  "VORNCTL_COMMON_OPTS_BASIC_AUTH_CREDS",
                                  "VORNCTL_COMMON_OPTS_SERVER",
                                  "VORNCTL_COMMON_OPTS_TIMEOUT",
                                  "VORNCTL_COMMON_OPTS_TLS_INSECURE_SKIP_VERIFY",
                                  "VORNCTL_COMMON_OPTS_TLS_CA_FILE",
                                  "VORNCTL_COMMON_OPTS_TLS_CERT_FILE",
                                  "VORNCTL_COMMON_OPTS_TLS_KEY_FILE",
                                  "VORNCTL_VORN_ENDPOINT"};

// The kVariables list is cleared before and after each test here, so a value from the developer's
// shell can't pass for a default or show up in a help text. Tests can therefore call setenv freely
// and leave the variable set. A variable the definition starts to read has to join kVariables, or
// a value set outside would leak into these results.
class Grammar : public ::testing::Test {
 protected:
  // unsetenv on a name that is not set succeeds and changes nothing, so this can run twice in a
  // row, as it does between two tests.
  void SetUp() override {
    for (const char* v : kVariables) ::unsetenv(v);
  }
  // TearDown also runs after a failed ASSERT has returned early from the test body, so variables
  // set halfway through a test are still removed.
  void TearDown() override { SetUp(); }
};

// "error: <message>" with the usage block and the help line.
std::string report(const std::string& message, const std::string& usage) {
  // The message may span several lines: a tip or a list of missing arguments belongs to it and
  // comes before the blank line above the usage. The usage is passed without the word "Usage:" but
  // with the program name, as in "vornctl version [OPTIONS]".
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// One row is a command line, the variables present while it is parsed, and the whole report
// expected. The status and the stream are not in the row because they are the same for the whole
// table.
struct ErrorCase {
  // The words after the program name; "vornctl" itself is not passed to parse.
  std::vector<std::string> args;
  // Empty for a row that depends on the line alone. The loop sets these just before the parse and
  // removes them just after.
  std::map<std::string, std::string> env;
  // Compared as a whole, so blank lines, indents and the final newline count too.
  std::string text;
};

// The usage in a report is that of the command the parser was at when it gave up. An unknown word
// after `node` shows the usage of `node`, while a bad flag value typed before `version` shows the
// root's. A bad value from the environment is also reported with the root's usage, although the
// line names `version`.
TEST_F(Grammar, EveryParseErrorHasItsReportAndStatusTwo) {
  // The command stands in square brackets because the root may go without one; a group such as
  // `node` shows <COMMAND> instead.
  const std::string kRoot = "vornctl [OPTIONS] [COMMAND]";
  // The largest unsigned 64-bit number, 2^64 - 1. It is the upper end of the range quoted for
  // --callback-timeout, and ConfigSetAndLoginReadTheirFields checks that this very value is
  // accepted.
  const std::string kMax = "18446744073709551615";
  // In the conflict rows the option typed first is named first: `-n X -a` blames --node-id against
  // --all, and `-o Y -n X -t Z` stops at the first clash, --origin-node-id against --node-id. A
  // word that starts with a dash is not taken as a value, so `-n --all` reports a missing value
  // for --node-id. `nod` is close enough to `node` to earn a tip, while `bogus` earns none.
  const std::vector<ErrorCase> cases = {
      {{"bogus"}, {}, report("unrecognized subcommand 'bogus'", kRoot)},
      {{"nod"}, {}, report("unrecognized subcommand 'nod'\n\n  tip: a similar subcommand exists: 'node'", kRoot)},
      {{"node", "bogus"}, {}, report("unrecognized subcommand 'bogus'", "vornctl node [OPTIONS] <COMMAND>")},
      // --config belongs to the root only.
      {{"node", "route", "list", "--config", "c.yaml"},
       {},
       report("unexpected argument '--config' found", "vornctl node route list [OPTIONS]")},
      {{"--tls-ca-file", "ca.pem"},
       {},
       report("unexpected argument '--tls-ca-file' found\n\n  tip: a similar argument exists: '--tls.ca_file'", kRoot)},
      {{"version", "extra"}, {}, report("unexpected argument 'extra' found", "vornctl version [OPTIONS]")},
      {{"config", "set", "server", "a", "b"},
       {},
       report("unexpected argument 'b' found", "vornctl config set server [OPTIONS] <VALUE>")},
      {{"controller", "link", "list", "-n", "X"},
       {},
       report("unexpected argument '-n' found", "vornctl controller link list [OPTIONS]")},
      {{"config", "set", "server", "-x"},
       {},
       report("unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'",
              "vornctl config set server [OPTIONS] <VALUE>")},
      {{"--config"}, {}, report("a value is required for '--config' but none was supplied", kRoot)},
      {{"node", "route", "list", "--server"},
       {},
       report("a value is required for '--server' but none was supplied", "vornctl node route list [OPTIONS]")},
      {{"controller", "connection", "list", "-n", "--all"},
       {},
       report("a value is required for '--node-id' but none was supplied",
              "vornctl controller connection list [OPTIONS] --node-id <NODE_ID>")},
      {{"--tls.insecure_skip_verify=yes", "version"},
       {},
       report("unexpected value 'yes' for '--tls.insecure_skip_verify' found; no more were expected", kRoot)},
      {{"version"},
       {{"VORNCTL_COMMON_OPTS_TLS_INSECURE_SKIP_VERIFY", "1"}},
       report("invalid value '1' for '--tls.insecure_skip_verify'\n  [possible values: true, false]", kRoot)},
      {{"login", "--client-id", "X", "--discovery-uri", "Y", "--callback-timeout", "0"},
       {},
       report("invalid value '0' for '--callback-timeout': 0 is not in 1.." + std::string("=") + kMax,
              "vornctl login [OPTIONS] --client-id <CLIENT_ID> --discovery-uri <DISCOVERY_URI>")},
      {{"login", "--client-id", "X", "--discovery-uri", "Y", "--callback-timeout", "soon"},
       {},
       report("invalid value 'soon' for '--callback-timeout': invalid digit found in string",
              "vornctl login [OPTIONS] --client-id <CLIENT_ID> --discovery-uri <DISCOVERY_URI>")},
      {{"login"},
       {},
       report("the following required arguments were not provided:\n  --client-id <CLIENT_ID>\n"
              "  --discovery-uri <DISCOVERY_URI>",
              "vornctl login [OPTIONS] --client-id <CLIENT_ID> --discovery-uri <DISCOVERY_URI>")},
      {{"login", "--discovery-uri", "Y"},
       {},
       report("the following required arguments were not provided:\n  --client-id <CLIENT_ID>",
              "vornctl login [OPTIONS] --client-id <CLIENT_ID> --discovery-uri <DISCOVERY_URI>")},
      {{"config", "set", "tls-cert", "cert.pem"},
       {},
       report("the following required arguments were not provided:\n  <KEY_FILE>",
              "vornctl config set tls-cert [OPTIONS] <CERT_FILE> <KEY_FILE>")},
      {{"config", "set", "server"},
       {},
       report("the following required arguments were not provided:\n  <VALUE>",
              "vornctl config set server [OPTIONS] <VALUE>")},
      {{"controller", "domain", "add", "d1"},
       {},
       report("the following required arguments were not provided:\n  <SECRET>",
              "vornctl controller domain add [OPTIONS] <DOMAIN_NAME> <SECRET>")},
      {{"controller", "segment", "add"},
       {},
       report("the following required arguments were not provided:\n  <NAME>",
              "vornctl controller segment add [OPTIONS] <NAME>")},
      {{"controller", "connection", "list"},
       {},
       report("the following required arguments were not provided:\n  --node-id <NODE_ID>",
              "vornctl controller connection list [OPTIONS] --node-id <NODE_ID>")},
      {{"vorn", "start", "-c", "node.yaml", "--endpoint", "0.0.0.0:1"},
       {},
       report("the argument '--config <CONFIG>' cannot be used with '--endpoint <ENDPOINT>'",
              "vornctl vorn start [OPTIONS]")},
      {{"controller", "route", "list", "-n", "X", "-a"},
       {},
       report("the argument '--node-id <NODE_ID>' cannot be used with '--all'",
              "vornctl controller route list [OPTIONS]")},
      {{"controller", "route", "list", "-o", "Y", "-n", "X", "-t", "Z"},
       {},
       report("the argument '--origin-node-id <ORIGIN_NODE_ID>' cannot be used with '--node-id <NODE_ID>'",
              "vornctl controller route list [OPTIONS]")},
      {{"--server", "a", "--server", "b"}, {}, report("the argument '--server <SERVER>' cannot be used multiple times", kRoot)},
      {{"node", "--server", "x"},
       {},
       report("'vornctl node' requires a subcommand but one was not provided\n"
              "  [subcommands: route, connection, help]",
              "vornctl node [OPTIONS] <COMMAND>")},
      {{"help", "bogus"}, {}, report("unrecognized subcommand 'bogus'", kRoot)},
      {{"config", "set", "server", "h\xff:1"}, {}, report("invalid UTF-8 was detected in one or more arguments", kRoot)},
  };
  // The rows share one process and its environment, so a row has to leave no variable behind for
  // the next one.
  for (const ErrorCase& c : cases) {
    // The last argument, 1, tells setenv to replace a value that is already there.
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    // The variables are read during this call, so they must be set before it and are no longer
    // needed once it returns.
    auto parsed = Cli::parse(c.args);
    // Removed before the first assertion, because a failed ASSERT leaves the function at once.
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
    // This has to be an ASSERT: error() may only be called when there is no value. A row that
    // parses by mistake ends the test here, and the rows after it are not tried.
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(c.args);
    // These are EXPECTs, so a wrong status still lets the text be compared, and the printed words
    // say which row failed.
    EXPECT_EQ(parsed.error().status, 2) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(parsed.error().to_stderr) << ::testing::PrintToString(c.args);
    // plain() gives the text without colour codes; ColouredReportsCarryTheSameText ties the
    // coloured form to it.
    EXPECT_EQ(parsed.error().text.plain(), c.text) << ::testing::PrintToString(c.args);
  }
}

// A command that needs a nested one, given bare, prints its own help as the error.
TEST_F(Grammar, ABareGroupCommandPrintsItsHelpWithStatusTwo) {
  // Help prints the current value of most variables, so the parser's help and the one rendered
  // from this definition match only when both are made under the same environment. The fixture has
  // cleared it here.
  const Command def = Cli::definition();
  // Aliases are mixed in (`n conn`, `c link`, `cm`) because the help must appear however the group
  // was named. An option on the line changes the outcome: `node --server x` in the error table
  // gets a "requires a subcommand" report instead of help.
  const std::vector<std::vector<std::string>> lines = {
      {"config"}, {"config", "set"}, {"node"}, {"node", "route"}, {"n", "conn"}, {"vorn"}, {"cm"}, {"bench"},
      {"controller"}, {"controller", "route"}, {"c", "link"}};
  for (const auto& line : lines) {
    auto parsed = Cli::parse(line);
    // Help comes back through the error side of the result, like a parse error. The caller tells
    // the two apart by status and to_stderr, not by has_value().
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(line);
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_TRUE(parsed.error().to_stderr);
    const std::string text = parsed.error().text.plain();
    // The leading blank line means that something, the description, stands above the usage. An
    // error report would pass this check as well, since report() builds the same sequence, so the
    // next check is needed to tell help from an error.
    EXPECT_TRUE(text.find("\n\nUsage: vornctl ") != std::string::npos) << text;
    // Searching for "error:" and finding nothing shows that the text is the help alone, without an
    // error line around it.
    EXPECT_EQ(text.find("error:"), std::string::npos) << text;
  }
  // The help asked for goes to standard output with status 0, at any depth.
  for (const auto& line : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"help", "node", "route"}, {"controller", "route", "list", "-h"},
           {"controller", "help", "link"}, {"s", "start", "--help"}}) {
    // Help that was asked for is no command to run, so it too arrives as an error value, only with
    // status 0 and meant for standard output.
    auto parsed = Cli::parse(line);
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(line);
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_FALSE(parsed.error().to_stderr);
  }
  // `help node route` must give the same text as rendering that path directly. The words after
  // `help` are thus looked up as a path from the root: first `node`, then `route` inside it.
  EXPECT_EQ(Cli::parse(std::vector<std::string>{"help", "node", "route"}).error().text.plain(),
            render_help(def, std::vector<std::string>{"node", "route"}).plain());
}

// The parser's `help` is a command too: `help help`, at the root or below, is its
// help, on standard output; a word after it names no command of `help`.
TEST_F(Grammar, HelpOfTheHelpCommandIsItsOwnHelp) {
  // Builds the expected text from the path of the command that owns this `help`. With "vornctl
  // controller" the usage reads "vornctl controller help [COMMAND]...". There is no [OPTIONS] and
  // no options section, unlike the help of ordinary commands.
  const auto help_of_help = [](const std::string& path) {
    return "Print this message or the help of the given subcommand(s)\n\nUsage: " + path +
           " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
  };
  // `controller help help` and `help controller help` must agree, since both mean the `help` that
  // belongs to `controller`. In the last row the alias `c` is typed, yet the usage shows the full
  // name `controller`.
  const std::vector<std::pair<std::vector<std::string>, std::string>> asked = {
      {{"help", "help"}, "vornctl"},
      {{"controller", "help", "help"}, "vornctl controller"},
      {{"help", "controller", "help"}, "vornctl controller"},
      {{"c", "route", "help", "help"}, "vornctl controller route"},
  };
  // The second half of a pair is only the path; help_of_help turns it into the full text for the
  // comparison.
  for (const auto& [line, path] : asked) {
    auto parsed = Cli::parse(line);
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(line);
    EXPECT_EQ(parsed.error().status, 0) << ::testing::PrintToString(line);
    EXPECT_FALSE(parsed.error().to_stderr);
    EXPECT_EQ(parsed.error().text.plain(), help_of_help(path)) << ::testing::PrintToString(line);
  }
  // A word past a command without commands names none: no tip points back
  // at `help`, which is no command there.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"help", "help", "node"}, report("unrecognized subcommand 'node'", "vornctl help [COMMAND]...")},
      {{"help", "help", "help"}, report("unrecognized subcommand 'help'", "vornctl help [COMMAND]...")},
      {{"controller", "help", "help", "help"},
       report("unrecognized subcommand 'help'", "vornctl controller help [COMMAND]...")},
      {{"help", "version", "help"}, report("unrecognized subcommand 'help'", "vornctl version [OPTIONS]")},
      {{"help", "version", "helo"}, report("unrecognized subcommand 'helo'", "vornctl version [OPTIONS]")},
  };
  // Lookups that go one word too far. The usage belongs to the last command that was found: `help
  // version help` gets as far as `version`, so the usage of `version` is shown and not the root's.
  for (const auto& [line, text] : refused) {
    auto extra = Cli::parse(line);
    ASSERT_FALSE(extra.has_value()) << ::testing::PrintToString(line);
    EXPECT_EQ(extra.error().status, 2) << ::testing::PrintToString(line);
    // The whole text is compared, so a tip added by mistake, say for `helo`, would fail here.
    EXPECT_EQ(extra.error().text.plain(), text) << ::testing::PrintToString(line);
  }
}

// Takes the arguments of the chosen command out of the variant. std::get throws when the line was
// read as another command, and the test fails on that exception. The line must name a command, so
// this does not suit the empty line. The result is a copy and does not depend on the temporary Cli
// it came from.
template <class T>
T command_of(const Cli& cli) {
  return std::get<T>(*cli.command);
}

// For lines that must be accepted. It reports with EXPECT because gtest's ASSERT macros need a
// function that returns void, and this one returns the record.
Cli parsed(const std::vector<std::string>& args) {
  auto cli = Cli::parse(args);
  // On failure the parser's own report is printed after the words, so the log says why the line
  // was refused.
  EXPECT_TRUE(cli.has_value()) << ::testing::PrintToString(args) << (cli ? "" : cli.error().text.plain());
  // The record is moved out of the local result; after a refusal an empty Cli stands in for it so
  // that there is something to return.
  return cli ? std::move(*cli) : Cli{};
}

// An alias must lead to the same record type as the full name. Aliases exist at several levels and
// can be combined, so the lines mix them, as in `i route ls` beside `node route list`.
TEST_F(Grammar, AliasesReadAsTheirCommands) {
  // An empty line is accepted at the root and simply holds no command, whereas a bare group such
  // as `node` is refused.
  EXPECT_FALSE(parsed({}).command.has_value());
  EXPECT_TRUE(std::holds_alternative<NodeRouteArgs>(command_of<NodeArgs>(parsed({"i", "route", "ls"})).command));
  EXPECT_TRUE(std::holds_alternative<NodeRouteArgs>(command_of<NodeArgs>(parsed({"node", "route", "list"})).command));
  EXPECT_TRUE(std::holds_alternative<NodeConnectionArgs>(command_of<NodeArgs>(parsed({"n", "conn", "ls"})).command));
  EXPECT_TRUE(std::holds_alternative<NodeConnectionArgs>(
      command_of<NodeArgs>(parsed({"instance", "connection", "list"})).command));
  EXPECT_TRUE(std::holds_alternative<ConfigArgs::List>(command_of<ConfigArgs>(parsed({"config", "ls"})).command));
  EXPECT_TRUE(std::holds_alternative<VersionArgs>(*parsed({"version"}).command));
  // `s` stands for `vorn`, so the record inside must be VornArgs.
  const auto start = command_of<VornArgs>(parsed({"s", "start", "-c", "node.yaml"})).start;
  EXPECT_EQ(start.config, "node.yaml");
  // This holds only because the fixture cleared VORNCTL_VORN_ENDPOINT, which would otherwise fill
  // the field.
  EXPECT_FALSE(start.endpoint.has_value());

  using namespace commands;
  // Both levels vary here: `c` and `ctrl` for the controller, `n`, `nodes` and `instance` for its
  // node command, and `ls` or `list` at the end.
  for (const auto& line : std::vector<std::vector<std::string>>{{"controller", "n", "ls"},
                                                                {"c", "nodes", "list"},
                                                                {"ctrl", "instance", "ls"}}) {
    const auto c = command_of<ControllerArgs>(parsed(line)).command;
    EXPECT_TRUE(std::holds_alternative<ControllerNodeArgs>(c)) << ::testing::PrintToString(line);
  }
  // For connections -n is required, unlike in the route list, where it is one of several optional
  // filters.
  const auto conn = std::get<ControllerConnectionArgs>(command_of<ControllerArgs>(parsed({"c", "conn", "ls", "-n", "X"})).command);
  EXPECT_EQ(std::get<ControllerConnectionCommand::List>(conn.command.value).node_id, "X");
}

// Covers what a field holds when its option is absent, next to what it holds when given. The
// records nest, so the helpers below unwrap them level by level.
TEST_F(Grammar, ControllerRecordsTakeTheirDefaultsAndValues) {
  using namespace commands;
  // Goes from the Cli to the controller's arguments, then to the route arguments, then to the List
  // alternative. A line that lands anywhere else makes std::get throw.
  const auto route_list = [](const std::vector<std::string>& line) {
    const auto c = command_of<ControllerArgs>(parsed(line)).command;
    return std::get<ControllerRouteCommand::List>(std::get<ControllerRouteArgs>(c).command.value);
  };
  // With no options node_id is an empty optional while the two filters are empty strings. Code
  // that reads the record can tell an absent node_id from an empty one, but not an absent filter
  // from an empty one.
  auto bare = route_list({"controller", "route", "list"});
  EXPECT_FALSE(bare.node_id.has_value());
  EXPECT_EQ(bare.origin_node_id, "");
  EXPECT_EQ(bare.target_node_id, "");
  EXPECT_FALSE(bare.all);
  // These three may stand together. It is -n that clashes in the error table, once with -a and
  // once with -o.
  auto filtered = route_list({"controller", "route", "ls", "-o", "Y", "-t", "Z", "-a"});
  EXPECT_EQ(filtered.origin_node_id, "Y");
  EXPECT_EQ(filtered.target_node_id, "Z");
  EXPECT_TRUE(filtered.all);
  // A default does not count as given: -n alone stands beside the filters' defaults.
  EXPECT_EQ(route_list({"controller", "route", "list", "--node-id=X"}).node_id, "X");

  // Returns the whole variant, not one alternative, because the lines below use add, remove and
  // list.
  const auto link = [](const std::vector<std::string>& line) {
    return std::get<ControllerLinkArgs>(command_of<ControllerArgs>(parsed(line)).command).command.value;
  };
  // The two domains are told apart by position alone: the first word fills domain_a, the second
  // domain_b.
  const auto add = std::get<ControllerLinkCommand::Add>(link({"controller", "link", "add", "a", "b"}));
  EXPECT_EQ(add.domain_a, "a");
  EXPECT_EQ(add.domain_b, "b");
  // Not typed, so it comes from the option's default, the one the help of `link add` shows as
  // [default: default].
  EXPECT_EQ(add.segment, "default");
  // `rm` reads as Remove, and a typed -s replaces the default segment.
  const auto rm = std::get<ControllerLinkCommand::Remove>(link({"controller", "link", "rm", "a", "b", "-s", "s1"}));
  EXPECT_EQ(rm.segment, "s1");
  const auto list = std::get<ControllerLinkCommand::List>(link({"controller", "link", "ls", "-a"}));
  EXPECT_TRUE(list.all);

  const auto domain = std::get<ControllerDomainArgs>(
      command_of<ControllerArgs>(parsed({"controller", "domain", "add", "d1", "s3cret"})).command);
  // The secret is a plain second word after the domain name; the error table shows that leaving it
  // out is refused.
  const auto d = std::get<ControllerDomainCommand::Add>(domain.command.value);
  EXPECT_EQ(d.domain_name, "d1");
  EXPECT_EQ(d.secret, "s3cret");
  const auto segment =
      std::get<ControllerSegmentArgs>(command_of<ControllerArgs>(parsed({"controller", "segment", "rm", "g"})).command);
  EXPECT_EQ(std::get<ControllerSegmentCommand::Remove>(segment.command.value).name, "g");
  // add has no alias.
  EXPECT_FALSE(Cli::parse(std::vector<std::string>{"controller", "link", "a", "x", "y"}).has_value());
}

// These commands take their values as text and pass them on unjudged. The exception is
// --callback-timeout, which is parsed as a number and checked against its range.
TEST_F(Grammar, ConfigSetAndLoginReadTheirFields) {
  // Unwraps `config set` down to the variant that has one alternative per setting.
  const auto set = [](const std::vector<std::string>& line) {
    return std::get<SetArgs>(command_of<ConfigArgs>(parsed(line)).command).value;
  };
  EXPECT_EQ(std::get<SetArgs::Server>(set({"config", "set", "server", "h:1"})).value, "h:1");
  // Certificate first, key second; swapping the words would swap the files without an error from
  // the grammar.
  const auto cert = std::get<SetArgs::TlsCert>(set({"config", "set", "tls-cert", "c.pem", "k.pem"}));
  EXPECT_EQ(cert.cert_file, "c.pem");
  EXPECT_EQ(cert.key_file, "k.pem");
  // The grammar takes any text; the config command judges it.
  EXPECT_EQ(std::get<SetArgs::TlsInsecureSkipVerify>(set({"config", "set", "tls-insecure-skip-verify", "TRUE"})).value,
            "TRUE");
  // The text is kept whole with both colons; splitting user from password is not done here.
  EXPECT_EQ(std::get<SetArgs::BasicAuthCreds>(set({"config", "set", "basic-auth-creds", "u:p:q"})).value, "u:p:q");

  // Only the two required options are typed, so the other two fields must come from their
  // defaults.
  const auto login = command_of<LoginArgs>(parsed({"login", "--client-id", "X", "--discovery-uri", "Y"}));
  EXPECT_EQ(login.client_id, "X");
  EXPECT_EQ(login.discovery_uri, "Y");
  EXPECT_EQ(login.redirect_uri, "http://127.0.0.1:8250/callback");
  EXPECT_EQ(login.callback_timeout, 300u);
  // 1 is the smallest value allowed, as 0 is refused in the error table. This line also shows the
  // `--name=value` form for required options.
  EXPECT_EQ(command_of<LoginArgs>(parsed({"login", "--client-id=X", "--discovery-uri=Y", "--callback-timeout", "1"}))
                .callback_timeout,
            1u);
  // The top of the range must survive unchanged, which a signed or narrower type on the way could
  // not manage.
  EXPECT_EQ(command_of<LoginArgs>(parsed({"login", "--client-id", "X", "--discovery-uri", "Y", "--callback-timeout",
                                          "18446744073709551615"}))
                .callback_timeout,
            18446744073709551615u);
}

// A global option may stand before the command or after it and lands in the same record. The
// variables set in the second half stay set to the end of the test, so the later lines are parsed
// with the earlier ones present as well.
TEST_F(Grammar, GlobalOptionsStandAtAnyDepthAndFallBackToTheEnvironment) {
  const auto before = parsed({"-b", "u:p", "node", "route", "list"});
  EXPECT_EQ(before.global.basic_auth_creds, "u:p");
  EXPECT_EQ(parsed({"node", "route", "list", "-b", "u:p"}).global.basic_auth_creds, "u:p");
  // A short option may be joined to its value without a space: -bu:p gives "u:p".
  EXPECT_EQ(parsed({"node", "route", "list", "-bu:p"}).global.basic_auth_creds, "u:p");
  EXPECT_EQ(parsed({"controller", "route", "list", "--server=h:1"}).global.server, "h:1");
  // An empty word is still a value. Only a --server with nothing after it is refused, as the error
  // table shows.
  EXPECT_EQ(parsed({"--server", "", "version"}).global.server, "");
  // --config is accepted here because it comes before the command; after `node route list` the
  // same option is an unexpected argument.
  EXPECT_EQ(parsed({"--config", "c.yaml", "node", "route", "list"}).global.config, "c.yaml");
  // Given at the root and again deeper: the deeper one counts.
  EXPECT_EQ(parsed({"--server", "a", "controller", "node", "list", "--server", "b"}).global.server, "b");
  // The flag needs no value and must not swallow the next word, so --tls.ca_file after it is still
  // read as an option.
  const auto flags = parsed({"controller", "segment", "list", "--tls.insecure_skip_verify", "--tls.ca_file", "ca.pem"});
  EXPECT_TRUE(flags.global.tls_insecure_skip_verify);
  EXPECT_EQ(flags.global.tls_ca_file, "ca.pem");
  EXPECT_FALSE(flags.global.tls_cert_file.has_value());

  ::setenv("VORNCTL_COMMON_OPTS_SERVER", "from-env:1", 1);
  EXPECT_EQ(parsed({"version"}).global.server, "from-env:1");
  // The variable is still set here, so this shows that the typed value wins over it.
  EXPECT_EQ(parsed({"version", "--server", "from-line:2"}).global.server, "from-line:2");
  ::setenv("VORNCTL_COMMON_OPTS_TLS_INSECURE_SKIP_VERIFY", "false", 1);
  // The variable's text counts, not its mere presence: "false" leaves the flag off. "1" is refused
  // in the error table.
  EXPECT_FALSE(parsed({"version"}).global.tls_insecure_skip_verify);
  ::setenv("VORNCTL_COMMON_OPTS_TLS_INSECURE_SKIP_VERIFY", "true", 1);
  EXPECT_TRUE(parsed({"version"}).global.tls_insecure_skip_verify);
  ::setenv("VORNCTL_CONFIG", "env.yaml", 1);
  EXPECT_EQ(parsed({"version"}).global.config, "env.yaml");
  ::setenv("VORNCTL_VORN_ENDPOINT", "0.0.0.0:4000", 1);
  // This option belongs to `start` alone, so its value lands in the command's record and not among
  // the globals.
  EXPECT_EQ(command_of<VornArgs>(parsed({"vorn", "start"})).start.endpoint, "0.0.0.0:4000");
  // Only what is typed conflicts: the variable beside -c passes, and the
  // command takes the file.
  const auto both = command_of<VornArgs>(parsed({"vorn", "start", "-c", "node.yaml"})).start;
  // The error table refuses the same pair when both are typed. Here one comes from the
  // environment, so both fields are filled.
  EXPECT_EQ(both.config, "node.yaml");
  EXPECT_EQ(both.endpoint, "0.0.0.0:4000");
}

TEST_F(Grammar, EachCommandHasItsDefaultEndpoint) {
  // The result is copied into a std::string, so it does not depend on the Cli, which is gone when
  // the lambda returns.
  const auto endpoint = [](const std::vector<std::string>& line) {
    return std::string(default_endpoint(*parsed(line).command));
  };
  // The controller commands talk to another service than the node commands do, hence the different
  // port.
  EXPECT_EQ(endpoint({"controller", "node", "list"}), "127.0.0.1:50051");
  EXPECT_EQ(endpoint({"node", "route", "list"}), "127.0.0.1:46358");
  EXPECT_EQ(endpoint({"version"}), "127.0.0.1:46358");
  EXPECT_EQ(endpoint({"login", "--client-id", "x", "--discovery-uri", "y"}), "127.0.0.1:46358");
  // The record is built by hand because a bare `cm` or `bench` yields help and no command to ask
  // about.
  EXPECT_EQ(default_endpoint(Commands{commands::ChannelManagerArgs{}}), "127.0.0.1:10356");
  EXPECT_EQ(default_endpoint(Commands{commands::BenchArgs{}}), "127.0.0.1:46358");
}

// The help texts: sections, order, aliases, environment notes, and the
// credentials variable's value never shown.
TEST_F(Grammar, HelpTexts) {
  ::setenv("VORNCTL_COMMON_OPTS_BASIC_AUTH_CREDS", "admin:hunter2", 1);
  ::setenv("VORNCTL_COMMON_OPTS_SERVER", "10.0.0.1:5", 1);
  // The two variables above are set before this point so that the help can show one value and must
  // hide the other.
  const Command def = Cli::definition();
  const std::string globals =
      "Global Options:\n"
      "  -b, --basic-auth-creds <BASIC_AUTH_CREDS>\n"
      "          Basic auth credentials (username:password) [env: VORNCTL_COMMON_OPTS_BASIC_AUTH_CREDS]\n"
      "      --server <SERVER>\n"
      "          VORN gRPC control API endpoint (host:port) [env: VORNCTL_COMMON_OPTS_SERVER=10.0.0.1:5]\n"
      "      --timeout <TIMEOUT>\n"
      "          gRPC request timeout (e.g. 15s, 1m) [env: VORNCTL_COMMON_OPTS_TIMEOUT=]\n"
      "      --tls.insecure_skip_verify\n"
      "          Use TLS but skip server certificate verification [env: VORNCTL_COMMON_OPTS_TLS_INSECURE_SKIP_VERIFY=]\n"
      "      --tls.ca_file <TLS_CA_FILE>\n"
      "          Path to TLS CA certificate [env: VORNCTL_COMMON_OPTS_TLS_CA_FILE=]\n"
      "      --tls.cert_file <TLS_CERT_FILE>\n"
      "          Path to client TLS certificate [env: VORNCTL_COMMON_OPTS_TLS_CERT_FILE=]\n"
      "      --tls.key_file <TLS_KEY_FILE>\n"
      "          Path to client TLS key [env: VORNCTL_COMMON_OPTS_TLS_KEY_FILE=]\n";
  // The root lists its own --config first under the same heading. The heading is therefore written
  // out here, and the shared block is appended without its first 16 characters, the length of
  // "Global Options:" and the line break.
  EXPECT_EQ(render_help(def).plain(),
            "VORN control CLI\n"
            "\n"
            "Usage: vornctl [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  version          Print version information\n"
            "  config           Manage vornctl configuration\n"
            "  node             Commands to interact with VORN nodes directly [aliases: n, instance, i]\n"
            "  controller       Commands to interact with the VORN Control Plane [aliases: c, ctrl]\n"
            "  vorn             Commands for managing a local VORN instance [aliases: s]\n"
            "  channel-manager  Commands to interact with the Channel Manager service [aliases: cm]\n"
            "  bench            Benchmark VORN messaging performance\n"
            "  login            OIDC authentication\n"
            "  help             Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n"
            "\n"
            "Global Options:\n"
            "      --config <CONFIG>\n"
            "          Path to vornctl configuration file [env: VORNCTL_CONFIG=]\n" +
                globals.substr(std::string("Global Options:\n").size()));
  // This --config is the start command's own, with -c for short, and names another file than the
  // root's. The root's does not appear, since the shared block leaves it out.
  EXPECT_EQ(render_help(def, std::vector<std::string>{"vorn", "start"}).plain(),
            "Start a local VORN instance\n"
            "\n"
            "Usage: vornctl vorn start [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -c, --config <CONFIG>      Path to YAML configuration file\n"
            "      --endpoint <ENDPOINT>  Server endpoint override [env: VORNCTL_VORN_ENDPOINT=]\n"
            "  -h, --help                 Print help\n"
            "\n" +
                globals);
  // Positional arguments get a section of their own above the options, in the order in which they
  // must be typed.
  EXPECT_EQ(render_help(def, std::vector<std::string>{"controller", "link", "add"}).plain(),
            "Add a topology link between two domains (API-managed mode only)\n"
            "\n"
            "Usage: vornctl controller link add [OPTIONS] <DOMAIN_A> <DOMAIN_B>\n"
            "\n"
            "Arguments:\n"
            "  <DOMAIN_A>  First domain name\n"
            "  <DOMAIN_B>  Second domain name\n"
            "\n"
            "Options:\n"
            "  -s, --segment <SEGMENT>  Segment name (defaults to \"default\") [default: default]\n"
            "  -h, --help               Print help\n"
            "\n" +
                globals);
  // Aliases are listed next to the full name, and the parser's own `help` closes the list of
  // commands.
  EXPECT_EQ(render_help(def, std::vector<std::string>{"controller"}).plain(),
            "Commands to interact with the VORN Control Plane\n"
            "\n"
            "Usage: vornctl controller [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  node        Access node information through the control plane [aliases: n, nodes, instance]\n"
            "  connection  Manage VORN connections via the control plane [aliases: conn]\n"
            "  route       Manage VORN routes via the control plane\n"
            "  link        List links from the controller DB\n"
            "  domain      List domains and their nodes\n"
            "  segment     List segments (routing domains) and their domains\n"
            "  help        Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n"
            "\n" +
                globals);
  // The empty path is the root. The search is for the password alone, so showing it without the
  // user name would be caught too.
  for (const auto& path : std::vector<std::vector<std::string>>{{}, {"login"}, {"controller", "route", "list"}})
    EXPECT_EQ(render_help(def, path).plain().find("hunter2"), std::string::npos);
}

// Colour only where asked for: the plain text is the coloured one without its codes.
TEST_F(Grammar, ColouredReportsCarryTheSameText) {
  // An unknown command is enough for this test: its report has both coloured words, "error:" and
  // "Usage:".
  auto r = Cli::parse(std::vector<std::string>{"bogus"});
  ASSERT_FALSE(r.has_value());
  const std::string ansi = r.error().text.ansi();
  // Bold, then red, then the word, then the reset code; "Usage:" has yellow in place of red. The
  // reset right after the word keeps the colour from running on into the message.
  EXPECT_NE(ansi.find("\x1b[1m\x1b[31merror:\x1b[0m"), std::string::npos);
  EXPECT_NE(ansi.find("\x1b[1m\x1b[33mUsage:\x1b[0m"), std::string::npos);
  std::string stripped;
  // Drops the colour codes by hand. In "\x1b[1m\x1b[31merror:" the first escape at 0 jumps to the
  // 'm' at 3, the second at 4 jumps to the 'm' at 8, and copying starts with the 'e' at 9.
  for (std::size_t i = 0; i < ansi.size(); ++i) {
    if (ansi[i] == '\x1b') {
      // Lands on the closing 'm' itself; the loop's own increment then steps past it.
      i = ansi.find('m', i);
      continue;
    }
    stripped += ansi[i];
  }
  EXPECT_EQ(stripped, r.error().text.plain());
}

}  // namespace
}  // namespace vorn::vornctl::cli
