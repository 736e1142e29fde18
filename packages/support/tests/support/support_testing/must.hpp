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

}  // namespace support_testing
