// Lines for a standard stream that may not take them (a full disk under the
// session's log, /dev/full): a failed write is dropped, never thrown.
#pragma once

#include <cstdio>
#include <string_view>

namespace support {

void print_line(std::FILE* stream, std::string_view text) noexcept;

}  // namespace support
