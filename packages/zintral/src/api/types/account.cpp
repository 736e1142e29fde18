/*
 * Turns a plain text into the update's locale through the same table of texts that JSON uses, and
 * instantiates the JSON support of the account records.
 */
#include "zintral/api/types/account.hpp"

namespace zintral::api::types {

support::Result<UpdateUserParamsLocale> UpdateUserParamsLocale::try_from(std::string text) {
  auto value = support::json::enum_from_text<Value>(text);
  // The reason for the failed lookup is dropped; callers get only the fixed message.
  if (!value) return support::Error::from(ConversionError(std::string(INVALID_VALUE)));
  return UpdateUserParamsLocale(*value);
}

}  // namespace zintral::api::types

SUPPORT_JSON_INSTANTIATE(zintral::api::types::UserProfile);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::CreateSessionResponse);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::User);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::UpdateUserParams);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::UserSetting);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::UserSettings);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::UpdateUserSettingsParams);
