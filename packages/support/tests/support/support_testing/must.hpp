// The value of a Result that must have succeeded; a failure ends the test
// with the whole error chain.
#pragma once

#include <stdexcept>
#include <type_traits>

#include "support/error.hpp"

namespace support_testing {

template <class T>
T must(support::Result<T> r) {
  if (!r.has_value()) throw std::runtime_error(r.error().full());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Only whether it failed, and how: one table can then hold calls whose
// values differ in type.
template <class T>
support::Result<void> without_value(support::Result<T> r) {
  if (!r.has_value()) return std::unexpected(std::move(r.error()));
  return support::ok();
}

}  // namespace support_testing
