#include "kavren/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kavren/dict/artifact.hpp"
#include "kavren/health.hpp"
#include "kavren/dict/leftovers.hpp"
#include "kavren/dict/replicator.hpp"
#include "kavren/migrations/user_db.hpp"
#include "kavren/platform/native.hpp"
#include "kavren/sync/lease.hpp"
#include "support/log.hpp"

namespace kavren::db {
namespace {

using sqlite::failure::is_damage;

constexpr const char* TARGET = "kavren::db";

// The dictionary's damage when it alone keeps the store shut. A store whose
// user database does not open (another build's key, say) keeps its
// dictionary: the fault is not the dictionary's.
std::optional<support::Error> dictionary_unopenable(const std::string& user_path,
                                                    const std::string& dictionary_path) {
  if (auto user = sqlite::native::establish_encrypted(user_path); !user) return std::nullopt;
  auto probe = sqlite::native::establish_encrypted(dictionary_path);
  if (probe || !is_damage(probe.error())) return std::nullopt;
  return std::move(probe).error();
}

// Why the damaged dictionary stays where it is, or nothing once it is moved
// aside and the store's own (new, empty) file is attached.
std::optional<std::string> move_aside(const KavrenPool& store, const StoreHealth& health,
                                      const std::string& dictionary_path, const support::Error& damage) {
  // The file may have been replaced since it was found damaged.
  bool opens = false;
  {
    auto probe = sqlite::native::establish_encrypted(dictionary_path);
    if (!probe && !is_damage(probe.error())) return fmt::format("it cannot be read just now: {}", probe.error().full());
    opens = probe.has_value();
  }
  if (opens) {
    if (auto renewed = store.renew_around([&] {
          health.attach_home_dictionary();
          return support::ok();
        });
        !renewed) {
      return renewed.error().full();
    }
    LOG_INFO(TARGET, "the damaged dictionary was replaced meanwhile; it opens");
    return std::nullopt;
  }
  // It is still that process's dictionary, whatever its state.
  if (platform::native::open_in_another_process(dictionary_path)) return "another process has it open";
  LOG_ERROR(TARGET, "dictionary file cannot be opened; moving it aside and provisioning it again: {}",
            damage.full());
  std::optional<std::string> kept;
  auto moved = store.renew_around([&]() -> support::Result<void> {
    // Without the file and its logs moved, its path still holds the damage.
    if (auto aside = dict::artifact::set_aside(dictionary_path); !aside) {
      kept = fmt::format("it cannot be moved aside: {}", aside.error().full());
      return support::ok();
    }
    health.attach_home_dictionary();
    return support::ok();
  });
  if (!moved) return moved.error().full();
  return kept;
}

// A dictionary too damaged to open would keep the whole store shut, cards
// and all: the store opened with a stand-in, and the damaged file is data
// the next pass downloads again. It is moved aside (and the store's own path
// attached, empty) only under the provisioning lease, which an install holds
// while it puts a new file in the damaged one's place, and only where no
// other process has it open. Otherwise the stand-in stays, the dictionary is
// marked damaged, and provisioning replaces the file once nothing holds it.
void set_aside_damaged_dictionary(const KavrenPool& store, StoreHealth& health, const std::string& dictionary_path,
                                  const support::Error& damage) {
  const std::string holder = platform::native::process_identity();
  auto claimed = sync::try_claim_lease(store, holder, dict::replicator::LEASE_TTL);
  std::optional<std::string> why;
  if (!claimed) {
    why = fmt::format("the provisioning lease cannot be read: {}", claimed.error().full());
  } else if (!*claimed) {
    why = "a dictionary install is under way in another process";
  } else {
    why = move_aside(store, health, dictionary_path, damage);
    if (auto released = sync::release_lease(store, holder); !released) {
      LOG_WARN(TARGET, "lease release: {}", released.error());
    }
  }
  if (!why) return;
  LOG_ERROR(TARGET,
            "dictionary file cannot be opened and stays where it is ({}); the store opens with an empty stand-in "
            "until a new one replaces it: {}",
            *why, damage.full());
  dict::artifact::mark_damaged(health, damage);
}

}  // namespace

support::Result<OpenedStore> init(const std::string& user_path, const std::string& dictionary_path, uint32_t pool_size,
                                  sqlite::native::PoolTiming timing) {
  auto target = std::make_shared<sqlite::native::DictionaryTarget>(dictionary_path);
  // Taken before the open: a file set aside by another process while this
  // one opens it must not lend this process the new file's identity, or the
  // old file's damage would be recorded against the new one. Where the open
  // got the new file after all, the old identity only makes the next use
  // follow it.
  const std::optional<std::string> before = health::file_identity(user_path);
  auto created = sqlite::native::create_pool(user_path, target, pool_size, timing);
  std::optional<support::Error> unopenable;
  if (!created && is_damage(created.error())) unopenable = dictionary_unopenable(user_path, dictionary_path);
  if (unopenable) {
    target->set(dict::leftovers::fresh_stand_in(dictionary_path));
    created = sqlite::native::create_pool(user_path, target, pool_size, timing);
  }
  auto pool = TRY(std::move(created));
  // A file this open made has the identity of what lies there now.
  std::string identity = before ? *before : health::file_identity(user_path).value_or("");
  {
    auto conn = TRY(pool->get());
    TRY(migrations::apply_pending(*conn));
  }
  auto health = std::make_shared<StoreHealth>(user_path, std::move(identity), pool->damage_counter(), std::move(target),
                                              dictionary_path);
  OpenedStore store(KavrenPool(std::move(pool)), std::move(health));
  if (unopenable) set_aside_damaged_dictionary(store, store.health(), dictionary_path, *unopenable);
  // A damaged dictionary is downloaded again; it must not keep the user
  // from the cards.
  if (auto ensured = dict::artifact::ensure_schema(store); !ensured) {
    if (!dict::artifact::note_damage(store.health(), ensured.error())) return std::move(ensured).error();
  }
  dict::leftovers::remove_at_open(store, store.health(), dictionary_path);
  dict::replicator::install_ready_at_open(store, store.health());
  return store;
}

namespace {

constexpr std::array<const char*, 6> STORE_FILES = {"user.db",       "user.db-wal",       "user.db-shm",
                                                    "dictionary.db", "dictionary.db-wal", "dictionary.db-shm"};

// The store's files before an open: which were absent, and which logs held
// something (only such a log can be why the open failed).
struct FilesBefore {
  std::vector<std::string> absent;
  std::vector<std::string> logs;
};

FilesBefore files_before(const std::filesystem::path& data_dir) {
  FilesBefore before;
  for (const char* name : STORE_FILES) {
    struct stat st {};
    if (::lstat((data_dir / name).c_str(), &st) != 0) {
      before.absent.emplace_back(name);
    } else if (std::string_view(name).ends_with("-wal") && S_ISREG(st.st_mode) && st.st_size > 0) {
      before.logs.emplace_back(name);
    }
  }
  return before;
}

// An open that failed on a file that is not a sound database leaves none of
// the files it made: an empty log or database, an index of a log. None is
// of use to another process, which cannot open that store either.
void remove_made_by_failed_open(const std::filesystem::path& data_dir, const FilesBefore& before) {
  for (const auto& name : before.absent) {
    const auto path = data_dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size == 0 || name.ends_with("-shm")) ::unlink(path.c_str());
  }
}

// What a user can do about a store that does not open, when the files show it.
std::optional<std::string> open_hint(const std::filesystem::path& data_dir, const support::Error& error,
                                     const FilesBefore& before) {
  struct statvfs fs {};
  if (::statvfs(data_dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return std::string("its file system is mounted read-only");
  }
  if (!is_damage(error) || before.logs.empty()) return std::nullopt;
  return fmt::format("{} lies beside it; if that log is not this store's own, moving it away lets the store open",
                     before.logs.front());
}

}  // namespace

support::Result<OpenedStore> init_device(const std::filesystem::path& data_dir, uint32_t pool_size,
                                         sqlite::native::PoolTiming timing) {
  const auto before = files_before(data_dir);
  // The logs and record of a file that is gone are that file's: a new store
  // that took its log over would read its pages as its own, and where the
  // file system has no time of creation, the new file may take the old
  // one's inode, and its identity.
  // A set-aside stopped part-way is finished first, into its own folder.
  // The open says what is wrong with a directory it cannot use.
  if (auto prepared = health::prepare_new_user_database(data_dir / "user.db"); !prepared) {
    LOG_WARN(TARGET, "{}", prepared.error().full());
  }
  // The path's own bytes, UTF-8 or not: the database must open the files in
  // the directory that was created, not in one named after a cleaned-up text.
  auto opened = init((data_dir / "user.db").native(), (data_dir / "dictionary.db").native(), pool_size, timing);
  if (opened) return opened;
  if (is_damage(opened.error())) remove_made_by_failed_open(data_dir, before);
  auto hint = open_hint(data_dir, opened.error(), before);
  if (!hint) return opened;
  return std::move(opened).error().context(std::move(*hint));
}

support::Result<void> create_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(data_dir, ec)) return support::ok();
  if (data_dir.has_parent_path()) {
    std::filesystem::create_directories(data_dir.parent_path(), ec);
    if (ec) {
      return support::Error(fmt::format("failed to create {}: {}", data_dir.parent_path().string(), ec.message()));
    }
  }
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return support::Error(fmt::format("failed to create {}: {}", data_dir.string(), std::strerror(errno)));
  }
  // EEXIST is fine for a directory made meanwhile, not for a file in its place.
  if (!std::filesystem::is_directory(data_dir, ec)) {
    return support::Error(fmt::format("failed to create {}: {}", data_dir.string(), std::strerror(ENOTDIR)));
  }
  return support::ok();
}

}  // namespace kavren::db
