// What the tests and benchmarks may change about the client: where the API
// lives, how each route resolves the host, and how long a real wait lasts
// between two looks at the request's clock. Nothing installs hooks outside
// tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>


namespace zintral::test_hooks {

struct Hooks {
  // In place of the configured API base.
  std::optional<std::string> api_base;
  // CURLOPT_RESOLVE entries ("host:port:address") per route.
  std::vector<std::string> default_resolve;
  std::vector<std::string> ipv4_resolve;
  // Longest real wait between two looks at the clock.
  std::chrono::milliseconds poll_slice{100};
};

// Replaces the hooks of the process; the pointers must outlive them.
void install(Hooks hooks);
void clear();
// The hooks in force, or none.
std::shared_ptr<const Hooks> current();

}  // namespace zintral::test_hooks
