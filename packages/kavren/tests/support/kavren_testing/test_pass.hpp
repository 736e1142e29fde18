// One worker run as a pass would run it: a pass's context for an account,
// with a breaker of its own on the clock the test gives.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "kavren/account.hpp"
#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/context.hpp"
#include "support/clock.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::testing {

class TestPass {
 public:
  // Its card pushes take their turns with the store's other pushes.
  TestPass(const OpenedStore& store, models::account::Account account, const support::Clock& clock)
      : account_(std::move(account)),
        breaker_(clock),
        context_{store, account_, breaker_, clock, store.health().card_pushes(), damage_seen_} {}
  TestPass(const TestPass&) = delete;
  TestPass& operator=(const TestPass&) = delete;

  // The stored account, or a bare one when none is stored, sending `token`
  // (another than the stored one's: an account signed out since).
  static models::account::Account as(const KavrenPool& pool, std::string_view token) {
    auto stored = account::get_account(pool);
    models::account::Account account = stored && *stored ? **stored : models::account::Account{};
    account.token = std::string(token);
    return account;
  }

  operator const sync::PassContext&() const { return context_; }  // NOLINT: passed as the context
  [[nodiscard]] const sync::PassContext& context() const { return context_; }
  [[nodiscard]] zintral::HostBreaker& breaker() { return breaker_; }

 private:
  models::account::Account account_;
  zintral::HostBreaker breaker_;
  uint64_t damage_seen_ = 0;
  sync::PassContext context_;
};

}  // namespace kavren::testing
