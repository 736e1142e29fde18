// Damage done to a database file the way a failing disk does it.
#pragma once

#include "support_testing/damage.hpp"

namespace kavren::testing {

using support_testing::flip_last_pages;
using support_testing::flip_middle_page;

}  // namespace kavren::testing
