// Points the API client at loopback fakes for the life of one test: the API
// host name resolved per route; an accelerated clock for the requests that
// are given it (caller(), artifact_time()), resume pauses recorded instead
// of slept.
#pragma once

#include <chrono>
#include <string>

#include "support/clock.hpp"
#include "support/runtime.hpp"
#include "zintral/artifact.hpp"
#include "zintral/caller.hpp"
#include "zintral/test_hooks.hpp"

namespace zintral_testing {

// How an accelerated clock runs. `Always`: `factor` times faster than the
// machine's clocks. `WhileStalled`: at the machine's pace, and `factor` times
// faster only while a fake server holds a connection silent or stalls a body,
// so a loaded machine never makes an ordinary answer look silent.
enum class ClockPace { Always, WhileStalled };

// The real time fake servers of this process have spent holding a connection
// silent or stalling a body; a `WhileStalled` clock runs fast for that long.
void note_stalled(std::chrono::steady_clock::duration real);

class FastClock final : public support::Clock {
 public:
  explicit FastClock(double factor, ClockPace pace = ClockPace::Always);
  [[nodiscard]] support::Instant now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;

 private:
  double factor_;
  ClockPace pace_;
  std::chrono::steady_clock::duration stalled_origin_;
  std::chrono::steady_clock::time_point origin_;
  support::Instant wall_origin_;
};

// The API host every test uses; each route resolves it on its own.
inline constexpr std::string_view API_HOST = "api.test";

class ClientFixture {
 public:
  // The API at http://api.test:<port>, both routes resolving it to 127.0.0.1.
  explicit ClientFixture(uint16_t api_port, double clock_factor = 100.0, ClockPace pace = ClockPace::Always);
  ~ClientFixture();
  ClientFixture(const ClientFixture&) = delete;
  ClientFixture& operator=(const ClientFixture&) = delete;

  // Where each route finds the API host ("127.0.0.2": nothing listens there
  // unless the fake does).
  void route_default_to(std::string address);
  void route_ipv4_to(std::string address);
  // The configured base, as a test wants it (no hooks resolving it).
  void set_api_base(std::string base);

  [[nodiscard]] std::string api_base() const;
  [[nodiscard]] support::FakeSleeper& sleeper() { return sleeper_; }
  [[nodiscard]] const FastClock& clock() const { return clock_; }
  // The download's pace on the transfers' clock, its pauses on the sleeper.
  [[nodiscard]] zintral::ArtifactTime artifact_time() { return {clock_, sleeper_}; }
  // A request of `token` (none: an open endpoint's) on the accelerated clock,
  // outside any pass unless given its breaker.
  [[nodiscard]] zintral::Caller caller(std::string_view token = {}, zintral::HostBreaker* breaker = nullptr) const {
    return {token, breaker, &clock_};
  }

 private:
  void apply();

  uint16_t port_;
  FastClock clock_;
  support::FakeSleeper sleeper_;
  std::string default_address_ = "127.0.0.1";
  std::string ipv4_address_ = "127.0.0.1";
  std::string base_;
};

}  // namespace zintral_testing
