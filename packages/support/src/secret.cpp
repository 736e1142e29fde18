#include "support/secret.hpp"

#include <string.h>

namespace support {

ClearSecret::ClearSecret(std::span<const uint8_t> masked, std::span<const uint8_t> pad) {
  text_.resize(masked.size());
  // Read through volatile, so the compiler cannot fold the XOR of two
  // constant arrays back into the clear text at build time.
  const volatile uint8_t* p = pad.data();
  for (size_t i = 0; i < masked.size(); ++i) text_[i] = static_cast<char>(masked[i] ^ p[i % pad.size()]);
}

ClearSecret::~ClearSecret() { ::explicit_bzero(text_.data(), text_.size()); }

}  // namespace support
