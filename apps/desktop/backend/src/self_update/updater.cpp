/*
 * Updates the running program in place: asks a feed for a newer version, downloads and verifies
 * its bundle, swaps it in and executes it. The bundle lives in a Staged handle, a locked temporary
 * file beside the executable that is deleted with its handle unless install renames it over the
 * program. Install keeps the old program under a hidden name, and restart leaves a watcher process
 * that puts it back if the new one ends before reporting. The new program must call
 * adopt_start_report before report_started. Staged paths are shared under a mutex; the report
 * descriptor is a plain global.
 */
#include "meklo_lib/self_update/updater.hpp"

#include <elf.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "meklo/build_settings.hpp"
#include "meklo_lib/config.hpp"
#include "support/json.hpp"
#include "support/version.hpp"
#include "zintral/send.hpp"

namespace meklo_lib::self_update {
namespace {

using support::Error;
using support::Result;

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};
constexpr auto json_record(support::json::tag<Manifest>) {
  using support::json::field;
  using R = Manifest;
  return support::json::record<R>("Manifest", field("version", &R::version), field("notes", &R::notes),
                                  field("pub_date", &R::pub_date), field("url", &R::url),
                                  field("signature", &R::signature));
}

// The manifest is small; anything beyond this is not one.
constexpr size_t MANIFEST_MAX = 1024 * 1024;

// The search resumes behind the inserted text, so a value that itself contains the placeholder is
// not expanded again and cannot make the loop endless.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Error os_error(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

// A write may take only part of the bytes; the span shrinks by what was taken until nothing is
// left. A signal that interrupts it before any byte is written just repeats the call.
Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("write the new program", errno);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return support::ok();
}

// GET within the window: the answer's head, then at most `max` bytes of body,
// all before the deadline. Statuses outside 2xx become the client's errors.
Result<std::optional<std::string>> fetch(const std::string& url, std::chrono::seconds timeout, size_t max,
                                         const support::Clock& clock) {
  // Taken before the request, so the time spent waiting for the head is deducted from what the
  // body may use.
  const auto started = clock.steady_now();
  auto response = TRY(zintral::send_within({}, timeout, [&](const zintral::Client&) {
    return zintral::Request{"GET", url, {}, std::nullopt};
  }));
  if (response.status() == 204) return std::nullopt;
  if (!zintral::is_success(response.status())) return std::unexpected(zintral::error_response(std::move(response)));
  auto left = timeout - (clock.steady_now() - started);
  // One byte more than allowed is asked for: a body of exactly `max` bytes passes, while one of
  // `max` + 1 shows that the answer is too large. The time left is clamped to zero, as the head
  // may have used up the window.
  auto body = TRY(response.read_within(std::max<std::chrono::nanoseconds>(left, {}), max + 1));
  if (body.size() > max) return std::unexpected(Error(fmt::format("the answer is larger than {} bytes", max)));
  return body;
}

}  // namespace

std::string machine_arch() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

// Splits the comment at tabs and keeps the two known fields:
// "time:5\tversion:2.1.0\ttarget:linux-x86_64" gives version 2.1.0 and target linux-x86_64. Other
// fields are skipped, the last of a repeated field wins, and an absent one stays empty for
// check_signed_release to refuse.
SignedRelease read_trusted_comment(std::string_view comment) {
  SignedRelease out;
  while (!comment.empty()) {
    const auto tab = comment.find('\t');
    const auto field = comment.substr(0, tab);
    comment = tab == std::string_view::npos ? std::string_view{} : comment.substr(tab + 1);
    if (field.starts_with("version:")) out.version = std::string(field.substr(8));
    if (field.starts_with("target:")) out.target = std::string(field.substr(7));
  }
  return out;
}

// The feed's version is only a claim, while the trusted comment is covered by the signature. The
// signed version must equal the offered one, be newer than the running one and be made for this
// target, so a validly signed older bundle or one for another machine is refused.
Result<void> check_signed_release(const SignedRelease& signed_release, std::string_view offered,
                                  std::string_view running, std::string_view target) {
  if (!signed_release.version) return Error("refused: the bundle's signature names no version");
  const auto& version = *signed_release.version;
  if (version != offered) {
    return Error(fmt::format("refused: the feed offers {} but the bundle is signed as {}", offered, version));
  }
  auto order = support::compare_versions(version, running);
  if (!order) return Error(fmt::format("refused: the bundle is signed as {}, which is not a version", version));
  // Equal counts as not newer: running 1.4.0 with a bundle signed as 1.4.0 compares as 0 and is
  // refused.
  if (*order <= 0) {
    return Error(fmt::format("refused: the bundle is signed as {}, not newer than the running {}", version, running));
  }
  // An empty optional differs from every string, so a signature without a target ends here too.
  if (signed_release.target != target) {
    return Error(fmt::format("refused: the bundle is signed for {}, not {}", signed_release.target.value_or("no target"),
                             target));
  }
  return support::ok();
}

Config built_in_config(const config::EnvLookup& env) {
  Config config;
  // The environment is consulted only in builds that allow address overrides, and a variable set
  // to nothing counts as unset. The public key has no override.
  auto set = meklo::build_settings::ADDRESS_OVERRIDES ? env("MEKLO_UPDATE_ENDPOINT") : std::nullopt;
  config.endpoint = set && !set->empty() ? *set : std::string(meklo::build_settings::UPDATE_ENDPOINT);
  config.pubkey = std::string(meklo::build_settings::UPDATE_PUBKEY);
  config.current_version = config::version();
  return config;
}

Result<Updater> Updater::prepare(Config config, std::chrono::seconds request_timeout) {
  if (config.endpoint.empty()) return std::unexpected(Error("no update endpoint is configured"));
  // Comparing the version with itself only tests that it parses. Without this, check would blame
  // the feed for a comparison that failed because of the running version.
  if (!support::compare_versions(config.current_version, config.current_version)) {
    return std::unexpected(Error(fmt::format("the running version {} is not a version", config.current_version)));
  }
  auto key = TRY(cipher_utils::minisign::parse_public_key_setting(config.pubkey).context("the update key"));
  return Updater(std::move(config), key, request_timeout);
}

std::string Updater::feed_url() const {
  auto url = replace_all(config_.endpoint, "{{target}}", config_.target);
  url = replace_all(std::move(url), "{{arch}}", config_.arch);
  return replace_all(std::move(url), "{{current_version}}", config_.current_version);
}

// An empty optional means that there is nothing to install: a 204 answer, a blank body, or a
// version that is the same or older. A version that cannot be compared is an error instead.
Result<std::optional<Update>> Updater::check() const {
  auto body = TRY(fetch(feed_url(), request_timeout_, MANIFEST_MAX, *config_.clock));
  if (!body || body->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  auto manifest = TRY(support::json::read<Manifest>(*body).context("the release manifest"));
  auto order = support::compare_versions(manifest.version, config_.current_version);
  if (!order) return std::unexpected(Error(fmt::format("the feed offers {}, which is not a version", manifest.version)));
  if (*order <= 0) return std::nullopt;
  // Decoded before an update is offered, so a malformed signature fails here and not after the
  // whole bundle was downloaded.
  auto signature = TRY(cipher_utils::minisign::from_base64(manifest.signature).context("the bundle's signature"));
  Update update;
  update.version = std::move(manifest.version);
  update.current_version = config_.current_version;
  update.notes = std::move(manifest.notes);
  update.date = std::move(manifest.pub_date);
  update.url = std::move(manifest.url);
  update.signature = std::move(signature);
  return update;
}

namespace {

// For a program named app this gives ".app.update-". Staged::create adds the random part, and
// remove_abandoned_staged finds leftovers by this prefix, so both must use the same one.
std::string staged_prefix(const std::filesystem::path& executable) {
  return "." + executable.filename().string() + ".update-";
}

// The files this process staged and holds, for remove_staged_files.
std::mutex staged_mutex;
std::set<std::string> staged_paths;

void hold_path(const std::string& path) {
  std::lock_guard lock(staged_mutex);
  staged_paths.insert(path);
}

void let_go_path(const std::string& path) {
  std::lock_guard lock(staged_mutex);
  staged_paths.erase(path);
}

// Whether `fd` is still the file at `path` (a sweep by another process may
// have removed it between its creation and its lock).
bool still_at(int fd, const std::string& path) {
  struct stat open{}, named{};
  // Device and inode together identify a file. lstat looks at the name itself, so a symbolic link
  // put at the path does not pass as the file it points to.
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

// The handle owns both the file and an exclusive lock on it. The lock tells sweeps by other
// processes that the file is in use, and the kernel drops it when the process dies.
Result<Staged> Staged::create(const std::filesystem::path& executable) {
  // A few tries: another process's sweep may take a file before it is locked.
  for (int tries = 0; tries < 3; ++tries) {
    // The file is made in the program's own folder because install renames it over the program,
    // and a rename works only within one file system.
    std::string temp = (executable.parent_path() / (staged_prefix(executable) + "XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("create the new program", errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_at(fd, temp)) {
      hold_path(temp);
      return Staged(std::move(temp), fd);
    }
    ::close(fd);
  }
  return std::unexpected(Error("create the new program: its file was taken away as it was made"));
}

// Deletes the files of handles that are still alive. Those handles stay usable as objects: their
// own later unlink finds no file and their descriptors close as usual.
void remove_staged_files() {
  std::lock_guard lock(staged_mutex);
  for (const auto& path : staged_paths) ::unlink(path.c_str());
  staged_paths.clear();
}

// Deletes staged files whose owner is gone and returns how many. A file that can be locked has no
// living owner; this process's own staged files are spared as well, since flock conflicts between
// separate opens even within one process. A folder that cannot be opened gives 0.
size_t remove_abandoned_staged(const std::filesystem::path& executable) {
  const auto prefix = staged_prefix(executable);
  std::error_code ec;
  size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(executable.parent_path(), ec)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // O_NOFOLLOW passes over symbolic links, and O_NONBLOCK keeps a named pipe with a matching
    // name from blocking the open.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // A live process holds its own staged file locked.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_at(fd, entry.path().string()) &&
        ::unlink(entry.path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

// The source is left with an empty path and descriptor -1, so its destructor neither deletes the
// file nor closes the lock that now belong to this handle.
Staged::Staged(Staged&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

Staged& Staged::operator=(Staged&& other) noexcept {
  // Without this test, assigning a handle to itself would delete its own file in drop.
  if (this != &other) {
    drop();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

Staged::~Staged() { drop(); }

// The path leaves the shared set before the file is deleted, and the descriptor closes last, so
// the lock holds until the name is gone. A second call does nothing.
void Staged::drop() {
  if (!path_.empty()) {
    let_go_path(path_.string());
    ::unlink(std::exchange(path_, {}).c_str());
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Gives up the file without deleting it, for use after the rename. Closing the descriptor matters
// too: Linux refuses to execute a file that is still open for writing.
void Staged::release() {
  if (!path_.empty()) let_go_path(std::exchange(path_, {}).string());
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> Staged::append(std::span<const uint8_t> bytes) {
  TRY(write_all(fd_, bytes));
  size_ += bytes.size();
  return support::ok();
}

Result<Staged> stage(std::span<const uint8_t> bytes, const std::filesystem::path& executable) {
  auto staged = TRY(Staged::create(executable));
  TRY(staged.append(bytes));
  return staged;
}

namespace {

// The staged file's bytes through a read-only mapping: its pages are the
// file's, given back under memory pressure, not the heap's.
class Mapping {
 public:
  static Result<Mapping> of(const Staged& staged) {
    struct stat st{};
    if (::fstat(staged.fd(), &st) != 0) return std::unexpected(os_error("read the new program", errno));
    const auto size = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file becomes an empty span with nothing to unmap.
    if (size == 0) return Mapping(nullptr, 0);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, staged.fd(), 0);
    if (at == MAP_FAILED) return std::unexpected(os_error("read the new program", errno));
    return Mapping(at, size);
  }
  Mapping(Mapping&& other) noexcept : at_(std::exchange(other.at_, nullptr)), size_(other.size_) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }
  [[nodiscard]] std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(at_), size_}; }

 private:
  Mapping(void* at, size_t size) : at_(at), size_(size) {}
  void* at_;
  size_t size_;
};

}  // namespace

// One deadline covers the head and all chunks, so a slow trickle cannot extend it. On every error
// after the file is created, the handle's destructor removes the partial file; the caller gets a
// handle only after the signature and the signed release were checked.
Result<Staged> Updater::download(const Update& update, const std::filesystem::path& executable) const {
  const auto deadline = config_.clock->steady_now() + update.download_timeout;
  auto response = TRY(zintral::send_within({}, update.download_timeout, [&](const zintral::Client&) {
    return zintral::Request{"GET", update.url, {}, std::nullopt};
  }));
  if (response.status() == 204) return std::unexpected(Error("the bundle address answered no content"));
  if (!zintral::is_success(response.status())) return std::unexpected(zintral::error_response(std::move(response)));
  auto staged = TRY(Staged::create(executable));
  size_t total = 0;
  for (;;) {
    const auto left = deadline - config_.clock->steady_now();
    if (left <= std::chrono::nanoseconds(0)) {
      return std::unexpected(Error(fmt::format("the bundle took longer than {}s", update.download_timeout.count())));
    }
    auto chunk = TRY(response.next_chunk(left));
    if (!chunk) break;
    // Counted before the write, so the file does not grow beyond BUNDLE_MAX even when the last
    // chunk would cross it.
    total += chunk->size();
    if (total > BUNDLE_MAX) return std::unexpected(Error(fmt::format("the answer is larger than {} bytes", BUNDLE_MAX)));
    TRY(staged.append(*chunk));
  }
  {
    // The signature is checked over the file's content, not over the chunks as they arrived, so
    // what was written is what is verified. The block unmaps it before the handle is returned.
    auto mapped = TRY(Mapping::of(staged));
    auto verified = TRY(
        cipher_utils::minisign::verify(key_, mapped.bytes(), update.signature).context("the bundle's signature"));
    TRY(check_signed_release(read_trusted_comment(verified.trusted_comment), update.version, config_.current_version,
                             fmt::format("{}-{}", config_.target, config_.arch)));
  }
  return staged;
}

// Compares the bundle's ELF header with that of the running program, so nothing about the machine
// is hard-coded. Word size, byte order and machine must all match.
Result<void> check_runs_here(std::span<const uint8_t> bundle) {
  // The parts of an ELF header that say where it runs; the same offsets in
  // both word sizes.
  constexpr size_t HEAD = 20;
  // Bytes 18 and 19 hold the machine number. They are compared unswapped, which works because the
  // byte order is compared along with them.
  auto where = [](std::span<const uint8_t> head) {
    return std::array<uint8_t, 4>{head[EI_CLASS], head[EI_DATA], head[18], head[19]};
  };
  std::array<uint8_t, HEAD> own{};
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("read the running program", errno));
  const auto n = ::read(fd, own.data(), own.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(own.size())) return std::unexpected(Error("read the running program: too short"));
  if (bundle.size() < HEAD || std::memcmp(bundle.data(), ELFMAG, SELFMAG) != 0) {
    return std::unexpected(Error("refused: the bundle is not a program (no ELF header)"));
  }
  // The type is read in the bundle's own byte order: bytes 03 00 in a little-endian file give 0 <<
  // 8 | 3 = 3, ET_DYN. That type is accepted because position-independent executables carry it.
  const uint16_t type = bundle[EI_DATA] == ELFDATA2MSB ? uint16_t(bundle[16] << 8 | bundle[17])
                                                       : uint16_t(bundle[17] << 8 | bundle[16]);
  if (type != ET_EXEC && type != ET_DYN) return std::unexpected(Error("refused: the bundle is not an executable"));
  if (where(bundle.first(HEAD)) != where(own)) {
    return std::unexpected(Error("refused: the bundle is a program for another machine"));
  }
  return support::ok();
}

// /opt/app gives /opt/.app.previous: the same folder, so that linking and renaming work, and a
// name that the sweep for staged files does not match.
std::filesystem::path previous_path(const std::filesystem::path& executable) {
  return executable.parent_path() / ("." + executable.filename().string() + ".previous");
}

// Replacing by rename changes the folder's entries, so the folder's write permission counts, not
// the program file's.
Result<void> check_replaceable(const std::filesystem::path& executable) {
  const auto dir = executable.parent_path();
  if (::access(dir.c_str(), W_OK) != 0) {
    return std::unexpected(os_error(fmt::format("the program's folder {} cannot be written", dir.string()), errno));
  }
  return support::ok();
}

Result<void> check_runs_here(const Staged& bundle) {
  auto mapped = TRY(Mapping::of(bundle));
  return check_runs_here(mapped.bytes());
}

Result<void> install(std::span<const uint8_t> bundle, const std::filesystem::path& executable) {
  return install(TRY(stage(bundle, executable)), executable);
}

// Takes the handle by value: on failure the staged file is deleted with it, and the program at
// `executable` is still the old one.
Result<void> install(Staged bundle, const std::filesystem::path& executable) {
  TRY(check_runs_here(bundle));
  struct stat old{};
  if (::stat(executable.c_str(), &old) != 0) return std::unexpected(os_error("read the running program", errno));
  const auto dir = executable.parent_path();
  const std::string temp = bundle.path().string();
  auto written = [&]() -> Result<void> {
    // mkostemp creates the file with mode 0600, which cannot be executed. The old program's
    // permission bits are copied without its file type: 0100755 & 07777 is 0755.
    if (::fchmod(bundle.fd(), old.st_mode & 07777) != 0) {
      return std::unexpected(os_error("set the new program's mode", errno));
    }
    // The content must reach the disk before the rename does; otherwise a power loss could leave
    // the program's name on an incomplete file.
    if (::fsync(bundle.fd()) != 0) return std::unexpected(os_error("sync the new program", errno));
    return support::ok();
  }();
  // The previous program stays until the new one has started; without a
  // link (a file system without them) the install goes on unguarded.
  const auto previous = previous_path(executable);
  ::unlink(previous.c_str());
  // The link gives the old file a second name, so it survives the rename, and `executable` names a
  // complete program at every moment. link does not overwrite, which is why an earlier leftover is
  // removed first.
  if (written) (void)::link(executable.c_str(), previous.c_str());
  if (written && ::rename(temp.c_str(), executable.c_str()) != 0) {
    written = std::unexpected(os_error("replace the running program", errno));
  }
  // The saved name goes away on failure, since restart takes its presence as the sign that a
  // watcher is needed.
  if (!written) {
    ::unlink(previous.c_str());
    return written;  // the staged file goes with its handle
  }
  bundle.release();
  // Syncing the folder makes the rename itself durable. The update is already in place, so a
  // failure here is not reported.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return support::ok();
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error(fmt::format("find the running program: {}", ec.message())));
  // A program replaced while it runs still names its old path.
  constexpr std::string_view DELETED = " (deleted)";
  if (auto text = path.string(); text.ends_with(DELETED)) path = text.substr(0, text.size() - DELETED.size());
  return path;
}

namespace {

constexpr const char* STARTED_FD = "MEKLO_UPDATE_STARTED_FD";
// A new program that runs this long without reporting is taken as started.
constexpr int WATCH_MS = 120'000;
int start_report_fd = -1;
// What this process sends its watcher when its own exec failed: the previous
// program goes back, and this process runs on.
constexpr char RESTORE = 'r';

// Marks every descriptor from 3 on close-on-exec (or closes it), but `keep`.
void close_from_3(int keep, unsigned flags) {
  // With keep 5 this covers 3 to 4 and the next call 6 upwards. With keep 3 or -1 there is no
  // lower range, and the next call starts at 4 or 3.
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), flags);
  ::syscall(SYS_close_range, static_cast<unsigned>(std::max(keep, 2) + 1), ~0u, flags);
}

// The watcher: a grandchild of this process that only makes system calls
// (it is forked from a process with threads). Returns the write end that
// the new program gets, or -1 when there is no watcher.
int start_watcher(const std::filesystem::path& executable, const std::filesystem::path& previous,
                  char* const* argv) {
  // The pipe carries the outcome: a byte is a report, while end of file means that the holder of
  // the write end is gone without one.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (child == 0) {
    ::setsid();
    // The middle process exits at once, so the watcher is not a child of the program that is about
    // to be replaced, and the wait below is short.
    if (::fork() != 0) ::_exit(0);
    ::close(report[1]);
    // The fork copied every open descriptor. They are closed here so that the watcher does not
    // keep this process's files and sockets open while it waits.
    close_from_3(report[0], 0);
    pollfd ready{report[0], POLLIN, 0};
    int polled = 0;
    while ((polled = ::poll(&ready, 1, WATCH_MS)) < 0 && errno == EINTR) {
    }
    char byte = 0;
    // Stays 1 with a zero byte when the poll times out or fails, which leads to the branch that
    // deletes the previous program: the new one is taken as started.
    ssize_t n = 1;
    if (polled > 0) {
      while ((n = ::read(report[0], &byte, 1)) < 0 && errno == EINTR) {
      }
    }
    if (n == 1 && byte == RESTORE) {
      ::rename(previous.c_str(), executable.c_str());
      ::_exit(0);
    }
    // A start report, a timeout or a read error ends here; only a clean end of file, n == 0, goes
    // on to bring the previous program back.
    if (n != 0) {
      ::unlink(previous.c_str());
      ::_exit(0);
    }
    // The new program ended before its first log line: the previous one
    // comes back and starts as this one was meant to.
    constexpr char RESTORED[] = "meklo: the updated program did not start; the previous one is back\n";
    (void)!::write(STDERR_FILENO, RESTORED, sizeof RESTORED - 1);
    if (::rename(previous.c_str(), executable.c_str()) != 0) ::_exit(1);
    ::execv(executable.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  return report[1];
}

}  // namespace

// Returns only when the exec failed. By then the watcher, if there is one, has been told to put
// the previous program back, and this process carries on.
Error restart(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // execv wants mutable pointers, so the arguments are copied; the copy must outlive `argv`, which
  // points into it. An empty list gets the path as its argument zero.
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(executable.string());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto previous = previous_path(executable);
  int report = -1;
  if (::access(previous.c_str(), F_OK) == 0) report = start_watcher(executable, previous, argv.data());
  // The write end has to survive the exec, so its close-on-exec flag is cleared and its number
  // passed in the environment.
  if (report >= 0) {
    ::fcntl(report, F_SETFD, 0);
    ::setenv(STARTED_FD, std::to_string(report).c_str(), 1);
  }
  // Database files, sockets and pipes of this process must not live on in
  // the new one.
  close_from_3(report, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  // Saved at once, because the calls below may change errno.
  const int err = errno;
  if (report >= 0) {
    ::unsetenv(STARTED_FD);
    (void)!::write(report, &RESTORE, 1);
    ::close(report);
  }
  return os_error(fmt::format("restart {}", executable.string()), err);
}

// Takes over the descriptor that restart passed on. The variable is removed so that child
// processes do not inherit it, and a malformed number or one below 3 is ignored.
void adopt_start_report() {
  const char* text = std::getenv(STARTED_FD);
  if (text == nullptr) return;
  int fd = -1;
  const std::string_view value(text);
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  ::unsetenv(STARTED_FD);
  if (ec != std::errc() || end != value.data() + value.size() || fd < 3) return;
  // Close-on-exec keeps programs started from here from holding the write end, which would hide
  // this process's end from the watcher. The call also fails for a number that is not an open
  // descriptor.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;
  start_report_fd = fd;
}

void report_started() {
  // The exchange makes later calls do nothing. Any byte but RESTORE would serve as the report.
  const int fd = std::exchange(start_report_fd, -1);
  if (fd < 0) return;
  (void)!::write(fd, "1", 1);
  ::close(fd);
}

}  // namespace meklo_lib::self_update
