#include "kavren/dict/leftovers.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "kavren/dict/artifact.hpp"
#include "kavren/platform/native.hpp"
#include "kavren/sync/lease.hpp"
#include "support/log.hpp"

namespace kavren::dict::leftovers {
namespace {

constexpr const char* TARGET = "kavren::dict::artifact";

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Removes the files that exist; true when one was there.
bool remove_each(const std::vector<std::string>& paths) {
  bool found = false;
  for (const auto& path : paths) {
    if (!exists(path)) continue;
    found = true;
    platform::native::ArtifactSink::remove(path);
  }
  return found;
}

}  // namespace

std::string artifact_path(const std::string& dictionary_path) { return dictionary_path + ".artifact"; }
std::string rebuild_path(const std::string& dictionary_path) { return dictionary_path + ".rebuild"; }
std::string set_aside_path(const std::string& dictionary_path) { return dictionary_path + ".damaged"; }
std::string ready_path(const std::string& dictionary_path) { return dictionary_path + ".ready"; }

namespace {

constexpr std::string_view STAND_IN_INFIX = ".stand-in-";

// The stand-ins beside `dictionary_path` that no live process uses: those of
// ended processes, and this one's once it attaches the dictionary's own file.
void remove_stand_ins(const KavrenPool& pool, const std::string& dictionary_path) {
  const std::filesystem::path dictionary(dictionary_path);
  const std::string prefix = dictionary.filename().string() + std::string(STAND_IN_INFIX);
  const std::string own = stand_in_path(dictionary_path);
  std::set<std::string> gone;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dictionary.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto pid = name.substr(prefix.size());
    // A log that a kill left without its stand-in names the process too.
    for (std::string_view log : {"-wal", "-shm"}) {
      if (pid.ends_with(log)) pid.resize(pid.size() - log.size());
    }
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto path = (dictionary.parent_path() / (prefix + pid)).string();
    const bool unused = path == own ? !pool.on_stand_in() : platform::native::holder_is_dead("pid:" + pid);
    if (unused) gone.insert(path);
  }
  for (const auto& path : gone) remove_each({path, path + "-wal", path + "-shm"});
}

}  // namespace

std::string stand_in_path(const std::string& dictionary_path) {
  return dictionary_path + std::string(STAND_IN_INFIX) + std::to_string(::getpid());
}

std::string fresh_stand_in(const std::string& dictionary_path) {
  auto path = stand_in_path(dictionary_path);
  remove_each({path, path + "-wal", path + "-shm"});
  return path;
}

std::vector<std::string> rebuild_files(const std::string& dictionary_path) {
  const auto rebuild = rebuild_path(dictionary_path);
  return {rebuild, rebuild + "-journal", rebuild + "-wal", rebuild + "-shm"};
}

void remove_set_aside(const std::string& dictionary_path) {
  const auto aside = set_aside_path(dictionary_path);
  if (remove_each({aside, aside + "-wal", aside + "-shm"})) {
    LOG_INFO(TARGET, "removed the damaged dictionary set aside at {}", aside);
  }
}

void remove_at_open(const KavrenPool& pool, const std::string& dictionary_path) {
  const auto artifact = artifact_path(dictionary_path);
  const auto rebuild = rebuild_files(dictionary_path);
  bool any = exists(artifact);
  for (const auto& path : rebuild) any = any || exists(path);
  if (any) {
    // A live holder of the lease may be about to write the files (or be
    // writing them): they are its to remove.
    auto held = sync::lease_held(pool);
    if (!held) {
      LOG_WARN(TARGET, "leftover check: {}", held.error());
    } else if (!*held) {
      // The writer keeps the artifact's lock until its install ends; a run
      // that was killed holds none.
      if (auto lock = platform::native::ArtifactLock::acquire(artifact); lock) {
        std::vector<std::string> files = rebuild;
        files.push_back(artifact);
        remove_each(files);
        LOG_INFO(TARGET, "removed the files of an install that did not finish beside {}", dictionary_path);
      }
    }
  }
  auto installed = artifact::is_provisioned(pool);
  if (installed && *installed) remove_set_aside(dictionary_path);
  remove_stand_ins(pool, dictionary_path);
}

void remove_between_passes(const KavrenPool& pool) {
  auto path = artifact::dictionary_path(pool);
  if (!path) {
    LOG_WARN(TARGET, "leftover check: {}", path.error());
    return;
  }
  remove_at_open(pool, *path);
}

}  // namespace kavren::dict::leftovers
