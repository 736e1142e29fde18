#include "meklo_lib/modes/gui/setup.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/settings.hpp"
#include "kavren/health.hpp"
#include "meklo_lib/autostart.hpp"
#include "meklo_lib/config.hpp"
#include "meklo_lib/logger.hpp"
#include "meklo_lib/modes/gui/db_watcher.hpp"
#include "meklo_lib/modes/gui/deep_link.hpp"
#include "meklo_lib/modes/gui/dictionary_sync.hpp"
#include "meklo_lib/modes/gui/host_manifest.hpp"
#include "meklo_lib/modes/gui/install.hpp"
#include "meklo_lib/modes/gui/sign_in.hpp"
#include "meklo_lib/modes/gui/updater.hpp"
#include "meklo_lib/modes/sync.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace meklo_lib::modes::gui {
namespace {

constexpr std::string_view SETUP_TARGET = "meklo_lib::modes::gui::setup";

// Commands run concurrently in the window; four connections serve them.
constexpr uint32_t GUI_POOL_SIZE = 4;

std::string lossy(const std::string& bytes) {
  if (support::utf8::valid(bytes)) return bytes;
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) support::utf8::append(text, support::utf8::decode(bytes, i));
  return text;
}

// Events go to the application for as long as the process runs.
class AppEvents final : public shell::EventSink {
 public:
  explicit AppEvents(shell::Application& app) : app_(app) {}
  support::Result<void> emit(std::string_view event, const shell::EventPayload& payload) override {
    return app_.emit(event, payload);
  }

 private:
  shell::Application& app_;
};

}  // namespace

SetupSteps default_setup_steps(std::shared_ptr<ShellApp> handle, commands::Services services,
                               std::vector<std::string> args) {
  SetupSteps steps;
  steps.events = std::shared_ptr<shell::EventSink>(handle, &handle->page_events());
  steps.remove_stale_manifests = [] { return host_manifest::remove_stale(); };
  steps.write_autostart_entry = []() -> support::Result<std::string> {
    TRY(autostart::register_sync_agent_autostart());
    return std::string(autostart::AUTOSTART_ID);
  };
  steps.ensure_agent = [] { return autostart::ensure_sync_agent_running(); };
  steps.register_dictionary_sync = [handle](shell::Application& app, bool provisioned) {
    auto store = handle->store();
    if (!store) return;
    app.state().manage<commands::DictionarySync>(std::make_shared<dictionary_sync::Controller>(
        provisioned, std::move(*store), app.runtime(), handle->events(), modes::sync::reporter(*app.runtime())));
  };
  steps.start_provisioning = [handle](shell::Application&) {
    if (auto controller = handle->dictionary_sync()) controller->start();
  };
  steps.start_update_loop = [handle, args = std::move(args)](shell::Application& app) {
    updater::start_update_loop(app.state(), {.app = handle, .runtime = app.runtime(), .args = args});
  };
  steps.complete_browser_login = [services = std::move(services)](shell::Application&, const std::string& url) {
    complete_browser_login(services, url);
  };
  return steps;
}

support::Result<void> stamp_gui_launch(const kavren::KavrenPool& store, const support::Clock& clock) {
  return kavren::settings::set(store, "gui_launched_at", support::to_settings_text(clock.now()));
}

support::Result<void> run_setup(shell::Application& app, const SetupSteps& steps) {
  // 1. Data directory, private to the user (not 0777 less the umask).
  const auto data_dir = config::app_data_dir();
  TRY(kavren::db::create_data_dir(data_dir));
  std::error_code ec;
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  // 2. Log; without one the program runs on silently.
  (void)logger::init("gui");
  // 3, 4. The scheme and the listener of opened URLs.
  TRY(app.register_url_schemes());
  std::shared_ptr<shell::EventSink> events = steps.events;
  if (!events) events = std::make_shared<AppEvents>(app);
  app.set_opened_url_listener([&app, events, login = steps.complete_browser_login](const std::string& delivery) {
    on_opened_urls(delivery, *events, [&](const std::string& url) {
      if (login) login(app, url);
    });
  });
  // 5, 6. Store. Its keys and migrations take a few hundred milliseconds,
  // which the window spends starting its web process and the page's load.
  // The quick check of the user database goes with it (or another
  // process's finding): a damaged one is found before the window writes
  // anything to it.
  std::optional<support::Result<kavren::OpenedStore>> store_open;
  shell::while_main_loop_runs([&] {
    store_open = kavren::db::init_device(data_dir, GUI_POOL_SIZE);
    if (!*store_open) return;
    const kavren::OpenedStore& opened = **store_open;
    if (!kavren::health::take_recorded_damage(opened, opened.health())) {
      (void)kavren::health::check_user_database(opened, opened.health(), modes::sync::reporter(*app.runtime()));
    }
  });
  auto opened = std::move(*store_open);
  if (!opened) {
    // The window shows only the outermost message: it carries the causes,
    // as the headless modes' line does, or a user learns where but not why.
    // The chain stays beneath it for the crash report.
    auto failure = std::move(opened).error();
    const auto causes = failure.full();
    return std::move(failure).context(fmt::format("cannot open the store at {}: {}", lossy(data_dir.string()), causes));
  }
  auto store = std::move(*opened);
  LOG_DEBUG(SETUP_TARGET, "data dir {}", lossy(data_dir.string()));
  // A damaged user database takes nothing from this window: the page
  // shows the file and what to do (every command answers so).
  const bool damaged = store.health().user_damaged();
  if (!damaged) {
    // 7. The stamp the agent's dormancy rule reads.
    if (auto stamped = stamp_gui_launch(store); !stamped) {
      LOG_WARN(SETUP_TARGET, "launch stamp: {}", stamped.error().display());
    }
    // 8. Install registration.
    register_launch(store, app.context().config.version, *app.runtime());
  }
  // 9-11. Desktop integration of the agent.
  if (steps.remove_stale_manifests) {
    if (auto removed = steps.remove_stale_manifests(); !removed) {
      LOG_WARN(SETUP_TARGET, "stale host manifest: {}", removed.error().display());
    }
  }
  if (steps.write_autostart_entry) {
    if (auto entry = steps.write_autostart_entry(); entry) {
      LOG_INFO(SETUP_TARGET, "sync agent login item registered ({})", *entry);
    } else {
      LOG_WARN(SETUP_TARGET, "autostart registration: {}", entry.error().display());
    }
  }
  if (steps.ensure_agent) {
    if (auto agent = steps.ensure_agent(); !agent) {
      LOG_WARN(SETUP_TARGET, "sync agent ensure: {}", agent.error().display());
    }
  }
  // 12, 13. The shared store with its marks (the dispatcher's from now on),
  // and the watcher over it.
  app.state().manage(std::make_shared<kavren::OpenedStore>(store));
  TRY(spawn_db_watcher(events, *app.state().try_get<kavren::OpenedStore>()));
  // 14-16. The dictionary.
  bool provisioned = true;
  if (auto check = kavren::dict::artifact::is_provisioned(store, store.health()); check) {
    provisioned = *check;
  } else {
    LOG_WARN(SETUP_TARGET, "provisioning check: {}", check.error().display());
  }
  if (steps.register_dictionary_sync) steps.register_dictionary_sync(app, provisioned);
  if (!provisioned && !damaged) {
    LOG_INFO(SETUP_TARGET, "dictionary not provisioned; starting sync");
    if (steps.start_provisioning) steps.start_provisioning(app);
  }
  // 17. Updates.
  if (steps.start_update_loop) steps.start_update_loop(app);
  LOG_INFO(SETUP_TARGET, "setup complete");
  return support::ok();
}

}  // namespace meklo_lib::modes::gui
