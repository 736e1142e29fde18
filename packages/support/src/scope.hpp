// Steps tied to leaving a scope. ScopeFail: undone when it is left by an
// exception, for state that a callee which throws must not leave set, such
// as a running flag. ScopeExit: done however it is left.
#pragma once

#include <exception>
#include <utility>

namespace support {

template <class Undo>
class ScopeFail {
 public:
  explicit ScopeFail(Undo undo) : undo_(std::move(undo)) {}
  ScopeFail(const ScopeFail&) = delete;
  ScopeFail& operator=(const ScopeFail&) = delete;
  // `undo` runs while the exception unwinds: it must not throw.
  ~ScopeFail() {
    if (std::uncaught_exceptions() > exceptions_) undo_();
  }

 private:
  Undo undo_;
  int exceptions_ = std::uncaught_exceptions();
};

template <class Step>
class ScopeExit {
 public:
  explicit ScopeExit(Step step) : step_(std::move(step)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // `step` may run while an exception unwinds: it must not throw.
  ~ScopeExit() { step_(); }

 private:
  Step step_;
};

}  // namespace support
