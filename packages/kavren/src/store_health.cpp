/*
 * Serves pushes in ticket order and keeps the set of claimed cards, both under one mutex that is
 * not held during a push itself.
 */
#include "kavren/store_health.hpp"

namespace kavren {

void CardPushTurns::lock() {
  std::unique_lock lock(mutex_);
  const uint64_t mine = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == mine; });
}

void CardPushTurns::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // Each waiter wants its own ticket, so waking just one could pick the wrong thread and leave the
  // next in line asleep.
  turn_.notify_all();
}

size_t CardPushTurns::waiting() const {
  std::lock_guard lock(mutex_);
  // The ticket being served is under way, not waiting.
  return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0);
}

std::vector<std::string> CardPushTurns::claim(std::span<const std::string> ids) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (claimed_.insert(id).second) out.push_back(id);
  }
  return out;
}

void CardPushTurns::release(std::span<const std::string> ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) claimed_.erase(id);
}

}  // namespace kavren
