/*
 * Turns 16-byte identifiers into text and back. parse picks the form by length alone, strips
 * braces or prefix, and leaves the digits to read_digits, which names the first bad position on
 * failure. v4 and read_digits both build the value through from_bytes, and to_string writes one
 * spelling whatever form was read.
 */
#include "support/uuid.hpp"

namespace support {
namespace {

constexpr std::string_view URN_PREFIX = "urn:uuid:";
// Where the hyphens of the 36-character form stand.
constexpr size_t HYPHENS[] = {8, 13, 18, 23};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(size_t i) {
  for (size_t h : HYPHENS) {
    if (i == h) return true;
  }
  return false;
}

// `digits` is the bare or hyphenated form; `base` is its place in the whole
// text, for the message.
Result<Uuid> read_digits(std::string_view digits, size_t base) {
  // The size must be 32 or 36: either leaves 32 digits, which fill the 16 bytes exactly, and more
  // would write past the array.
  const bool hyphenated = digits.size() == 36;
  std::array<uint8_t, 16> bytes{};
  size_t nibble = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (hyphenated && is_hyphen_position(i)) {
      // Positions count from 1 in the whole text, so a bad first digit inside braces is reported
      // at 2.
      if (c != '-') return Error(fmt::format("invalid uuid: expected `-` at {}", base + i + 1));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return Error(fmt::format("invalid uuid: invalid character at {}", base + i + 1));
    // The high nibble comes first: "3f" stores 0x30, then ors in 0x0f. This relies on the bytes
    // starting at zero.
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return Uuid::from_bytes(bytes);
}

}  // namespace

Uuid Uuid::v4(Random& random) {
  std::array<uint8_t, 16> bytes{};
  random.fill(bytes);
  // The version and variant overwrite six random bits, which leaves 122.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return from_bytes(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
    case 36:
      return read_digits(text, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return Error("invalid uuid: expected braces around the hyphenated form");
      }
      // Only the hyphenated form fits here; bare digits in braces are 34 characters and fail on
      // length.
      return read_digits(text.substr(1, 36), 1);
    case 45:
      // The match is case-sensitive, so "URN:UUID:" is refused although the digits may be in
      // either case.
      if (!text.starts_with(URN_PREFIX)) {
        return Error("invalid uuid: expected the prefix `urn:uuid:`");
      }
      return read_digits(text.substr(URN_PREFIX.size()), URN_PREFIX.size());
    default:
      return Error(fmt::format("invalid uuid: invalid length {}", text.size()));
  }
}

Uuid Uuid::from_bytes(std::array<uint8_t, 16> bytes) {
  Uuid id;
  id.bytes_ = bytes;
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at characters 8, 13, 18 and 23, the places in
    // HYPHENS.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(DIGITS[bytes_[i] >> 4]);
    out.push_back(DIGITS[bytes_[i] & 0x0f]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace support
