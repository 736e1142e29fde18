// Provisioning under the lease and the dictionary pass: what the sink, the
// usage events, the lease and the temporary file show for each outcome, and
// the walk over every language.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "kavren/health.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/leftovers.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/dict/replicator.hpp"
#include "kavren/models/card.hpp"
#include "kavren/settings.hpp"
#include "kavren/platform/native.hpp"
#include "kavren/sync/dictionaries.hpp"
#include "kavren/sync/lease.hpp"
#include "kavren/sync/status.hpp"
#include "kavren_testing/artifact_fixture.hpp"
#include "kavren_testing/damage.hpp"
#include "sqlite/native.hpp"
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

// The same, counting each download in `downloads`.
dict::artifact::ArtifactSource serving_counted(std::vector<uint8_t> body, int& downloads) {
  return [real = serving(std::move(body)), &downloads](const zintral::ChunkHandler& on_chunk) {
    ++downloads;
    return real(on_chunk);
  };
}

// Another process with `path` open, from the moment it says so, until end()
// or the end of the scope, a failed assertion included. A process that could
// not open the file fails the test.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const std::filesystem::path& path) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      const char opened = ::open(path.c_str(), O_RDONLY) >= 0 ? 'y' : 'n';
      (void)!::write(ends[1], &opened, 1);
      ::close(ends[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(ends[1]);
    char opened = 0;
    ssize_t got = 0;
    do {
      got = ::read(ends[0], &opened, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ends[0]);
    if (got != 1 || opened != 'y') ADD_FAILURE() << "the other process could not open " << path;
  }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;
  ~HeldElsewhere() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The helper's own promise: a holder that could not open the file is no holder.
TEST(HeldElsewhere, FailsTheTestWhenTheOtherProcessCannotOpenTheFile) {
  static const std::filesystem::path missing = std::filesystem::temp_directory_path() / "no-such-dir" / "no-such-file";
  EXPECT_NONFATAL_FAILURE(HeldElsewhere{missing}, "could not open");
}

void damage_first_page(const std::filesystem::path& path) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.write(std::string(4096, 'x').data(), 4096);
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
    return replicator::provision_under_lease(
        *store_, store_->health(), [this](sync::SyncProgress p) { records_.push_back(p); }, reason, how_);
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
  std::optional<OpenedStore> store_;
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
  {
    // The installed triggers are the ones the repair expects.
    auto conn = must(store_->get());
    EXPECT_FALSE(must(dict::artifact::ensure_schema_triggers(*conn, "dict")));
  }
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

// Each way the download recovered is warned about and recorded, in order.
TEST_F(Provision, RecoveriesOnTheWayAreRecordedInOrder) {
  auto real = serving(body_);
  how_.source = [&](const zintral::ChunkHandler& on_chunk) -> support::Result<zintral::ArtifactResponse> {
    auto r = TRY(real(on_chunk));
    r.ipv4_route = true;
    r.via_api = true;
    r.resumes = 2;
    return r;
  };
  auto log = kavren::testing::LogCapture::install(support::log::Level::Warn);
  EXPECT_TRUE(must(provision()));
  EXPECT_EQ(spooled("sync.recover"), (std::vector<std::string>{R"({"fallback":"ipv4","subsystem":"dictionaries"})",
                                                               R"({"fallback":"api","subsystem":"dictionaries"})",
                                                               R"({"fallback":"resume","subsystem":"dictionaries"})"}));
  EXPECT_EQ(log->lines(),
            (std::vector<std::string>{
                "WARN kavren::dict::artifact dictionary artifact downloaded only via the ipv4 fallback",
                "WARN kavren::dict::artifact dictionary artifact downloaded through the API after storage failed",
                "WARN kavren::dict::artifact dictionary artifact downloaded in 3 pieces after its stream dropped or "
                "went silent"}));
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Info));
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
  EXPECT_FALSE(must(dict::artifact::is_provisioned(*store_, store_->health())));
  EXPECT_FALSE(artifact_file_exists());
}

// The lease goes back on every way out, a throw included: the next
// provisioning need not wait out its time to live.
TEST_F(Provision, TheLeaseIsReleasedWhenTheWorkThrows) {
  how_.before_install = [] { throw std::runtime_error("boom"); };
  EXPECT_THROW((void)provision(), std::runtime_error);
  EXPECT_TRUE(lease_free());
}

// Losing the lease stops the download at its next chunk instead of running
// it to its end only to throw it away.
TEST_F(Provision, ALostLeaseStopsTheDownloadAtOnce) {
  GateSleeper gate;
  how_.sleeper = &gate;
  auto log = kavren::testing::LogCapture::install(support::log::Level::Warn);
  size_t chunks = 0;
  how_.source = [&](const zintral::ChunkHandler& on_chunk) -> support::Result<zintral::ArtifactResponse> {
    for (size_t at = 0; at < body_.size(); at += 64) {
      auto piece = std::span(body_).subspan(at, std::min<size_t>(64, body_.size() - at));
      ++chunks;
      TRY(on_chunk(piece, at + piece.size(), body_.size()));
      if (chunks == 1) {
        {
          auto conn = must(store_->get());
          must(conn->execute("UPDATE main.sync_lease SET holder = 'pid:1'"));
        }
        gate.open();
        EXPECT_TRUE(log->wait_for(LEASE_LOST));
      }
    }
    zintral::ArtifactResponse r;
    r.bytes = body_.size();
    return r;
  };
  ASSERT_GT(body_.size(), 3 * 64u);
  auto failed = provision();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "the sync lease was lost during the download; not installing");
  EXPECT_EQ(chunks, 2u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"DictStarted", "DictProgress", "DictFailed"}));
  EXPECT_FALSE(artifact_file_exists());
}

// A refresh and a release that fail are warnings: the install goes on and
// succeeds, and the lease would lapse by itself.
TEST_F(Provision, FailedRefreshAndReleaseAreTolerated) {
  GateSleeper gate;
  how_.sleeper = &gate;
  auto log = kavren::testing::LogCapture::install(support::log::Level::Warn);
  how_.before_install = [&] {
    {
      auto conn = must(store_->get());
      must(conn->execute("ALTER TABLE main.sync_lease RENAME TO sync_lease_away"));
    }
    gate.open();
    ASSERT_TRUE(log->wait_for("lease heartbeat"));
  };
  EXPECT_TRUE(must(provision()));
  EXPECT_TRUE(must(dict::artifact::is_provisioned(*store_, store_->health())));
  const auto lines = log->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN kavren::dict::replicator lease heartbeat: no such table: sync_lease"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN kavren::dict::replicator lease release: no such table: sync_lease"),
            lines.end());
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Info));
  auto conn = must(store_->get());
  must(conn->execute("ALTER TABLE main.sync_lease_away RENAME TO sync_lease"));
}

// Too little room for the install fails before the body is written, and no
// download starts again until the space is there.
TEST_F(Provision, TooLittleFreeSpaceFailsAtOnceAndIsNotRetriedUntilItChanges) {
  uint64_t free = 0;
  std::vector<std::string> asked;
  how_.free_space = [&](const std::string& dir) -> support::Result<uint64_t> {
    asked.push_back(dir);
    return free;
  };
  int requests = 0;
  size_t written = 0;
  auto real = serving(body_);
  how_.source = [&](const zintral::ChunkHandler& on_chunk) {
    ++requests;
    return real([&](std::span<const uint8_t> chunk, uint64_t received,
                    std::optional<uint64_t> length) -> support::Result<void> {
      TRY(on_chunk(chunk, received, length));
      written += chunk.size();
      return support::ok();
    });
  };
  auto failed = provision();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "not enough free space for the dictionary: need 1 MiB, have 0 MiB");
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(asked, std::vector<std::string>{dir_.path().string()});
  EXPECT_FALSE(artifact_file_exists());

  // The same space: refused without a request.
  EXPECT_EQ(provision().error().display(), "not enough free space for the dictionary: need 1 MiB, have 0 MiB");
  EXPECT_EQ(requests, 1);

  free = uint64_t{1} << 40;
  EXPECT_TRUE(must(provision()));
  EXPECT_EQ(requests, 2);
}

// A full disk is the machine's state, not a fault of the program: every try
// logs it, crash reporting hears of it once per shortage (the free space
// moving by a MiB is the same one) until a try finds enough space.
TEST_F(Provision, TooLittleFreeSpaceIsReportedOncePerShortage) {
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client(server.port());
  auto runtime = must(support::Runtime::create());
  std::vector<std::string> crashes;
  const sync::Reporter reporter{*runtime, [&](const support::Error& e, const sync::CrashTags&) {
                                  crashes.push_back(e.full());
                                }};
  uint64_t free = 0;
  how_.free_space = [&](const std::string&) -> support::Result<uint64_t> { return free; };
  auto log = kavren::testing::LogCapture::install();
  const auto try_once = [&] {
    sync::sync_dictionaries(*store_, store_->health(), {}, reporter, how_);
    runtime->wait_idle();
  };
  try_once();
  try_once();
  EXPECT_EQ(crashes, std::vector<std::string>{"not enough free space for the dictionary: need 1 MiB, have 0 MiB"});
  free = 1;  // "have 1 MiB": the text moves, the shortage is the same
  try_once();
  EXPECT_EQ(crashes.size(), 1u) << "a shortage that moves is still the one reported";
  // Enough space ends the shortage; the next one is reported again.
  free = uint64_t{1} << 40;
  ASSERT_TRUE(must(provision()));
  must(must(store_->get())->execute("PRAGMA dict.user_version = 0"));
  free = 0;
  try_once();
  try_once();
  EXPECT_EQ(crashes, (std::vector<std::string>{"not enough free space for the dictionary: need 1 MiB, have 0 MiB",
                                               "not enough free space for the dictionary: need 1 MiB, have 0 MiB"}));
  // A pass that provisions without asking for space (the dictionary was
  // replaced meanwhile) ends the shortage too.
  must(must(store_->get())->execute(fmt::format("PRAGMA dict.user_version = {}", dict::artifact::SCHEMA_VERSION)));
  dict::artifact::mark_damaged(store_->health(), support::Error("page 1 does not read"));
  ASSERT_TRUE(must(provision()));
  must(must(store_->get())->execute("PRAGMA dict.user_version = 0"));
  try_once();
  EXPECT_EQ(crashes.size(), 3u) << "the shortage after a provisioned dictionary is a new one";
  size_t logged = 0;
  for (const auto& line : log->lines()) logged += line.find("not enough free space for the dictionary") != std::string::npos;
  EXPECT_EQ(logged, 6u);
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Info));
}

// Polls for the artifact's lock return at once on a clock of their own, and
// `on_poll` runs at each; the refresher's waits last until the stop.
class LockPolls final : public support::Sleeper {
 public:
  explicit LockPolls(std::function<void(int)> on_poll) : on_poll_(std::move(on_poll)) {}
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    if (duration >= replicator::LEASE_REFRESH) {
      std::unique_lock lock(mutex_);
      std::condition_variable_any cv;
      cv.wait(lock, stop, [] { return false; });
      return false;
    }
    std::lock_guard lock(mutex_);
    now_ += duration;
    on_poll_(++polls_);
    return true;
  }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  [[nodiscard]] int polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(int)> on_poll_;
  std::chrono::steady_clock::time_point now_{};
  int polls_ = 0;
};

// The download file is owner-only and locked: a second writer waits for the
// first (whose lease lapsed) to notice at its next refresh and let go, and
// fails when it never does.
TEST_F(Provision, TheArtifactFileIsPrivateAndLocked) {
  const auto path = (dir_.path() / "dictionary.db.artifact").string();
  std::optional<platform::native::ArtifactLock> lock = must(platform::native::ArtifactLock::acquire(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  LockPolls never([](int) {});
  how_.sleeper = &never;
  auto failed = provision();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), path + " is being written by another process");
  EXPECT_GE(never.polls(), 30);
  EXPECT_TRUE(lease_free());

  LockPolls lets_go([&](int poll) {
    if (poll == 3) lock.reset();
  });
  how_.sleeper = &lets_go;
  EXPECT_TRUE(must(provision()));
  EXPECT_EQ(lets_go.polls(), 3);
}

// A dictionary whose reads failed as damaged is provisioned again, written
// over as a whole file, and the store's mark is cleared.
// The new dictionary is smaller than the damaged one, so damage at the tail
// lies beyond what is written; damage in the middle is written over.
TEST_F(Provision, ADamagedDictionaryIsReplacedWhole) {
  struct Case {
    const char* name;
    void (*damage)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"last pages", [](const std::filesystem::path& file) { kavren::testing::flip_last_pages(file, 8); }},
      {"middle page", [](const std::filesystem::path& file) { kavren::testing::flip_middle_page(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    for (const char* file : {"dictionary.db", "dictionary.db-wal", "dictionary.db-shm"}) {
      std::filesystem::remove(dir_.path() / file);
    }
    store_.emplace(kavren::testing::open_store(dir_));
    {
      auto conn = must(store_->get());
      must(conn->execute("PRAGMA dict.user_version = 6"));
      for (int n = 1; n <= 300; ++n) {
        must(dict::create_entry_from_cendra_entry(*conn, small_entry(n, fmt::format("古{}", n))));
      }
    }
    store_.reset();
    c.damage(dir_.path() / "dictionary.db");
    store_.emplace(kavren::testing::open_store(dir_));
    for (int n = 300; n >= 1 && !store_->health().dictionary_damaged(); --n) {
      (void)dict::get_entry(*store_, kavren::testing::entry_uuid(n));
    }
    // A page no lookup reads is found by the check a pass starts with.
    if (!store_->health().dictionary_damaged()) {
      auto checked = kavren::health::dictionary_quick_check(*store_);
      ASSERT_FALSE(checked.has_value());
      dict::artifact::mark_damaged(store_->health(), checked.error());
    }
    ASSERT_TRUE(store_->health().dictionary_damaged());
    ASSERT_EQ(must(dict::artifact::user_version(*store_, store_->health())), 0);

    kavren::testing::write_plain_artifact(plain_, {small_entry(1, "食べる")}, {{"jpn", 1, "x"}});
    how_.source = serving(kavren::testing::seal(kavren::testing::zstd_frame(kavren::testing::read_bytes(plain_))));
    ASSERT_TRUE(must(provision()));
    EXPECT_FALSE(store_->health().dictionary_damaged());
    EXPECT_TRUE(must(dict::artifact::is_provisioned(*store_, store_->health())));
    EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
    auto conn = must(store_->get());
    EXPECT_EQ(must(conn->query_all<std::string>("PRAGMA dict.integrity_check")), std::vector<std::string>{"ok"});
    EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.entries")), 1);
  }
}

// A dictionary whose first page goes bad under a running process cannot be
// written over. Where no other process has it open, the new dictionary takes
// its place as a whole file in the same pass, and this process's connections
// read the new one; where another process has it open, the downloaded one
// waits (the failure says a restart repairs it), later passes download
// nothing, and it is installed by the next pass that finds the file free or
// by the next start.
TEST_F(Provision, ADictionaryDamagedInItsFirstPageIsReplacedWithOneDownload) {
  struct Case {
    const char* name;
    bool held_elsewhere;
    bool by_restart;  // else by a later pass
  };
  const Case cases[] = {
      {"nothing else has it open", false, false},
      {"another process has it open, then a pass once it let go", true, false},
      {"another process has it open, then the next start", true, true},
  };
  const auto dictionary = dir_.path() / "dictionary.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int downloads = 0;
    how_.source = serving_counted(body_, downloads);
    ASSERT_TRUE(must(provision()));
    ASSERT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
    downloads = 0;
    damage_first_page(dictionary);
    std::optional<HeldElsewhere> holder;
    if (c.held_elsewhere) holder.emplace(dictionary);
    dict::artifact::mark_damaged(store_->health(), support::Error("page 1 does not read"));
    records_.clear();
    auto first = provision();
    EXPECT_EQ(downloads, 1);
    if (!c.held_elsewhere) {
      ASSERT_TRUE(first.has_value()) << first.error().full();
    } else {
      ASSERT_FALSE(first.has_value());
      EXPECT_TRUE(first.error().find<dict::artifact::ReadyWaits>()) << first.error().full();
      ASSERT_FALSE(records_.empty());
      const auto* failed = std::get_if<sync::DictFailed>(&records_.back());
      ASSERT_TRUE(failed);
      EXPECT_NE(failed->error.find("replaces it at the next pass or start"), std::string::npos) << failed->error;
      EXPECT_EQ(failed->failure, sync::DictFailure::WaitsForRestart) << "the page knows it by its code";
      EXPECT_TRUE(std::filesystem::exists(dir_.path() / "dictionary.db.ready"));
      for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(provision().has_value());
      EXPECT_EQ(downloads, 1) << "the kept dictionary is not downloaded again";
      holder->end();
      if (c.by_restart) {
        store_.reset();
        store_.emplace(kavren::testing::open_store(dir_));
      } else {
        ASSERT_TRUE(must(provision()));
      }
    }
    EXPECT_EQ(downloads, 1);
    EXPECT_FALSE(store_->health().dictionary_damaged());
    EXPECT_TRUE(must(dict::artifact::is_provisioned(*store_, store_->health())));
    EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
    auto conn = must(store_->get());
    EXPECT_EQ(must(conn->query_all<std::string>("PRAGMA dict.integrity_check")), std::vector<std::string>{"ok"});
    for (const char* left : {"dictionary.db.ready", "dictionary.db.damaged", "dictionary.db.rebuild"}) {
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / left)) << left;
    }
  }
  // A ready file left beside a sound, installed dictionary replaces nothing
  // (the dictionary changed since it was made): the next open removes it.
  std::filesystem::copy_file(dictionary, dir_.path() / "dictionary.db.ready");
  {
    auto conn = must(store_->get());
    must(dict::create_entry_from_cendra_entry(*conn, small_entry(2, "犬")));
  }
  store_.reset();
  store_.emplace(kavren::testing::open_store(dir_));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dictionary.db.ready"));
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(2))).headword, "犬");
}

// A ready file left beside a sound, installed dictionary has nothing to
// replace: a pass towards a newer artifact downloads that one and removes it.
TEST_F(Provision, AReadyFileBesideASoundDictionaryIsNotInstalledByAPass) {
  ASSERT_TRUE(must(provision()));
  const auto dictionary = dir_.path() / "dictionary.db";
  const auto kept = dir_.path() / "kept.db";
  store_.reset();  // the copy is whole once the log is written back
  std::filesystem::copy_file(dictionary, kept);
  store_.emplace(kavren::testing::open_store(dir_));
  std::filesystem::rename(kept, dir_.path() / "dictionary.db.ready");
  kavren::testing::write_plain_artifact(plain_, {small_entry(1, "食べる"), small_entry(2, "犬")}, {{"jpn", 2, "x"}});
  int downloads = 0;
  auto real = serving(kavren::testing::seal(kavren::testing::zstd_frame(kavren::testing::read_bytes(plain_))));
  how_.source = [&](const zintral::ChunkHandler& on_chunk) {
    ++downloads;
    return real(on_chunk);
  };
  ASSERT_TRUE(must(provision(ProvisionReason::Reprovision)));
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(2))).headword, "犬");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dictionary.db.ready"));
}

// A ready file waits for a damaged dictionary that this store has not found
// damaged yet (its reads still meet pages it read before): the file itself
// tells, and the pass installs the ready file instead of removing it.
TEST_F(Provision, AReadyFileBesideADictionaryDamagedUnderThisStoreIsKept) {
  ASSERT_TRUE(must(provision()));
  const auto dictionary = dir_.path() / "dictionary.db";
  const auto kept = dir_.path() / "kept.db";
  store_.reset();  // the copy is whole once the log is written back
  std::filesystem::copy_file(dictionary, kept);
  store_.emplace(kavren::testing::open_store(dir_));
  ASSERT_TRUE(must(dict::artifact::is_provisioned(*store_, store_->health())));
  must(must(store_->get())->execute_batch("PRAGMA dict.wal_checkpoint(TRUNCATE)"));  // page 1 on disk alone
  damage_first_page(dictionary);
  std::filesystem::rename(kept, dir_.path() / "dictionary.db.ready");
  // The store's open connection keeps the pages it read while the file is unchanged by any writer.
  ASSERT_TRUE(must(dict::artifact::is_provisioned(*store_, store_->health())));
  int downloads = 0;
  how_.source = serving_counted(body_, downloads);
  EXPECT_TRUE(must(provision(ProvisionReason::Reprovision)));
  EXPECT_EQ(downloads, 0);
  EXPECT_TRUE(must(dict::artifact::is_provisioned(*store_, store_->health())));
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
}

// A server still building its artifact answers 503 "artifact_pending": the
// failure carries the code the page names in the learner's words.
TEST_F(Provision, AServerStillPreparingTheArtifactIsToldByItsCode) {
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client(server.port());
  server.script("GET", "/dictionary/artifact",
                zintral_testing::Answer::json(
                    503, R"({"errors":[{"code":"artifact_pending","message":"the dictionary is being built"}]})"));
  how_.source = {};
  EXPECT_FALSE(provision().has_value());
  ASSERT_FALSE(records_.empty());
  const auto* failed = std::get_if<sync::DictFailed>(&records_.back());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure, sync::DictFailure::Preparing) << failed->error;
  sync::status::DictionarySyncStatus status;
  for (const auto& record : records_) sync::status::fold_progress(status, record);
  EXPECT_EQ(sync::status::to_json(status)["code"], "dictionary_preparing");
  // The next run starts without it.
  sync::status::fold_progress(status, sync::DictStarted{"all", sync::SyncType::Snapshot});
  EXPECT_TRUE(sync::status::to_json(status)["code"].is_null());
}

// A ready file that does not open (another user's after a run as root, a
// directory, a log that is a directory) would fail every pass without a
// download: the pass discards it and downloads the dictionary once.
TEST_F(Provision, AKeptDictionaryThatCannotBeReadIsDownloadedAgainOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string& ready)> leave;
  };
  const Case cases[] = {
      {"a directory",
       [](const std::string& ready) { std::filesystem::create_directories(std::filesystem::path(ready) / "inside"); }},
      {"its journal a directory",
       [](const std::string& ready) {
         std::ofstream(ready) << "SQLite format 3";
         std::filesystem::create_directory(ready + "-journal");
       }},
      {"truncated", [](const std::string& ready) { std::ofstream(ready) << "SQLite format 3"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    store_.emplace(kavren::testing::open_store(dir));
    const std::string ready = (dir.path() / "dictionary.db.ready").string();
    c.leave(ready);
    int downloads = 0;
    how_.source = serving_counted(body_, downloads);
    auto provisioned = provision();
    ASSERT_TRUE(provisioned.has_value()) << provisioned.error().full();
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
    for (const char* suffix : {"", "-journal"}) EXPECT_FALSE(std::filesystem::exists(ready + suffix)) << suffix;
    store_.reset();
  }
}

// A ready file is removed for what it holds (damage, another schema) and
// for a failure to read it; a sound one stays.
TEST_F(Provision, AReadyFileIsRemovedOnlyWhenItIsNotSound) {
  ASSERT_TRUE(must(provision()));
  store_.reset();
  const auto dictionary = (dir_.path() / "dictionary.db").string();
  const std::string ready = dictionary + ".ready";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool kept;
  };
  const Case cases[] = {
      {"sound", [] {}, true},
      {"its journal cannot be read", [&] { std::filesystem::create_directory(ready + "-journal"); }, false},
      {"another schema",
       [&] { must(must(sqlite::native::establish_encrypted(ready)).execute("PRAGMA user_version = 1")); }, false},
      {"damaged first page",
       [&] {
         std::fstream io(ready, std::ios::in | std::ios::out | std::ios::binary);
         io.write(std::string(4096, 'x').data(), 4096);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(dictionary, ready, std::filesystem::copy_options::overwrite_existing);
    c.spoil();
    auto waits = dict::artifact::ready_waits(dictionary);
    EXPECT_EQ(std::filesystem::exists(ready), c.kept) << (waits ? "checked" : waits.error().full());
    if (!c.kept) {
      EXPECT_FALSE(must(std::move(waits)));
    }
    std::filesystem::remove_all(ready + "-journal");
    if (c.kept) {
      EXPECT_TRUE(must(dict::artifact::ready_waits(dictionary)));
    }
    dict::artifact::remove_ready(dictionary);
  }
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
  EXPECT_EQ(must(dict::artifact::user_version(store, store.health())), 0);
  EXPECT_EQ(must(settings::get(store, "kept")), "yes");

  // Once the new dictionary is installed, the damaged one goes.
  const auto plain = dir.path() / "made.db";
  kavren::testing::write_plain_artifact(plain, {small_entry(1, "食べる")}, {{"jpn", 1, "x"}});
  replicator::Provisioning how;
  how.source = serving(kavren::testing::seal(kavren::testing::zstd_frame(kavren::testing::read_bytes(plain))));
  ASSERT_TRUE(must(replicator::provision_under_lease(store, store.health(), {}, ProvisionReason::Fresh, how)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dictionary.db.damaged"));
}

// On a nearly full disk the damaged copy set aside holds room that the
// download needs, and is downloaded again anyway: it goes before the check.
TEST(DictionaryTooDamagedToOpen, ItsSetAsideCopyMakesRoomForTheDownload) {
  TempDir dir;
  (void)kavren::testing::open_store(dir);
  damage_first_page(dir.path() / "dictionary.db");
  auto store = kavren::testing::open_store(dir);
  const auto aside = dir.path() / "dictionary.db.damaged";
  ASSERT_TRUE(std::filesystem::exists(aside));
  const auto plain = dir.path() / "made.db";
  kavren::testing::write_plain_artifact(plain, {small_entry(1, "食べる")}, {{"jpn", 1, "x"}});
  replicator::Provisioning how;
  how.source = serving(kavren::testing::seal(kavren::testing::zstd_frame(kavren::testing::read_bytes(plain))));
  how.free_space = [&](const std::string&) -> support::Result<uint64_t> {
    return std::filesystem::exists(aside) ? 0 : uint64_t{1} << 40;
  };
  auto provisioned = replicator::provision_under_lease(store, store.health(), {}, ProvisionReason::Fresh, how);
  ASSERT_TRUE(provisioned.has_value()) << provisioned.error().full();
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_EQ(must(dict::get_entry(store, kavren::testing::entry_uuid(1))).headword, "食べる");
}

// A dictionary whose first page is garbage while another process has it
// open: it is still that process's file, and is not moved from under it. The
// store opens with an empty stand-in (the cards usable), the dictionary
// counts as damaged, and the one download waits beside the damaged file
// until no one holds it.
TEST_F(Provision, ADictionaryTooDamagedToOpenThatAnotherProcessHoldsStaysInPlace) {
  ASSERT_TRUE(must(provision()));
  const auto insert_card = [&] {
    auto conn = must(store_->get());
    return must(models::card::insert_card(*conn, models::card::new_card())).id;
  };
  const auto has_card = [&](const std::string& id) {
    auto conn = must(store_->get());
    return must(models::card::find_card_if_any(*conn, id)).has_value();
  };
  const auto kept = insert_card();
  store_.reset();
  const auto dictionary = dir_.path() / "dictionary.db";
  damage_first_page(dictionary);
  const auto damaged = kavren::testing::read_bytes(dictionary);
  HeldElsewhere holder(dictionary);

  store_.emplace(kavren::testing::open_store(dir_));
  EXPECT_TRUE(has_card(kept));
  const auto written = insert_card();
  EXPECT_TRUE(store_->health().dictionary_damaged());
  EXPECT_TRUE(store_->health().on_stand_in());
  EXPECT_EQ(must(dict::artifact::user_version(*store_, store_->health())), 0);
  EXPECT_TRUE(kavren::testing::read_bytes(dictionary) == damaged) << "nothing is written to the held file";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dictionary.db.damaged"));

  int downloads = 0;
  how_.source = serving_counted(body_, downloads);
  for (int pass = 0; pass < 3; ++pass) {
    auto waited = provision();
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(waited.error().find<dict::artifact::ReadyWaits>()) << waited.error().full();
  }
  EXPECT_EQ(downloads, 1);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "dictionary.db.ready"));
  EXPECT_TRUE(kavren::testing::read_bytes(dictionary) == damaged);

  // Once the other process lets go, the next pass puts the kept one in place
  // and this store leaves its stand-in.
  holder.end();
  ASSERT_TRUE(must(provision()));
  EXPECT_EQ(downloads, 1);
  EXPECT_FALSE(store_->health().on_stand_in());
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
  store_.reset();
  store_.emplace(kavren::testing::open_store(dir_));
  EXPECT_TRUE(must(dict::artifact::is_provisioned(*store_, store_->health())));
  EXPECT_TRUE(has_card(kept));
  EXPECT_TRUE(has_card(written));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const auto name = entry.path().filename().string();
    EXPECT_EQ(name.find(".stand-in"), std::string::npos) << name;
    EXPECT_NE(name, "dictionary.db.ready");
    EXPECT_NE(name, "dictionary.db.damaged");
  }
}

// Whether this process has the file at `path` open, as its /proc entry shows.
bool open_here(const std::filesystem::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct stat seen {};
    if (::stat(fd.path().c_str(), &seen) == 0 && seen.st_dev == file.st_dev && seen.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

// This store and another process both held the dictionary when its first
// page went bad: each pass that finds the other holding it lets go of the
// file itself (a stand-in attached), so the other's next pass installs the
// replacement instead of both waiting for ever.
TEST_F(Provision, AStoreWhoseReplacementWaitsLetsGoOfTheDamagedDictionary) {
  ASSERT_TRUE(must(provision()));
  const auto dictionary = dir_.path() / "dictionary.db";
  ASSERT_TRUE(open_here(dictionary));
  damage_first_page(dictionary);
  HeldElsewhere holder(dictionary);
  dict::artifact::mark_damaged(store_->health(), support::Error("page 1 does not read"));
  int downloads = 0;
  how_.source = serving_counted(body_, downloads);
  for (int pass = 0; pass < 2; ++pass) {
    auto waited = provision();
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(waited.error().find<dict::artifact::ReadyWaits>()) << waited.error().full();
    EXPECT_FALSE(open_here(dictionary)) << "pass " << pass;
    EXPECT_TRUE(store_->health().on_stand_in());
  }
  EXPECT_EQ(downloads, 1);
  {
    auto conn = must(store_->get());
    EXPECT_TRUE(must(models::card::insert_card(*conn, models::card::new_card())).id.size() > 0);
  }
  EXPECT_EQ(must(dict::artifact::user_version(*store_, store_->health())), 0);

  holder.end();
  ASSERT_TRUE(must(provision()));
  EXPECT_EQ(downloads, 1);
  EXPECT_FALSE(store_->health().on_stand_in());
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
}

// A pass says that the replacement waits only when that is how it ended: a
// ready file that waits beside the damaged one while the pass failed (or was
// deferred) for another reason is no wait for another process.
TEST_F(Provision, APassSaysItsReplacementWaitsOnlyWhenItDoes) {
  ASSERT_TRUE(must(provision()));
  const auto dictionary = dir_.path() / "dictionary.db";
  damage_first_page(dictionary);
  dict::artifact::mark_damaged(store_->health(), support::Error("page 1 does not read"));
  auto runtime = must(support::Runtime::create());
  const sync::Reporter reporter{*runtime, [](const support::Error&, const sync::CrashTags&) {}};
  {
    HeldElsewhere holder(dictionary);
    EXPECT_TRUE(sync::sync_dictionaries(*store_, store_->health(), {}, reporter, how_));
  }
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / "dictionary.db.ready"));
  constexpr std::string_view INSTALLER = "pid:1";  // a live process of its own
  ASSERT_TRUE(must(sync::try_claim_lease(*store_, INSTALLER, replicator::LEASE_TTL)));
  EXPECT_FALSE(sync::sync_dictionaries(*store_, store_->health(), {}, reporter, how_)) << "deferred, not waiting";
  must(sync::release_lease(*store_, INSTALLER));
  EXPECT_FALSE(sync::sync_dictionaries(*store_, store_->health(), {}, reporter, how_));
  EXPECT_FALSE(store_->health().dictionary_damaged());
  runtime->wait_idle();
}

// An install puts a new file in a damaged dictionary's place under the
// lease, in steps (the damaged file aside, the new one in, the old one
// removed). An open in that window must not move the new file aside too: it
// leaves the file alone while the lease is held, and finds the install's
// file once it is done, with no download.
TEST_F(Provision, ADictionaryTooDamagedToOpenIsNotMovedDuringAnInstall) {
  ASSERT_TRUE(must(provision()));
  constexpr std::string_view INSTALLER = "pid:1";  // a live process of its own
  ASSERT_TRUE(must(sync::try_claim_lease(*store_, INSTALLER, replicator::LEASE_TTL)));
  store_.reset();
  const auto dictionary = dir_.path() / "dictionary.db";
  std::filesystem::copy_file(dictionary, dir_.path() / "dictionary.db.ready");
  damage_first_page(dictionary);
  const auto damaged = kavren::testing::read_bytes(dictionary);

  store_.emplace(kavren::testing::open_store(dir_));
  EXPECT_TRUE(kavren::testing::read_bytes(dictionary) == damaged);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dictionary.db.damaged"));
  EXPECT_TRUE(store_->health().dictionary_damaged());

  // The installer ends its steps and lets go of the lease.
  must(dict::artifact::install_ready(dictionary.string()));
  must(sync::release_lease(*store_, INSTALLER));

  int downloads = 0;
  how_.source = [&](const zintral::ChunkHandler&) -> support::Result<zintral::ArtifactResponse> {
    ++downloads;
    return support::Error("not to be downloaded");
  };
  ASSERT_TRUE(must(provision()));
  EXPECT_EQ(downloads, 0);
  EXPECT_TRUE(must(dict::artifact::is_provisioned(*store_, store_->health())));
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "食べる");
}

// What a run killed during an install leaves: the plaintext artifact, the
// file an install over damage builds in, a damaged dictionary set aside. The
// next open removes each unless a live process still owns it.
TEST(LeftoversOfAKilledRun, AreRemovedAtTheNextOpenUnlessALiveProcessOwnsThem) {
  const std::vector<std::string> install_files{"dictionary.db.artifact", "dictionary.db.rebuild",
                                               "dictionary.db.rebuild-journal", "dictionary.db.rebuild-mj1A2B3C4D"};
  auto leave = [](const TempDir& dir, const std::vector<std::string>& names) {
    for (const auto& name : names) std::ofstream(dir.path() / name) << "SQLite format 3";
  };
  auto present = [](const TempDir& dir, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
      if (std::filesystem::exists(dir.path() / name)) out.push_back(name);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(const TempDir&)> owner;  // held while the store opens
    bool removed;
  };
  const Case cases[] = {
      {"nobody", [](const TempDir&) { return nullptr; }, true},
      {"a writer holding the artifact's lock",
       [](const TempDir& dir) -> std::shared_ptr<void> {
         return std::make_shared<platform::native::ArtifactLock>(
             must(platform::native::ArtifactLock::acquire((dir.path() / "dictionary.db.artifact").string())));
       },
       false},
      {"a live holder of the lease",
       [](const TempDir& dir) -> std::shared_ptr<void> {
         auto store = kavren::testing::open_store(dir);
         EXPECT_TRUE(must(sync::try_claim_lease(store, "pid:1", std::chrono::seconds(120))));
         return nullptr;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    (void)kavren::testing::open_store(dir);
    auto owner = c.owner(dir);
    leave(dir, install_files);
    (void)kavren::testing::open_store(dir);
    EXPECT_EQ(present(dir, install_files), c.removed ? std::vector<std::string>{} : install_files);
  }

  // The set-aside dictionary stays while the dictionary is not installed.
  TempDir dir;
  {
    auto store = kavren::testing::open_store(dir);
  }
  leave(dir, {"dictionary.db.damaged"});
  (void)kavren::testing::open_store(dir);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dictionary.db.damaged"));
  {
    auto store = kavren::testing::open_store(dir);
    auto conn = must(store.get());
    must(conn->execute("PRAGMA dict.user_version = 6"));
  }
  (void)kavren::testing::open_store(dir);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dictionary.db.damaged"));

  // An ended process's stand-in goes with its logs, a log that a kill left
  // alone (a journal too) included; a live one's stays.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const pid_t ended_too = ::fork();
  if (ended_too == 0) ::_exit(0);
  ASSERT_GT(ended_too, 0);
  ::waitpid(ended_too, nullptr, 0);
  const auto of = [](pid_t pid, const char* suffix) { return fmt::format("dictionary.db.stand-in-{}{}", pid, suffix); };
  const std::vector<std::string> dead{of(ended, ""),         of(ended, "-wal"),          of(ended, "-shm"),
                                      of(ended, "-journal"), of(ended_too, "-journal"), of(ended_too, "-wal")};
  const std::vector<std::string> live{of(1, ""), of(1, "-wal"), of(1, "-shm")};
  leave(dir, dead);
  leave(dir, live);
  const auto dictionary = (dir.path() / "dictionary.db").string();
  // As each process wrote it down before it made its stand-in.
  dict::leftovers::change_record(dictionary, [&](dict::leftovers::Record& r) { r.stand_ins = {ended, ended_too, 1}; });
  (void)kavren::testing::open_store(dir);
  EXPECT_EQ(present(dir, dead), std::vector<std::string>{});
  EXPECT_EQ(present(dir, live), live);
  EXPECT_EQ(dict::leftovers::read_record(dictionary).stand_ins, std::vector<pid_t>{1});
}

// The record is replaced whole and goes once it has nothing to tell; one
// that does not read is taken as empty, and a copy a kill left half written
// goes with the next change.
TEST(LeftoversRecord, IsReplacedWholeAndGoesWhenEmpty) {
  TempDir dir;
  const auto dictionary = (dir.path() / "dictionary.db").string();
  const auto record = dir.path() / "dictionary.db.record";
  using dict::leftovers::Record;
  EXPECT_EQ(dict::leftovers::read_record(dictionary), Record{});
  dict::leftovers::change_record(dictionary, [](Record& r) {
    r.arriving = 7;
    r.stand_ins = {7, 9};
  });
  EXPECT_EQ(dict::leftovers::read_record(dictionary), (Record{7, false, false, {7, 9}}));
  EXPECT_EQ((std::filesystem::status(record).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ofstream(dir.path() / "dictionary.db.record.new") << "{\"ready\":";
  dict::leftovers::change_record(dictionary, [](Record& r) { r = Record{}; });
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dictionary.db.record.new"));
  std::ofstream(record) << "not a record";
  EXPECT_EQ(dict::leftovers::read_record(dictionary), Record{});
}

// A data directory that cannot be locked (here: gone) is said in the log, by
// a read and by a change alike, rather than the record being used unlocked
// in silence.
TEST(LeftoversRecord, ADirectoryThatCannotBeLockedIsSaid) {
  TempDir dir;
  const auto dictionary = (dir.path() / "gone" / "dictionary.db").string();
  auto log = kavren::testing::LogCapture::install(support::log::Level::Warn);
  using dict::leftovers::Record;
  EXPECT_EQ(dict::leftovers::read_record(dictionary), Record{});
  dict::leftovers::change_record(dictionary, [](Record& r) { r.arriving = 7; });
  const auto said = [&](std::string_view doing) {
    const auto text = fmt::format("cannot lock the data directory for the record beside {}: No such file or "
                                  "directory; {} it unlocked", dictionary, doing);
    return std::ranges::count_if(log->lines(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_EQ(said("reading"), 1) << fmt::format("{}", fmt::join(log->lines(), "\n"));
  EXPECT_EQ(said("changing"), 1);
}

TEST(LeftoversRecord, ALinkAtItsFreshNameIsNeverWrittenThrough) {
  TempDir dir;
  const auto dictionary = (dir.path() / "dictionary.db").string();
  const auto victim = dir.path() / "elsewhere";
  std::ofstream(victim) << "kept";
  std::filesystem::create_symlink(victim, dir.path() / "dictionary.db.record.new");
  using dict::leftovers::Record;
  dict::leftovers::change_record(dictionary, [](Record& r) { r.arriving = 7; });
  std::string victims;
  std::getline(std::ifstream(victim), victims);
  EXPECT_EQ(victims, "kept");
  EXPECT_EQ(dict::leftovers::read_record(dictionary).arriving, std::optional<pid_t>(7));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "dictionary.db.record"));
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
    return replicator::sync_dictionaries(*store_, store_->health(),
                                         [this](sync::SyncProgress p) { records_.push_back(p); });
  }

  static constexpr const char* EMPTY_PAGE =
      R"({"entries":[],"metadata":{"after":null,"before":null,"limit":500,"remaining":0,"artifact":null}})";
  TempDir dir_;
  std::optional<OpenedStore> store_;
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

// An install in another process holds the dictionary's write lock for
// minutes: the walk waits for the next pass instead of failing on it.
TEST_F(Pass, AnInstallElsewhereDefersTheWalkToTheNextPass) {
  serve("eng", 200, EMPTY_PAGE);
  serve("jpn", 200, EMPTY_PAGE);
  serve("spa", 200, EMPTY_PAGE);
  ASSERT_TRUE(must(sync::try_claim_lease(*store_, "pid:1", std::chrono::seconds(120))));
  auto log = kavren::testing::LogCapture::install();
  must(pass());
  EXPECT_TRUE(walked().empty());
  EXPECT_TRUE(server_.requests().empty());
  const auto lines = log->lines();
  EXPECT_EQ(lines, std::vector<std::string>{"INFO kavren::dict::replicator dictionary artifact install running "
                                            "elsewhere; the feed walk waits for the next pass"});
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Info));

  must(sync::release_lease(*store_, "pid:1"));
  must(pass());
  EXPECT_EQ(walked().size(), 6u);
}

// An install that another process starts while the walk runs takes the
// dictionary's write lock: the walk's write meets it busy, and the pass
// leaves the walk to the next one instead of failing. The pass's own store
// waits on no lock, so the busy answer comes at once.
TEST_F(Pass, AnInstallStartedDuringTheWalkDefersItToTheNextPass) {
  auto walker = kavren::testing::open_store(dir_, 1);
  must(must(walker.get())->execute("PRAGMA busy_timeout = 0"));
  auto installer = must(sqlite::native::establish_encrypted((dir_.path() / "dictionary.db").string()));
  auto entry = small_entry(1, "食べる");
  entry.updated_at = support::Instant::from_unix(1'800'000'000);
  const nlohmann::json one_entry = {
      {"entries", {kavren::testing::feed_item(entry)}},
      {"metadata", {{"after", nullptr}, {"before", nullptr}, {"limit", 500}, {"remaining", 0}, {"artifact", nullptr}}}};
  server_.route("GET", "/dictionary/eng/modifications", [&](const zintral_testing::RecordedRequest&) {
    // The other process claims the lease and begins its install.
    EXPECT_TRUE(must(sync::try_claim_lease(*store_, "pid:1", std::chrono::seconds(120))));
    must(installer.execute_batch("BEGIN IMMEDIATE; INSERT INTO languages (name) VALUES ('xx')"));
    return zintral_testing::Answer::json(200, one_entry.dump());
  });
  auto log = kavren::testing::LogCapture::install();
  auto deferred =
      replicator::sync_dictionaries(walker, walker.health(), [this](sync::SyncProgress p) { records_.push_back(p); });
  ASSERT_TRUE(deferred.has_value()) << deferred.error().full();
  size_t said = 0;
  for (const auto& line : log->lines()) said += line.find("the feed walk waits for the next pass") != std::string::npos;
  EXPECT_EQ(said, 1u);
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Info));
  EXPECT_FALSE(dict::get_entry(walker, kavren::testing::entry_uuid(1)).has_value());
  must(installer.execute_batch("ROLLBACK"));
}

// A walk far behind a newer artifact provisions it once, and the walk starts
// again from the first language; a second request is not acted on.
TEST_F(Pass, AWalkFarBehindProvisionsTheArtifactOnce) {
  constexpr const char* BEHIND =
      R"({"entries":[],"metadata":{"after":null,"before":null,"limit":500,"remaining":50000,)"
      R"("artifact":{"id":"0b0e6c1a-4d1e-4b6f-9a57-3c1d2e4f5a6b","updated_at":"2030-01-01T00:00:00Z"}}})";
  for (const char* lang : {"eng", "jpn", "spa"}) serve(lang, 200, BEHIND);
  TempDir made;
  kavren::testing::write_plain_artifact(made.path() / "made.db", {small_entry(1, "食べる")}, {{"jpn", 1, "x"}});
  replicator::Provisioning how;
  int downloads = 0;
  auto real = serving(kavren::testing::seal(kavren::testing::zstd_frame(kavren::testing::read_bytes(made.path() / "made.db"))));
  how.source = [&](const zintral::ChunkHandler& on_chunk) {
    ++downloads;
    return real(on_chunk);
  };
  must(replicator::sync_dictionaries(
      *store_, store_->health(), [this](sync::SyncProgress p) { records_.push_back(p); }, how));
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(walked(), (std::vector<std::string>{
                       R"(DictStarted { lang: "eng", sync_type: Checkpoint })",
                       R"(DictStarted { lang: "all", sync_type: Snapshot })",
                       R"(DictProgress { lang: "all", sync_type: Snapshot, count: 0, total_count: 1 })",
                       R"(DictInstalling { lang: "all" })",
                       R"(DictCompleted { lang: "all", sync_type: Snapshot })",
                       // The artifact's languages: jpn alone.
                       R"(DictStarted { lang: "jpn", sync_type: Checkpoint })",
                   }));
  auto conn = must(store_->get());
  EXPECT_EQ(must(conn->query_all<std::string>("SELECT props FROM event_spool WHERE name = 'dict.provision_start'")),
            std::vector<std::string>{R"({"reason":"reprovision","schema_version":6})"});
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
