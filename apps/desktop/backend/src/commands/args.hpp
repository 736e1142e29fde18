// The argument reader: the top-level keys of a command's argument object, each
// read as its type. A refusal names the command and the key and is answered
// before the command's body runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/json.hpp"

namespace meklo_lib::commands {

// A UUID argument, held in its lower-case hyphenated text.
struct UuidText {
  std::string text;
};

class Args {
 public:
  // The argument object of `command`; text that is not one JSON object (or
  // not UTF-8) is refused, naming the key whose value could not be read.
  static support::Result<Args> parse(std::string_view command, std::string_view text);

  template <class T>
  support::Result<T> required(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return support::Error(fmt::format("command {}: missing required argument `{}`", command_, key));
    return read<T>(key, *value);
  }

  // Absent and null alike read as none.
  template <class T>
  support::Result<std::optional<T>> optional(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value || value->is_null()) return std::optional<T>();
    return std::optional<T>(TRY(read<T>(key, *value)));
  }

  [[nodiscard]] support::Error refuse(std::string_view key, std::string_view reason) const;
  // A text that must be a UUID; answered in lower-case hyphenated form.
  [[nodiscard]] support::Result<std::string> uuid(std::string_view key, std::string_view text) const;

 private:
  Args(std::string_view command, nlohmann::json object) : command_(command), object_(std::move(object)) {}
  [[nodiscard]] const nlohmann::json* find(std::string_view key) const;

  template <class T>
  support::Result<T> read(std::string_view key, const nlohmann::json& value) const {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return value;
    } else if constexpr (std::is_same_v<T, UuidText>) {
      auto text = support::json::from_value<std::string>(value);
      if (!text) return refuse(key, text.error().display());
      return UuidText{TRY(uuid(key, *text))};
    } else if constexpr (std::is_same_v<T, std::vector<UuidText>>) {
      auto texts = support::json::from_value<std::vector<std::string>>(value);
      if (!texts) return refuse(key, texts.error().display());
      std::vector<UuidText> out;
      out.reserve(texts->size());
      for (const auto& t : *texts) out.push_back({TRY(uuid(key, t))});
      return out;
    } else {
      auto read = support::json::from_value<T>(value);
      if (!read) return refuse(key, read.error().display());
      return std::move(*read);
    }
  }

  std::string_view command_;
  nlohmann::json object_;
};

}  // namespace meklo_lib::commands
