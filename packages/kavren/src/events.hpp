// Usage events: one record per kind, with its dotted name and flat properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/json.hpp"

namespace kavren::events {

// The json_enum functions below list their texts in the order of the enumerators, with no
// enumerator named beside a text. Inserting, removing or moving an enumerator in this group
// therefore needs the same change in its list.
enum class Subsystem { Cards, Dictionaries, Settings };
enum class FailureKind { Transport, Http, Decode, Apply };
// Restart is also an enumerator of InstallHow; scoped enums keep the two apart in code, but both
// are written as "restart", so only the property's key tells them apart in the output.
enum class Fallback { Ipv4, Api, Resume, Restart };
enum class ProvisionReason { Fresh, SchemaBump, Reprovision };
enum class ProvisionOutcome { Ok, Fail, Deferred };
enum class FailedPhase { Check, Download, Install };
enum class InstallHow { Restart, Quit };
enum class FeedRefusal { ArtifactPending, SchemaUnsupported };

// The unnamed tag parameter serves only to select the overload for one enum. Because the enum is a
// template argument of the tag, argument-dependent lookup also searches this namespace, so these
// functions must stay beside their enums.
constexpr auto json_enum(support::json::tag<Subsystem>) {
  return support::json::texts<Subsystem>("cards", "dictionaries", "settings");
}
constexpr auto json_enum(support::json::tag<FailureKind>) {
  return support::json::texts<FailureKind>("transport", "http", "decode", "apply");
}
constexpr auto json_enum(support::json::tag<Fallback>) {
  return support::json::texts<Fallback>("ipv4", "api", "resume", "restart");
}
// Names of two words are written with an underscore: SchemaBump becomes "schema_bump".
constexpr auto json_enum(support::json::tag<ProvisionReason>) {
  return support::json::texts<ProvisionReason>("fresh", "schema_bump", "reprovision");
}
constexpr auto json_enum(support::json::tag<ProvisionOutcome>) {
  return support::json::texts<ProvisionOutcome>("ok", "fail", "deferred");
}
constexpr auto json_enum(support::json::tag<FailedPhase>) {
  return support::json::texts<FailedPhase>("check", "download", "install");
}
constexpr auto json_enum(support::json::tag<InstallHow>) {
  return support::json::texts<InstallHow>("restart", "quit");
}
constexpr auto json_enum(support::json::tag<FeedRefusal>) {
  return support::json::texts<FeedRefusal>("artifact_pending", "schema_unsupported");
}

// Has the same fields as DictionarySearch, so the type alone decides which name is emitted.
struct WordLookup {
  std::string lang;
  // Not derived from `result_count`: both are emitted as set, so whoever fills the record has to
  // keep them in agreement.
  bool found = false;
  uint64_t result_count = 0;
  bool operator==(const WordLookup&) const = default;
};
struct DictionarySearch {
  std::string lang;
  bool found = false;
  uint64_t result_count = 0;
  bool operator==(const DictionarySearch&) const = default;
};
// Filled by position when a card is created, so the order of the fields matters: swapping the two
// strings here would still compile and exchange their values.
struct CardCreate {
  std::string card_id;
  std::string target_lang;
  bool from_web = false;
  bool operator==(const CardCreate&) const = default;
};
struct ReviewGrade {
  std::string card_id;
  bool correct = false;
  // Absent becomes null, while a value that is present but not finite makes props fail for the
  // whole event.
  std::optional<double> stability;
  bool operator==(const ReviewGrade&) const = default;
};
struct OnboardingDismiss {
  // A plain string, passed on as it stands: neither the type nor props restricts it to these two
  // values.
  std::string mode;  // "forever" or "until_tomorrow"
  bool operator==(const OnboardingDismiss&) const = default;
};
// Has no properties; the type itself is the whole message, and props gives an empty object for it.
struct OnboardingComplete {
  bool operator==(const OnboardingComplete&) const = default;
};
struct AppUpdate {
  std::string from;
  std::string to;
  bool operator==(const AppUpdate&) const = default;
};
struct SyncFail {
  Subsystem subsystem = Subsystem::Cards;
  std::string error;
  bool transient = false;
  FailureKind kind = FailureKind::Transport;
  // Absent is distinct from zero: nullopt is emitted as null and 0 as the number 0.
  std::optional<uint16_t> status;
  std::optional<std::string> code;
  bool operator==(const SyncFail&) const = default;
};
struct SyncSignedOut {
  Subsystem subsystem = Subsystem::Cards;
  bool operator==(const SyncSignedOut&) const = default;
};
struct SyncRecover {
  Subsystem subsystem = Subsystem::Cards;
  Fallback fallback = Fallback::Ipv4;
  bool operator==(const SyncRecover&) const = default;
};
struct DictProvisionStart {
  ProvisionReason reason = ProvisionReason::Fresh;
  int32_t schema_version = 0;
  bool operator==(const DictProvisionStart&) const = default;
};
struct DictProvision {
  ProvisionOutcome outcome = ProvisionOutcome::Ok;
  ProvisionReason reason = ProvisionReason::Fresh;
  int32_t schema_version = 0;
  // An integer, so a fraction is lost on conversion: 0.9 becomes 0.
  uint64_t seconds = 0;
  bool operator==(const DictProvision&) const = default;
};
struct DictFeedRefused {
  std::string lang;
  // An enum, unlike the optional string `code` of SyncFail, so a new refusal needs an enumerator
  // and a text before it can be reported.
  FeedRefusal code = FeedRefusal::ArtifactPending;
  bool operator==(const DictFeedRefused&) const = default;
};
struct DictCatchUp {
  std::string lang;
  uint64_t rows = 0;
  uint64_t pages = 0;
  uint64_t seconds = 0;
  bool operator==(const DictCatchUp&) const = default;
};
struct DictDecodeFail {
  int32_t schema_version = 0;
  std::string error;
  bool operator==(const DictDecodeFail&) const = default;
};
struct UpdateOffer {
  std::string from;
  std::string to;
  bool operator==(const UpdateOffer&) const = default;
};
struct UpdateReady {
  std::string to;
  bool operator==(const UpdateReady&) const = default;
};
struct UpdateInstall {
  std::string to;
  InstallHow how = InstallHow::Restart;
  bool operator==(const UpdateInstall&) const = default;
};
struct UpdateFail {
  FailedPhase phase = FailedPhase::Check;
  // Optional here, though UpdateReady and UpdateInstall hold a plain string: a failure can be
  // recorded without a version, which is then emitted as null.
  std::optional<std::string> to;
  std::string error;
  bool operator==(const UpdateFail&) const = default;
};

using Event = std::variant<WordLookup, DictionarySearch, CardCreate, ReviewGrade, OnboardingDismiss,
                           OnboardingComplete, AppUpdate, SyncFail, SyncSignedOut, SyncRecover, DictProvisionStart,
                           DictProvision, DictFeedRefused, DictCatchUp, DictDecodeFail, UpdateOffer, UpdateReady,
                           UpdateInstall, UpdateFail>;

// "word.lookup", "dictionary.search", ...
std::string_view name(const Event& event);
// Every property of the kind present, absent values as null. Fails for a
// value JSON cannot hold (a number that is not finite).
support::Result<nlohmann::json> props(const Event& event);

}  // namespace kavren::events
