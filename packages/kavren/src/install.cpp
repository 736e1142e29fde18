/*
 * Keeps the last started version in the settings: the old value is read before the new one
 * overwrites it, and a first start, with nothing stored, records no event.
 */
#include "kavren/install.hpp"

#include "kavren/settings.hpp"
#include "kavren/track.hpp"

namespace kavren::install {
namespace {

constexpr std::string_view CLIENT_VERSION = "client_version";

}  // namespace

support::Result<void> record_version(const KavrenPool& pool, std::string_view current_version) {
  auto stored = TRY(settings::get(pool, CLIENT_VERSION));
  if (stored && *stored != current_version) {
    track::track(pool, events::AppUpdate{.from = *stored, .to = std::string(current_version)});
  }
  return settings::set(pool, CLIENT_VERSION, current_version);
}

}  // namespace kavren::install
