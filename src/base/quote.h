// Escaping text for people to read: every form the program writes text from
// outside in, side by side, so that their differences are chosen rather than
// drifted into. Callers keep thin helpers of their own (config::quoted, the
// message debug form, the log line) and take their rules from here.
//
// What all forms share: "\n", "\r" and "\t" are written as those escapes and no
// other C0 control or DEL is ever written raw, so no outside text can end a line
// or steer a terminal. They differ in:
//
//   form          quotes  \" and \\   other controls  not UTF-8, C1   used for
//   kBracedDebug  yes     escaped     \u{1b}          raw             config, auth and TLS debug forms
//   kHexDebug     yes     escaped     \x1b            raw             message debug forms
//   kLogText      no      raw         \x1b            raw             a log line's message
//   kLogValue     yes     escaped     \x1b            raw             a log field that needs quotes
//   kPeerName     no      raw         \x1b            \xNN per byte   names from peers in log lines
//
// The two debug forms keep the control escapes their readers already parse. A log
// message is the program's own text with outside values spliced in, so only line
// breaks and controls are its concern; a field value is quoted (with escapes)
// exactly when it could otherwise run into the next field. Names come from peers
// as raw bytes, so their form also shows bytes that are not UTF-8 and the C1
// controls (U+0080..U+009F, which some terminals obey) as hex; their texts are
// otherwise shown as they are, a backslash as one backslash.
#pragma once

#include <string>
#include <string_view>

namespace vorn::base {

struct EscapeRules {
  enum class Controls : unsigned char { Hex, Braced };  // "\x1b" or "\u{1b}"
  bool quotes;            // wrap the text in double quotes
  bool escape_quote;      // '"' as \"
  bool escape_backslash;  // '\' as \\   (not in kLogText)
  Controls controls;
  bool hex_non_utf8;      // bytes that are not well-formed UTF-8, and C1 controls, as \xNN
};

inline constexpr EscapeRules kBracedDebug{true, true, true, EscapeRules::Controls::Braced, false};
inline constexpr EscapeRules kHexDebug{true, true, true, EscapeRules::Controls::Hex, false};
inline constexpr EscapeRules kLogText{false, false, false, EscapeRules::Controls::Hex, false};
inline constexpr EscapeRules kLogValue{true, true, true, EscapeRules::Controls::Hex, false};
inline constexpr EscapeRules kPeerName{false, false, false, EscapeRules::Controls::Hex, true};

void append_escaped(std::string& out, std::string_view text, const EscapeRules& rules);

inline std::string escaped(std::string_view text, const EscapeRules& rules) {
  std::string out;
  append_escaped(out, text, rules);
  return out;
}

}  // namespace vorn::base
