/*
 * Runs a table of sync progress records through emit_cards_progress against a fake app, checking
 * for each both the events sent to the page and the lines logged.
 */
#include "meklo_lib/modes/gui/cards_sync.hpp"

#include <gtest/gtest.h>

#include "kavren_testing/store_fixture.hpp"
#include "support/command_fakes.hpp"

namespace meklo_lib::modes::gui {
namespace {

using kavren::testing::LogCapture;
namespace sync = kavren::sync;

TEST(CardsProgress, OnlyTheStartAndTheEndReachThePage) {
  struct Case {
    std::string name;
    sync::SyncProgress record;
    std::vector<std::string> events;
    bool warns;
  };
  // The dictionary records do not belong on this channel: they must send no event and leave one
  // warning line instead.
  const std::vector<Case> cases = {
      {"started", sync::CardsStarted{}, {"cards_sync_started"}, false},
      {"pulled", sync::CardsPulled{}, {}, false},
      {"completed", sync::CardsCompleted{}, {"cards_sync_completed"}, false},
      {"dictionary progress", sync::DictProgress{"jpn", sync::SyncType::Checkpoint, 3, 40}, {}, true},
      {"dictionary failure", sync::DictFailed{"all", sync::SyncType::Snapshot, "boom"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app and log capture for each case keep one record's events and lines out of the
    // next.
    commands::testing::FakeApp app;
    auto log = LogCapture::install(support::log::Level::Trace);
    emit_cards_progress(app, c.record);
    std::vector<std::string> names;
    for (const auto& e : app.fake_events()->events()) {
      names.push_back(e.name);
      EXPECT_EQ(e.payload, "{}");
    }
    // Comparing whole lists also catches an extra or repeated event.
    EXPECT_EQ(names, c.events);
    const auto lines = log->lines();
    if (c.warns) {
      // Stops here on a wrong count, since lines[0] is read next.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("meklo_lib::modes::gui::sync_events dictionary progress on the cards sync channel: " +
                              sync::debug_text(c.record)),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace meklo_lib::modes::gui
