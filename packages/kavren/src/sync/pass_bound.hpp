// How a worker of the sync pass ends its phase when the pass's host breaker
// held a request back: the rest waits for the next pass, said in one line.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/error.hpp"

namespace kavren::sync {

// True when the request was held back; then logs "{what}: {left} {noun}s
// left for the next pass: {why}" once, and the caller stops its loop.
bool left_for_next_pass(std::string_view target, std::string_view what, size_t left, std::string_view noun,
                        const support::Error& error);

}  // namespace kavren::sync
