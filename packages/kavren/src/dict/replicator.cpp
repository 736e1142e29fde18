#include "kavren/dict/replicator.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "kavren/dict/checkpoint_worker.hpp"
#include "kavren/platform/native.hpp"
#include "kavren/sync/lease.hpp"
#include "kavren/track.hpp"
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

// Download (with one restart on a replaced artifact) and install, while the
// lease is held; the temporary file is locked against a second writer.
support::Result<void> download_and_install(const KavrenPool& pool, const sync::ProgressCallback& progress,
                                           const Provisioning& how, const std::atomic<bool>& lost,
                                           bool& restarted) {
  auto dictionary = TRY(artifact::dictionary_path(pool));
  const std::string temporary = fmt::format("{}.artifact", dictionary);
  auto lock = TRY(platform::native::ArtifactLock::acquire(temporary));
  LOG_INFO(ARTIFACT_TARGET, "dictionary artifact download starting");
  auto downloaded = artifact::provision(temporary, progress, how.source);
  if (!downloaded && artifact::replaced(downloaded.error())) {
    restarted = true;
    downloaded = artifact::provision(temporary, progress, how.source);
  }
  auto installed = [&]() -> support::Result<void> {
    if (!downloaded) return std::move(downloaded).error();
    const auto& response = *downloaded;
    if (response.ipv4_route) {
      LOG_WARN(ARTIFACT_TARGET, "dictionary artifact downloaded only via the ipv4 fallback");
      artifact::recovered(pool, events::Fallback::Ipv4);
    }
    artifact::recovered_on_the_way(pool, response, restarted);
    LOG_INFO(ARTIFACT_TARGET, "dictionary artifact downloaded; installing");
    report(progress, sync::DictInstalling{"all"});
    if (how.before_install) how.before_install();
    // Another process may own the lease now and be writing the same file.
    if (lost.load()) return support::Error("the sync lease was lost during the download; not installing");
    return artifact::install_artifact(dictionary, temporary, pool.dictionary_damaged());
  }();
  platform::native::ArtifactSink::remove(temporary);
  return installed;
}

}  // namespace

void track_provision(const KavrenPool& pool, ProvisionReason reason, ProvisionOutcome outcome, uint64_t seconds) {
  track::track(pool, events::DictProvision{outcome, reason, artifact::SCHEMA_VERSION, seconds});
}

support::Result<bool> provision_under_lease(const KavrenPool& pool, const sync::ProgressCallback& progress,
                                            ProvisionReason reason, const Provisioning& how) {
  const std::string holder = platform::native::process_identity();
  if (!TRY(sync::try_claim_lease(pool, holder, LEASE_TTL))) {
    LOG_INFO(TARGET, "dictionary artifact provisioning held elsewhere; deferring");
    report(progress, sync::DictDeferred{"all"});
    track_provision(pool, reason, ProvisionOutcome::Deferred, 0);
    return false;
  }
  const auto started = support::system_clock().now();
  track::track(pool, events::DictProvisionStart{reason, artifact::SCHEMA_VERSION});
  std::atomic<bool> lost{false};
  support::Sleeper& sleeper = how.sleeper ? *how.sleeper : support::real_sleeper();
  std::jthread refresher([&pool, &holder, &lost, &sleeper](std::stop_token stop) {
    sync::keep_lease(pool, holder, LEASE_TTL, LEASE_REFRESH, stop, [&lost] { lost.store(true); }, sleeper);
  });
  report(progress, sync::DictStarted{"all", sync::SyncType::Snapshot});

  bool restarted = false;
  auto outcome = download_and_install(pool, progress, how, lost, restarted);

  refresher.request_stop();
  refresher.join();
  if (auto released = sync::release_lease(pool, holder); !released) {
    LOG_WARN(TARGET, "lease release: {}", released.error());
  }
  const uint64_t seconds = whole_seconds(started, support::system_clock().now());
  if (!outcome) {
    report(progress, sync::DictFailed{"all", sync::SyncType::Snapshot, outcome.error().full()});
    track_provision(pool, reason, ProvisionOutcome::Fail, seconds);
    return std::move(outcome).error();
  }
  // A fresh install replaces whatever damage was noted on the old file.
  pool.clear_dictionary_damaged();
  report(progress, sync::DictCompleted{"all", sync::SyncType::Snapshot});
  track_provision(pool, reason, ProvisionOutcome::Ok, seconds);
  LOG_INFO(TARGET, "dictionary artifact provisioned in {}s", seconds);
  return true;
}

support::Result<bool> sync_checkpoints(const KavrenPool& pool, const sync::ProgressCallback& progress) {
  std::vector<Language> languages;
  {
    auto conn = TRY(pool.get());
    languages = TRY(conn->query_all<Language>(READ_LANGUAGES));
  }
  for (const auto& language : languages) {
    LOG_DEBUG(TARGET, "{} sync starting from {} {}", language.name, language.synced_at.value_or(0),
              language.synced_id.value_or(""));
    report(progress, sync::DictStarted{language.name, sync::SyncType::Checkpoint});
    auto walked = checkpoint_worker::run(pool, language);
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

support::Result<void> sync_dictionaries(const KavrenPool& pool, const sync::ProgressCallback& progress,
                                        const Provisioning& how) {
  const int32_t version = TRY(artifact::user_version(pool));
  if (version != artifact::SCHEMA_VERSION) {
    auto reason = version == 0 ? ProvisionReason::Fresh : ProvisionReason::SchemaBump;
    if (!TRY(provision_under_lease(pool, progress, reason, how))) return support::ok();
  }
  TRY(artifact::repair_schema_triggers(pool));
  bool reprovisioned = false;
  for (;;) {
    if (!TRY(sync_checkpoints(pool, progress))) return support::ok();
    if (reprovisioned) return support::ok();
    reprovisioned = true;
    if (!TRY(provision_under_lease(pool, progress, ProvisionReason::Reprovision, how))) return support::ok();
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
