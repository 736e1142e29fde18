/*
 * Writes and flushes one line, then clears the stream's error state for later callers.
 */
#include "support/print.hpp"

namespace support {

void print_line(std::FILE* stream, std::string_view text) noexcept {
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
  std::clearerr(stream);
}

}  // namespace support
