// The key-value settings of the user database, shared by every subsystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavren/pool.hpp"
#include "support/error.hpp"
#include "support/random.hpp"

namespace kavren::settings {

// Nothing when the key is absent.
support::Result<std::optional<std::string>> get(const KavrenPool& pool, std::string_view key);
// Inserts the row or replaces its value.
support::Result<void> set(const KavrenPool& pool, std::string_view key, std::string_view value);
// Deletes the key ("delete" is a C++ keyword); an absent key is no error.
support::Result<void> remove(const KavrenPool& pool, std::string_view key);

// The identity of this installation: made once, by whichever process asks
// first; concurrent first calls agree on one value.
support::Result<std::string> install_id(const KavrenPool& pool, support::Random& random = support::system_random());

support::Result<void> set_dictionary_edition(const KavrenPool& pool, std::string_view edition);

}  // namespace kavren::settings
