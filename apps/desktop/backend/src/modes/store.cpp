/*
 * Creates the data directory, then opens the store in it; a failure of either step gets the same
 * context and goes to the log, standard error and the caller.
 */
#include "meklo_lib/modes/store.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/print.hpp"

namespace meklo_lib::modes {

support::Result<kavren::OpenedStore> open_store(const std::filesystem::path& data_dir, uint32_t pool_size,
                                                std::string_view target) {
  // TRY leaves only this lambda, so a failed directory still reaches the reporting below.
  auto store = [&]() -> support::Result<kavren::OpenedStore> {
    TRY(kavren::db::create_data_dir(data_dir));
    return kavren::db::init_device(data_dir, pool_size);
  }();
  if (store) return store;
  auto failure = std::move(store).error().context(fmt::format("cannot open the store at {}", data_dir.string()));
  LOG_ERROR(target, "{}", failure.full());
  support::print_line(stderr, failure.full());
  return failure;
}

}  // namespace meklo_lib::modes
