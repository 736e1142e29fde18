// The signed-in user's trained scheduling weights: fetched from the server at
// the end of each cards sync pass and kept in the settings under a key of
// that user, so that several users of one device never share a set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/account.hpp"
#include "kavren/sync/context.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::srs::parameters {

struct TrainedParameters {
  std::vector<float> params;  // in model order, as many as the server sent
  support::Instant trained_at;
  uint64_t review_count = 0;
  bool operator==(const TrainedParameters&) const = default;
};

// "fsrs_parameters:<user id>"
std::string parameters_key(std::string_view user_id);

// Whether the model can be built from the set: 17, 19 or 21 finite weights.
// Any other set is kept as the server sent it but never scheduled with.
bool usable(std::span<const float> params);

// The compact JSON text kept under the key; `trained_at` with "+00:00".
std::string stored_text(const TrainedParameters& parameters);

// Fetches the account's current set and stores it under its key, or deletes
// the key when the server holds none. A failure leaves the stored set alone.
support::Result<void> pull(const sync::PassContext& pass);

// The current user's stored set; none for a guest and for anything that
// cannot be read.
std::optional<TrainedParameters> stored_parameters(const KavrenPool& pool);

// Reading only: the stored text is written by stored_text, whose instant
// form differs from the record layer's.
constexpr auto json_record(support::json::tag<TrainedParameters>) {
  using support::json::field;
  using R = TrainedParameters;
  return support::json::record<R>("TrainedParameters", field("params", &R::params),
                                  field("trained_at", &R::trained_at), field("review_count", &R::review_count));
}

}  // namespace kavren::srs::parameters
