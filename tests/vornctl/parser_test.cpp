// The parser on a small tree of its own, shaped like the subtrees other
// commands declare: a required single-choice group, an option of a nested
// command that shadows a global one, a global option of a subtree, a value
// rule whose reason reaches the report, a default help must not show, and
// repeats.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "vornctl/cli/parser.h"

namespace vorn::vornctl::cli {
namespace {

// Judges by the last character alone: for "3", '3' - '0' is 3 and 3 % 2 is 1, so the text comes
// back as the reason; for "4" nullopt accepts. Emptiness is tested first because back() on an
// empty view is undefined.
std::optional<std::string> even_only(std::string_view v) {
  if (v.empty() || (v.back() - '0') % 2 != 0) return std::string("not even: '") + std::string(v) + "'";
  return std::nullopt;
}

Command tree() {
  Command root("tool");
  root.with_about("A tool").with_heading("Global Options");
  root.with_arg(std::move(Arg::option("server").with_help("Where to").as_global()));
  root.with_heading("");

  Command sign("sign");
  // Ids are written with an underscore and typed with a dash: signed_file is looked up under that
  // name but given as --signed-file. Neither key nor signed_file is required by itself; only the
  // group over both is, so one of them must come and the two exclude each other.
  sign.with_about("Sign something")
      .with_alias("sg")
      .with_arg(required_positional("item", "What to sign"))
      .with_arg(std::move(Arg::option("key").with_value_name("PATH").with_help("Key file")))
      .with_arg(std::move(Arg::option("audience").with_env("TOOL_TEST_AUDIENCE").with_help("For whom")))
      .with_arg(std::move(Arg::option("signed_file").with_value_name("PATH").with_help("Signed elsewhere")))
      .with_group(std::move(ArgGroup("signature", {"key", "signed_file"}).as_required()));

  Command run("run");
  // This server shares its id with the root's global option but has a default of its own, so
  // reading it from run's matches must never yield the root's value.
  run.with_about("Run it")
      .with_arg(std::move(Arg::option("server").with_help("Its own server").with_default("http://127.0.0.1:1")))
      .with_arg(std::move(Arg::option("count").with_rule(u64_at_least(0)).with_default("1").with_help("How many")))
      .with_arg(std::move(Arg::option("size").with_rule(even_only).with_default("2").with_help("How big")))
      .with_arg(std::move(Arg::option("secret").with_default("s3cret-default").hiding_default().with_help("Shh")))
      .with_arg(std::move(Arg::option("msgs").with_short('n').with_default("10").with_help("Messages")))
      .with_arg(std::move(Arg::flag("reliable").with_help("Reliably")));
  Command bench("bench");
  // Being global here, log_level is accepted at bench and at run below it, but not before the word
  // bench.
  bench.with_about("Bench it")
      .with_arg(std::move(Arg::option("log_level").with_default("info").with_help("Log level").as_global()))
      .with_subcommand(std::move(run))
      .requiring_subcommand();
  // The tree is put together from the inside out: run went into bench above, and bench goes into
  // the root only now that it is complete. The locals are moved from here and must not be read
  // again.
  root.with_subcommand(std::move(sign)).with_subcommand(std::move(bench));
  return root;
}

// Gives the whole text of a refusal, blank lines and closing hint included, so a comparison with
// it also catches a change of layout.
std::string report(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

TEST(Parser, GroupsShadowingSubtreeGlobalsAndRules) {
  ::unsetenv("TOOL_TEST_AUDIENCE");
  // Built while the variable is unset, so audience has no value from the environment in any parse
  // of this tree.
  const Command t = tree();
  // Returns the matches by value, since the parse result ends with the lambda. A refusal is
  // recorded together with the words and the error's text.
  const auto ok = [&](std::vector<std::string> words) {
    auto m = parse(t, words);
    EXPECT_TRUE(m.has_value()) << ::testing::PrintToString(words) << (m ? "" : m.error().text.plain());
    return m ? *m : Matches{};
  };
  // Every refusal must carry status 2. An unexpected success yields an empty string, which makes
  // the caller's comparison fail as well.
  const auto fails = [&](std::vector<std::string> words) {
    auto m = parse(t, words);
    EXPECT_FALSE(m.has_value()) << ::testing::PrintToString(words);
    if (m) return std::string();
    EXPECT_EQ(m.error().status, 2);
    return m.error().text.plain();
  };
  // The required group stands as one choice in angle brackets, ahead of the positional; audience,
  // which is optional, is covered by [OPTIONS].
  const std::string sign_usage = "tool sign [OPTIONS] <--key <PATH>|--signed-file <PATH>> <ITEM>";

  // Exactly one member of the required group.
  const Matches signed_here = *ok({"sg", "x", "--key", "k.pem"}).subcommand_matches();
  // The alias sg led to sign. signed_here is a copy, taken while the temporary parse it came from
  // was still alive.
  EXPECT_EQ(signed_here.get("key"), "k.pem");
  EXPECT_FALSE(signed_here.get("signed_file").has_value());
  EXPECT_EQ(fails({"sign", "x"}),
            report("the following required arguments were not provided:\n  <--key <PATH>|--signed-file <PATH>>",
                   sign_usage));
  // The message names the options in the order they were typed, so this call and the next, which
  // swaps them, expect mirrored texts.
  EXPECT_EQ(fails({"sign", "x", "--key", "k", "--signed-file", "f"}),
            report("the argument '--key <PATH>' cannot be used with '--signed-file <PATH>'", sign_usage));
  EXPECT_EQ(fails({"sign", "x", "--signed-file", "f", "--key", "k"}),
            report("the argument '--signed-file <PATH>' cannot be used with '--key <PATH>'", sign_usage));
  // Outside the group, from the environment unless given.
  ::setenv("TOOL_TEST_AUDIENCE", "from-env", 1);
  // The variable is removed again before anything is parsed, yet "from-env" is found below: the
  // value is picked up when the tree is built, not when the words are parsed.
  const Command with_env = tree();
  ::unsetenv("TOOL_TEST_AUDIENCE");
  auto aud = parse(with_env, std::vector<std::string>{"sign", "x", "--key", "k"});
  ASSERT_TRUE(aud.has_value());
  EXPECT_EQ(aud->subcommand_matches()->get("audience"), "from-env");
  EXPECT_EQ(aud->subcommand_matches()->source("audience"), ValueSource::Env);
  // A value on the command line wins over the one the tree took from the environment.
  aud = parse(with_env, std::vector<std::string>{"sign", "x", "--key", "k", "--audience", "line"});
  EXPECT_EQ(aud->subcommand_matches()->get("audience"), "line");

  // The nested command's own --server is its own; the root's stays the root's.
  const Matches both = ok({"--server", "root:1", "bench", "run", "--server", "own:2"});
  const Matches& run = *both.subcommand_matches()->subcommand_matches();
  EXPECT_EQ(both.get("server"), "root:1");
  EXPECT_EQ(run.get("server"), "own:2");
  // With no --server after run, its own default applies even though root:1 was given further up.
  EXPECT_EQ(ok({"--server", "root:1", "bench", "run"}).subcommand_matches()->subcommand_matches()->get("server"),
            "http://127.0.0.1:1");
  // A global of the subtree, before or after the nested command; its default otherwise.
  EXPECT_EQ(ok({"bench", "--log-level", "debug", "run"}).subcommand_matches()->subcommand_matches()->get("log_level"),
            "debug");
  // Given after run but read from bench's matches: a global's value also travels up to the command
  // that declares it.
  EXPECT_EQ(ok({"bench", "run", "--log-level", "trace"}).subcommand_matches()->get("log_level"), "trace");
  EXPECT_EQ(ok({"bench", "run"}).subcommand_matches()->subcommand_matches()->get("log_level"), "info");
  // The words fail at the root, which does not know bench's global, so the usage shown is the
  // root's; the next case fails inside bench and shows bench's.
  EXPECT_EQ(fails({"--log-level", "debug", "bench", "run"}),
            report("unexpected argument '--log-level' found", "tool [OPTIONS] [COMMAND]"));
  EXPECT_EQ(fails({"bench", "-n", "5", "run"}), report("unexpected argument '-n' found", "tool bench [OPTIONS] <COMMAND>"));
  // The list names help although the tree declares only run.
  EXPECT_EQ(fails({"bench", "--log-level", "debug"}),
            report("'tool bench' requires a subcommand but one was not provided\n  [subcommands: run, help]",
                   "tool bench [OPTIONS] <COMMAND>"));

  // Values: the rule's reason, integers, repeats.
  // The whole parse is kept: the nested matches live only as long as it does.
  const Matches parsed = ok({"bench", "run", "--count=+3", "-n5000", "--size", "4", "--reliable"});
  const Matches& values = *parsed.subcommand_matches()->subcommand_matches();
  // "+3" shows that a leading plus is accepted, and -n5000 below that a short option may have its
  // value attached.
  EXPECT_EQ(*values.required_u64("count"), 3u);
  EXPECT_EQ(*values.required_u64("msgs"), 5000u);
  EXPECT_TRUE(values.flag("reliable"));
  EXPECT_EQ(*values.optional_u64("size"), std::optional<std::uint64_t>{4});
  const std::string run_usage = "tool bench run [OPTIONS]";
  // The text returned by even_only follows the parser's own prefix unchanged.
  EXPECT_EQ(fails({"bench", "run", "--size", "3"}), report("invalid value '3' for '--size': not even: '3'", run_usage));
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer holds. The values are
  // attached with "=", so "-1" and the empty one still belong to --count.
  for (const char* bad : {"-1", " 1", "1.5", "18446744073709551616", ""}) {
    const std::string text = fails({"bench", "run", std::string("--count=") + bad});
    // Only the prefix is compared, which leaves the wording of each reason free.
    EXPECT_TRUE(text.starts_with(std::string("error: invalid value '") + bad + "' for '--count': ")) << text;
  }
  EXPECT_EQ(fails({"bench", "run", "--count", "1", "--count", "2"}),
            report("the argument '--count <COUNT>' cannot be used multiple times", run_usage));
  EXPECT_EQ(fails({"bench", "run", "--reliable", "--reliable"}),
            report("the argument '--reliable' cannot be used multiple times", run_usage));

  // Help shows defaults, but not the hidden one.
  const std::string help = render_help(t, std::vector<std::string>{"bench", "run"}).plain();
  EXPECT_NE(help.find("How many [default: 1]"), std::string::npos) << help;
  // The line break straight after "Shh" shows that no default note follows; the next check makes
  // sure the value stands nowhere else in the help either.
  EXPECT_NE(help.find("      --secret <SECRET>        Shh\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("s3cret-default"), std::string::npos) << help;
  EXPECT_NE(help.find("  -n, --msgs <MSGS>"), std::string::npos) << help;
  // The subtree's global sits with the options; the help option comes last.
  EXPECT_TRUE(help.ends_with("      --log-level <LOG_LEVEL>  Log level [default: info]\n  -h, --help                   Print help\n"))
      << help;
}

TEST(Parser, ReadersReportWhatTheirRecordMisses) {
  // An empty record: no command was parsed into it, so each reader has to report what is absent as
  // an error value.
  Matches m;
  EXPECT_EQ(m.required("channel").error().message, "the following required argument was not provided: channel");
  EXPECT_EQ(m.required_subcommand().error().message, "a subcommand is required but one was not provided");
  EXPECT_EQ(ReadError::unknown_subcommand("zap").message, "the subcommand 'zap' wasn't recognized");
  // An error met while reading becomes the same kind of report as a parse error, with status 2 and
  // the usage of the command passed in, here the root.
  const Report r = read_error_report(tree(), ReadError::missing_subcommand());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.text.plain(), report("a subcommand is required but one was not provided", "tool [OPTIONS] [COMMAND]"));
}

}  // namespace
}  // namespace vorn::vornctl::cli
