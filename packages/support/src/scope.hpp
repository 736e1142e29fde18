// A step undone when its scope is left by an exception: for state that a
// callee which throws must not leave set, such as a running flag.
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

}  // namespace support
