#include "meklo_lib/commands/dispatcher.hpp"

#include <atomic>
#include <optional>

#include "kavren/flash/replicator/dirty_pushes.hpp"
#include "kavren/health.hpp"
#include "meklo/build_settings.hpp"
#include "meklo_lib/commands/body.hpp"
#include "meklo/failure_codes.hpp"
#include "meklo_lib/commands/table.hpp"

namespace meklo_lib::commands {
namespace {

// Gives the one answer of an invocation; a reply dropped unanswered (its
// task never ran) answers with an error rather than leave the page waiting.
class Reply {
 public:
  explicit Reply(Respond respond) : state_(std::make_shared<State>(std::move(respond))) {}
  void operator()(Answer answer) const { state_->give(std::move(answer)); }

 private:
  struct State {
    explicit State(Respond r) : respond(std::move(r)) {}
    ~State() {
      if (!done.load()) give(Answer::failure(support::Error("the command was cancelled before it answered")));
    }
    void give(Answer answer) {
      if (done.exchange(true)) return;
      if (respond) respond(std::move(answer));
    }
    Respond respond;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// The commands that never reach the store, answered whatever its state.
bool reaches_store(std::string_view name) {
  return name != "log" && name != "get_update_status" && name != "open_browser" && name != "open_devtools" &&
         name != "install_update";
}

std::optional<kavren::OpenedStore> store_of(const Services& services, const Command& command) {
  if (!services.app || !reaches_store(command.name)) return std::nullopt;
  return services.app->store();
}

// The page shows its screen for the code, whatever the words say.
Answer damaged(const kavren::StoreHealth& health) {
  const std::filesystem::path file = health.user_path();
  return Answer::failure(support::Error::from(error::Coded(
      meklo::failure_codes::STORE_DAMAGED, kavren::health::user_database_damaged_text(health),
      {{"file", file.string()}, {"data_dir", file.parent_path().string()}})));
}

// The one command a damaged store still takes: the screen's way out of it.
bool mends_damage(std::string_view name) { return name == "set_aside_store"; }

// A store known to be damaged answers every command but its way out so.
std::optional<Answer> refusal(const Command& command, const std::optional<kavren::OpenedStore>& store) {
  if (!store || !store->health().user_damaged() || mends_damage(command.name)) return std::nullopt;
  LOG_DEBUG(TARGET, "refused:{} the user database is damaged", command.name);
  return damaged(store->health());
}

// Runs the body; when a statement met a malformed file meanwhile, the
// checks say which one it is. A damaged user database takes nothing more
// from this process, and the command answers as every later one does.
Answer run_body(const Services& services, const Command& command, const Call& call,
                const std::optional<kavren::OpenedStore>& store) {
  // A store moved away (by the program or by hand) is let go of here, and
  // the one at the path now is used. Here, not where invocations arrive: it
  // waits for another process's set-aside and migrates a new store, and the
  // window's thread must not.
  if (store) (void)kavren::health::follow_user_database(*store, store->health());
  if (auto refused = refusal(command, store)) return std::move(*refused);
  const uint64_t seen = store ? store->health().damage_met() : 0;
  Answer answer = command.body(call);
  if (!store || store->health().damage_met() == seen || !services.runtime) return answer;
  uint64_t since = seen;
  if (kavren::health::stop_at_damage(*store, store->health(), since, {*services.runtime, services.crash_report})) {
    return damaged(store->health());
  }
  return answer;
}

}  // namespace

kavren::srs::GradePushes Services::default_grade_pushes() {
  return kavren::flash::replicator::grade_pushes();
}

kavren::srs::session::PushDirtySessions Services::default_push_dirty_sessions() {
  return [](const kavren::KavrenPool& pool) { return kavren::flash::replicator::push_dirty_sessions(pool); };
}

std::string web_base(const config::EnvLookup& env) {
  if (!meklo::build_settings::ADDRESS_OVERRIDES) return std::string(meklo::build_settings::WEB_BASE);
  if (auto set = env("MEKLO_WEB_BASE"); set && !set->empty()) return *set;
  return std::string(meklo::build_settings::WEB_BASE);
}

CommandDispatcher::CommandDispatcher(Services services)
    : services_(std::make_shared<const Services>(std::move(services))) {}

bool CommandDispatcher::dispatch(Invocation invocation) const {
  const Command* command = find_command(invocation.name);
  if (!command) return false;
  Reply reply(std::move(invocation.respond));
  auto store = store_of(*services_, *command);
  if (command->run == Run::Direct) {
    // Answered here: none of these reads the store, which follows at its
    // next command on a worker (or within the watcher's period).
    if (auto refused = refusal(*command, store)) {
      reply(std::move(*refused));
    } else {
      reply(command->body(Call{*services_, command->name, invocation.args, invocation.window}));
    }
    return true;
  }
  // Arguments are read inside the task: a slow command never holds up the
  // thread that delivers invocations.
  auto task = [services = services_, command, args = std::move(invocation.args),
               window = std::move(invocation.window), reply, store = std::move(store)] {
    reply(run_body(*services, *command, Call{*services, command->name, args, window}, store));
  };
  auto* runtime = services_->runtime.get();
  // A command that waits on the server has a lane of its own: no amount of
  // background work waiting on a silent host keeps it from starting.
  const bool spawned =
      runtime && (command->run == Run::Blocking ? runtime->spawn_blocking_detached(std::move(task), support::Lane::Commands)
                                                : runtime->spawn(std::move(task)));
  if (!spawned) {
    reply(Answer::failure(support::Error("the task runtime is shutting down")));
  }
  return true;
}

}  // namespace meklo_lib::commands
