// The rules every server record travels under: records, presence words and
// value kinds come from the JSON record layer; this adds the error of the
// validating conversions and the few value kinds of the server's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/json.hpp"

namespace zintral::api::types {

// The one error of the validating conversions; its display text is the message.
class ConversionError final : public support::Cause {
 public:
  explicit ConversionError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] std::string message() const override { return message_; }

 private:
  std::string message_;
};

inline constexpr std::string_view INVALID_VALUE = "invalid value";

// An unsigned 32-bit integer that cannot be zero (only written).
class NonZeroU32 {
 public:
  static constexpr std::optional<NonZeroU32> create(uint32_t value) {
    if (value == 0) return std::nullopt;
    return NonZeroU32(value);
  }
  [[nodiscard]] constexpr uint32_t get() const { return value_; }
  bool operator==(const NonZeroU32&) const = default;

 private:
  constexpr explicit NonZeroU32(uint32_t value) : value_(value) {}
  uint32_t value_ = 1;
};

}  // namespace zintral::api::types

template <>
struct support::json::Codec<zintral::api::types::NonZeroU32> {
  static void write(Writer& w, zintral::api::types::NonZeroU32 v) { w.unsigned_integer(v.get()); }
};
