// The four user settings that follow the user between devices: their kinds,
// their values, which value each kind takes, the stored row and what the
// page receives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "zintral/api/types/account.hpp"

namespace kavren::models::user_setting {

enum class SettingKind { AnswerMode, SessionBudget, Voices, ReviewReminder };

constexpr auto json_enum(support::json::tag<SettingKind>) {
  return support::json::texts<SettingKind>("answer_mode", "session_budget", "voices", "review_reminder");
}

std::string_view kind_text(SettingKind kind);
// "AnswerMode", "SessionBudget", …
std::string_view kind_debug(SettingKind kind);
// Exactly one of the four texts.
std::optional<SettingKind> kind_from_text(std::string_view text);
zintral::api::types::UserSettingKind wire_kind(SettingKind kind);
SettingKind from_wire_kind(zintral::api::types::UserSettingKind kind);

// Language → voice name → on.
using Voices = std::map<std::string, std::map<std::string, bool>>;

// Null, a boolean, an unsigned 32-bit number, a text or the voices map; read
// by trying the shapes in that order.
struct SettingValue {
  std::variant<std::monostate, bool, uint32_t, std::string, Voices> value;

  static support::Result<SettingValue> from_json(const nlohmann::json& json);
  static support::Result<SettingValue> from_text(std::string_view text);
  [[nodiscard]] nlohmann::json to_json() const;
  // Compact JSON.
  [[nodiscard]] std::string text() const;
  // "Null", "Bool(true)", "Number(5)", "Text(\"flip\")", "Voices({…})".
  [[nodiscard]] std::string debug() const;
  bool operator==(const SettingValue&) const = default;
};

// The validity rule: the values each kind takes.
bool accepts(SettingKind kind, const SettingValue& value);

// One row of `user_settings`.
struct UserSetting {
  std::string kind;
  std::string value;
  support::Instant updated_at;
  bool pending = false;
  bool operator==(const UserSetting&) const = default;
};

// A setting as the page receives it; no pending flag.
struct KavrenSetting {
  SettingKind kind = SettingKind::AnswerMode;
  SettingValue value;
  support::Instant updated_at;

  // The stored kind and value read back; the validity rule is not applied.
  static support::Result<KavrenSetting> try_from(const UserSetting& row);
  bool operator==(const KavrenSetting&) const = default;
};

}  // namespace kavren::models::user_setting

namespace support::json {

template <>
struct Codec<kavren::models::user_setting::SettingValue> {
  static Result<kavren::models::user_setting::SettingValue> read(Reader& r);
  static void write(Writer& w, const kavren::models::user_setting::SettingValue& v);
};

}  // namespace support::json

namespace kavren::models::user_setting {

constexpr auto json_record(support::json::tag<KavrenSetting>) {
  using support::json::field;
  using R = KavrenSetting;
  return support::json::record<R>("KavrenSetting", field("kind", &R::kind), field("value", &R::value),
                                  field("updated_at", &R::updated_at));
}

}  // namespace kavren::models::user_setting
