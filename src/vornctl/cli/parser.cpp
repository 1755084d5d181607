#include "vornctl/cli/parser.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/display_width.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/utf8.h"

namespace vorn::vornctl::cli {

// ---------------------------------------------------------------------------
// Styled text.

StyledText& StyledText::push(std::string_view text, Style style) {
  if (text.empty()) return *this;
  if (!parts_.empty() && parts_.back().first == style)
    parts_.back().second += text;
  else
    parts_.emplace_back(style, std::string(text));
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  for (const auto& [style, text] : other.parts_) push(text, style);
  return *this;
}

std::string StyledText::plain() const {
  std::string out;
  for (const auto& part : parts_) out += part.second;
  return out;
}

std::string StyledText::ansi() const {
  std::string out;
  for (const auto& [style, text] : parts_) {
    const char* open = nullptr;
    switch (style) {
      case Style::Plain: break;
      case Style::Header: open = "\x1b[1m\x1b[33m"; break;
      case Style::ErrorLabel:
      case Style::Invalid: open = "\x1b[1m\x1b[31m"; break;
      case Style::Literal:
      case Style::Valid: open = "\x1b[1m\x1b[32m"; break;
      case Style::Placeholder: open = "\x1b[36m"; break;
    }
    if (open != nullptr) out += open;
    out += text;
    if (open != nullptr) out += "\x1b[0m";
  }
  return out;
}

bool colour_wanted(int fd) { return ::vorn::log::colour_wanted(fd); }

void Report::print() const {
  const int fd = to_stderr ? 2 : 1;
  const std::string out = colour_wanted(fd) ? text.ansi() : text.plain();
  std::FILE* stream = to_stderr ? stderr : stdout;
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

// ---------------------------------------------------------------------------
// Declarations.

namespace {

std::string kebab(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Rust's integer texts: an optional "+", then ASCII digits, within u64.
std::expected<std::uint64_t, std::string> read_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(base::kIntegerEmpty));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string(base::kIntegerInvalidDigit));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string(base::kIntegerInvalidDigit));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return std::unexpected(std::string(base::kIntegerTooLarge));
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

ValueRule u64_at_least(std::uint64_t min) {
  return [min](std::string_view text) -> std::optional<std::string> {
    auto value = read_u64(text);
    if (!value) return value.error();
    if (*value < min)
      return std::to_string(*value) + " is not in " + std::to_string(min) + "..=" +
             std::to_string(std::numeric_limits<std::uint64_t>::max());
    return std::nullopt;
  };
}

Arg Arg::option(std::string id) {
  Arg a;
  a.long_name = kebab(id);
  a.value_name = upper(id);
  a.id = std::move(id);
  return a;
}

Arg Arg::flag(std::string id) {
  Arg a;
  a.kind = ArgKind::Flag;
  a.long_name = kebab(id);
  a.id = std::move(id);
  return a;
}

Arg Arg::positional(std::string id) {
  Arg a;
  a.kind = ArgKind::Positional;
  a.value_name = upper(id);
  a.id = std::move(id);
  return a;
}

Arg& Arg::with_short(char c) {
  short_name = c;
  return *this;
}
Arg& Arg::with_long(std::string name) {
  long_name = std::move(name);
  return *this;
}
Arg& Arg::with_value_name(std::string name) {
  value_name = std::move(name);
  return *this;
}
Arg& Arg::with_help(std::string text) {
  help = std::move(text);
  return *this;
}
Arg& Arg::with_default(std::string value) {
  default_value = std::move(value);
  return *this;
}
Arg& Arg::with_env(std::string variable) {
  env = std::move(variable);
  if (const char* v = std::getenv(env.c_str())) env_value = v;
  return *this;
}
Arg& Arg::hiding_env_value() {
  hide_env_value = true;
  return *this;
}
Arg& Arg::hiding_default() {
  hide_default = true;
  return *this;
}
Arg& Arg::as_required() {
  required = true;
  return *this;
}
Arg& Arg::as_global() {
  global = true;
  return *this;
}
Arg& Arg::conflicting_with(std::vector<std::string> ids) {
  conflicts = std::move(ids);
  return *this;
}
Arg& Arg::with_rule(ValueRule r) {
  rule = std::move(r);
  return *this;
}

std::string Arg::display() const {
  if (kind == ArgKind::Positional && repeated) return (required ? "<" : "[") + value_name + (required ? ">..." : "]...");
  if (kind == ArgKind::Positional) return "<" + value_name + ">";
  std::string out = !long_name.empty() ? "--" + long_name : std::string("-") + short_name;
  if (kind == ArgKind::Option) out += " <" + value_name + ">";
  return out;
}

Arg required_positional(std::string id, std::string help) {
  Arg a = Arg::positional(std::move(id));
  a.with_help(std::move(help)).as_required();
  return a;
}

ArgGroup& ArgGroup::as_required() {
  required = true;
  return *this;
}

Command& Command::with_about(std::string text) {
  about = std::move(text);
  return *this;
}
Command& Command::with_alias(std::string alias) {
  aliases.push_back(std::move(alias));
  return *this;
}
Command& Command::with_heading(std::string heading) {
  next_heading = std::move(heading);
  return *this;
}
Command& Command::with_arg(Arg arg) {
  if (arg.heading.empty()) arg.heading = next_heading;
  args.push_back(std::move(arg));
  return *this;
}
Command& Command::with_group(ArgGroup group) {
  groups.push_back(std::move(group));
  return *this;
}
Command& Command::with_subcommand(Command sub) {
  subcommands.push_back(std::move(sub));
  return *this;
}
Command& Command::requiring_subcommand() {
  subcommand_required = true;
  help_when_bare = true;
  return *this;
}

const Command* Command::find_subcommand(std::string_view name_or_alias) const {
  for (const Command& c : subcommands) {
    if (c.name == name_or_alias) return &c;
    for (const std::string& a : c.aliases)
      if (a == name_or_alias) return &c;
  }
  return nullptr;
}

Command* Command::find_subcommand(std::string_view name_or_alias) {
  return const_cast<Command*>(std::as_const(*this).find_subcommand(name_or_alias));
}

// ---------------------------------------------------------------------------
// Matches and readers' errors.

ReadError ReadError::missing_argument(std::string_view id) {
  return {Kind::MissingRequiredArgument, "the following required argument was not provided: " + std::string(id)};
}
ReadError ReadError::missing_subcommand() {
  return {Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}
ReadError ReadError::unknown_subcommand(std::string_view name) {
  return {Kind::InvalidSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

std::optional<std::string> Matches::get(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end()) return std::nullopt;
  return it->second.value;
}

bool Matches::flag(std::string_view id) const {
  auto it = values_.find(id);
  return it != values_.end() && it->second.value == "true";
}

std::optional<ValueSource> Matches::source(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end()) return std::nullopt;
  return it->second.source;
}

std::optional<std::string_view> Matches::subcommand_name() const {
  if (!sub_) return std::nullopt;
  return std::string_view(sub_name_);
}

std::expected<std::string, ReadError> Matches::required(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::unexpected(ReadError::missing_argument(id));
  return std::move(*v);
}

std::expected<std::uint64_t, ReadError> Matches::required_u64(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::unexpected(ReadError::missing_argument(id));
  auto n = read_u64(*v);
  if (!n) return std::unexpected(ReadError{ReadError::Kind::InvalidValue, "invalid value '" + *v + "': " + n.error()});
  return *n;
}

std::expected<std::optional<std::uint64_t>, ReadError> Matches::optional_u64(std::string_view id) const {
  if (!get(id)) return std::optional<std::uint64_t>{};
  auto n = required_u64(id);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>{*n};
}

std::expected<std::pair<std::string_view, const Matches*>, ReadError> Matches::required_subcommand() const {
  if (!sub_) return std::unexpected(ReadError::missing_subcommand());
  return std::pair<std::string_view, const Matches*>{sub_name_, sub_.get()};
}

void Matches::set(std::string id, std::string value, ValueSource source) {
  values_[std::move(id)] = Entry{std::move(value), source};
}

void Matches::set_subcommand(std::string name, Matches matches) {
  sub_name_ = std::move(name);
  sub_ = std::make_shared<Matches>(std::move(matches));
}

void Matches::set_everywhere(const std::string& id, const std::string& value, ValueSource source) {
  if (std::find(shadowing_.begin(), shadowing_.end(), id) != shadowing_.end()) return;
  set(id, value, source);
  if (sub_) sub_->set_everywhere(id, value, source);
}

// ---------------------------------------------------------------------------
// Scopes: a command as the user meets it, with the options it inherits.

namespace {

constexpr std::size_t kTermWidth = 100;
constexpr std::size_t kTab = 2;
constexpr std::string_view kNextLineIndent = "          ";  // tab + eight
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The parser's `help` command as its own help shows it: its commands to look
// up, and nothing else (no options of its own, no -h).
const Command& help_command_definition() {
  static const Command help = [] {
    Command c("help");
    c.with_about(std::string(kHelpCommandAbout));
    Arg a = Arg::positional("command");
    a.with_value_name("COMMAND").with_help("Print help for the subcommand(s)");
    a.repeated = true;
    c.with_arg(std::move(a));
    return c;
  }();
  return help;
}

const Arg& help_arg() {
  static const Arg arg = [] {
    Arg a = Arg::flag("help");
    a.with_short('h').with_help("Print help");
    return a;
  }();
  return arg;
}

std::size_t width(std::string_view text) { return base::display_columns(text); }

struct Scope {
  const Command* cmd = nullptr;
  std::string path;              // canonical names from the root: "vornctl node route"
  std::vector<const Arg*> args;  // own, the inherited globals it does not shadow, then -h/--help
};

bool shadows(const Command& cmd, const Arg& inherited) {
  for (const Arg& a : cmd.args) {
    if (a.id == inherited.id) return true;
    if (!a.long_name.empty() && a.long_name == inherited.long_name) return true;
    if (a.short_name != 0 && a.short_name == inherited.short_name) return true;
  }
  return false;
}

Scope root_scope(const Command& root) {
  Scope s{&root, root.name, {}};
  for (const Arg& a : root.args) s.args.push_back(&a);
  s.args.push_back(&help_arg());
  return s;
}

Scope child_scope(const Scope& parent, const Command& child) {
  Scope s{&child, parent.path + " " + child.name, {}};
  for (const Arg& a : child.args) s.args.push_back(&a);
  for (const Arg* a : parent.args)
    if (a->global && !shadows(child, *a)) s.args.push_back(a);
  s.args.push_back(&help_arg());
  return s;
}

bool in_required_group(const Command& cmd, const std::string& id) {
  for (const ArgGroup& g : cmd.groups)
    if (g.required && std::find(g.members.begin(), g.members.end(), id) != g.members.end()) return true;
  return false;
}

const Arg* find_id(const Scope& s, std::string_view id) {
  for (const Arg* a : s.args)
    if (a->id == id) return a;
  return nullptr;
}

void push_arg(StyledText& t, const Arg& a) {
  if (a.kind == ArgKind::Positional) {
    t.push("<" + a.value_name + ">", Style::Placeholder);
    return;
  }
  if (!a.long_name.empty())
    t.push("--" + a.long_name, Style::Literal);
  else
    t.push(std::string("-") + a.short_name, Style::Literal);
  if (a.kind == ArgKind::Option) t.push(" ").push("<" + a.value_name + ">", Style::Placeholder);
}

StyledText group_text(const Scope& s, const ArgGroup& g) {
  StyledText t;
  t.push(g.required ? "<" : "[");
  bool first = true;
  for (const std::string& id : g.members) {
    const Arg* a = find_id(s, id);
    if (a == nullptr) continue;
    if (!first) t.push("|");
    first = false;
    push_arg(t, *a);
  }
  t.push(g.required ? ">" : "]");
  return t;
}

StyledText usage(const Scope& s) {
  StyledText t;
  t.push(s.path, Style::Literal);
  const Command& cmd = *s.cmd;
  const bool options_tag = std::any_of(s.args.begin(), s.args.end(), [&](const Arg* a) {
    return a->kind != ArgKind::Positional && a != &help_arg() && !a->required && !in_required_group(cmd, a->id);
  });
  if (options_tag) t.push(" ").push("[OPTIONS]", Style::Placeholder);
  for (const Arg* a : s.args)
    if (a->kind != ArgKind::Positional && a->required && !in_required_group(cmd, a->id)) push_arg(t.push(" "), *a);
  for (const ArgGroup& g : cmd.groups)
    if (g.required) t.push(" ").append(group_text(s, g));
  for (const Arg* a : s.args) {
    if (a->kind != ArgKind::Positional) continue;
    t.push(" ");
    if (a->repeated)
      t.push(a->display(), Style::Placeholder);
    else if (a->required)
      t.push("<" + a->value_name + ">", Style::Placeholder);
    else
      t.push("[" + a->value_name + "]", Style::Placeholder);
  }
  if (!cmd.subcommands.empty() || cmd.subcommand_required)
    t.push(" ").push(cmd.subcommand_required ? "<COMMAND>" : "[COMMAND]", Style::Placeholder);
  return t;
}

// "[env: NAME=value] [default: x] [aliases: a, b]" as help shows them.
std::string arg_notes(const Arg& a) {
  std::vector<std::string> notes;
  if (!a.env.empty()) {
    if (a.hide_env_value)
      notes.push_back("[env: " + a.env + "]");
    else
      notes.push_back("[env: " + a.env + "=" + a.env_value.value_or("") + "]");
  }
  if (a.default_value && !a.default_value->empty() && !a.hide_default) {
    const std::string& d = *a.default_value;
    const bool spaced = std::any_of(d.begin(), d.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
    notes.push_back("[default: " + (spaced ? "\"" + d + "\"" : d) + "]");
  }
  if (!a.possible_values.empty() && a.kind != ArgKind::Flag) {
    std::string pv = "[possible values: ";
    for (std::size_t i = 0; i < a.possible_values.size(); ++i) pv += (i ? ", " : "") + a.possible_values[i];
    notes.push_back(pv + "]");
  }
  std::string out;
  for (const std::string& n : notes) out += (out.empty() ? "" : " ") + n;
  return out;
}

std::string command_notes(const Command& c) {
  if (c.aliases.empty()) return {};
  std::string out = "[aliases: ";
  for (std::size_t i = 0; i < c.aliases.size(); ++i) out += (i ? ", " : "") + c.aliases[i];
  return out + "]";
}

std::string joined(const std::string& help, const std::string& notes) {
  if (notes.empty()) return help;
  if (help.empty()) return notes;
  return help + " " + notes;
}

// The help column is put on a line of its own, for the whole section, when one
// entry's text would not fit beside the names.
bool too_wide(std::size_t taken, std::size_t text_width) {
  return kTermWidth >= taken && static_cast<double>(taken) / kTermWidth > 0.40 && text_width > kTermWidth - taken;
}

void write_args(StyledText& t, const std::vector<const Arg*>& args) {
  std::size_t longest = 2;
  for (const Arg* a : args)
    if (a->kind != ArgKind::Flag || !a->long_name.empty() || a->short_name == 0)
      longest = std::max(longest, width(a->display()));
  bool next_line = false;
  for (const Arg* a : args) {
    const std::size_t taken = longest + 2 * kTab + (a->kind == ArgKind::Positional ? 0 : 4);
    if (too_wide(taken, width(joined(a->help, arg_notes(*a))))) next_line = true;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& a = *args[i];
    if (i != 0) t.push("\n");
    t.push("  ");
    if (a.kind != ArgKind::Positional) {
      if (a.short_name != 0)
        t.push(std::string("-") + a.short_name, Style::Literal);
      else
        t.push("    ");
      if (!a.long_name.empty()) {
        if (a.short_name != 0) t.push(", ");
        t.push("--" + a.long_name, Style::Literal);
      }
      if (a.kind == ArgKind::Option) t.push(" ").push("<" + a.value_name + ">", Style::Placeholder);
    } else {
      t.push(a.display(), Style::Placeholder);
    }
    const std::string text = joined(a.help, arg_notes(a));
    if (text.empty()) continue;
    if (next_line) {
      t.push("\n").push(kNextLineIndent);
    } else {
      const std::size_t self = width(a.display());
      const std::size_t pad =
          a.kind == ArgKind::Positional || !a.long_name.empty() ? longest + kTab - self : longest + kTab + 4 - self;
      t.push(std::string(pad, ' '));
    }
    t.push(text);
  }
}

void write_commands(StyledText& t, const Command& cmd) {
  struct Entry {
    std::string name;
    std::string text;
  };
  std::vector<Entry> entries;
  for (const Command& c : cmd.subcommands) entries.push_back({c.name, joined(c.about, command_notes(c))});
  entries.push_back({"help", std::string(kHelpCommandAbout)});
  std::size_t longest = 2;
  for (const Entry& e : entries) longest = std::max(longest, width(e.name));
  bool next_line = false;
  for (const Entry& e : entries)
    if (too_wide(longest + 2 * kTab, width(e.text))) next_line = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) t.push("\n");
    t.push("  ").push(entries[i].name, Style::Literal);
    if (entries[i].text.empty()) continue;
    if (next_line)
      t.push("\n").push(kNextLineIndent);
    else
      t.push(std::string(longest + kTab - width(entries[i].name), ' '));
    t.push(entries[i].text);
  }
}

StyledText help_text(const Scope& s) {
  StyledText t;
  const Command& cmd = *s.cmd;
  if (!cmd.about.empty()) t.push(cmd.about).push("\n\n");
  t.push("Usage:", Style::Header).push(" ").append(usage(s));
  const auto section = [&](std::string_view heading) {
    t.push("\n\n").push(std::string(heading) + ":", Style::Header).push("\n");
  };
  if (!cmd.subcommands.empty()) {
    section("Commands");
    write_commands(t, cmd);
  }
  std::vector<const Arg*> positionals, options;
  std::vector<std::string> headings;
  for (const Arg* a : s.args) {
    if (!a->heading.empty()) {
      if (std::find(headings.begin(), headings.end(), a->heading) == headings.end()) headings.push_back(a->heading);
      continue;
    }
    (a->kind == ArgKind::Positional ? positionals : options).push_back(a);
  }
  if (!positionals.empty()) {
    section("Arguments");
    write_args(t, positionals);
  }
  if (!options.empty()) {
    section("Options");
    write_args(t, options);
  }
  for (const std::string& h : headings) {
    std::vector<const Arg*> under;
    for (const Arg* a : s.args)
      if (a->heading == h) under.push_back(a);
    section(h);
    write_args(t, under);
  }
  t.push("\n");
  return t;
}

// Jaro similarity, the measure behind the "a similar ... exists" tips.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> am(a.size()), bm(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(i + window + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      if (bm[j] || a[i] != b[j]) continue;
      am[i] = bm[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// Candidates more than 0.7 alike, least alike first.
std::vector<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& c : candidates)
    if (const double score = jaro(word, c); score > 0.7) scored.emplace_back(score, c);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [score, c] : scored) out.push_back(std::move(c));
  return out;
}

StyledText quoted(std::string_view text, Style style) {
  StyledText t;
  t.push("'").push(text, style).push("'");
  return t;
}

Report error_report(const Scope& s, const StyledText& message, const std::vector<StyledText>& tips = {}) {
  Report r{2, true, {}};
  r.text.push("error:", Style::ErrorLabel).push(" ").append(message);
  if (!tips.empty()) {
    r.text.push("\n");
    for (const StyledText& tip : tips) r.text.push("\n  ").push("tip:", Style::Valid).push(" ").append(tip);
  }
  r.text.push("\n\n").push("Usage:", Style::Header).push(" ").append(usage(s));
  r.text.push("\n\nFor more information, try '").push("--help", Style::Literal).push("'.\n");
  return r;
}

Report help_report(const Scope& s, bool as_error) {
  return Report{as_error ? 2 : 0, as_error, help_text(s)};
}

StyledText text_of(std::string_view plain) {
  StyledText t;
  t.push(plain);
  return t;
}

Report unexpected_argument(const Scope& s, std::string_view word, std::vector<StyledText> tips = {}) {
  StyledText m;
  m.push("unexpected argument ").append(quoted(word, Style::Invalid)).push(" found");
  return error_report(s, m, tips);
}

Report unrecognized_subcommand(const Scope& s, std::string_view word) {
  StyledText m;
  m.push("unrecognized subcommand ").append(quoted(word, Style::Invalid));
  std::vector<std::string> names;
  for (const Command& c : s.cmd->subcommands) names.push_back(c.name);
  // `help` is a command only of a level that has commands: below `help`
  // itself, or a command without any, there is none to point to.
  if (!s.cmd->subcommands.empty()) names.push_back("help");
  const auto alike = similar(word, names);
  std::vector<StyledText> tips;
  if (alike.size() == 1) {
    tips.push_back(StyledText().push("a similar subcommand exists: ").append(quoted(alike[0], Style::Valid)));
  } else if (!alike.empty()) {
    StyledText tip;
    tip.push("some similar subcommands exist: ");
    for (std::size_t i = 0; i < alike.size(); ++i) tip.push(i ? ", " : "").append(quoted(alike[i], Style::Valid));
    tips.push_back(tip);
  }
  return error_report(s, m, tips);
}

// An option as the value messages name it: its long form when it has one,
// whichever form was typed.
std::string option_name(const Arg& a) {
  if (a.long_name.empty()) return std::string("-") + a.short_name;
  return "--" + a.long_name;
}

Report value_required(const Scope& s, const Arg& a) {
  StyledText m;
  m.push("a value is required for ").append(quoted(option_name(a), Style::Literal));
  m.push(" but none was supplied");
  return error_report(s, m);
}

Report invalid_value(const Scope& s, const Arg& a, std::string_view value, const std::optional<std::string>& reason) {
  StyledText m;
  m.push("invalid value ").append(quoted(value, Style::Invalid)).push(" for ");
  m.append(quoted(a.kind == ArgKind::Positional ? a.display() : option_name(a), Style::Literal));
  if (reason) m.push(": " + *reason);
  if (!a.possible_values.empty()) {
    m.push("\n  [possible values: ");
    for (std::size_t i = 0; i < a.possible_values.size(); ++i) m.push(i ? ", " : "").push(a.possible_values[i], Style::Valid);
    m.push("]");
  }
  return error_report(s, m);
}

bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

class Parser {
 public:
  Parser(const Command& root, std::span<const std::string> words) : root_(root), words_(words) {}

  std::expected<Matches, Report> run() {
    Matches m;
    const Scope s = root_scope(root_);
    // Every value is text: a word that is not UTF-8 is refused before any is read.
    for (const std::string& w : words_)
      if (!base::is_valid_utf8(w))
        return std::unexpected(error_report(s, text_of("invalid UTF-8 was detected in one or more arguments")));
    if (auto r = parse_level(s, m, 0); !r) return std::unexpected(std::move(r.error()));
    // Global options: the value given deepest on the line, else the
    // environment, else the default; every level sees it.
    for (const auto& [id, def] : global_defs_) {
      if (auto it = globals_.find(id); it != globals_.end()) {
        m.set_everywhere(id, it->second.value, ValueSource::CommandLine);
        continue;
      }
      auto env = env_value(*def.arg);
      if (!env) return std::unexpected(invalid_value(def.scope, *def.arg, *def.arg->env_value, std::nullopt));
      if (*env) {
        m.set_everywhere(id, **env, ValueSource::Env);
      } else if (def.arg->default_value) {
        m.set_everywhere(id, *def.arg->default_value, ValueSource::Default);
      }
    }
    return m;
  }

 private:
  struct GlobalDef {
    const Arg* arg;
    Scope scope;
  };
  struct GlobalValue {
    std::string value;
    int depth;
  };

  // The variable's value for this argument: none, the value, or a refusal (a
  // flag's variable must say "true" or "false", an option's must pass its rule).
  static std::expected<std::optional<std::string>, std::optional<std::string>> env_value(const Arg& a) {
    if (a.env.empty() || !a.env_value) return std::optional<std::string>{};
    const std::string& v = *a.env_value;
    if (a.kind == ArgKind::Flag) {
      if (v == "true") return std::optional<std::string>{"true"};
      if (v == "false") return std::optional<std::string>{};
      return std::unexpected(std::optional<std::string>{});
    }
    if (a.rule)
      if (auto refusal = a.rule(v)) return std::unexpected(refusal);
    return std::optional<std::string>{v};
  }

  std::expected<void, Report> set_value(const Scope& s, Matches& m, const Arg& a, std::string value, int depth,
                                        std::vector<const Arg*>& given) {
    if (a.kind != ArgKind::Flag && a.rule)
      if (auto refusal = a.rule(value)) return std::unexpected(invalid_value(s, a, value, refusal));
    const bool repeated = a.global ? (globals_.contains(a.id) && globals_[a.id].depth == depth)
                                   : m.source(a.id) == ValueSource::CommandLine;
    if (repeated) {
      StyledText msg;
      msg.push("the argument ").append(quoted(a.display(), Style::Literal)).push(" cannot be used multiple times");
      return std::unexpected(error_report(s, msg));
    }
    if (a.global) {
      globals_[a.id] = GlobalValue{std::move(value), depth};
      if (!global_defs_.contains(a.id)) global_defs_.emplace(a.id, GlobalDef{&a, s});
    } else {
      m.set(a.id, std::move(value), ValueSource::CommandLine);
    }
    given.push_back(&a);
    return {};
  }

  const Arg* find_long(const Scope& s, std::string_view name) const {
    for (const Arg* a : s.args)
      if (a->kind != ArgKind::Positional && !a->long_name.empty() && a->long_name == name) return a;
    return nullptr;
  }
  const Arg* find_short(const Scope& s, char c) const {
    for (const Arg* a : s.args)
      if (a->kind != ArgKind::Positional && a->short_name == c) return a;
    return nullptr;
  }

  Report unknown_long(const Scope& s, std::string_view name) const {
    std::vector<std::string> longs;
    for (const Arg* a : s.args)
      if (!a->long_name.empty()) longs.push_back(a->long_name);
    const auto alike = similar(name, longs);
    std::vector<StyledText> tips;
    if (!alike.empty())
      tips.push_back(StyledText().push("a similar argument exists: ").append(quoted("--" + alike.back(), Style::Valid)));
    return unexpected_argument(s, "--" + std::string(name), tips);
  }

  // `help [COMMAND]...`: the help of this command or of one below it. The
  // parser's own `help` is a command of every level that has commands, so
  // `help help` (at any level) is the help of that command.
  std::expected<void, Report> help_command(const Scope& s) {
    Scope target = s;
    for (; pos_ < words_.size(); ++pos_) {
      const std::string& w = words_[pos_];
      if (looks_like_option(w)) return std::unexpected(unexpected_argument(target, w));
      const Command* sub = target.cmd->find_subcommand(w);
      if (sub == nullptr && w == "help" && !target.cmd->subcommands.empty()) {
        const Command& def = help_command_definition();
        const Scope help{&def, target.path + " help", {&def.args.front()}};
        if (pos_ + 1 < words_.size()) {
          const std::string& next = words_[pos_ + 1];
          return std::unexpected(looks_like_option(next) ? unexpected_argument(help, next)
                                                         : unrecognized_subcommand(help, next));
        }
        return std::unexpected(help_report(help, false));
      }
      if (sub == nullptr) return std::unexpected(unrecognized_subcommand(target, w));
      target = child_scope(target, *sub);
    }
    return std::unexpected(help_report(target, false));
  }

  std::expected<void, Report> parse_level(const Scope& s, Matches& m, int depth) {
    const Command& cmd = *s.cmd;
    std::vector<const Arg*> positionals;
    for (const Arg& a : cmd.args)
      if (a.kind == ArgKind::Positional) positionals.push_back(&a);
    for (const Arg* a : s.args)
      if (a->global && !global_defs_.contains(a->id)) global_defs_.emplace(a->id, GlobalDef{a, s});
    std::size_t next_positional = 0;
    std::vector<const Arg*> given;
    bool trailing = false;
    bool chose_subcommand = false;

    while (pos_ < words_.size()) {
      const std::string& w = words_[pos_];
      if (!trailing && w == "--") {
        trailing = true;
        ++pos_;
        continue;
      }
      if (!trailing && w.starts_with("--")) {
        ++pos_;
        const std::size_t eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const Arg* a = find_long(s, name);
        if (a == nullptr) return std::unexpected(unknown_long(s, name));
        if (a == &help_arg()) return std::unexpected(help_report(s, false));
        if (a->kind == ArgKind::Flag) {
          if (eq != std::string::npos) {
            StyledText msg;
            msg.push("unexpected value ").append(quoted(w.substr(eq + 1), Style::Invalid)).push(" for ");
            msg.append(quoted("--" + a->long_name, Style::Literal)).push(" found; no more were expected");
            return std::unexpected(error_report(s, msg));
          }
          if (auto r = set_value(s, m, *a, "true", depth, given); !r) return r;
          continue;
        }
        std::string value;
        if (eq != std::string::npos) {
          value = w.substr(eq + 1);
        } else if (pos_ < words_.size() && !looks_like_option(words_[pos_])) {
          value = words_[pos_++];
        } else {
          return std::unexpected(value_required(s, *a));
        }
        if (auto r = set_value(s, m, *a, std::move(value), depth, given); !r) return r;
        continue;
      }
      if (!trailing && looks_like_option(w)) {
        ++pos_;
        for (std::size_t i = 1; i < w.size(); ++i) {
          const Arg* a = find_short(s, w[i]);
          if (a == nullptr) {
            std::vector<StyledText> tips;
            if (next_positional < positionals.size())
              tips.push_back(StyledText()
                                 .push("to pass ")
                                 .append(quoted(w, Style::Valid))
                                 .push(" as a value, use ")
                                 .append(quoted("-- " + w, Style::Valid)));
            return std::unexpected(unexpected_argument(s, std::string("-") + w[i], tips));
          }
          if (a == &help_arg()) return std::unexpected(help_report(s, false));
          if (a->kind == ArgKind::Flag) {
            if (auto r = set_value(s, m, *a, "true", depth, given); !r) return r;
            continue;
          }
          std::string rest = w.substr(i + 1);
          if (rest.starts_with('=')) rest.erase(0, 1);
          std::string value;
          if (i + 1 < w.size()) {
            value = std::move(rest);
          } else if (pos_ < words_.size() && !looks_like_option(words_[pos_])) {
            value = words_[pos_++];
          } else {
            return std::unexpected(value_required(s, *a));
          }
          if (auto r = set_value(s, m, *a, std::move(value), depth, given); !r) return r;
          break;
        }
        continue;
      }
      if (!trailing && !cmd.subcommands.empty()) {
        if (w == "help" && cmd.find_subcommand("help") == nullptr) {
          ++pos_;
          return help_command(s);
        }
        if (const Command* sub = cmd.find_subcommand(w)) {
          ++pos_;
          Matches child;
          for (const Arg* a : s.args)
            if (a->global && shadows(*sub, *a)) child.mark_shadowing(a->id);
          if (auto r = parse_level(child_scope(s, *sub), child, depth + 1); !r) return r;
          m.set_subcommand(sub->name, std::move(child));
          chose_subcommand = true;
          break;
        }
        if (next_positional >= positionals.size()) return std::unexpected(unrecognized_subcommand(s, w));
      }
      if (next_positional < positionals.size()) {
        const Arg& a = *positionals[next_positional++];
        ++pos_;
        if (a.rule)
          if (auto refusal = a.rule(w)) return std::unexpected(invalid_value(s, a, w, refusal));
        m.set(a.id, w, ValueSource::CommandLine);
        given.push_back(&a);
        continue;
      }
      return std::unexpected(unexpected_argument(s, w));
    }

    // This level's own options from the environment, then their defaults.
    for (const Arg& a : cmd.args) {
      if (a.global || m.get(a.id)) continue;
      auto env = env_value(a);
      if (!env) return std::unexpected(invalid_value(s, a, *a.env_value, env.error()));
      if (*env)
        m.set(a.id, **env, ValueSource::Env);
      else if (a.default_value)
        m.set(a.id, *a.default_value, ValueSource::Default);
    }

    if (!chose_subcommand && cmd.subcommand_required) {
      if (cmd.help_when_bare && given.empty()) return std::unexpected(help_report(s, true));
      {
        StyledText msg;
        msg.append(quoted(s.path, Style::Invalid)).push(" requires a subcommand but one was not provided");
        msg.push("\n  [subcommands: ");
        for (const Command& c : cmd.subcommands) msg.push(c.name, Style::Valid).push(", ");
        msg.push("help", Style::Valid).push("]");
        return std::unexpected(error_report(s, msg));
      }
    }

    if (auto r = check_conflicts(s, given); !r) return r;
    return check_required(s, m);
  }

  // Ids that may not stand beside `a`: its own list, those that list it, and
  // the other members of its single-choice groups.
  static std::set<std::string> conflicts_of(const Scope& s, const Arg& a) {
    std::set<std::string> out(a.conflicts.begin(), a.conflicts.end());
    for (const Arg* other : s.args)
      if (std::find(other->conflicts.begin(), other->conflicts.end(), a.id) != other->conflicts.end())
        out.insert(other->id);
    for (const ArgGroup& g : s.cmd->groups) {
      if (g.multiple || std::find(g.members.begin(), g.members.end(), a.id) == g.members.end()) continue;
      for (const std::string& member : g.members)
        if (member != a.id) out.insert(member);
    }
    return out;
  }

  std::expected<void, Report> check_conflicts(const Scope& s, const std::vector<const Arg*>& given) const {
    for (const Arg* a : given) {
      const auto against = conflicts_of(s, *a);
      std::vector<const Arg*> clashing;
      for (const Arg* other : given)
        if (other != a && against.contains(other->id) &&
            std::find(clashing.begin(), clashing.end(), other) == clashing.end())
          clashing.push_back(other);
      if (clashing.empty()) continue;
      StyledText msg;
      msg.push("the argument ").append(quoted(a->display(), Style::Invalid)).push(" cannot be used with");
      if (clashing.size() == 1) {
        msg.push(" ").append(quoted(clashing[0]->display(), Style::Invalid));
      } else {
        msg.push(":");
        for (const Arg* c : clashing) msg.push("\n  ").push(c->display(), Style::Invalid);
      }
      return std::unexpected(error_report(s, msg));
    }
    return {};
  }

  std::expected<void, Report> check_required(const Scope& s, const Matches& m) const {
    const Command& cmd = *s.cmd;
    std::vector<StyledText> missing;
    for (const Arg& a : cmd.args)
      if (a.kind != ArgKind::Positional && a.required && !m.get(a.id) && !a.global)
        missing.push_back(StyledText().push(a.display(), Style::Valid));
    for (const ArgGroup& g : cmd.groups) {
      if (!g.required) continue;
      const bool any = std::any_of(g.members.begin(), g.members.end(), [&](const std::string& id) {
        return m.get(id).has_value() || globals_.contains(id);
      });
      if (!any) missing.push_back(group_text(s, g));
    }
    for (const Arg& a : cmd.args)
      if (a.kind == ArgKind::Positional && a.required && !m.get(a.id))
        missing.push_back(StyledText().push(a.display(), Style::Valid));
    if (missing.empty()) return {};
    StyledText msg;
    msg.push("the following required arguments were not provided:");
    for (const StyledText& t : missing) msg.push("\n  ").append(t);
    return std::unexpected(error_report(s, msg));
  }

  const Command& root_;
  std::span<const std::string> words_;
  std::size_t pos_ = 0;
  std::map<std::string, GlobalValue> globals_;
  std::map<std::string, GlobalDef> global_defs_;
};

}  // namespace

std::expected<Matches, Report> parse(const Command& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}

StyledText render_help(const Command& root, std::span<const std::string> path) {
  Scope s = root_scope(root);
  for (const std::string& name : path) {
    const Command* sub = s.cmd->find_subcommand(name);
    if (sub == nullptr) break;
    s = child_scope(s, *sub);
  }
  return help_text(s);
}

Report read_error_report(const Command& root, const ReadError& error) {
  return error_report(root_scope(root), text_of(error.message));
}

}  // namespace vorn::vornctl::cli
