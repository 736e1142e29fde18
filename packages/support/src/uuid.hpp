// 128-bit identifiers and their text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/random.hpp"

namespace support {

class Uuid {
 public:
  // The nil UUID.
  constexpr Uuid() = default;

  static Uuid nil() { return Uuid(); }
  // A random (version 4, RFC 4122 variant) UUID.
  static Uuid v4(Random& random = system_random());
  // The 32 hex digits in either case: bare, hyphenated 8-4-4-4-12, that in
  // braces, or that behind "urn:uuid:".
  static Result<Uuid> parse(std::string_view text);
  static Uuid from_bytes(std::array<uint8_t, 16> bytes);

  // Lower-case hyphenated, 36 characters.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] bool is_nil() const;
  [[nodiscard]] const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace support

template <>
struct fmt::formatter<support::Uuid> : fmt::formatter<std::string_view> {
  auto format(const support::Uuid& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
