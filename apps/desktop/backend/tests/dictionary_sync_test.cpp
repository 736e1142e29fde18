// The provisioning controller through a fake shell: tasks queued and run by
// the test, sleeps that pass at once and are recorded, a scripted pass.
#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kavren/sync/status.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "meklo_lib/modes/gui/dictionary_sync.hpp"
#include "support/command_fakes.hpp"

namespace meklo_lib::modes::gui::dictionary_sync {
namespace {

using kavren::sync::DictCompleted;
using kavren::sync::DictDeferred;
using kavren::sync::DictFailed;
using kavren::sync::DictInstalling;
using kavren::sync::DictStarted;
using kavren::sync::SyncType;
using kavren::sync::status::DictionarySyncPhase;
using namespace std::chrono_literals;

class FakeHost final : public Host {
 public:
  explicit FakeHost(kavren::OpenedStore store) : store_(std::move(store)) {}

  DictionarySync& sync() override { return sync_; }
  const kavren::OpenedStore& store() override { return store_; }
  void publish(const DictionarySyncStatus& s) override { published.push_back(s); }
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  support::Sleeper& sleeper() override { return sleeper_; }
  void sync_dictionaries(const kavren::OpenedStore&, const kavren::sync::ProgressCallback& progress) override {
    ++passes;
    for (const auto& r : pass_records) progress(r);
    if (pass_throws) throw std::runtime_error("progress callback");
  }
  support::Result<bool> is_provisioned(const kavren::OpenedStore&) override {
    if (provisioned_answers.empty()) return provisioned;
    auto a = provisioned_answers.front();
    provisioned_answers.pop_front();
    return a;
  }
  support::Result<bool> lease_held(const kavren::OpenedStore&) override {
    if (lease_answers.empty()) return false;
    auto a = lease_answers.front();
    lease_answers.pop_front();
    return a;
  }

  // Runs queued tasks (and those they queue) until none is left.
  void drain() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
  void run_one() {
    auto t = std::move(tasks.front());
    tasks.pop_front();
    t();
  }
  std::vector<std::chrono::nanoseconds> sleeps() const { return sleeper_.requests(); }

  std::deque<std::function<void()>> tasks;
  std::vector<DictionarySyncStatus> published;
  std::vector<kavren::sync::SyncProgress> pass_records;
  int passes = 0;
  bool pass_throws = false;
  bool provisioned = false;
  std::deque<bool> provisioned_answers;
  std::deque<bool> lease_answers;

 private:
  kavren::OpenedStore store_;
  DictionarySync sync_{false};
  support::FakeSleeper sleeper_;
};

class Controller : public ::testing::Test {
 protected:
  kavren::testing::TempDir dir_;
  FakeHost host_{kavren::testing::open_store(dir_, 1)};
};

TEST_F(Controller, RetriesAfterGrowingDelaysThenStops) {
  host_.pass_records = {DictStarted{"all", SyncType::Snapshot}, DictFailed{"all", SyncType::Snapshot, "offline"}};
  auto log = kavren::testing::LogCapture::install();
  start(host_);
  host_.drain();
  EXPECT_EQ(host_.passes, 7);
  std::vector<std::chrono::nanoseconds> want{60s, 120s, 240s, 480s, 960s, 1920s};
  EXPECT_EQ(host_.sleeps(), want);
  std::vector<std::string> lines;
  for (const auto& l : log->lines()) {
    if (l.find("trying again") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "INFO meklo_lib::modes::gui::dictionary_sync dictionary not installed; trying again in 60s");
  EXPECT_EQ(status(host_).phase, DictionarySyncPhase::Failed);
  EXPECT_EQ(status(host_).error, "offline");

  // A run from the page still runs, and schedules nothing more.
  start(host_);
  host_.drain();
  EXPECT_EQ(host_.passes, 8);
  EXPECT_EQ(host_.sleeps().size(), 6u);
}

TEST_F(Controller, OneRunAtATime) {
  start(host_);
  auto log = kavren::testing::LogCapture::install();
  start(host_);
  EXPECT_EQ(log->lines(), std::vector<std::string>{
                              "INFO meklo_lib::modes::gui::dictionary_sync dictionary sync already running; not starting another"});
  EXPECT_EQ(host_.tasks.size(), 1u);
  EXPECT_TRUE(host_.published.empty());
}

// A run that throws mid-download: the page's status leaves "downloading"
// for the failure, the retry is scheduled and runs, and a run started
// meanwhile is not refused.
TEST_F(Controller, ARunThatThrowsSettlesAsFailedAndIsRetried) {
  host_.pass_records = {DictStarted{"all", SyncType::Snapshot}, kavren::sync::DictProgress{"all", SyncType::Snapshot, 42, 100}};
  host_.pass_throws = true;
  start(host_);
  EXPECT_THROW(host_.run_one(), std::runtime_error);
  EXPECT_EQ(status(host_).phase, DictionarySyncPhase::Failed);
  EXPECT_EQ(status(host_).error, "the dictionary sync stopped: progress callback");
  ASSERT_FALSE(host_.published.empty());
  EXPECT_EQ(host_.published.back().phase, DictionarySyncPhase::Failed);
  ASSERT_EQ(host_.tasks.size(), 1u) << "the retry is scheduled";

  host_.pass_throws = false;
  host_.pass_records = {};
  host_.provisioned = true;
  host_.run_one();  // the retry's wait ends and starts a run
  EXPECT_EQ(host_.sleeps(), std::vector<std::chrono::nanoseconds>{60s});
  ASSERT_EQ(host_.tasks.size(), 1u);
  host_.run_one();
  EXPECT_EQ(host_.passes, 2);
  EXPECT_TRUE(host_.tasks.empty());
}

TEST_F(Controller, StartingCancelsAWaitingRetry) {
  start(host_);
  host_.run_one();  // the run: not installed, a retry is queued
  ASSERT_EQ(host_.tasks.size(), 1u);
  start(host_);     // from the page: the retry is cancelled
  EXPECT_EQ(host_.tasks.size(), 2u);
  host_.run_one();  // the cancelled retry wakes and does nothing
  host_.run_one();  // the page's run; its retry uses the second delay
  EXPECT_EQ(host_.passes, 2);
  host_.run_one();
  EXPECT_EQ(host_.sleeps(), (std::vector<std::chrono::nanoseconds>{60s, 120s}));
}

TEST_F(Controller, AnInstalledDictionarySettlesWithoutRetryOrEvent) {
  host_.provisioned = true;
  host_.pass_records = {DictStarted{"jpn", SyncType::Checkpoint}, DictFailed{"jpn", SyncType::Checkpoint, "x"}};
  start(host_);
  host_.drain();
  EXPECT_TRUE(host_.sleeps().empty());
  EXPECT_TRUE(host_.published.empty());
}

TEST_F(Controller, ADeferralShowsInstallingThenTheOtherProcessesDictionary) {
  host_.pass_records = {DictDeferred{"all"}};
  host_.provisioned_answers = {false, false, true};
  host_.lease_answers = {true, true};
  start(host_);
  host_.drain();
  ASSERT_EQ(host_.published.size(), 2u);
  EXPECT_EQ(host_.published[0].phase, DictionarySyncPhase::Installing);
  EXPECT_EQ(host_.published[1].phase, DictionarySyncPhase::Idle);
  EXPECT_TRUE(host_.published[1].provisioned);
  EXPECT_EQ(host_.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}));
  EXPECT_EQ(host_.passes, 1);
}

TEST_F(Controller, ALapsedLeaseWithoutAnInstallStartsANewRun) {
  host_.pass_records = {DictDeferred{"all"}};
  host_.provisioned_answers = {false};
  host_.lease_answers = {false};
  start(host_);
  host_.run_one();  // deferred, waits once, takes over
  EXPECT_EQ(host_.passes, 1);
  host_.pass_records = {DictStarted{"all", SyncType::Snapshot}, DictInstalling{"all"},
                        DictCompleted{"all", SyncType::Snapshot}};
  host_.provisioned = true;
  host_.drain();
  EXPECT_EQ(host_.passes, 2);
  EXPECT_TRUE(status(host_).provisioned);
}

// The reset at a start is not published: the page keeps showing the failure.
TEST_F(Controller, TheResetAtStartIsNotPublished) {
  host_.pass_records = {DictFailed{"all", SyncType::Snapshot, "offline"}};
  start(host_);
  host_.run_one();
  host_.published.clear();
  host_.pass_records.clear();
  host_.tasks.clear();
  start(host_);
  EXPECT_EQ(status(host_).phase, DictionarySyncPhase::Idle);
  EXPECT_EQ(status(host_).error, std::nullopt);
  EXPECT_TRUE(host_.published.empty());
}

// A failure whose text holds bytes that are not UTF-8 (a data directory's
// name may) reaches the page with replacement characters instead of
// throwing out of the run, which would leave the controller running.
TEST(ControllerEvents, AMessageThatIsNotUtf8ReachesThePageReplaced) {
  kavren::testing::TempDir dir;
  auto runtime = kavren::testing::must(support::Runtime::create({}));
  commands::testing::FakeEvents page;
  dictionary_sync::Controller provisioning(false, kavren::testing::open_store(dir, 1), runtime, page,
                                           kavren::sync::Reporter{*runtime, {}});
  apply(provisioning, DictFailed{"jpn", SyncType::Snapshot, "cannot write /data/meklo-\xc3/dictionary.db"});
  const auto events = page.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "dictionary_sync_status");
  EXPECT_NE(events[0].payload.find("/data/meklo-\xef\xbf\xbd/dictionary.db"), std::string::npos) << events[0].payload;
}

// A window that starts while the server still builds its dictionary reads
// the status by the query, and a running one hears it by the event: both
// carry the failure's code.
TEST(ControllerEvents, AFailureCodeReachesThePageByTheEventAndTheQuery) {
  kavren::testing::TempDir dir;
  auto runtime = kavren::testing::must(support::Runtime::create({}));
  commands::testing::FakeEvents page;
  dictionary_sync::Controller provisioning(false, kavren::testing::open_store(dir, 1), runtime, page,
                                           kavren::sync::Reporter{*runtime, {}});
  apply(provisioning, DictFailed{"all", SyncType::Snapshot, "503 artifact_pending", kavren::sync::DictFailure::Preparing});
  const auto events = page.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload.find(R"("code":"dictionary_preparing")"), std::string::npos) << events[0].payload;
  EXPECT_EQ(provisioning.status().code, "dictionary_preparing");
}

}  // namespace
}  // namespace meklo_lib::modes::gui::dictionary_sync
