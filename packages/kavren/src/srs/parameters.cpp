/*
 * Carries a user's trained weights from the server's answer into the settings as JSON text, and
 * back out for scheduling. pull writes and stored_parameters reads, both through parameters_key,
 * so a set is found only under the user it was fetched for. Reading does not check the weights, so
 * a caller has to pass them through usable before relying on them.
 */
#include "kavren/srs/parameters.hpp"

#include <cmath>

#include "kavren/account.hpp"
#include "kavren/settings.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::srs::parameters {
namespace {

constexpr const char* TARGET = "kavren::srs::parameters";
constexpr std::string_view KEY_PREFIX = "fsrs_parameters:";

TrainedParameters from_server(const zintral::api::types::FsrsParametersParameters& p) {
  TrainedParameters out;
  out.params.reserve(p.params.size());
  // Narrowed before pull checks the set, so usable judges the very floats the model would get.
  for (double w : p.params) out.params.push_back(static_cast<float>(w));
  out.trained_at = p.trained_at;
  // A negative count becomes 0 here; cast directly it would wrap to a huge unsigned number.
  out.review_count = p.review_count > 0 ? static_cast<uint64_t>(p.review_count) : 0;
  return out;
}

}  // namespace

std::string parameters_key(std::string_view user_id) {
  std::string key(KEY_PREFIX);
  key += user_id;
  return key;
}

bool usable(std::span<const float> params) {
  // An empty list is refused too, although Scheduler::create would accept it and take the
  // defaults.
  if (params.size() != 17 && params.size() != 19 && params.size() != 21) return false;
  for (float w : params) {
    if (!std::isfinite(w)) return false;
  }
  return true;
}

std::string stored_text(const TrainedParameters& parameters) {
  support::json::Writer w;
  // The field names must match those of json_record in the header, by which stored_parameters
  // reads this text back.
  w.raw("{\"params\":");
  support::json::Codec<std::vector<float>>::write(w, parameters.params);
  w.raw(",\"trained_at\":");
  w.string(support::to_settings_text(parameters.trained_at));
  w.raw(",\"review_count\":");
  w.unsigned_integer(parameters.review_count);
  w.raw("}");
  return std::move(w).take();
}

support::Result<void> pull(const sync::PassContext& pass) {
  const KavrenPool& pool = pass.pool;
  const models::account::Account& account = pass.account;
  auto answer = TRY(zintral::get_fsrs_parameters(pass.caller()));
  const std::string key = parameters_key(account.user_id);
  if (!answer.parameters) return settings::remove(pool, key);

  TrainedParameters trained = from_server(*answer.parameters);
  if (!usable(trained.params)) {
    // Kept as sent, so the next pull still replaces it; scheduling uses the defaults meanwhile.
    LOG_WARN(TARGET, "refused trained weights of {}: {} values trained at {} are not a usable set",
             account.user_id, trained.params.size(), support::to_rfc3339_z(trained.trained_at));
  }
  return settings::set(pool, key, stored_text(trained));
}

std::optional<TrainedParameters> stored_parameters(const KavrenPool& pool) {
  auto user_id = account::current_user_id(pool);
  // The outer check is a failed lookup, the inner one a guest. Both end as none, so scheduling
  // goes on with the default weights instead of failing.
  if (!user_id.has_value() || !*user_id) return std::nullopt;
  auto text = settings::get(pool, parameters_key(**user_id));
  if (!text.has_value() || !*text) return std::nullopt;
  auto parsed = support::json::read<TrainedParameters>(**text);
  if (!parsed.has_value()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace kavren::srs::parameters
