/*
 * Answers the commands that read and write settings, the install id and the onboarding state. A
 * body takes the store from the call first, then its arguments if it has any, and only then runs a
 * lambda that yields JSON text, which answer() receives under the command's name. Inside the
 * lambda a request line is logged, a library call does the work on the pool, and a response line
 * follows once that has succeeded. Clock, random source and runtime come from call.services, so
 * the bodies keep no state between calls.
 */
#include "kavren/onboarding.hpp"
#include "kavren/settings.hpp"
#include "kavren/user_settings.hpp"
#include "meklo_lib/commands/bodies.hpp"
#include "meklo_lib/commands/body.hpp"
#include "meklo_lib/modes/gui/reader_date.hpp"

namespace meklo_lib::commands {
namespace {

namespace onboarding = kavren::onboarding;
namespace user_settings = kavren::user_settings;

std::string_view view_name(onboarding::OnboardingView view) {
  switch (view) {
    case onboarding::OnboardingView::Hidden: return "Hidden";
    case onboarding::OnboardingView::Checklist: return "Checklist";
    case onboarding::OnboardingView::Complete: return "Complete";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so a
  // compiler can warn about an enumerator added later.
  return "Hidden";
}

std::string_view dismissal_name(onboarding::OnboardingDismissal dismissal) {
  // Anything but Forever is logged as UntilTomorrow, so a third enumerator would need its own case
  // here.
  return dismissal == onboarding::OnboardingDismissal::Forever ? "Forever" : "UntilTomorrow";
}

// The reader refuses a value of none of the five shapes in one message.
support::Result<user_settings::SettingValue> read_setting_value(const Args& args) {
  const auto value = TRY(args.required<nlohmann::json>("value"));
  auto read = user_settings::SettingValue::from_json(value);
  // The error from from_json is dropped for this fixed text; a missing value is reported by
  // args.required above instead.
  if (!read) return args.refuse("value", "data did not match any variant of untagged enum SettingValue");
  return std::move(*read);
}

}  // namespace

Answer set_setting(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto kind = ARG(args.required<user_settings::SettingKind>("kind"));
  // The kind is read first, so a call with both fields bad is refused for its kind.
  auto value = ARG(read_setting_value(args));
  // The lambda is called at once, while the locals it captures by reference still exist; value is
  // moved out inside it and must not be used afterwards.
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:set_setting {}", kavren::models::user_setting::kind_debug(kind));
    auto setting = TRY(user_settings::set(pool, kind, std::move(value), *call.services.runtime, *call.services.clock));
    LOG_DEBUG(TARGET, "response:set_setting {}", support::to_rfc3339_z(setting.updated_at));
    return support::json::write(setting);
  }());
}

Answer get_settings(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:get_settings");
    auto settings = TRY(user_settings::list(pool));
    LOG_DEBUG(TARGET, "response:get_settings {}", settings.size());
    return support::json::write(settings);
  }());
}

Answer get_install_id(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:get_install_id");
    auto id = TRY(kavren::settings::install_id(pool, *call.services.random));
    LOG_DEBUG(TARGET, "response:get_install_id {}", id);
    return support::json::write(id);
  }());
}

Answer get_onboarding(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto date_text = ARG(args.required<std::string>("readerLocalDate"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:get_onboarding {}", date_text);
    // Parsed inside the lambda, so a malformed date fails the command after its request line is
    // logged, unlike a missing one, which is caught before.
    const auto reader_date = TRY(modes::gui::parse_reader_date(date_text));
    auto status = TRY(onboarding::status(pool, call.services.clock->now(), reader_date));
    LOG_DEBUG(TARGET, "response:get_onboarding {}", view_name(status.view));
    return support::json::write(status);
  }());
}

Answer dismiss_onboarding(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto dismissal = ARG(args.required<onboarding::OnboardingDismissal>("dismissal"));
  const auto date_text = ARG(args.required<std::string>("readerLocalDate"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:dismiss_onboarding {}", dismissal_name(dismissal));
    const auto reader_date = TRY(modes::gui::parse_reader_date(date_text));
    TRY(onboarding::dismiss(pool, dismissal, call.services.clock->now(), reader_date));
    LOG_DEBUG(TARGET, "response:dismiss_onboarding");
    // There is nothing to hand back, so success is the JSON null text.
    return std::string(NULL_JSON);
  }());
}

Answer acknowledge_onboarding_complete(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:acknowledge_onboarding_complete");
    TRY(onboarding::acknowledge_complete(pool, call.services.clock->now()));
    LOG_DEBUG(TARGET, "response:acknowledge_onboarding_complete");
    return std::string(NULL_JSON);
  }());
}

}  // namespace meklo_lib::commands
