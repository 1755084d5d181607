// The error convention shared by every component.
//
// Each component has one error type: a closed set of kinds with fixed lower-case
// display texts, plus an optional cause (the error of another component that led
// to it). Functions return std::expected<T, ThatError>. Causes are kept type-erased
// as `Cause` so an error can wrap any other component's error without the two
// headers knowing each other.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::base {

// One link of a cause chain: the display text of an error and what caused it.
// A link that is an operating-system I/O failure keeps its error code, so that a
// caller far up the chain can tell a broken pipe from a refused connection
// without reading texts.
struct Cause {
  std::string text;
  std::shared_ptr<const Cause> source;
  std::error_code io = {};
};

using CausePtr = std::shared_ptr<const Cause>;

// Any error type that can show itself and tell its cause.
template <class E>
concept ChainableError = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
  { e.cause() } -> std::convertible_to<CausePtr>;
};

inline CausePtr make_cause(std::string text, CausePtr source = nullptr) {
  return std::make_shared<const Cause>(Cause{std::move(text), std::move(source)});
}

// An I/O failure as a cause link: its message, and the code kept.
inline CausePtr io_cause(std::error_code ec) {
  return std::make_shared<const Cause>(Cause{ec.message(), nullptr, ec});
}

// The first I/O failure in a chain, or null.
inline const Cause* find_io_cause(const CausePtr& first) {
  for (const Cause* c = first.get(); c != nullptr; c = c->source.get())
    if (c->io) return c;
  return nullptr;
}

// Turns any component error into a cause link, keeping its own chain.
template <ChainableError E>
CausePtr to_cause(const E& e) {
  return make_cause(std::string(e.display()), e.cause());
}

// The developer form of an error that another one wraps: its own debug form
// when it has one, else its display text in double quotes.
template <ChainableError E>
std::string inner_debug_form(const E& e) {
  if constexpr (requires { { e.debug() } -> std::convertible_to<std::string>; })
    return e.debug();
  else
    return "\"" + std::string(e.display()) + "\"";
}

// The display texts of the causes, outermost first.
inline std::vector<std::string> cause_texts(const CausePtr& first) {
  std::vector<std::string> out;
  for (const Cause* c = first.get(); c != nullptr; c = c->source.get()) out.push_back(c->text);
  return out;
}

// "text\nCaused by:\n  -> cause\n  -> cause of cause"
inline std::string render_chain(std::string_view text, const CausePtr& first) {
  std::string out(text);
  if (first) {
    out += "\nCaused by:";
    for (const Cause* c = first.get(); c != nullptr; c = c->source.get()) {
      out += "\n  -> ";
      out += c->text;
    }
  }
  return out;
}

template <ChainableError E>
std::string chain(const E& e) {
  return render_chain(e.display(), e.cause());
}

// True when some link of the chain (the error itself included) has exactly this text.
template <ChainableError E>
bool chain_contains(const E& e, std::string_view text) {
  if (e.display() == text) return true;
  for (const Cause* c = e.cause().get(); c != nullptr; c = c->source.get())
    if (c->text == text) return true;
  return false;
}

}  // namespace vorn::base
