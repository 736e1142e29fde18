// Tells the server that this installation was launched.
#pragma once

#include <string>

#include "kavren/pool.hpp"
#include "support/runtime.hpp"

namespace meklo_lib::modes::gui {

// Records the version, then registers on the runtime without waiting.
void register_launch(const kavren::KavrenPool& store, const std::string& version, support::Runtime& runtime);

// The registration itself, as the detached task runs it.
void register_install(const kavren::KavrenPool& store, const std::string& version);

}  // namespace meklo_lib::modes::gui
