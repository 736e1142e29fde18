// The one way the page reaches the program: a command name and a JSON object
// of arguments in, exactly one answer out (a JSON value, or a JSON string
// holding the failure's text).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kavren/flash/replicator.hpp"
#include "kavren/srs/grade.hpp"
#include "kavren/srs/session/life_cycle.hpp"
#include "kavren/sync/failure.hpp"
#include "meklo_lib/commands/shell.hpp"
#include "meklo_lib/config.hpp"
#include "meklo_lib/error.hpp"
#include "support/clock.hpp"
#include "support/random.hpp"
#include "support/runtime.hpp"

namespace meklo_lib::commands {

struct Answer {
  bool ok = false;
  // The result as JSON (ok), or the failure's text as one JSON string.
  std::string json;

  static Answer success(std::string json) { return {true, std::move(json)}; }
  static Answer failure(const error::Error& e) { return {false, e.json()}; }
  bool operator==(const Answer&) const = default;
};

using Respond = std::function<void(Answer)>;

struct Invocation {
  std::string name;
  // The JSON text of the argument object.
  std::string args;
  Respond respond;
  // Null when the shell could not tell which window sent the command.
  std::shared_ptr<CallingWindow> window;
};

// What every command body may use besides its arguments.
struct Services {
  std::shared_ptr<AppHandle> app;
  // Task commands, the commands that wait on the server (on its blocking
  // pool) and the detached pushes run here.
  std::shared_ptr<support::Runtime> runtime;
  // The web site's base address; pages of it open in the browser.
  std::string web_base;
  // Where the page's preferences are kept beside the store.
  std::filesystem::path data_dir;
  const support::Clock* clock = &support::system_clock();
  // The sign-in's state and verifier come from here.
  support::Random* random = &support::system_random();
  const kavren::flash::replicator::Replicator* replicator = &kavren::flash::replicator::server();
  // The session and review pushes after a grade.
  kavren::srs::GradePushes grade_pushes = default_grade_pushes();
  // The push of every dirty review session after a session change; none
  // leaves them for the next sync pass.
  kavren::srs::session::PushDirtySessions push_dirty_sessions = default_push_dirty_sessions();
  // Where the cards sync reports a failure worth a crash report; none sends nothing.
  kavren::sync::CrashReport crash_report;

  static kavren::srs::GradePushes default_grade_pushes();
  static kavren::srs::session::PushDirtySessions default_push_dirty_sessions();
};

// $MEKLO_WEB_BASE when set in a development build (the development server),
// else the build's setting.
std::string web_base(const config::EnvLookup& env);

class CommandDispatcher {
 public:
  explicit CommandDispatcher(Services services);

  // False, with nothing run and nothing logged, when no command has exactly
  // this name. Otherwise true, and `respond` is called exactly once: before
  // returning for a direct command, from a runtime task for the others (a
  // task the runtime drops still answers, with an error).
  bool dispatch(Invocation invocation) const;

  [[nodiscard]] const Services& services() const { return *services_; }

 private:
  std::shared_ptr<const Services> services_;
};

}  // namespace meklo_lib::commands
