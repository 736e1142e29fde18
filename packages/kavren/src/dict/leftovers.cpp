#include "kavren/dict/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kavren/dict/artifact.hpp"
#include "kavren/platform/native.hpp"
#include "kavren/store_health.hpp"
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

std::string record_path(const std::string& dictionary_path) { return dictionary_path + ".record"; }

namespace {

std::string record_text(const Record& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["arriving"] = record.arriving ? nlohmann::ordered_json(*record.arriving) : nlohmann::ordered_json(nullptr);
  out["ready"] = record.ready;
  out["set_aside"] = record.set_aside;
  out["stand_ins"] = record.stand_ins;
  return out.dump() + "\n";
}

std::optional<Record> parse_record(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  Record record;
  try {
    if (json.contains("arriving") && !json["arriving"].is_null()) record.arriving = json["arriving"].get<pid_t>();
    record.ready = json.value("ready", false);
    record.set_aside = json.value("set_aside", false);
    if (json.contains("stand_ins")) record.stand_ins = json["stand_ins"].get<std::vector<pid_t>>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return record;
}

// The data directory's lock for the record's read-modify-write: no file of
// its own, and released by the kernel when its holder is killed. One that
// cannot be taken is said in the log: the record is then read or changed
// unlocked, and a writer beside it may lose a change.
class DirectoryLock {
 public:
  DirectoryLock(const std::string& dictionary_path, std::string_view doing)
      : fd_(::open(std::filesystem::path(dictionary_path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int failed = fd_ < 0 ? errno : 0;
    if (fd_ >= 0) {
      int locked = 0;
      while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (locked != 0) failed = errno;
    }
    if (failed != 0) {
      LOG_WARN(TARGET, "cannot lock the data directory for the record beside {}: {}; {} it unlocked",
               dictionary_path, std::strerror(failed), doing);
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// Written beside and renamed over, so a reader sees the old record or the
// new one whole; the file goes once it has nothing to tell.
bool write_record(const std::string& dictionary_path, const Record& record, int dir_fd) {
  const auto path = record_path(dictionary_path);
  const auto fresh = path + ".new";
  if (record == Record{}) {
    ::unlink(fresh.c_str());
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  const std::string text = record_text(record);
  // What lies at the fresh name is a killed writer's, or a link planted
  // there: it goes, and the record is written into a file of its own.
  ::unlink(fresh.c_str());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(fresh.c_str(), path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  if (dir_fd >= 0) (void)::fsync(dir_fd);
  return true;
}

Record read_unlocked(const std::string& dictionary_path) {
  std::ifstream in(record_path(dictionary_path), std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto record = parse_record(text);
  if (!record) {
    LOG_WARN(TARGET, "the record beside {} does not read; taking it as empty", dictionary_path);
    return {};
  }
  return *record;
}

}  // namespace

Record read_record(const std::string& dictionary_path) {
  DirectoryLock lock(dictionary_path, "reading");
  return read_unlocked(dictionary_path);
}

void change_record(const std::string& dictionary_path, const std::function<void(Record&)>& change) {
  DirectoryLock lock(dictionary_path, "changing");
  Record record = read_unlocked(dictionary_path);
  const Record before = record;
  change(record);
  if (record == before && !exists(record_path(dictionary_path) + ".new")) return;
  if (!write_record(dictionary_path, record, lock.fd())) {
    LOG_WARN(TARGET, "cannot write the record beside {}: {}", dictionary_path, std::strerror(errno));
  }
}

std::string artifact_path(const std::string& dictionary_path) { return dictionary_path + ".artifact"; }
std::string rebuild_path(const std::string& dictionary_path) { return dictionary_path + ".rebuild"; }
std::string set_aside_path(const std::string& dictionary_path) { return dictionary_path + ".damaged"; }
std::string ready_path(const std::string& dictionary_path) { return dictionary_path + ".ready"; }

namespace {

constexpr std::string_view STAND_IN_INFIX = ".stand-in-";
// A kill while a stand-in is made can leave its rollback journal alone.
constexpr std::array<std::string_view, 3> STAND_IN_LOGS{"-journal", "-wal", "-shm"};

std::vector<std::string> with_logs(const std::string& path) {
  std::vector<std::string> out{path};
  for (auto log : STAND_IN_LOGS) out.push_back(path + std::string(log));
  return out;
}

std::string stand_in_path_of(const std::string& dictionary_path, pid_t pid) {
  return dictionary_path + std::string(STAND_IN_INFIX) + std::to_string(pid);
}

// The stand-ins that no live process uses: those of ended processes, and
// this one's once it attaches the dictionary's own file.
void remove_stand_ins(const StoreHealth& health, const std::string& dictionary_path) {
  const auto own = static_cast<pid_t>(::getpid());
  change_record(dictionary_path, [&](Record& record) {
    std::erase_if(record.stand_ins, [&](pid_t pid) {
      const bool unused =
          pid == own ? !health.on_stand_in() : platform::native::holder_is_dead("pid:" + std::to_string(pid));
      if (unused) remove_each(with_logs(stand_in_path_of(dictionary_path, pid)));
      return unused;
    });
  });
}

}  // namespace

std::string stand_in_path(const std::string& dictionary_path) {
  return stand_in_path_of(dictionary_path, static_cast<pid_t>(::getpid()));
}

std::string fresh_stand_in(const std::string& dictionary_path) {
  auto path = stand_in_path(dictionary_path);
  const auto own = static_cast<pid_t>(::getpid());
  // Written down before the file exists: a kill while it is made leaves a
  // name the next open knows.
  change_record(dictionary_path, [&](Record& record) {
    remove_each(with_logs(path));
    if (std::find(record.stand_ins.begin(), record.stand_ins.end(), own) == record.stand_ins.end()) {
      record.stand_ins.push_back(own);
    }
  });
  return path;
}

std::vector<std::string> rebuild_files(const std::string& dictionary_path) {
  const auto rebuild = rebuild_path(dictionary_path);
  std::vector<std::string> files{rebuild, rebuild + "-journal", rebuild + "-wal", rebuild + "-shm"};
  // A commit that spans the attached artifact writes a super-journal with a
  // random suffix; a kill during that commit leaves it.
  const std::filesystem::path beside(rebuild);
  const std::string super_journal = beside.filename().string() + "-mj";
  const auto dir = beside.has_parent_path() ? beside.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(super_journal)) files.push_back(it->path().string());
  }
  return files;
}

std::string discarded_path(const std::string& path) { return path + ".discarded"; }

bool discard(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return true;
  std::filesystem::remove_all(path, ec);
  if (!ec) return true;
  const auto aside = discarded_path(path);
  std::filesystem::remove_all(aside, ec);
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    LOG_WARN(TARGET, "cannot remove {} nor move it out of the way: {}", path, ec.message());
    return false;
  }
  LOG_WARN(TARGET, "cannot remove {}; moved it to {}", path, aside);
  return true;
}

void remove_set_aside(const std::string& dictionary_path) {
  const auto aside = set_aside_path(dictionary_path);
  if (remove_each({aside, aside + "-wal", aside + "-shm"})) {
    LOG_INFO(TARGET, "removed the damaged dictionary set aside at {}", aside);
  }
  change_record(dictionary_path, [](Record& record) { record.set_aside = false; });
}

void remove_at_open(const KavrenPool& pool, const StoreHealth& health, const std::string& dictionary_path) {
  const auto artifact = artifact_path(dictionary_path);
  const auto rebuild = rebuild_files(dictionary_path);
  const Record record = read_record(dictionary_path);
  bool any = record.arriving.has_value() || exists(artifact);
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
        change_record(dictionary_path, [](Record& r) { r.arriving.reset(); });
        LOG_INFO(TARGET, "removed the files of an install that did not finish beside {}", dictionary_path);
      }
    }
  }
  auto installed = artifact::is_provisioned(pool, health);
  if (installed && *installed && (record.set_aside || exists(set_aside_path(dictionary_path)))) {
    remove_set_aside(dictionary_path);
  }
  remove_stand_ins(health, dictionary_path);
}

void remove_between_passes(const KavrenPool& pool, const StoreHealth& health) {
  auto path = artifact::dictionary_path(pool, health);
  if (!path) {
    LOG_WARN(TARGET, "leftover check: {}", path.error());
    return;
  }
  remove_at_open(pool, health, *path);
}

}  // namespace kavren::dict::leftovers
