// The command-line parser of vornctl: a declared tree of commands, the parse
// of an argument list against it, and the help and error reports it prints.
//
// A tree is built from values: a Command holds its Args, its ArgGroups and its
// nested Commands, in the order help shows them. Who builds it: the grammar of
// each command (cli/grammar.cpp, commands/controller_args.cpp, and the
// channel-manager and bench subtrees), each adding its part to the command it
// is handed. parse() walks the words once; it returns the Matches of the root
// (each level holding the Matches of the nested command chosen under it), or
// the Report that ends the process: a help text (status 0, standard output),
// or an error report (status 2, standard error) made of "error:", the message,
// the usage of the command where it arose and "For more information, try
// '--help'.".
//
// Rules the parser keeps, whatever the tree:
// - A global Arg is accepted at its own command and at every depth below it,
//   and its value is seen from every level's Matches; an Arg of a nested
//   command with the same id shadows it there.
// - An option takes its value as the next word, or after "=" (long) or
//   attached (short, "-bvalue" or "-b=value"); a word that starts with "-"
//   (other than "-" alone) is never taken as a value. "--" ends the options.
// - Each Arg is given at most once per command level.
// - An environment fallback counts only when the option is absent from the
//   command line; it is read when the Arg is declared. It satisfies a required
//   Arg but never makes a conflict: only what the user typed conflicts.
// - A command that requires a nested command prints its help (status 2) when
//   nothing follows it, and reports the missing command when only options do.
// - Every command answers -h/--help; every command with nested commands has a
//   `help` command that prints its own or a nested command's help.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::vornctl::cli {

// ---------------------------------------------------------------------------
// Text with styles: help and error reports are built once and printed plain or
// coloured, depending on the stream they go to.

enum class Style : std::uint8_t { Plain, Header, ErrorLabel, Literal, Placeholder, Valid, Invalid };

class StyledText {
 public:
  StyledText& push(std::string_view text, Style style = Style::Plain);
  StyledText& append(const StyledText& other);
  std::string plain() const;
  // ANSI colours: headers and "Usage:" bold yellow, "error:" bold red, names
  // bold green, value placeholders cyan, valid values bold green, invalid ones
  // bold red.
  std::string ansi() const;
  bool empty() const { return parts_.empty(); }

 private:
  std::vector<std::pair<Style, std::string>> parts_;
};

// Whether a stream gets colours: NO_COLOR switches them off, CLICOLOR_FORCE
// (other than "0") on; CLICOLOR=0 and TERM=dumb off; else only on a terminal.
bool colour_wanted(int fd);

// ---------------------------------------------------------------------------
// Declarations.

// A value rule: nothing for an accepted value, else the reason it is refused
// (shown after "invalid value '<v>' for '<option>': ").
using ValueRule = std::function<std::optional<std::string>(std::string_view)>;

// Unsigned 64-bit decimal integers from `min` up: an optional "+" then digits.
ValueRule u64_at_least(std::uint64_t min = 0);

enum class ArgKind : std::uint8_t { Option, Flag, Positional };

struct Arg {
  std::string id;
  ArgKind kind = ArgKind::Option;
  char short_name = 0;
  std::string long_name;   // without the dashes; empty for positionals
  std::string value_name;  // shown as <VALUE_NAME>
  std::string help;
  std::optional<std::string> default_value;
  std::string env;                       // fallback variable, empty for none
  std::optional<std::string> env_value;  // its value, read at declaration
  bool hide_env_value = false;
  bool hide_default = false;  // a default help must not show (a secret's)
  bool required = false;
  bool global = false;
  bool repeated = false;  // a positional shown as taking every word left: [NAME]...
  std::vector<std::string> conflicts;  // ids that may not be given with this one
  std::vector<std::string> possible_values;
  ValueRule rule;
  std::string heading;  // help section; empty is "Options" / "Arguments"

  // `--id-in-kebab-case <ID_IN_UPPER_CASE>`.
  static Arg option(std::string id);
  // `--id-in-kebab-case`, no value; reads as a boolean.
  static Arg flag(std::string id);
  // The next bare word, shown as <ID_IN_UPPER_CASE>.
  static Arg positional(std::string id);

  Arg& with_short(char c);
  Arg& with_long(std::string name);
  Arg& with_value_name(std::string name);
  Arg& with_help(std::string text);
  Arg& with_default(std::string value);
  // Reads the variable now; help shows its value unless hide_env_value().
  Arg& with_env(std::string variable);
  Arg& hiding_env_value();
  Arg& hiding_default();
  Arg& as_required();
  Arg& as_global();
  Arg& conflicting_with(std::vector<std::string> ids);
  Arg& with_rule(ValueRule rule);

  // How reports name it: "--long <VALUE>", "--long" for a flag, "<VALUE>".
  std::string display() const;
};

// A required positional with its help text (none shown when empty).
Arg required_positional(std::string id, std::string help = {});

// Arguments of which at most one may be given (`multiple` lifts that), and at
// least one when `required`.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
  bool required = false;
  bool multiple = false;

  ArgGroup(std::string id, std::vector<std::string> members) : id(std::move(id)), members(std::move(members)) {}
  ArgGroup& as_required();
};

struct Command {
  std::string name;
  std::string about;
  std::vector<std::string> aliases;  // visible: help lists them
  std::vector<Arg> args;
  std::vector<ArgGroup> groups;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool help_when_bare = false;
  std::string next_heading;  // given to the Args added after it

  explicit Command(std::string name) : name(std::move(name)) {}

  Command& with_about(std::string text);
  Command& with_alias(std::string alias);
  Command& with_heading(std::string heading);
  Command& with_arg(Arg arg);
  Command& with_group(ArgGroup group);
  Command& with_subcommand(Command sub);
  // A nested command must follow; with nothing after this command, its help.
  Command& requiring_subcommand();

  const Command* find_subcommand(std::string_view name_or_alias) const;
  Command* find_subcommand(std::string_view name_or_alias);
};

// ---------------------------------------------------------------------------
// Results.

enum class ValueSource : std::uint8_t { CommandLine, Env, Default };

// What a reader of Matches reports when the matches do not hold what its
// record needs; the entry turns it into an error report with the root's usage.
struct ReadError {
  enum class Kind : std::uint8_t { MissingRequiredArgument, MissingSubcommand, InvalidSubcommand, InvalidValue };
  Kind kind;
  std::string message;

  static ReadError missing_argument(std::string_view id);  // "the following required argument was not provided: <id>"
  static ReadError missing_subcommand();                  // "a subcommand is required but one was not provided"
  static ReadError unknown_subcommand(std::string_view name);  // "the subcommand '<name>' wasn't recognized"
};

// The values of one command level, global options included, and the nested
// command chosen under it.
class Matches {
 public:
  // The value given, from the environment or by default; nothing when none.
  std::optional<std::string> get(std::string_view id) const;
  // True when the flag was given (or its variable said "true").
  bool flag(std::string_view id) const;
  std::optional<ValueSource> source(std::string_view id) const;

  // The chosen nested command by its name (aliases already resolved).
  std::optional<std::string_view> subcommand_name() const;
  const Matches* subcommand_matches() const { return sub_.get(); }

  // Readers' helpers, failing with the reader texts above.
  std::expected<std::string, ReadError> required(std::string_view id) const;
  std::expected<std::uint64_t, ReadError> required_u64(std::string_view id) const;
  std::expected<std::optional<std::uint64_t>, ReadError> optional_u64(std::string_view id) const;
  std::expected<std::pair<std::string_view, const Matches*>, ReadError> required_subcommand() const;

  // For the parser (and tests building matches by hand).
  void set(std::string id, std::string value, ValueSource source);
  void set_subcommand(std::string name, Matches matches);
  // Sets the value here and in every nested level (global options), down to
  // a level whose own argument of that id shadows it.
  void set_everywhere(const std::string& id, const std::string& value, ValueSource source);
  // `id` names this level's own argument, which shadows an inherited global.
  void mark_shadowing(std::string id) { shadowing_.push_back(std::move(id)); }

 private:
  struct Entry {
    std::string value;
    ValueSource source;
  };
  std::map<std::string, Entry, std::less<>> values_;
  std::string sub_name_;
  std::shared_ptr<Matches> sub_;
  std::vector<std::string> shadowing_;
};

// The parser's last word: a help text or an error report.
struct Report {
  int status = 0;  // 0 for help, 2 for an error
  bool to_stderr = false;
  StyledText text;

  // Writes the text to its stream, coloured when the stream wants it.
  void print() const;
};

// Parses `args` (the words after the program name) against `root`.
std::expected<Matches, Report> parse(const Command& root, std::span<const std::string> args);

// The help of `root`, or of the command at `path` (canonical names) below it.
StyledText render_help(const Command& root, std::span<const std::string> path = {});

// A reader's error as the parser reports it, with the root's usage.
Report read_error_report(const Command& root, const ReadError& error);

}  // namespace vorn::vornctl::cli
