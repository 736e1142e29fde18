// Provisioning under the lease and the dictionary pass: what the sink, the
// usage events, the lease and the temporary file show for each outcome, and
// the walk over every language.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "kavren/dict/load.hpp"
#include "kavren/dict/replicator.hpp"
#include "kavren/settings.hpp"
#include "kavren/platform/native.hpp"
#include "kavren/sync/lease.hpp"
#include "kavren_testing/artifact_fixture.hpp"
#include "kavren_testing/damage.hpp"
#include "zintral/error.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren {
namespace {

using kavren::testing::must;
using kavren::testing::small_entry;
using kavren::testing::TempDir;
namespace replicator = dict::replicator;

// The refresher's warning when its refresh finds the lease gone.
constexpr std::string_view LEASE_LOST = "was lost to another process";
using events::ProvisionReason;

// Serves `body` in chunks of 4096 with its length announced.
dict::artifact::ArtifactSource serving(std::vector<uint8_t> body) {
  return [body = std::move(body)](const zintral::ChunkHandler& on_chunk) -> support::Result<zintral::ArtifactResponse> {
    uint64_t sent = 0;
    for (size_t at = 0; at < body.size(); at += 4096) {
      auto piece = std::span(body).subspan(at, std::min<size_t>(4096, body.size() - at));
      sent += piece.size();
      TRY(on_chunk(piece, sent, body.size()));
    }
    zintral::ArtifactResponse r;
    r.bytes = sent;
    r.content_length = body.size();
    return r;
  };
}

// A refresher sleep that waits for the test: the first returns when the test
// opens the gate, every later one waits for the stop.
class GateSleeper final : public support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    const int call = ++calls_;
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(mutex_);
      changed_.notify_all();
    });
    changed_.wait(lock, [&] { return stop.stop_requested() || (call == 1 && open_); });
    return !stop.stop_requested();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool open_ = false;
};

class Provision : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(kavren::testing::open_store(dir_));
    plain_ = dir_.path() / "made.db";
    kavren::testing::write_plain_artifact(plain_, {small_entry(1, "食べる")}, {{"jpn", 1, "x"}});
    body_ = kavren::testing::seal(kavren::testing::zstd_frame(kavren::testing::read_bytes(plain_)));
    how_.source = serving(body_);
  }

  support::Result<bool> provision(ProvisionReason reason = ProvisionReason::Fresh) {
    return replicator::provision_under_lease(*store_, [this](sync::SyncProgress p) { records_.push_back(p); }, reason,
                                             how_);
  }

  std::vector<std::string> spooled(std::string_view name) {
    auto conn = must(store_->get());
    return must(conn->query_all<std::string>("SELECT props FROM event_spool WHERE name = ? ORDER BY id", name));
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& r : records_) {
      auto text = sync::debug_text(r);
      out.push_back(text.substr(0, text.find(' ')));
    }
    return out;
  }

  bool artifact_file_exists() { return std::filesystem::exists(dir_.path() / "dictionary.db.artifact"); }
  bool lease_free() { return !must(sync::lease_held(*store_)); }

  TempDir dir_;
  std::optional<KavrenPool> store_;
  std::filesystem::path plain_;
  std::vector<uint8_t> body_;
  replicator::Provisioning how_;
  std::vector<sync::SyncProgress> records_;
};

TEST_F(Provision, InstallsAndReportsInOrder) {
  EXPECT_TRUE(must(provision()));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"DictStarted", "DictProgress", "DictInstalling", "DictCompleted"}));
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
  EXPECT_FALSE(artifact_file_exists());
  EXPECT_TRUE(lease_free());
  EXPECT_EQ(spooled("dict.provision_start"), std::vector<std::string>{R"({"reason":"fresh","schema_version":6})"});
  // The run's whole seconds are the machine's own; a loaded one may need one.
  auto provisions = spooled("dict.provision");
  ASSERT_EQ(provisions.size(), 1u);
  auto props = nlohmann::json::parse(provisions[0]);
  EXPECT_LE(props["seconds"].get<int>(), 5);
  props.erase("seconds");
  EXPECT_EQ(props.dump(), R"({"outcome":"ok","reason":"fresh","schema_version":6})");
}

TEST_F(Provision, ALiveHolderElsewhereDefers) {
  // Process 1 is always alive, and it is not this process.
  ASSERT_TRUE(must(sync::try_claim_lease(*store_, "pid:1", std::chrono::seconds(120))));
  EXPECT_FALSE(must(provision(ProvisionReason::SchemaBump)));
  EXPECT_EQ(kinds(), std::vector<std::string>{"DictDeferred"});
  EXPECT_FALSE(artifact_file_exists());
  EXPECT_EQ(spooled("dict.provision"),
            std::vector<std::string>{R"({"outcome":"deferred","reason":"schema_bump","schema_version":6,"seconds":0})"});
}

TEST_F(Provision, AReplacedArtifactIsDownloadedOnceMore) {
  int calls = 0;
  auto real = serving(body_);
  how_.source = [&](const zintral::ChunkHandler& on_chunk) -> support::Result<zintral::ArtifactResponse> {
    if (++calls == 1) return support::Error::from(zintral::error::ArtifactReplaced{});
    return real(on_chunk);
  };
  EXPECT_TRUE(must(provision()));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(spooled("sync.recover"), std::vector<std::string>{R"({"fallback":"restart","subsystem":"dictionaries"})"});

  // Replaced twice: no third attempt.
  calls = 0;
  how_.source = [&](const zintral::ChunkHandler&) -> support::Result<zintral::ArtifactResponse> {
    ++calls;
    return support::Error::from(zintral::error::ArtifactReplaced{});
  };
  EXPECT_FALSE(provision().has_value());
  EXPECT_EQ(calls, 2);
}

TEST_F(Provision, AFailedInstallRemovesTheFileAndFreesTheLease) {
  kavren::testing::write_plain_artifact(plain_, {small_entry(1, "食べる")}, {{"jpn", 1, "x"}}, 5);
  how_.source = serving(kavren::testing::seal(kavren::testing::zstd_frame(kavren::testing::read_bytes(plain_))));
  auto failed = provision();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"DictStarted", "DictProgress", "DictInstalling", "DictFailed"}));
  EXPECT_EQ(std::get<sync::DictFailed>(records_.back()).error,
            "artifact carries device schema 5; this build installs schema 6");
  EXPECT_FALSE(artifact_file_exists());
  EXPECT_TRUE(lease_free());
  EXPECT_EQ(spooled("dict.provision").size(), 1u);
  EXPECT_NE(spooled("dict.provision")[0].find(R"("outcome":"fail")"), std::string::npos);
}

// Another process took the lease while this one downloaded: the refresh
// reports the loss and nothing is installed over the other one's work.
TEST_F(Provision, ALostLeaseStopsBeforeTheInstall) {
  GateSleeper gate;
  how_.sleeper = &gate;
  auto log = kavren::testing::LogCapture::install(support::log::Level::Warn);
  how_.before_install = [&] {
    {
      auto conn = must(store_->get());
      must(conn->execute("UPDATE main.sync_lease SET holder = 'pid:1'"));
    }
    gate.open();
    ASSERT_TRUE(log->wait_for(LEASE_LOST));
  };
  auto failed = provision();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "the sync lease was lost during the download; not installing");
  EXPECT_FALSE(must(dict::artifact::is_provisioned(*store_)));
  EXPECT_FALSE(artifact_file_exists());
}

// The download file is owner-only and locked: a second writer fails at once.
TEST_F(Provision, TheArtifactFileIsPrivateAndLocked) {
  const auto path = (dir_.path() / "dictionary.db.artifact").string();
  auto lock = must(platform::native::ArtifactLock::acquire(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto failed = provision();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), path + " is being written by another process");
  EXPECT_TRUE(lease_free());
}

// A dictionary whose reads failed as damaged is provisioned again, written
// over as a whole file, and the store's mark is cleared.
TEST_F(Provision, ADamagedDictionaryIsReplacedWhole) {
  {
    auto conn = must(store_->get());
    must(conn->execute("PRAGMA dict.user_version = 6"));
    for (int n = 1; n <= 300; ++n) {
      must(dict::create_entry_from_cendra_entry(*conn, small_entry(n, fmt::format("古{}", n))));
    }
  }
  store_.reset();
  kavren::testing::flip_last_pages(dir_.path() / "dictionary.db", 8);
  store_.emplace(kavren::testing::open_store(dir_));
  for (int n = 300; n >= 1 && !store_->dictionary_damaged(); --n) {
    (void)dict::get_entry(*store_, kavren::testing::entry_uuid(n));
  }
  ASSERT_TRUE(store_->dictionary_damaged());
  ASSERT_EQ(must(dict::artifact::user_version(*store_)), 0);

  kavren::testing::write_plain_artifact(plain_, {small_entry(1, "食べる")}, {{"jpn", 1, "x"}});
  how_.source = serving(kavren::testing::seal(kavren::testing::zstd_frame(kavren::testing::read_bytes(plain_))));
  ASSERT_TRUE(must(provision()));
  EXPECT_FALSE(store_->dictionary_damaged());
  EXPECT_TRUE(must(dict::artifact::is_provisioned(*store_)));
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
  auto conn = must(store_->get());
  EXPECT_EQ(must(conn->query_all<std::string>("PRAGMA dict.integrity_check")), std::vector<std::string>{"ok"});
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.entries")), 1);
}

// A dictionary whose first page is garbage would keep the store shut: it is
// moved aside and the store opens with an empty one, the cards untouched.
TEST(DictionaryTooDamagedToOpen, IsMovedAsideAndTheStoreOpens) {
  TempDir dir;
  {
    auto store = kavren::testing::open_store(dir);
    must(settings::set(store, "kept", "yes"));
  }
  {
    std::fstream io(dir.path() / "dictionary.db", std::ios::in | std::ios::out | std::ios::binary);
    io.write(std::string(4096, 'x').data(), 4096);
  }
  auto store = kavren::testing::open_store(dir);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dictionary.db.damaged"));
  EXPECT_EQ(must(dict::artifact::user_version(store)), 0);
  EXPECT_EQ(must(settings::get(store, "kept")), "yes");
}

class Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(kavren::testing::open_store(dir_));
    auto conn = must(store_->get());
    must(conn->execute("PRAGMA dict.user_version = 6"));
    for (const char* lang : {"eng", "jpn", "spa"}) must(conn->execute("INSERT INTO dict.languages (name) VALUES (?)", std::string(lang)));
  }
  void serve(const std::string& lang, uint16_t status, std::string body) {
    server_.script("GET", "/dictionary/" + lang + "/modifications", zintral_testing::Answer::json(status, std::move(body)));
  }
  std::vector<std::string> walked() {
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(sync::debug_text(r));
    return out;
  }
  support::Result<void> pass() {
    return replicator::sync_dictionaries(*store_, [this](sync::SyncProgress p) { records_.push_back(p); });
  }

  static constexpr const char* EMPTY_PAGE =
      R"({"entries":[],"metadata":{"after":null,"before":null,"limit":500,"remaining":0,"artifact":null}})";
  TempDir dir_;
  std::optional<KavrenPool> store_;
  zintral_testing::FakeServer server_;
  zintral_testing::ClientFixture client_{server_.port()};
  std::vector<sync::SyncProgress> records_;
};

TEST_F(Pass, ARefusedLanguageEndsQuietlyAndTheNextIsWalked) {
  serve("eng", 503, R"({"errors":[{"code":"artifact_pending"}]})");
  serve("jpn", 200, EMPTY_PAGE);
  serve("spa", 200, EMPTY_PAGE);
  must(pass());
  // No record about the whole artifact: version 6 is never provisioned.
  std::vector<std::string> want;
  for (const auto& l : {"eng", "jpn", "spa"}) {
    want.push_back(fmt::format(R"(DictStarted {{ lang: "{}", sync_type: Checkpoint }})", l));
    want.push_back(fmt::format(R"(DictCompleted {{ lang: "{}", sync_type: Checkpoint }})", l));
  }
  EXPECT_EQ(walked(), want);
}

TEST_F(Pass, AFailingLanguageStopsTheWalk) {
  serve("eng", 200, EMPTY_PAGE);
  serve("jpn", 500, R"({"errors":[{"code":"boom"}]})");
  auto failed = pass();
  ASSERT_FALSE(failed.has_value());
  auto lines = walked();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"(DictStarted { lang: "jpn", sync_type: Checkpoint })");
  EXPECT_TRUE(lines[3].starts_with(R"(DictFailed { lang: "jpn", sync_type: Checkpoint, error: ")")) << lines[3];
}

}  // namespace
}  // namespace kavren
