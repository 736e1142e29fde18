// Sources of random bytes, passed in so that tests can be deterministic.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

namespace support {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
};

// The operating system's cryptographic source. Thread-safe.
Random& system_random();

// The same bytes for the same seed; for tests only. Thread-safe.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  void fill(std::span<uint8_t> out) override;

 private:
  std::mutex mutex_;
  uint64_t state_;
};

}  // namespace support
