// The error chain every fallible operation returns.
//
// An Error is a list of layers, outermost first. A layer is a message, or a
// typed cause (a class derived from Cause) that callers can find by type.
//   display() — the outermost message                      ("{}")
//   full()    — every layer joined by ": "                 ("{:#}")
//   debug()   — a multi-line nested rendering of the chain ("{:#?}")
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace support {

// `text` in double quotes, with quotes, backslashes and newlines escaped: the
// debug form of a text in error chains and progress records.
std::string debug_quoted(std::string_view text);

// A typed cause. Derive from it for errors that callers must recognise
// (a database error, RetryAfter, ArtifactReplaced, ...).
class Cause {
 public:
  virtual ~Cause() = default;
  // The text this layer contributes to display() and full().
  [[nodiscard]] virtual std::string message() const = 0;
  // The text of this layer inside debug(); a quoted message by default.
  [[nodiscard]] virtual std::string debug() const;
};

class Error {
 public:
  struct Layer {
    std::string message;
    std::shared_ptr<const Cause> cause;  // null for a plain message
  };

  explicit Error(std::string message);
  explicit Error(const char* message) : Error(std::string(message)) {}

  template <class C>
    requires std::is_base_of_v<Cause, std::remove_cvref_t<C>>
  static Error from(C&& cause) {
    auto held = std::make_shared<std::remove_cvref_t<C>>(std::forward<C>(cause));
    return Error(Layer{held->message(), std::move(held)});
  }

  // Adds an outer layer.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;
  template <class C>
    requires std::is_base_of_v<Cause, std::remove_cvref_t<C>>
  Error&& context_cause(C&& cause) && {
    auto held = std::make_shared<std::remove_cvref_t<C>>(std::forward<C>(cause));
    layers_.insert(layers_.begin(), Layer{held->message(), std::move(held)});
    return std::move(*this);
  }

  [[nodiscard]] const std::string& display() const { return layers_.front().message; }
  [[nodiscard]] std::string full() const;
  [[nodiscard]] std::string debug() const;

  // The outermost cause of type C in the chain, or null.
  template <class C>
  [[nodiscard]] const C* find() const {
    for (const auto& layer : layers_) {
      if (auto* c = dynamic_cast<const C*>(layer.cause.get())) return c;
    }
    return nullptr;
  }
  // The innermost layer: where the failure started.
  [[nodiscard]] const Layer& root() const { return layers_.back(); }
  [[nodiscard]] const std::vector<Layer>& layers() const { return layers_; }

  friend bool operator==(const Error& a, const Error& b) { return a.full() == b.full(); }

 private:
  explicit Error(Layer layer);
  std::vector<Layer> layers_;  // never empty
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Base base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : Base(std::unexpect, std::move(error)) {}  // NOLINT

  // Adds an outer layer to a failure; a success passes through.
  Result&& context(std::string message) && {
    if (!this->has_value()) std::move(this->error()).context(std::move(message));
    return std::move(*this);
  }
  template <class F>
  Result&& with_context(F&& make_message) && {
    if (!this->has_value()) std::move(this->error()).context(std::forward<F>(make_message)());
    return std::move(*this);
  }
};

// The success value of a Result<void>.
inline Result<void> ok() { return {}; }

// fmt::format("{:#}", e) style, for building messages from an error.
inline std::string full(const Error& e) { return e.full(); }

}  // namespace support

// Returns the failure of a Result from the enclosing function, else yields its
// value. Works in functions returning any support::Result<U>.
#define TRY(...)                                                          \
  ({                                                                      \
    auto _try_result = (__VA_ARGS__);                                     \
    if (!_try_result.has_value()) [[unlikely]]                            \
      return ::std::unexpected(::std::move(_try_result).error());         \
    ::support::detail::take_value(::std::move(_try_result));              \
  })

namespace support::detail {
// By value, so nothing refers into the Result once TRY's block ends.
template <class R>
auto take_value(R&& r) {
  using T = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return T(std::move(*r));
  }
}
}  // namespace support::detail

// "{}" the outermost message, "{:#}" the whole chain, "{:#?}" the debug form.
template <>
struct fmt::formatter<support::Error> {
  enum class Form { Display, Full, Debug } form = Form::Display;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      form = Form::Full;
      ++it;
      if (it != ctx.end() && *it == '?') {
        form = Form::Debug;
        ++it;
      }
    }
    return it;
  }
  auto format(const support::Error& e, fmt::format_context& ctx) const {
    switch (form) {
      case Form::Full: return fmt::format_to(ctx.out(), "{}", e.full());
      case Form::Debug: return fmt::format_to(ctx.out(), "{}", e.debug());
      case Form::Display: break;
    }
    return fmt::format_to(ctx.out(), "{}", e.display());
  }
};
