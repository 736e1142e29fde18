// Who a request is for and what bounds it, handed to every request so that
// nothing about it is read from the thread or the process.
#pragma once

#include <string_view>

#include "support/clock.hpp"

namespace zintral {

class HostBreaker;

struct Caller {
  // The account's token; empty for the open endpoints.
  std::string_view token;
  // The pass's bound on each host; none outside a pass, where nothing is held.
  HostBreaker* breaker = nullptr;
  // The clock the request's windows, bounds and floors are measured on.
  const support::Clock* clock = &support::system_clock();
};

}  // namespace zintral
