// Every record of the server API.
#pragma once

#include "zintral/api/types/account.hpp"
#include "zintral/api/types/cards.hpp"
#include "zintral/api/types/conventions.hpp"
#include "zintral/api/types/dictionary_entry.hpp"
#include "zintral/api/types/dictionary_feed.hpp"
#include "zintral/api/types/dictionary_inflection.hpp"
#include "zintral/api/types/dictionary_pronunciation.hpp"
#include "zintral/api/types/dictionary_sense.hpp"
#include "zintral/api/types/dictionary_spelling.hpp"
#include "zintral/api/types/feedback.hpp"
#include "zintral/api/types/installs.hpp"
#include "zintral/api/types/review_sessions.hpp"
#include "zintral/api/types/reviews.hpp"
