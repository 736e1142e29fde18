#include "kavren/dict/replicator.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kavren/dict/checkpoint_worker.hpp"
#include "kavren/dict/leftovers.hpp"
#include "kavren/platform/native.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/lease.hpp"
#include "kavren/track.hpp"
#include "meklo/failure_codes.hpp"
#include "support/log.hpp"

namespace kavren::dict::replicator {
namespace {

constexpr const char* TARGET = "kavren::dict::replicator";
constexpr const char* ARTIFACT_TARGET = "kavren::dict::artifact";
constexpr const char* READ_LANGUAGES = "SELECT name, synced_at, synced_id FROM dict.languages";
constexpr const char* WRITE_CHECKPOINT = "UPDATE dict.languages SET synced_at = ?, synced_id = ? WHERE name = ?";

using events::ProvisionOutcome;
using events::ProvisionReason;

void report(const sync::ProgressCallback& progress, sync::SyncProgress record) {
  if (progress) progress(std::move(record));
}

uint64_t whole_seconds(support::Instant from, support::Instant to) {
  auto d = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// Peak disk use of a provisioning, relative to the artifact's announced
// (compressed, sealed) size. It comes at the install's last checkpoint: the
// plaintext artifact, the write-ahead log holding the whole new dictionary
// and "dictionary.db" grown to it, each about 2.5 to 3 times the body.
// Measured with the data directory sampled during `meklo --sync-once`
// against the development server: 8.55 times over the tests' sample (every
// 200th EDICT line, a 1.0 MB body), 8.80 over every 20th line (9.3 MB).
// The kept sealed body (once the body) is gone by then. With room for the
// plaintext's share growing with the dictionary: 10.
constexpr uint64_t INSTALL_PEAK_FACTOR = 10;
constexpr uint64_t MIB = 1024 * 1024;
// How long a second writer waits for the artifact's lock: the process whose
// lease lapsed lets go of the file at its next refresh.
constexpr std::chrono::seconds LOCK_POLL{1};
constexpr std::chrono::seconds LOCK_WAIT = LEASE_REFRESH + std::chrono::seconds(10);

support::Result<uint64_t> free_space_of(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) {
    return support::Error(fmt::format("free space of {}: {}", dir, std::strerror(errno)));
  }
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::string mib_text(uint64_t bytes) { return fmt::format("{} MiB", (bytes + MIB - 1) / MIB); }

// Fails at once when the data directory has less than `need`; the need is
// remembered, so that no download starts again until the space is there.
support::Result<void> enough_space(StoreHealth& health, const Provisioning& how, const std::string& dictionary,
                                   uint64_t need) {
  const auto dir = std::filesystem::path(dictionary).parent_path().string();
  const uint64_t have = TRY(how.free_space ? how.free_space(dir) : free_space_of(dir));
  if (have >= need) {
    health.set_dictionary_space_needed(0);
    health.clear_space_shortage_report();
    return support::ok();
  }
  health.set_dictionary_space_needed(need);
  return support::Error::from(NotEnoughSpace(
      fmt::format("not enough free space for the dictionary: need {}, have {}", mib_text(need), mib_text(have))));
}

support::Result<platform::native::ArtifactLock> lock_artifact(const std::string& path, support::Sleeper& sleeper) {
  const auto deadline = sleeper.steady_now() + LOCK_WAIT;
  for (;;) {
    auto lock = platform::native::ArtifactLock::acquire(path);
    if (lock || !lock.error().find<platform::native::ArtifactBusy>()) return lock;
    if (sleeper.steady_now() >= deadline || !sleeper.sleep_for(LOCK_POLL, {})) return lock;
  }
}

// This process's connections opened anew on the store's own dictionary file
// once `change` has put it in place: a store that opened with a stand-in
// leaves it.
support::Result<void> renew_on_own_file(const KavrenPool& pool, const StoreHealth& health,
                                        const std::function<support::Result<void>()>& change) {
  return pool.renew_around([&]() -> support::Result<void> {
    TRY(change());
    health.attach_home_dictionary();
    return support::ok();
  });
}

support::Result<void> nothing_to_change() { return support::ok(); }

// Two processes that both hold the damaged file would each wait for the
// other for ever: this one moves its connections onto an empty stand-in of
// its own, so that the next pass or start of either finds the file free.
// The stand-in is left once a sound file is in the damaged one's place.
void let_go_of_damaged(const KavrenPool& pool, const StoreHealth& health, const std::string& dictionary) {
  if (health.on_stand_in() || !health.dictionary_damaged() || artifact::check_dictionary_file(dictionary)) return;
  const auto stand_in = leftovers::fresh_stand_in(dictionary);
  bool moved = false;
  auto renewed = pool.renew_around([&] {
    moved = health.attach_stand_in(stand_in);
    return support::ok();
  });
  if (!renewed || !moved) {
    if (!renewed) LOG_WARN(TARGET, "cannot leave the damaged dictionary for a stand-in: {}", renewed.error().full());
    return;
  }
  LOG_WARN(TARGET, "another process has the damaged dictionary open; this one attaches an empty stand-in until the "
           "new one is in place");
  // The empty file needs the tables that reads expect.
  if (auto ensured = artifact::ensure_schema(pool); !ensured) {
    LOG_WARN(TARGET, "the stand-in dictionary's schema: {}", ensured.error().full());
  }
}

// The ready file in the damaged dictionary's place, with this process's
// connections opened anew on it. Where another process has the damaged file
// open, this process lets go of it and the ready file waits.
support::Result<void> install_whole(const KavrenPool& pool, const StoreHealth& health, const std::string& dictionary) {
  if (platform::native::open_in_another_process(dictionary)) {
    let_go_of_damaged(pool, health, dictionary);
    return support::Error::from(artifact::ReadyWaits());
  }
  return renew_on_own_file(pool, health, [&] { return artifact::install_ready(dictionary); });
}

// A dictionary this process found damaged may have been replaced as a whole
// file by another process since: when the file now at its path is sound,
// connections opened anew see it, and there is nothing to download.
bool replaced_elsewhere(const KavrenPool& pool, const StoreHealth& health, const std::string& dictionary) {
  if (!health.dictionary_damaged() || !artifact::check_dictionary_file(dictionary)) return false;
  if (auto renewed = renew_on_own_file(pool, health, nothing_to_change); !renewed) return false;
  LOG_INFO(TARGET, "the damaged dictionary was replaced by another process; nothing to download");
  return true;
}

// A ready file beside a sound, installed dictionary has nothing left to
// replace (that one may be newer). This process's reads may still come from
// pages it read before its file went bad, while another process's download
// waits to replace it: the file itself is checked on a connection of its own
// before the ready one goes.
bool nothing_left_to_replace(const KavrenPool& pool, const StoreHealth& health, const std::string& dictionary) {
  std::error_code ec;
  if (health.dictionary_damaged() || !std::filesystem::exists(leftovers::ready_path(dictionary), ec)) return false;
  auto provisioned = artifact::is_provisioned(pool, health);
  return provisioned && *provisioned && artifact::check_dictionary_file(dictionary);
}

// Download (with one restart on a replaced artifact) and install, while the
// lease is held; the temporary file is locked against a second writer, and
// the download stops at its next chunk once the lease is lost.
support::Result<void> download_and_install(const KavrenPool& pool, StoreHealth& health,
                                           const sync::ProgressCallback& progress, const Provisioning& how,
                                           std::stop_token lost, const zintral::ArtifactTime& time, bool& restarted) {
  auto dictionary = TRY(artifact::dictionary_path(pool, health));
  if (replaced_elsewhere(pool, health, dictionary)) return support::ok();
  // The dictionary an earlier pass downloaded to replace a damaged one that
  // another process held: it is not downloaded again.
  if (nothing_left_to_replace(pool, health, dictionary)) artifact::remove_ready(dictionary);
  if (TRY(artifact::ready_waits(dictionary))) {
    LOG_INFO(ARTIFACT_TARGET, "dictionary downloaded earlier waits to replace the damaged one; installing it");
    report(progress, sync::DictInstalling{"all"});
    return install_whole(pool, health, dictionary);
  }
  // The damaged copy set aside is of no use to what comes, and on a full
  // disk it holds room that the download needs.
  leftovers::remove_set_aside(dictionary);
  if (const uint64_t need = health.dictionary_space_needed(); need > 0) {
    TRY(enough_space(health, how, dictionary, need));
  }
  const std::string temporary = leftovers::artifact_path(dictionary);
  auto lock = TRY(lock_artifact(temporary, time.sleeper));
  const auto own = static_cast<pid_t>(::getpid());
  leftovers::change_record(dictionary, [&](leftovers::Record& r) { r.arriving = own; });
  LOG_INFO(ARTIFACT_TARGET, "dictionary artifact download starting");
  const artifact::DownloadGuard guard{
      lost, [&](uint64_t announced) { return enough_space(health, how, dictionary, announced * INSTALL_PEAK_FACTOR); }};
  auto downloaded = artifact::provision(temporary, time, progress, how.source, guard);
  if (!downloaded && !lost.stop_requested() && artifact::replaced(downloaded.error())) {
    restarted = true;
    downloaded = artifact::provision(temporary, time, progress, how.source, guard);
  }
  auto installed = [&]() -> support::Result<void> {
    if (!downloaded && !lost.stop_requested()) return std::move(downloaded).error();
    if (downloaded) {
      const auto& response = *downloaded;
      if (response.ipv4_route) {
        LOG_WARN(ARTIFACT_TARGET, "dictionary artifact downloaded only via the ipv4 fallback");
        artifact::recovered(pool, events::Fallback::Ipv4);
      }
      artifact::recovered_on_the_way(pool, response, restarted);
      LOG_INFO(ARTIFACT_TARGET, "dictionary artifact downloaded; installing");
      report(progress, sync::DictInstalling{"all"});
      if (how.before_install) how.before_install();
    }
    // Another process may own the lease now and be writing the same file.
    if (lost.stop_requested()) return support::Error("the sync lease was lost during the download; not installing");
    auto done = artifact::install_artifact(dictionary, temporary, health.dictionary_damaged());
    if (!done && done.error().find<artifact::DictionaryUnwritable>()) return install_whole(pool, health, dictionary);
    return done;
  }();
  platform::native::ArtifactSink::remove(temporary);
  leftovers::change_record(dictionary, [](leftovers::Record& r) { r.arriving.reset(); });
  if (installed) {
    leftovers::remove_set_aside(dictionary);
    // Connections that another process's whole-file replacement left on the
    // old file (or on a stand-in) see the installed one from now on.
    if (auto renewed = renew_on_own_file(pool, health, nothing_to_change); !renewed) return renewed;
  }
  return installed;
}

// The lease from the won claim to its release, with the refresher that keeps
// it: released on every way out, a throw included, so that a failure never
// blocks provisioning for the lease's whole time to live.
class LeaseHold {
 public:
  LeaseHold(const KavrenPool& pool, std::string holder) : pool_(pool), holder_(std::move(holder)) {}
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;
  ~LeaseHold() { release(); }

  void keep(const zintral::ArtifactTime& time) {
    refresher_ = std::jthread([this, time](std::stop_token stop) {
      sync::keep_lease(pool_, holder_, LEASE_TTL, LEASE_REFRESH, stop, [this] { lost_.request_stop(); }, time.sleeper,
                       time.clock, TARGET);
    });
  }
  [[nodiscard]] std::stop_token lost() const { return lost_.get_token(); }

  void release() {
    if (std::exchange(released_, true)) return;
    if (refresher_.joinable()) {
      refresher_.request_stop();
      refresher_.join();
    }
    if (auto released = sync::release_lease(pool_, holder_); !released) {
      LOG_WARN(TARGET, "lease release: {}", released.error());
    }
  }

 private:
  const KavrenPool& pool_;
  std::string holder_;
  std::stop_source lost_;
  bool released_ = false;
  std::jthread refresher_;
};

// An install in another process holds the dictionary's write lock for the
// whole copy: a walk beside it would wait out the busy timeout and fail.
bool install_elsewhere(const KavrenPool& pool) {
  auto held = sync::lease_held(pool);
  return held && *held;
}

bool is_busy(const support::Error& error) {
  return sqlite::native::has_db_error(error, [](const sqlite::native::DbError& e) { return e.is_busy(); });
}

void defer_walk() {
  LOG_INFO(TARGET, "dictionary artifact install running elsewhere; the feed walk waits for the next pass");
}

// The failures the learner is told about in words of their own.
std::optional<sync::DictFailure> failure_of(const support::Error& error) {
  if (error.find<artifact::ReadyWaits>()) return sync::DictFailure::WaitsForRestart;
  if (checkpoint_worker::feed_refusal(error) == events::FeedRefusal::ArtifactPending) {
    return sync::DictFailure::Preparing;
  }
  return std::nullopt;
}

}  // namespace

void track_provision(const KavrenPool& pool, ProvisionReason reason, ProvisionOutcome outcome, uint64_t seconds) {
  track::track(pool, events::DictProvision{outcome, reason, artifact::SCHEMA_VERSION, seconds});
}

support::Result<bool> provision_under_lease(const KavrenPool& pool, StoreHealth& health,
                                            const sync::ProgressCallback& progress, ProvisionReason reason,
                                            const Provisioning& how) {
  const std::string holder = platform::native::process_identity();
  if (!TRY(sync::try_claim_lease(pool, holder, LEASE_TTL))) {
    LOG_INFO(TARGET, "dictionary artifact provisioning held elsewhere; deferring");
    report(progress, sync::DictDeferred{"all"});
    track_provision(pool, reason, ProvisionOutcome::Deferred, 0);
    return false;
  }
  LeaseHold lease(pool, holder);
  const zintral::ArtifactTime time{*how.clock, *how.sleeper, how.breaker};
  const auto started = time.clock.now();
  track::track(pool, events::DictProvisionStart{reason, artifact::SCHEMA_VERSION});
  lease.keep(time);
  report(progress, sync::DictStarted{"all", sync::SyncType::Snapshot});

  bool restarted = false;
  auto outcome = download_and_install(pool, health, progress, how, lease.lost(), time, restarted);

  lease.release();
  const uint64_t seconds = whole_seconds(started, time.clock.now());
  if (!outcome) {
    report(progress, sync::DictFailed{"all", sync::SyncType::Snapshot, outcome.error().full(),
                                      failure_of(outcome.error())});
    track_provision(pool, reason, ProvisionOutcome::Fail, seconds);
    return std::move(outcome).error();
  }
  // A fresh install replaces whatever damage was noted on the old file, and
  // ends a shortage of space however it got there.
  health.clear_dictionary_damaged();
  health.set_dictionary_space_needed(0);
  health.clear_space_shortage_report();
  report(progress, sync::DictCompleted{"all", sync::SyncType::Snapshot});
  track_provision(pool, reason, ProvisionOutcome::Ok, seconds);
  LOG_INFO(TARGET, "dictionary artifact provisioned in {}s", seconds);
  return true;
}

void install_ready_at_open(const KavrenPool& pool, StoreHealth& health) {
  auto installed = [&]() -> support::Result<bool> {
    const auto dictionary = TRY(artifact::dictionary_path(pool, health));
    const auto ready = leftovers::ready_path(dictionary);
    std::error_code missing;
    if (!std::filesystem::exists(ready, missing)) return false;
    if (nothing_left_to_replace(pool, health, dictionary)) {
      LOG_INFO(TARGET, "removed a dictionary kept to replace a damaged one that is gone");
      artifact::remove_ready(dictionary);
      return false;
    }
    const std::string holder = platform::native::process_identity();
    if (!TRY(sync::try_claim_lease(pool, holder, LEASE_TTL))) return false;
    LeaseHold lease(pool, holder);
    if (!TRY(artifact::ready_waits(dictionary))) return false;
    TRY(install_whole(pool, health, dictionary));
    return true;
  }();
  if (!installed) {
    LOG_INFO(TARGET, "the dictionary waiting to replace a damaged one stays: {}", installed.error().full());
  } else if (*installed) {
    health.clear_dictionary_damaged();
  }
}

support::Result<bool> sync_checkpoints(const KavrenPool& pool, const sync::ProgressCallback& progress,
                                       const zintral::Caller& caller) {
  std::vector<Language> languages;
  {
    auto conn = TRY(pool.get());
    languages = TRY(conn->query_all<Language>(READ_LANGUAGES));
  }
  for (const auto& language : languages) {
    LOG_DEBUG(TARGET, "{} sync starting from {} {}", language.name, language.synced_at.value_or(0),
              language.synced_id.value_or(""));
    report(progress, sync::DictStarted{language.name, sync::SyncType::Checkpoint});
    auto walked = checkpoint_worker::run(pool, language, caller);
    if (!walked) {
      report(progress, sync::DictFailed{language.name, sync::SyncType::Checkpoint, walked.error().full()});
      return std::move(walked).error();
    }
    if (*walked) return true;
    report(progress, sync::DictCompleted{language.name, sync::SyncType::Checkpoint});
    LOG_DEBUG(TARGET, "{} checkpoint sync finished", language.name);
  }
  return false;
}

support::Result<void> sync_dictionaries(const KavrenPool& pool, StoreHealth& health,
                                        const sync::ProgressCallback& progress, const Provisioning& how) {
  const int32_t version = TRY(artifact::user_version(pool, health));
  if (version != artifact::SCHEMA_VERSION) {
    auto reason = version == 0 ? ProvisionReason::Fresh : ProvisionReason::SchemaBump;
    if (!TRY(provision_under_lease(pool, health, progress, reason, how))) return support::ok();
  } else if (install_elsewhere(pool)) {
    defer_walk();
    return support::ok();
  }
  // An install that another process started meanwhile shows as a busy
  // dictionary: the pass leaves the walk to the next one.
  auto deferred = [&](const support::Error& error) {
    if (!is_busy(error) || !install_elsewhere(pool)) return false;
    defer_walk();
    return true;
  };
  if (auto repaired = artifact::repair_schema_triggers(pool); !repaired) {
    if (deferred(repaired.error())) return support::ok();
    return std::move(repaired).error();
  }
  bool reprovisioned = false;
  for (;;) {
    auto walked = sync_checkpoints(pool, progress, {.breaker = how.breaker, .clock = how.clock});
    if (!walked) {
      if (deferred(walked.error())) return support::ok();
      return std::move(walked).error();
    }
    if (!*walked) return support::ok();
    if (reprovisioned) return support::ok();
    reprovisioned = true;
    if (!TRY(provision_under_lease(pool, health, progress, ProvisionReason::Reprovision, how))) return support::ok();
  }
}

std::string checkpoint_text(support::Instant at) {
  std::string text = support::to_store_text(at);
  constexpr std::string_view OFFSET = "+00:00";
  if (text.ends_with(OFFSET)) text.resize(text.size() - OFFSET.size());
  return text + " UTC";
}

void set_checkpoint(KavrenPool pool, const Language& language, support::Instant at, const std::string& id) {
  auto written = [&]() -> support::Result<void> {
    auto conn = TRY(pool.get());
    TRY(conn->execute(WRITE_CHECKPOINT, at.unix_micros(), id, language.name));
    return support::ok();
  }();
  if (!written) {
    LOG_ERROR(TARGET, "set checkpoint error: {}", written.error().debug());
    return;
  }
  LOG_INFO(TARGET, "{} synched to {} {}", language.name, checkpoint_text(at), id);
}

}  // namespace kavren::dict::replicator
