// The clear text of a built-in key for the length of one use: rebuilt from
// its masked form and wiped when it goes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

class ClearSecret {
 public:
  ClearSecret(std::span<const uint8_t> masked, std::span<const uint8_t> pad);
  ~ClearSecret();
  ClearSecret(const ClearSecret&) = delete;
  ClearSecret& operator=(const ClearSecret&) = delete;

  [[nodiscard]] std::string_view view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace support
