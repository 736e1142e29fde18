/*
 * Keeps the accelerated clock and the process-wide client hooks that a test runs under. Fake
 * servers add their stalled time to one atomic counter from their own threads, and each clock
 * reads that counter against the value it saw at construction. The fixture holds the routes and
 * base as members and reinstalls the full set of hooks on each change.
 */
#include "zintral_testing/client_fixture.hpp"

#include <atomic>

#include <fmt/format.h>

#include "zintral/send.hpp"

namespace zintral_testing {

namespace {
std::atomic<std::chrono::steady_clock::rep> stalled_ticks{0};

std::chrono::steady_clock::duration stalled_so_far() {
  return std::chrono::steady_clock::duration(stalled_ticks.load());
}
}  // namespace

void note_stalled(std::chrono::steady_clock::duration real) { stalled_ticks += real.count(); }

FastClock::FastClock(double factor, ClockPace pace)
    : factor_(factor),
      pace_(pace),
      stalled_origin_(stalled_so_far()),
      origin_(std::chrono::steady_clock::now()),
      wall_origin_(support::system_clock().now()) {}

std::chrono::steady_clock::time_point FastClock::steady_now() const {
  using Duration = std::chrono::steady_clock::duration;
  auto real = std::chrono::steady_clock::now() - origin_;
  if (pace_ == ClockPace::Always) return origin_ + std::chrono::duration_cast<Duration>(real * factor_);
  auto stalled = stalled_so_far() - stalled_origin_;
  // Real time already counts the stalled part once, hence `factor_ - 1`. At factor 100, 50 ms of
  // which 20 were stalled give 50 + 20 * 99 = 2030 ms.
  return origin_ + real + std::chrono::duration_cast<Duration>(stalled * (factor_ - 1.0));
}

support::Instant FastClock::now() const { return wall_origin_ + (steady_now() - origin_); }

ClientFixture::ClientFixture(uint16_t api_port, double clock_factor, ClockPace pace)
    : port_(api_port), clock_(clock_factor, pace), base_(fmt::format("http://{}:{}", API_HOST, api_port)) {
  zintral::PREFER_IPV4 = false;
  apply();
}

ClientFixture::~ClientFixture() {
  zintral::test_hooks::clear();
  zintral::PREFER_IPV4 = false;
}

void ClientFixture::route_default_to(std::string address) {
  default_address_ = std::move(address);
  apply();
}

void ClientFixture::route_ipv4_to(std::string address) {
  ipv4_address_ = std::move(address);
  apply();
}

void ClientFixture::set_api_base(std::string base) {
  base_ = std::move(base);
  apply();
}

std::string ClientFixture::api_base() const { return base_; }

void ClientFixture::apply() {
  zintral::test_hooks::Hooks hooks;
  hooks.api_base = base_;
  hooks.default_resolve = {fmt::format("{}:{}:{}", API_HOST, port_, default_address_)};
  hooks.ipv4_resolve = {fmt::format("{}:{}:{}", API_HOST, port_, ipv4_address_)};
  hooks.poll_slice = std::chrono::milliseconds(2);
  zintral::test_hooks::install(std::move(hooks));
}

}  // namespace zintral_testing
