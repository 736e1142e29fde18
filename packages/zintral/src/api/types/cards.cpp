/*
 * Holds the non-template parts of the card conversion: the target language check and the handling
 * of identifiers that do not parse.
 */
#include "zintral/api/types/cards.hpp"

namespace zintral::api::types {

support::Result<CardParamsCardTargetLang> CardParamsCardTargetLang::try_from(std::string text) {
  auto value = support::json::enum_from_text<Value>(text);
  if (!value) return support::Error::from(ConversionError(std::string(INVALID_VALUE)));
  return CardParamsCardTargetLang(*value);
}

namespace detail {

support::Uuid uuid_or_nil(std::string_view text) {
  auto id = support::Uuid::parse(text);
  return id ? *id : support::Uuid::nil();
}

// Asks whether parsing fails rather than whether the result is nil, so a text that properly spells
// the nil UUID gives false.
bool falls_back_to_nil(std::string_view text) { return !support::Uuid::parse(text).has_value(); }

}  // namespace detail
}  // namespace zintral::api::types

SUPPORT_JSON_INSTANTIATE(zintral::api::types::Card);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::CardsPageMetadata);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::CardsPage);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::CardParamsCard);
