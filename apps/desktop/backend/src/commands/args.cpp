/*
 * Parses a command's argument text into a JSON object and checks the ids in it. Parsing normally
 * takes one pass; when it fails, a second pass with a tracker finds the argument to blame. Ids
 * come in two kinds: UuidText keeps a bad text and fails later, when the body asks for the id,
 * whereas Args::uuid refuses at once and names the key.
 */
#include "meklo_lib/commands/args.hpp"

#include "sqlite/native/connection.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace meklo_lib::commands {
namespace {

// Follows the top-level keys while a failed parse runs again, so that the
// refusal can name the argument whose value broke it.
class KeyTracker final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Deeper keys are ignored: when the value of id breaks in {"cardInput":{"id":x}}, id is read
    // at depth 2 and the refusal names cardInput.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    // Once the outer object is closed, stray text after it belongs to no argument, so no key is
    // blamed.
    if (--depth_ == 0) key_.reset();
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays count as depth too, so the keys of objects inside a top-level array are not taken for
    // arguments.
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    position_ = position;
    return false;
  }
  [[nodiscard]] const std::optional<std::string>& key() const { return key_; }
  [[nodiscard]] std::size_t position() const { return position_; }

 private:
  int depth_ = 0;
  std::optional<std::string> key_;
  std::size_t position_ = 0;
};

}  // namespace

support::Result<Args> Args::parse(std::string_view command, std::string_view text) {
  // The page's reader never sees the text of a value in a message: tokens
  // and e-mail addresses pass through here.
  const std::string_view reason = support::utf8::valid(text) ? "invalid JSON" : "invalid UTF-8";
  // With the last argument false, a syntax error gives a discarded value instead of an exception.
  nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (object.is_discarded()) {
    KeyTracker tracker;
    (void)nlohmann::json::sax_parse(text, &tracker);
    if (tracker.key()) {
      return support::Error(fmt::format("command {}: invalid argument `{}`: {} at byte {}", command, *tracker.key(),
                                        reason, tracker.position()));
    }
    return support::Error(fmt::format("command {}: the arguments are not a JSON object: {} at byte {}", command,
                                      reason, tracker.position()));
  }
  // Reached by text that is valid JSON of another kind, such as [1] or 3.
  if (!object.is_object()) return support::Error(fmt::format("command {}: the arguments are not a JSON object", command));
  // Args keeps a view of the command name, so the name must outlive it.
  return Args(command, std::move(object));
}

// The pointer leads into object_ and lives no longer than this Args. A key holding null is found;
// null is returned only for an absent key.
const nlohmann::json* Args::find(std::string_view key) const {
  auto it = object_.find(std::string(key));
  return it == object_.end() ? nullptr : &*it;
}

support::Error Args::refuse(std::string_view key, std::string_view reason) const {
  return support::Error(fmt::format("command {}: invalid argument `{}`: {}", command_, key, reason));
}

UuidText UuidText::of(std::string text) {
  if (auto id = support::Uuid::parse(text)) return {id->to_string(), true};
  return {std::move(text), false};
}

support::Result<std::string> UuidText::id() const {
  if (!uuid) return support::Error::from(sqlite::native::RecordNotFound{});
  return text;
}

// An empty list has no unknown text and passes.
support::Result<void> UuidTexts::rest() const {
  if (unknown) return support::Error::from(sqlite::native::RecordNotFound{});
  return support::ok();
}

support::Result<std::string> Args::uuid(std::string_view key, std::string_view text) const {
  auto id = support::Uuid::parse(text);
  if (!id) return refuse(key, "invalid value: expected a UUID");
  return id->to_string();
}

}  // namespace meklo_lib::commands
