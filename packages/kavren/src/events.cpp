/*
 * Turns an event into its dotted name and its JSON properties. Both public functions pass the
 * variant to std::visit with a stateless visitor, so the stored alternative alone picks the
 * overload and neither function needs the other called first. A kind added to Event needs an
 * overload in both visitors, or the file does not compile. Enum values go through enum_text, which
 * draws on the texts declared beside the enums, and optional values go through or_null.
 */
#include "kavren/events.hpp"

#include <cmath>

namespace kavren::events {
namespace {

using nlohmann::json;
using support::json::enum_text;

// An absent value still yields a value for its key: a `status` of nullopt comes out as "status":
// null instead of the key being left out.
template <class T>
json or_null(const std::optional<T>& value) {
  // Both branches are built as json because the conditional operator needs a common type, which a
  // number or string and nullptr do not have.
  return value ? json(*value) : json(nullptr);
}

// Copies the characters, so the JSON value does not depend on how long the view stays valid.
json text(std::string_view s) { return json(std::string(s)); }

// nlohmann's object keeps its keys in a std::map, so they come out in
// ascending byte order whatever order they are set in here.
struct Props {
  // All overloads return a Result, even those that cannot fail, because std::visit needs one
  // return type for every alternative. nlohmann reads a braced list of pairs that each start with
  // a string as an object, not an array.
  support::Result<json> operator()(const WordLookup& e) const {
    return json{{"lang", e.lang}, {"found", e.found}, {"result_count", e.result_count}};
  }
  support::Result<json> operator()(const DictionarySearch& e) const {
    return json{{"lang", e.lang}, {"found", e.found}, {"result_count", e.result_count}};
  }
  support::Result<json> operator()(const CardCreate& e) const {
    return json{{"card_id", e.card_id}, {"target_lang", e.target_lang}, {"from_web", e.from_web}};
  }
  support::Result<json> operator()(const ReviewGrade& e) const {
    // JSON has no notation for NaN or infinity, and nlohmann would write either as null, which
    // could not be told from an absent stability. This is the only kind with a floating-point
    // property, so no other overload needs the check.
    if (e.stability && !std::isfinite(*e.stability)) return support::Error("stability is not a finite number");
    return json{{"card_id", e.card_id}, {"correct", e.correct}, {"stability", or_null(e.stability)}};
  }
  support::Result<json> operator()(const OnboardingDismiss& e) const { return json{{"mode", e.mode}}; }
  // An explicit empty object: a default-constructed json would be null, and the properties would
  // then not be an object for this kind.
  support::Result<json> operator()(const OnboardingComplete&) const { return json::object(); }
  support::Result<json> operator()(const AppUpdate& e) const { return json{{"from", e.from}, {"to", e.to}}; }
  support::Result<json> operator()(const SyncFail& e) const {
    return json{{"subsystem", text(enum_text(e.subsystem))},
                {"error", e.error},
                {"transient", e.transient},
                {"kind", text(enum_text(e.kind))},
                {"status", or_null(e.status)},
                {"code", or_null(e.code)}};
  }
  support::Result<json> operator()(const SyncSignedOut& e) const {
    return json{{"subsystem", text(enum_text(e.subsystem))}};
  }
  support::Result<json> operator()(const SyncRecover& e) const {
    return json{{"subsystem", text(enum_text(e.subsystem))}, {"fallback", text(enum_text(e.fallback))}};
  }
  support::Result<json> operator()(const DictProvisionStart& e) const {
    return json{{"reason", text(enum_text(e.reason))}, {"schema_version", e.schema_version}};
  }
  support::Result<json> operator()(const DictProvision& e) const {
    return json{{"outcome", text(enum_text(e.outcome))},
                {"reason", text(enum_text(e.reason))},
                {"schema_version", e.schema_version},
                {"seconds", e.seconds}};
  }
  // Here `code` is one of the FeedRefusal texts, while the property of the same name in SyncFail
  // is free text or null.
  support::Result<json> operator()(const DictFeedRefused& e) const {
    return json{{"lang", e.lang}, {"code", text(enum_text(e.code))}};
  }
  support::Result<json> operator()(const DictCatchUp& e) const {
    return json{{"lang", e.lang}, {"rows", e.rows}, {"pages", e.pages}, {"seconds", e.seconds}};
  }
  support::Result<json> operator()(const DictDecodeFail& e) const {
    return json{{"schema_version", e.schema_version}, {"error", e.error}};
  }
  support::Result<json> operator()(const UpdateOffer& e) const { return json{{"from", e.from}, {"to", e.to}}; }
  support::Result<json> operator()(const UpdateReady& e) const { return json{{"to", e.to}}; }
  support::Result<json> operator()(const UpdateInstall& e) const {
    return json{{"to", e.to}, {"how", text(enum_text(e.how))}};
  }
  // A failure in the Check phase without a version gives "phase": "check" and "to": null beside
  // the error text.
  support::Result<json> operator()(const UpdateFail& e) const {
    return json{{"phase", text(enum_text(e.phase))}, {"to", or_null(e.to)}, {"error", e.error}};
  }
};

// The names are string literals, independent of the struct names: renaming a struct leaves the
// emitted name as it was.
struct Name {
  std::string_view operator()(const WordLookup&) const { return "word.lookup"; }
  std::string_view operator()(const DictionarySearch&) const { return "dictionary.search"; }
  std::string_view operator()(const CardCreate&) const { return "card.create"; }
  std::string_view operator()(const ReviewGrade&) const { return "review.grade"; }
  std::string_view operator()(const OnboardingDismiss&) const { return "onboarding.dismiss"; }
  std::string_view operator()(const OnboardingComplete&) const { return "onboarding.complete"; }
  std::string_view operator()(const AppUpdate&) const { return "app.update"; }
  std::string_view operator()(const SyncFail&) const { return "sync.fail"; }
  std::string_view operator()(const SyncSignedOut&) const { return "sync.signed_out"; }
  std::string_view operator()(const SyncRecover&) const { return "sync.recover"; }
  std::string_view operator()(const DictProvisionStart&) const { return "dict.provision_start"; }
  std::string_view operator()(const DictProvision&) const { return "dict.provision"; }
  std::string_view operator()(const DictFeedRefused&) const { return "dict.feed_refused"; }
  std::string_view operator()(const DictCatchUp&) const { return "dict.catch_up"; }
  std::string_view operator()(const DictDecodeFail&) const { return "dict.decode_fail"; }
  std::string_view operator()(const UpdateOffer&) const { return "update.offer"; }
  std::string_view operator()(const UpdateReady&) const { return "update.ready"; }
  std::string_view operator()(const UpdateInstall&) const { return "update.install"; }
  std::string_view operator()(const UpdateFail&) const { return "update.fail"; }
};

}  // namespace

// The view points at a literal with static storage, so it stays valid after the event is gone.
std::string_view name(const Event& event) { return std::visit(Name{}, event); }

// An overload's error is passed on unchanged; a ReviewGrade with an infinite stability is the case
// that yields one.
support::Result<nlohmann::json> props(const Event& event) { return std::visit(Props{}, event); }

}  // namespace kavren::events
