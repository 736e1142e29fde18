/*
 * Checks how progress records of a sync turn into text and into a dictionary status, and how that
 * status turns into JSON. fold_progress changes the status it is given and answers whether the
 * record counted for it. The table folds one record into a copy of a starting status and compares
 * the whole result, so a field that must stay is checked as strictly as one that must change. The
 * last test chains start_run and a fold, because the sizes of an earlier run survive the first and
 * are cleared by the second.
 */
#include "kavren/sync/progress.hpp"
#include "kavren/sync/status.hpp"

#include <gtest/gtest.h>

namespace kavren::sync::status {
namespace {

using Phase = DictionarySyncPhase;

// A variant without fields prints as its bare name, without braces. Strings are quoted with inner
// quotes escaped, while sync types print as plain words.
TEST(SyncProgressText, NamesTheVariantAndItsFields) {
  EXPECT_EQ(debug_text(CardsPulled{}), "CardsPulled");
  EXPECT_EQ(debug_text(DictProgress{"all", SyncType::Snapshot, 3, 40}),
            R"(DictProgress { lang: "all", sync_type: Snapshot, count: 3, total_count: 40 })");
  EXPECT_EQ(debug_text(DictFailed{"eng", SyncType::Checkpoint, "said \"no\""}),
            R"(DictFailed { lang: "eng", sync_type: Checkpoint, error: "said \"no\"" })");
  EXPECT_EQ(debug_text(DictDeferred{"all"}), R"(DictDeferred { lang: "all" })");
}

TEST(DictionarySyncStatusJson, AFreshStatus) {
  // Comparing the dumped string also fixes the key order, and shows that absent optionals are
  // written as null rather than left out.
  EXPECT_EQ(to_json(DictionarySyncStatus{}).dump(),
            R"({"provisioned":false,"phase":"idle","downloaded_mb":null,"total_mb":null,"error":null,"code":null})");
  DictionarySyncStatus busy{true, Phase::Downloading, 12, 40, "x"};
  EXPECT_EQ(to_json(busy).dump(),
            R"({"provisioned":true,"phase":"downloading","downloaded_mb":12,"total_mb":40,"error":"x","code":null})");
  DictionarySyncStatus preparing{false, Phase::Failed, std::nullopt, std::nullopt, "503", DictFailure::Preparing};
  EXPECT_EQ(to_json(preparing)["code"], "dictionary_preparing");
}

// g++ 12 at -O3 takes the optionals of this table's statuses, each one
// initialized, for maybe uninitialized when the table is destroyed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(FoldProgress, EachRecordWritesItsFields) {
  struct Case {
    const char* name;
    DictionarySyncStatus before;
    SyncProgress record;
    // Expected return of fold_progress. True does not mean that something changed: repeating 7 of
    // 40 leaves the status equal and still answers true.
    bool answer;
    DictionarySyncStatus after;
  };
  // Sizes, error and code are all filled in, so that clearing a field and keeping it give
  // different results.
  const DictionarySyncStatus failed{false, Phase::Failed, 7, 40, "boom", DictFailure::WaitsForRestart};
  const DictionarySyncStatus busy{false, Phase::Downloading, 7, 40, std::nullopt};
  // Snapshot records move the status, while the card and checkpoint records here leave it as it
  // was. Installing and deferred carry no sync type and count regardless. A count of 3'000'000'000
  // is held at 2'147'483'647, the largest signed 32-bit value. Completion drops the sizes but
  // keeps error and code; failure keeps 7 and 40.
  const Case cases[] = {
      {"cards records", busy, CardsStarted{}, false, busy},
      {"cards completed", busy, CardsCompleted{}, false, busy},
      {"snapshot start clears sizes and error", failed, DictStarted{"all", SyncType::Snapshot}, true,
       {false, Phase::Downloading, std::nullopt, std::nullopt, std::nullopt}},
      {"checkpoint start", failed, DictStarted{"eng", SyncType::Checkpoint}, false, failed},
      {"progress", DictionarySyncStatus{}, DictProgress{"all", SyncType::Snapshot, 12, 40}, true,
       {false, Phase::Downloading, 12, 40, std::nullopt}},
      {"progress beyond 32 bits", DictionarySyncStatus{}, DictProgress{"all", SyncType::Snapshot, 3'000'000'000, 40},
       true, {false, Phase::Downloading, 2'147'483'647, 40, std::nullopt}},
      {"the same progress again", busy, DictProgress{"all", SyncType::Snapshot, 7, 40}, true, busy},
      {"checkpoint progress", busy, DictProgress{"eng", SyncType::Checkpoint, 1, 2}, false, busy},
      {"installing from any run", busy, DictInstalling{"eng"}, true, {false, Phase::Installing, 7, 40, std::nullopt}},
      {"deferred", DictionarySyncStatus{}, DictDeferred{"all"}, true,
       {false, Phase::Installing, std::nullopt, std::nullopt, std::nullopt}},
      {"completed keeps the error", failed, DictCompleted{"all", SyncType::Snapshot}, true,
       {true, Phase::Idle, std::nullopt, std::nullopt, "boom", DictFailure::WaitsForRestart}},
      {"checkpoint completed", busy, DictCompleted{"eng", SyncType::Checkpoint}, false, busy},
      {"failed keeps sizes", busy, DictFailed{"all", SyncType::Snapshot, "gone"}, true,
       {false, Phase::Failed, 7, 40, "gone"}},
      {"failed with a code", busy, DictFailed{"all", SyncType::Snapshot, "waits", DictFailure::WaitsForRestart}, true,
       {false, Phase::Failed, 7, 40, "waits", DictFailure::WaitsForRestart}},
      {"checkpoint failed", busy, DictFailed{"eng", SyncType::Checkpoint, "gone"}, false, busy},
      {"failed with a code", busy, DictFailed{"all", SyncType::Snapshot, "503", DictFailure::Preparing}, true,
       {false, Phase::Failed, 7, 40, "503", DictFailure::Preparing}},
      {"snapshot start clears the code", {false, Phase::Failed, 7, 40, "503", DictFailure::WaitsForRestart},
       DictStarted{"all", SyncType::Snapshot}, true,
       {false, Phase::Downloading, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fold_progress writes into its argument and the cases are const, so each one is folded into a
    // copy.
    auto status = c.before;
    EXPECT_EQ(fold_progress(status, c.record), c.answer);
    EXPECT_EQ(status, c.after);
  }
}
#pragma GCC diagnostic pop

// start_run returns to Idle and drops error and code, yet leaves 7 of 40 in place until the
// snapshot's start record clears them.
TEST(FoldProgress, AStartedRunKeepsTheOldSizesUntilItsFirstRecord) {
  DictionarySyncStatus status{false, Phase::Failed, 7, 40, "boom", DictFailure::WaitsForRestart};
  status.start_run();
  EXPECT_EQ(status, (DictionarySyncStatus{false, Phase::Idle, 7, 40, std::nullopt}));
  EXPECT_TRUE(fold_progress(status, DictStarted{"all", SyncType::Snapshot}));
  EXPECT_EQ(status.downloaded_mb, std::nullopt);
}

}  // namespace
}  // namespace kavren::sync::status
