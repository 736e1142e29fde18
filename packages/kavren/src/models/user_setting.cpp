/*
 * Turns user settings between JSON, stored text and a typed variant, and decides which values suit
 * which kind. Parsing and validity are separate steps: `from_json` checks just the shape, so a
 * session budget of "flip" parses well, and `accepts` has to be asked before such a value is taken
 * as valid. Stored text, rows and the JSON codec all funnel into `from_json`, so they share the
 * same shapes and limits. The kind conversions rest on the order of the enumerators.
 */
#include "kavren/models/user_setting.hpp"

#include <fmt/format.h>

namespace kavren::models::user_setting {
namespace {

constexpr std::string_view NO_SHAPE = "data did not match any variant of untagged enum SettingValue";

// A text in double quotes, escaped as a debug form writes it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One wrong entry rejects the whole map: `{"en": {"a": true, "b": 1}}` gives none. Empty objects
// are fine at both levels, and a language without voices keeps its key because `out[lang]` creates
// it before the inner loop runs.
std::optional<Voices> voices_of(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  Voices out;
  for (const auto& [lang, voices] : json.items()) {
    if (!voices.is_object()) return std::nullopt;
    auto& names = out[lang];
    for (const auto& [name, on] : voices.items()) {
      if (!on.is_boolean()) return std::nullopt;
      names[name] = on.get<bool>();
    }
  }
  return out;
}

}  // namespace

// The enumerator's number is the index into the text table, so the texts must be listed in the
// order of the enumerators. `kind_from_text` relies on the same order in reverse.
std::string_view kind_text(SettingKind kind) { return support::json::enum_texts_of<SettingKind>[static_cast<size_t>(kind)]; }

std::string_view kind_debug(SettingKind kind) {
  switch (kind) {
    case SettingKind::AnswerMode: return "AnswerMode";
    case SettingKind::SessionBudget: return "SessionBudget";
    case SettingKind::Voices: return "Voices";
    case SettingKind::ReviewReminder: return "ReviewReminder";
  }
  return "AnswerMode";
}

std::optional<SettingKind> kind_from_text(std::string_view text) {
  const auto& texts = support::json::enum_texts_of<SettingKind>;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<SettingKind>(i);
  }
  return std::nullopt;
}

// Both enumerations list the kinds in one order.
zintral::api::types::UserSettingKind wire_kind(SettingKind kind) {
  // The cast carries over the number and not the name, so reordering either enumeration would
  // silently exchange one kind for another.
  return static_cast<zintral::api::types::UserSettingKind>(kind);
}
SettingKind from_wire_kind(zintral::api::types::UserSettingKind kind) { return static_cast<SettingKind>(kind); }

// Numbers must be whole and within 0 to 4294967295. Thus 5 becomes a number, while -1, 1.5 and
// 4294967296 fail both number branches, are not strings, and end in the error because `voices_of`
// takes objects only.
support::Result<SettingValue> SettingValue::from_json(const nlohmann::json& json) {
  // Built in place and returned once: g++ 12 reports the variant's string as
  // maybe uninitialised when each shape returns its own temporary.
  SettingValue out;
  if (json.is_null()) return out;
  if (json.is_boolean()) {
    out.value.emplace<bool>(json.get<bool>());
  } else if (json.is_number_unsigned() && json.get<uint64_t>() <= UINT32_MAX) {
    out.value.emplace<uint32_t>(static_cast<uint32_t>(json.get<uint64_t>()));
  } else if (json.is_number_integer() && !json.is_number_unsigned() && json.get<int64_t>() >= 0 &&
             json.get<int64_t>() <= static_cast<int64_t>(UINT32_MAX)) {
    // nlohmann keeps non-negative integers as signed when built by hand.
    out.value.emplace<uint32_t>(static_cast<uint32_t>(json.get<int64_t>()));
  } else if (json.is_string()) {
    out.value.emplace<std::string>(json.get<std::string>());
  } else if (auto voices = voices_of(json)) {
    out.value.emplace<Voices>(std::move(*voices));
  } else {
    return support::Error(std::string(NO_SHAPE));
  }
  return out;
}

support::Result<SettingValue> SettingValue::from_text(std::string_view text) {
  auto json = TRY(support::json::read<nlohmann::json>(text));
  return from_json(json);
}

// Null needs its own branch because `std::monostate` has no JSON conversion; the other
// alternatives convert directly, the nested maps becoming nested objects.
nlohmann::json SettingValue::to_json() const {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) return nullptr;
        else return nlohmann::json(v);
      },
      value);
}

std::string SettingValue::text() const {
  // An indent of -1 keeps the output on one line. The `replace` handler substitutes invalid UTF-8
  // bytes, where the default handler would throw.
  return to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SettingValue::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "Null";
        } else if constexpr (std::is_same_v<V, bool>) {
          return fmt::format("Bool({})", v);
        } else if constexpr (std::is_same_v<V, uint32_t>) {
          return fmt::format("Number({})", v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return fmt::format("Text({})", debug_quoted(v));
        } else {
          // A map with one voice prints as `Voices({"en": {"a": true}})`. Keys come out sorted
          // because `Voices` is built from ordered maps, so equal values print alike.
          std::string out = "Voices({";
          bool first_lang = true;
          for (const auto& [lang, names] : v) {
            if (!first_lang) out += ", ";
            first_lang = false;
            out += debug_quoted(lang) + ": {";
            bool first = true;
            for (const auto& [name, on] : names) {
              if (!first) out += ", ";
              first = false;
              out += fmt::format("{}: {}", debug_quoted(name), on);
            }
            out += "}";
          }
          return out + "})";
        }
      },
      value);
}

// Null is valid for the session budget alone, and there zero is refused: null passes, 0 fails, 1
// passes. The voices map is not looked into, so an empty one is accepted.
bool accepts(SettingKind kind, const SettingValue& value) {
  switch (kind) {
    case SettingKind::AnswerMode: {
      const auto* text = std::get_if<std::string>(&value.value);
      return text && (*text == "flip" || *text == "type");
    }
    case SettingKind::SessionBudget: {
      if (std::holds_alternative<std::monostate>(value.value)) return true;
      const auto* n = std::get_if<uint32_t>(&value.value);
      return n && *n != 0;
    }
    case SettingKind::Voices: return std::holds_alternative<Voices>(value.value);
    case SettingKind::ReviewReminder: return std::holds_alternative<bool>(value.value);
  }
  return false;
}

// The kind is checked before the value is parsed, so a row with both wrong reports the kind.
// Parsing failures of the value are passed on as they are.
support::Result<KavrenSetting> KavrenSetting::try_from(const UserSetting& row) {
  auto kind = kind_from_text(row.kind);
  if (!kind) return support::Error(fmt::format("unknown setting kind {}", row.kind));
  auto value = TRY(SettingValue::from_text(row.value));
  return KavrenSetting{*kind, std::move(value), row.updated_at};
}

}  // namespace kavren::models::user_setting

namespace support::json {

// The value is first read as a complete JSON tree, since its shape is not known until then. A
// shape error is raised again through the reader, so it is reported as a failure of that read.
Result<kavren::models::user_setting::SettingValue> Codec<kavren::models::user_setting::SettingValue>::read(
    Reader& r) {
  auto json = TRY(Codec<nlohmann::json>::read(r));
  auto value = kavren::models::user_setting::SettingValue::from_json(json);
  if (!value) return r.fail(value.error().display());
  return value;
}

void Codec<kavren::models::user_setting::SettingValue>::write(Writer& w,
                                                             const kavren::models::user_setting::SettingValue& v) {
  w.value(v.to_json());
}

}  // namespace support::json
