#include "kavren/platform/native.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "support/log.hpp"

namespace kavren::platform::native {
namespace {

constexpr const char* TARGET = "kavren::platform";

// The operating system's own text; callers add what they were doing.
support::Error os_error(int err) { return support::Error(std::strerror(err)); }

// "+" then digits only, within 32 bits unsigned.
std::optional<uint64_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return value;
}

// A process that has exited but not been reaped still answers kill().
bool is_zombie(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name in parentheses may hold spaces and parentheses itself.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  return line[close + 2] == 'Z';
}

bool process_exists(uint64_t pid) {
  // kill() reads 0 as this process group and negative values as groups; no
  // process has such an id, nor one above INT_MAX.
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return false;
  auto id = static_cast<pid_t>(pid);
  if (::kill(id, 0) != 0 && errno != EPERM) return false;
  return !is_zombie(id);
}

}  // namespace

std::string process_identity() { return fmt::format("pid:{}", ::getpid()); }

bool holder_is_dead(std::string_view holder) {
  constexpr std::string_view PREFIX = "pid:";
  if (!holder.starts_with(PREFIX) || holder.size() == PREFIX.size()) return false;
  auto pid = parse_u32(holder.substr(PREFIX.size()));
  if (!pid) return false;
  return !process_exists(*pid);
}

// A process whose descriptors this one may not read, or that ended.
bool unreadable_process(const std::error_code& ec) {
  // The directory walk reports the operating system's errno values.
  const int err = ec.value();
  return err == EACCES || err == EPERM || err == ENOENT || err == ESRCH;
}

namespace {

// The text of a link in the process list, never its target; empty when it
// cannot be read. A program replaced while running reads " (deleted)".
std::string link_text(const std::filesystem::path& link) {
  std::array<char, PATH_MAX> text{};
  const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
  if (n <= 0) return {};
  std::string_view name(text.data(), static_cast<size_t>(n));
  constexpr std::string_view DELETED = " (deleted)";
  if (name.ends_with(DELETED)) name.remove_suffix(DELETED.size());
  return std::string(name);
}

void warn_untold(const std::string& path, const std::string& why) {
  LOG_WARN(TARGET, "cannot tell whether another process has {} open ({}); counting it as open", path, why);
}

}  // namespace

bool open_in_another_process(const std::string& path, const HolderScan& scan) {
  std::error_code canonical_ec;
  const std::string file = std::filesystem::canonical(path, canonical_ec).string();
  // No file, no holder; a path that cannot be resolved otherwise says
  // nothing of the other processes.
  if (canonical_ec == std::errc::no_such_file_or_directory) return false;
  if (canonical_ec) {
    warn_untold(path, canonical_ec.message());
    return true;
  }
  const auto self = std::to_string(::getpid());
  const std::string program = link_text("/proc/self/exe");
  if (program.empty()) {
    warn_untold(path, "this program's own path cannot be read");
    return true;
  }
  std::error_code ec;
  std::filesystem::directory_iterator proc(scan.proc_root, ec);
  // A scan that cannot look says nothing of the other processes: the file
  // counts as held, and what waits for it waits for a later try.
  if (ec) {
    warn_untold(path, fmt::format("{}: {}", scan.proc_root.string(), ec.message()));
    return true;
  }
  size_t entries = 0;
  const auto over_budget = [&] {
    if (++entries <= scan.max_entries) return false;
    warn_untold(path, fmt::format("the scan of {} stopped after {} entries", scan.proc_root.string(), scan.max_entries));
    return true;
  };
  for (std::filesystem::directory_iterator end; !ec && proc != end; proc.increment(ec)) {
    if (over_budget()) return true;
    const auto name = proc->path().filename().string();
    if (name.empty() || name == self || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Only this program opens the dictionary as a database; another
    // program reading it (a backup, an indexer) keeps its own copy when
    // the file is replaced, and its descriptors are not read at all.
    if (link_text(proc->path() / "exe") != program) continue;
    std::error_code fd_ec;
    for (std::filesystem::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      if (over_budget()) return true;
      // The link's text, never its target: a stat would follow another
      // process's descriptor into a file system that may hang (a stale
      // network mount).
      std::array<char, PATH_MAX> link{};
      const ssize_t n = ::readlink(fd->path().c_str(), link.data(), link.size());
      if (n > 0 && std::string_view(link.data(), static_cast<size_t>(n)) == file) return true;
    }
    // Processes that end meanwhile cannot be read; any other failure (no
    // descriptor free, say) leaves this one untold.
    if (fd_ec && !unreadable_process(fd_ec)) {
      warn_untold(path, fmt::format("{}: {}", (proc->path() / "fd").string(), fd_ec.message()));
      return true;
    }
  }
  if (ec) {
    warn_untold(path, fmt::format("the scan of {} stopped: {}", scan.proc_root.string(), ec.message()));
    return true;
  }
  return false;
}

bool open_in_another_process(const std::string& path) { return open_in_another_process(path, HolderScan{}); }

support::Result<ArtifactSink> ArtifactSink::create(const std::string& path) {
  // The artifact is a copy of the encrypted dictionary: owner-only like it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  // A file left by an older build may carry wider permissions.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  return ArtifactSink(path, fd);
}

support::Result<ArtifactSink> ArtifactSink::append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  return ArtifactSink(path, fd);
}

void ArtifactSink::remove(const std::string& path) { (void)::unlink(path.c_str()); }

ArtifactSink::ArtifactSink(ArtifactSink&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

ArtifactSink& ArtifactSink::operator=(ArtifactSink&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ArtifactSink::~ArtifactSink() {
  if (fd_ >= 0) ::close(fd_);
}

support::Result<size_t> ArtifactSink::write(std::span<const uint8_t> bytes) {
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

support::Result<void> ArtifactSink::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    size_t n = TRY(write(bytes));
    bytes = bytes.subspan(n);
  }
  return support::ok();
}

support::Result<ArtifactLock> ArtifactLock::acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return support::Error::from(ArtifactBusy{path});
    return os_error(err);
  }
  return ArtifactLock(fd);
}

ArtifactLock::ArtifactLock(ArtifactLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ArtifactLock::~ArtifactLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool sleep(std::chrono::nanoseconds duration, std::stop_token stop, support::Sleeper& sleeper) {
  return sleeper.sleep_for(duration, std::move(stop));
}

TaskHandle TaskHandle::spawn(support::Runtime& runtime, std::function<void(std::stop_token)> body) {
  std::stop_source source;
  runtime.spawn([body = std::move(body), token = source.get_token()] { body(token); });
  return TaskHandle(std::move(source));
}

void TaskHandle::abort() const {
  auto source = source_;
  source.request_stop();
}

}  // namespace kavren::platform::native
