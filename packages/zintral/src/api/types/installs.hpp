// The install registration and the usage-event batch.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "zintral/api/types/conventions.hpp"

namespace zintral::api::types {

// The answer and the request have separate enums with equal values. A platform or system added to
// one side is unknown to the other until it is added there too.
enum class InstallOs { Macos, Windows, Linux, Ios, Android };
enum class InstallPlatform { Desktop, Extension, Mobile };
enum class CreateInstallParamsInstallOs { Macos, Windows, Linux, Ios, Android };
enum class CreateInstallParamsInstallPlatform { Desktop, Extension, Mobile };
// Five texts for five enumerators, paired by position: Macos is 0 and "macos", Android is 4 and
// "android".
constexpr auto json_enum(support::json::tag<InstallOs>) {
  return support::json::texts<InstallOs>("macos", "windows", "linux", "ios", "android");
}
constexpr auto json_enum(support::json::tag<InstallPlatform>) {
  return support::json::texts<InstallPlatform>("desktop", "extension", "mobile");
}
// Repeats the list of InstallOs for the request type; the two lists have to be kept in step by
// hand.
constexpr auto json_enum(support::json::tag<CreateInstallParamsInstallOs>) {
  return support::json::texts<CreateInstallParamsInstallOs>("macos", "windows", "linux", "ios", "android");
}
constexpr auto json_enum(support::json::tag<CreateInstallParamsInstallPlatform>) {
  return support::json::texts<CreateInstallParamsInstallPlatform>("desktop", "extension", "mobile");
}

// The install as the server describes it. The two times are members of this type alone, so a
// client that builds CreateInstallParamsInstall has no place to send them.
struct Install {
  support::Uuid id;
  support::Instant inserted_at;
  support::Instant last_launch_at;
  // The braces give value 0, hence Macos, and likewise Desktop for platform, until the members are
  // set.
  InstallOs os{};
  InstallPlatform platform{};
  std::string version;
  bool operator==(const Install&) const = default;
};

// The id is part of the request, so it has to be set before sending; the answer type has an id of
// the same type to compare it with.
struct CreateInstallParamsInstall {
  support::Uuid id;
  CreateInstallParamsInstallOs os{};
  CreateInstallParamsInstallPlatform platform{};
  std::string version;
  bool operator==(const CreateInstallParamsInstall&) const = default;
};

// Wraps the install in an object with one key, "install". Sending the inner record by itself would
// lose that level.
struct CreateInstallParams {
  CreateInstallParamsInstall install;
  bool operator==(const CreateInstallParams&) const = default;
};

// A usage-event name of at most 128 characters (code points, not bytes).
class IngestParamsEventsItemName {
 public:
  // The limit is inclusive, as try_from rejects only a greater count.
  static constexpr std::size_t MAX_CHARACTERS = 128;
  // Fails with "longer than 128 characters"; the empty text is accepted.
  static support::Result<IngestParamsEventsItemName> try_from(std::string_view text);
  // Returns a reference into this object, so it must not outlive the name it was taken from.
  [[nodiscard]] const std::string& text() const { return text_; }
  bool operator==(const IngestParamsEventsItemName&) const = default;

 private:
  // Private, so new text gets in through try_from alone and a name in hand has passed the length
  // check. There is also no default constructor, which carries over to the structs that contain a
  // name.
  explicit IngestParamsEventsItemName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Cannot be built without a name, so the name has to be made with try_from, and its failure
// handled, before the event is put together.
struct IngestParamsEventsItem {
  std::optional<std::string> anonymous_id;
  IngestParamsEventsItemName name;
  std::optional<support::Instant> occurred_at;
  // The outer level is a map with text keys, but a value may be any JSON, nested objects included.
  // An absent map and an empty map are different values here.
  std::optional<std::map<std::string, nlohmann::json>> props;
  std::optional<std::string> session_id;
  bool operator==(const IngestParamsEventsItem&) const = default;
};

// One context stands beside the whole list of events, so data shared by the batch need not be
// repeated in the props of the single events.
struct IngestParams {
  std::optional<std::map<std::string, nlohmann::json>> context;
  // May be empty; nothing in this type demands at least one event.
  std::vector<IngestParamsEventsItem> events;
  bool operator==(const IngestParams&) const = default;
};

constexpr auto json_record(support::json::tag<Install>) {
  using support::json::field;
  using R = Install;
  return support::json::record<R>("Install", field("id", &R::id), field("inserted_at", &R::inserted_at),
                                  field("last_launch_at", &R::last_launch_at), field("os", &R::os),
                                  field("platform", &R::platform), field("version", &R::version));
}
constexpr auto json_record(support::json::tag<CreateInstallParamsInstall>) {
  using support::json::field;
  using R = CreateInstallParamsInstall;
  return support::json::record<R>("CreateInstallParamsInstall", field("id", &R::id), field("os", &R::os),
                                  field("platform", &R::platform), field("version", &R::version));
}
// The sole field produces the shape {"install": {...}}, with the inner keys taken from the record
// above.
constexpr auto json_record(support::json::tag<CreateInstallParams>) {
  using support::json::field;
  using R = CreateInstallParams;
  return support::json::record<R>("CreateInstallParams", field("install", &R::install));
}
// The name is written through the Codec specialisation below as a bare string, not as an object
// with a text key.
constexpr auto json_record(support::json::tag<IngestParamsEventsItem>) {
  using support::json::field;
  using R = IngestParamsEventsItem;
  return support::json::record<R>("IngestParamsEventsItem", field("anonymous_id", &R::anonymous_id),
                                  field("name", &R::name), field("occurred_at", &R::occurred_at),
                                  field("props", &R::props), field("session_id", &R::session_id));
}
// The key order in context follows the map, which sorts by key, and not the order of insertion.
constexpr auto json_record(support::json::tag<IngestParams>) {
  using support::json::field;
  using R = IngestParams;
  return support::json::record<R>("IngestParams", field("context", &R::context), field("events", &R::events));
}

}  // namespace zintral::api::types

// Only written, as a plain string.
template <>
struct support::json::Codec<zintral::api::types::IngestParamsEventsItemName> {
  // The specialisation stands outside the zintral namespace because it belongs to a template in
  // support::json. It has to come before the code for IngestParamsEventsItem is instantiated, or
  // the general Codec would be chosen for the name.
  static void write(Writer& w, const zintral::api::types::IngestParamsEventsItemName& v) { w.string(v.text()); }
};

// The first three types use the general macro and the last two the write-only one. Each has to use
// the same kind as in installs.cpp.
SUPPORT_JSON_EXTERN(zintral::api::types::Install);
SUPPORT_JSON_EXTERN(zintral::api::types::CreateInstallParamsInstall);
SUPPORT_JSON_EXTERN(zintral::api::types::CreateInstallParams);
SUPPORT_JSON_EXTERN_WRITE_ONLY(zintral::api::types::IngestParamsEventsItem);
SUPPORT_JSON_EXTERN_WRITE_ONLY(zintral::api::types::IngestParams);
