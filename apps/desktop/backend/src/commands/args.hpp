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

// An id argument: a text, in its lower-case hyphenated form when it is a
// UUID. Any other text names no record: it never reaches the store, and the
// command answers "Record not found" when it comes to it.
struct UuidText {
  std::string text;
  bool uuid = true;

  static UuidText of(std::string text);

  // The id for the store, or "Record not found".
  [[nodiscard]] support::Result<std::string> id() const;
};

// The ids of a list up to the first text that is no UUID. A command answers
// "Record not found" for that text before it writes anything.
struct UuidTexts {
  std::vector<std::string> ids;
  size_t count = 0;  // every text of the list
  bool unknown = false;

  [[nodiscard]] support::Result<void> rest() const;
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

  // The page's own wording for one argument of `command` (the feedback
  // report's): "invalid args `{}` for command `{}`: " and the reason, which
  // is "command {} missing required key {}" when it is absent.
  template <class T>
  support::Result<T> required_in_page_wording(std::string_view key) const {
    const nlohmann::json* value = find(key);
    support::Result<T> read =
        value ? support::json::from_value<T>(*value)
              : support::Result<T>(support::Error(fmt::format("command {} missing required key {}", command_, key)));
    if (!read) {
      return support::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, read.error().display()));
    }
    return std::move(*read);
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
      return UuidText::of(std::move(*text));
    } else if constexpr (std::is_same_v<T, UuidTexts>) {
      auto texts = support::json::from_value<std::vector<std::string>>(value);
      if (!texts) return refuse(key, texts.error().display());
      UuidTexts out;
      out.count = texts->size();
      for (auto& t : *texts) {
        auto id = UuidText::of(std::move(t));
        if (!id.uuid) {
          out.unknown = true;
          break;
        }
        out.ids.push_back(std::move(id.text));
      }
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
