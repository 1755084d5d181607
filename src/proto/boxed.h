// `Boxed<T>`: an optional value kept behind a pointer, for the large parts of a
// message that most messages do not carry (session control payloads, signatures).
//
// A publication moves through several queues and coroutine frames per hop; every
// byte of `Message` is copied each time. An absent boxed part costs one pointer
// and no allocation; a present one costs one allocation. It reads like
// std::optional (bool test, *, ->, emplace, reset, comparison with nullopt and
// with a value), so code written against the optional form keeps compiling.
// Copies are deep, so a copy never shares its part with the source; a moved-from
// box is empty.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorn::proto {

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}  // NOLINT: reads like optional
  template <class U = T>
    requires(!std::same_as<std::remove_cvref_t<U>, Boxed> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::in_place_t> && std::constructible_from<T, U &&>)
  explicit(!std::is_convertible_v<U&&, T>) Boxed(U&& value)  // NOLINT: reads like optional
      : p_(std::make_unique<T>(std::forward<U>(value))) {}
  template <class... A>
  explicit Boxed(std::in_place_t, A&&... args) : p_(std::make_unique<T>(std::forward<A>(args)...)) {}

  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this == &other) return *this;
    if (!other.p_)
      p_.reset();
    else if (p_)
      *p_ = *other.p_;  // reuses this box's allocation
    else
      p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  template <class U = T>
    requires(!std::same_as<std::remove_cvref_t<U>, Boxed> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> && std::constructible_from<T, U &&> &&
             std::assignable_from<T&, U &&>)
  Boxed& operator=(U&& value) {
    if (p_)
      *p_ = std::forward<U>(value);
    else
      p_ = std::make_unique<T>(std::forward<U>(value));
    return *this;
  }

  // The new value is built before the old one goes, so arguments may refer to it.
  template <class... A>
  T& emplace(A&&... args) {
    auto fresh = std::make_unique<T>(std::forward<A>(args)...);
    p_ = std::move(fresh);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Boxed> && !std::same_as<U, std::nullopt_t>)
  friend bool operator==(const Boxed& a, const U& value) {
    return a.p_ && *a.p_ == value;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace vorn::proto
