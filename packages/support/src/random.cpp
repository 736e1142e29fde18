/*
 * Fills byte spans either from OpenSSL's generator, aborting the process on failure, or from a
 * seeded sequence whose state advances under a mutex.
 */
#include "support/random.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/rand.h>

namespace support {
namespace {

class SystemRandom final : public Random {
 public:
  void fill(std::span<uint8_t> out) override {
    while (!out.empty()) {
      // RAND_bytes takes an int length, so a larger span is filled in several calls.
      const size_t n = std::min<size_t>(out.size(), std::numeric_limits<int>::max());
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        // Carrying on would hand out guessable identifiers and nonces.
        std::fputs("the system random source failed\n", stderr);
        std::abort();
      }
      out = out.subspan(n);
    }
  }
};

// splitmix64: tiny, and every seed gives a full-period stream.
uint64_t next(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

Random& system_random() {
  static SystemRandom random;
  return random;
}

void SeededRandom::fill(std::span<uint8_t> out) {
  std::lock_guard lock(mutex_);
  // Words are written low byte first and leftovers discarded: 10 bytes use two words and drop six,
  // so splitting a request differently can change the bytes.
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t word = next(state_);
    for (size_t j = i; j < out.size() && j < i + 8; ++j) {
      out[j] = static_cast<uint8_t>(word);
      word >>= 8;
    }
  }
}

}  // namespace support
