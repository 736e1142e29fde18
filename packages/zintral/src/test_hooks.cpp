/*
 * Keeps the process's hooks behind one atomic shared pointer, so a reader holding the result of
 * current() keeps its set while another is installed or cleared.
 */
#include "zintral/test_hooks.hpp"

#include <atomic>

namespace zintral::test_hooks {
namespace {
std::atomic<std::shared_ptr<const Hooks>>& slot() {
  static std::atomic<std::shared_ptr<const Hooks>> hooks;
  return hooks;
}
}  // namespace

void install(Hooks hooks) { slot().store(std::make_shared<const Hooks>(std::move(hooks))); }
void clear() { slot().store(nullptr); }
std::shared_ptr<const Hooks> current() { return slot().load(); }

}  // namespace zintral::test_hooks
