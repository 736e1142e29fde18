// The signed-in user's account and synchronised settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "zintral/api/types/conventions.hpp"

namespace zintral::api::types {

// The profile's locale and the update's locale are separate types although both hold En and Ja, so
// a new language has to be added to both and to both text tables.
enum class UserProfileLocale { En, Ja };
enum class UserProfileRole { Admin, Editor, Agent };
enum class UserSettingKind { AnswerMode, SessionBudget, Voices, ReviewReminder };
// Texts pair with enumerators by position, so En is "en" and Ja is "ja". Reordering either list
// alone would silently change the meaning of the JSON.
constexpr auto json_enum(support::json::tag<UserProfileLocale>) {
  return support::json::texts<UserProfileLocale>("en", "ja");
}
constexpr auto json_enum(support::json::tag<UserProfileRole>) {
  return support::json::texts<UserProfileRole>("admin", "editor", "agent");
}
constexpr auto json_enum(support::json::tag<UserSettingKind>) {
  // Four texts for four kinds, in declaration order: SessionBudget is second and so is
  // "session_budget".
  return support::json::texts<UserSettingKind>("answer_mode", "session_budget", "voices", "review_reminder");
}

// The update's locale, with its validating conversion (see
// CardParamsCardTargetLang for the shape).
struct UpdateUserParamsLocale {
  // Unscoped on purpose of use: the enumerators are reachable as UpdateUserParamsLocale::Ja,
  // without naming Value.
  enum Value { En, Ja };
  Value value = En;

  constexpr UpdateUserParamsLocale() = default;
  // Implicit so that a bare enumerator can be assigned where the struct is expected, such as the
  // locale field of UpdateUserParams.
  constexpr UpdateUserParamsLocale(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)
  // Exactly "en" or "ja"; anything else fails with "invalid value".
  static support::Result<UpdateUserParamsLocale> try_from(std::string text);
  bool operator==(const UpdateUserParamsLocale&) const = default;
};
// The tag names the inner Value, not the struct. Both try_from and the Codec at the end of this
// header look texts up through it.
constexpr auto json_enum(support::json::tag<UpdateUserParamsLocale::Value>) {
  return support::json::texts<UpdateUserParamsLocale::Value>("en", "ja");
}

struct UserProfile {
  std::optional<std::string> bio;
  std::optional<support::Instant> confirmed_at;
  bool developer = false;
  std::string email;
  std::optional<std::string> family_name;
  std::optional<std::string> given_name;
  bool has_password = false;
  support::Uuid id;
  // Value-initialised, so a default-constructed profile has locale En, the first enumerator,
  // rather than an indeterminate value.
  UserProfileLocale locale{};
  std::optional<UserProfileRole> role;
  std::optional<std::string> time_zone;
  std::string username;
  bool operator==(const UserProfile&) const = default;
};

struct CreateSessionResponse {
  std::optional<support::Instant> expires_at;
  std::string token;
  UserProfile user;
  bool operator==(const CreateSessionResponse&) const = default;
};

struct User {
  support::Uuid id;
  std::string username;
  bool operator==(const User&) const = default;
};

// All fields are optional, so a default-constructed update sets nothing. It carries no user id, so
// the user being changed must be known from elsewhere.
struct UpdateUserParams {
  std::optional<std::string> bio;
  std::optional<std::string> family_name;
  std::optional<std::string> given_name;
  std::optional<UpdateUserParamsLocale> locale;
  std::optional<std::string> time_zone;
  std::optional<std::string> username;
  bool operator==(const UpdateUserParams&) const = default;
};

// Nothing here ties the type of value to kind, so code that uses a setting must check the JSON
// type itself before reading it.
struct UserSetting {
  UserSettingKind kind{};
  support::Instant updated_at;
  nlohmann::json value;  // any JSON, null included
  bool operator==(const UserSetting&) const = default;
};

struct UserSettings {
  std::vector<UserSetting> settings;
  bool operator==(const UserSettings&) const = default;
};

// Same shape as UserSettings but a distinct type, which gives it its own record name and keeps the
// two from being passed for each other.
struct UpdateUserSettingsParams {
  std::vector<UserSetting> settings;
  bool operator==(const UpdateUserSettingsParams&) const = default;
};

// Each field pairs a JSON key with a member. A member added to the struct but not listed here
// still compiles and still counts in ==, yet takes no part in the JSON record.
constexpr auto json_record(support::json::tag<UserProfile>) {
  using support::json::field;
  using R = UserProfile;
  return support::json::record<R>(
      "UserProfile", field("bio", &R::bio), field("confirmed_at", &R::confirmed_at),
      field("developer", &R::developer), field("email", &R::email), field("family_name", &R::family_name),
      field("given_name", &R::given_name), field("has_password", &R::has_password), field("id", &R::id),
      field("locale", &R::locale), field("role", &R::role), field("time_zone", &R::time_zone),
      field("username", &R::username));
}
constexpr auto json_record(support::json::tag<CreateSessionResponse>) {
  using support::json::field;
  using R = CreateSessionResponse;
  return support::json::record<R>("CreateSessionResponse", field("expires_at", &R::expires_at),
                                  field("token", &R::token), field("user", &R::user));
}
constexpr auto json_record(support::json::tag<User>) {
  using support::json::field;
  using R = User;
  return support::json::record<R>("User", field("id", &R::id), field("username", &R::username));
}
constexpr auto json_record(support::json::tag<UpdateUserParams>) {
  using support::json::field;
  using R = UpdateUserParams;
  return support::json::record<R>("UpdateUserParams", field("bio", &R::bio), field("family_name", &R::family_name),
                                  field("given_name", &R::given_name), field("locale", &R::locale),
                                  field("time_zone", &R::time_zone), field("username", &R::username));
}
constexpr auto json_record(support::json::tag<UserSetting>) {
  using support::json::field;
  using R = UserSetting;
  return support::json::record<R>("UserSetting", field("kind", &R::kind), field("updated_at", &R::updated_at),
                                  field("value", &R::value));
}
constexpr auto json_record(support::json::tag<UserSettings>) {
  using support::json::field;
  using R = UserSettings;
  return support::json::record<R>("UserSettings", field("settings", &R::settings));
}
constexpr auto json_record(support::json::tag<UpdateUserSettingsParams>) {
  using support::json::field;
  using R = UpdateUserSettingsParams;
  return support::json::record<R>("UpdateUserSettingsParams", field("settings", &R::settings));
}

}  // namespace zintral::api::types

// The struct is not an enumeration, so it needs its own Codec, which passes the work to the one
// for Value: Ja travels as the bare text "ja", not as an object. The specialisation must be
// declared before anything instantiates the Codec for this type, so keep it ahead of the lines
// below.
template <>
struct support::json::Codec<zintral::api::types::UpdateUserParamsLocale> {
  using T = zintral::api::types::UpdateUserParamsLocale;
  // TRY hands a read error straight to the caller. This path does not go through try_from, so it
  // does not produce the ConversionError made there.
  static Result<T> read(Reader& r) { return T(TRY(Codec<T::Value>::read(r))); }
  static void write(Writer& w, const T& v) { Codec<T::Value>::write(w, v.value); }
};

SUPPORT_JSON_EXTERN(zintral::api::types::UserProfile);
SUPPORT_JSON_EXTERN(zintral::api::types::CreateSessionResponse);
SUPPORT_JSON_EXTERN(zintral::api::types::User);
SUPPORT_JSON_EXTERN(zintral::api::types::UpdateUserParams);
SUPPORT_JSON_EXTERN(zintral::api::types::UserSetting);
SUPPORT_JSON_EXTERN(zintral::api::types::UserSettings);
SUPPORT_JSON_EXTERN(zintral::api::types::UpdateUserSettingsParams);
