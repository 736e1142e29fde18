// The language pairs the user has enabled, with when each language's part
// of the on-device dictionary was last brought up to date. At least one
// pair always stays enabled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::dict {

// A row of `dictionaries` (user database).
struct Dictionary {
  int32_t id = 0;
  // Order matters: the queries compare the two columns separately, so eng-jpn and jpn-eng are
  // different pairs.
  std::string lang_alpha;
  std::string lang_beta;
  bool operator==(const Dictionary&) const = default;
};

// A row of `languages` (dictionary database); `synced_at` in microseconds.
struct Language {
  // The code that a pair's lang_alpha or lang_beta is looked up by.
  std::string name;
  std::optional<int64_t> synced_at;
  // Read with the row but not carried into KavrenDictionary.
  std::optional<std::string> synced_id;
  bool operator==(const Language&) const = default;
};

// A Dictionary joined with the sync times of its two languages, in the form json_record describes.
struct KavrenDictionary {
  int32_t id = 0;
  std::string key;  // "eng-jpn", or "jpn" when both languages are one
  std::string lang_alpha;
  std::string lang_beta;
  // Empty when the language has no row, its synced_at is null, or the time falls outside the range
  // synced_instant accepts.
  std::optional<support::Instant> lang_alpha_synced_at;
  std::optional<support::Instant> lang_beta_synced_at;
  bool operator==(const KavrenDictionary&) const = default;
};

inline constexpr std::string_view LAST_DICTIONARY_MESSAGE = "at least one dictionary must stay enabled";

support::Result<std::vector<KavrenDictionary>> list_dictionaries(const KavrenPool& pool);
support::Result<KavrenDictionary> get_dictionary(const KavrenPool& pool, std::string_view lang_alpha,
                                                 std::string_view lang_beta);
// Can be repeated: a pair that is already enabled is returned as it stands.
support::Result<KavrenDictionary> enable_dictionary(const KavrenPool& pool, std::string_view lang_alpha,
                                                    std::string_view lang_beta);
// Fails with LAST_DICTIONARY_MESSAGE when no other pair would remain. Disabling a pair that is not
// enabled succeeds as long as another one exists.
support::Result<void> disable_dictionary(const KavrenPool& pool, std::string_view lang_alpha,
                                         std::string_view lang_beta);
// Results keep the order and number of the input. The connection must reach the dictionary
// database under the schema name dict.
support::Result<std::vector<KavrenDictionary>> enhance_dictionaries(sqlite::native::Connection& conn,
                                                                    const std::vector<Dictionary>& dictionaries);

constexpr auto json_record(support::json::tag<KavrenDictionary>) {
  using support::json::field;
  using R = KavrenDictionary;
  constexpr auto null = support::json::null_when_absent;
  return support::json::record<R>("KavrenDictionary", field("id", &R::id), field("key", &R::key),
                                  field("lang_alpha", &R::lang_alpha), field("lang_beta", &R::lang_beta),
                                  field("lang_alpha_synced_at", &R::lang_alpha_synced_at, null),
                                  field("lang_beta_synced_at", &R::lang_beta_synced_at, null));
}

}  // namespace kavren::dict

template <>
struct sqlite::native::FromRow<kavren::dict::Dictionary> {
  // Columns are read by position, so a query that yields a Dictionary must select id, lang_alpha
  // and lang_beta in that order.
  static support::Result<kavren::dict::Dictionary> read(const Statement& st) {
    return kavren::dict::Dictionary{TRY(st.column<int32_t>(0)), TRY(st.column<std::string>(1)),
                                    TRY(st.column<std::string>(2))};
  }
};
template <>
struct sqlite::native::FromRow<kavren::dict::Language> {
  static support::Result<kavren::dict::Language> read(const Statement& st) {
    // The time and the id may be null, so both are read as optionals; the positions follow
    // SELECT_LANGUAGES.
    return kavren::dict::Language{TRY(st.column<std::string>(0)), TRY(st.column<std::optional<int64_t>>(1)),
                                  TRY(st.column<std::optional<std::string>>(2))};
  }
};
