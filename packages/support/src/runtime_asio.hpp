// The runtime's worker pool as an Asio executor, for timers and sockets.
// Apart from runtime.hpp, which nearly every file includes: Asio's headers
// are a large part of a file's compile time.
#pragma once

#include <boost/asio/io_context.hpp>

#include "support/runtime.hpp"

namespace support {

namespace detail {
struct RuntimeAsio {
  static boost::asio::io_context::executor_type executor(const Runtime& runtime);
};
}  // namespace detail

// Work posted here directly is not tracked by wait_idle and is dropped at
// shutdown.
inline boost::asio::io_context::executor_type asio_executor(const Runtime& runtime) {
  return detail::RuntimeAsio::executor(runtime);
}

}  // namespace support
