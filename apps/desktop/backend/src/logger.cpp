/*
 * Sets up the process's log file and formats its lines. Startup fixes the mode tag, makes the
 * directory and file private, trims old content, settles the level filter and only then installs
 * the sink, so no logged line of this process can be lost to its own trimming. Each record then
 * passes from the installed logger to the sink, which formats it with the shared mode tag and
 * appends it under a lock. A failing step ends startup with an error, while trimming gives up
 * quietly.
 */
#include "meklo_lib/logger.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "meklo_lib/self_update/updater.hpp"
#include "support/clock.hpp"
#include "support/utf8.hpp"

namespace meklo_lib::logger {
namespace {

constexpr std::string_view TARGET = "meklo_lib::logger";
constexpr std::string_view DEFAULT_SPEC = "info";

// The first caller's tag wins: a later init with another tag leaves the stored string untouched,
// so views handed out by mode() stay valid.
std::once_flag mode_once;
std::string mode_tag_storage;  // written once under mode_once
std::atomic<bool> mode_set{false};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Carries on after a short write from the first unwritten byte and retries a call interrupted by a
// signal. On another error it returns false, and part of the data may already be in the file.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Appends whole lines with one write each, so lines of several processes
// sharing the file interleave but never mix.
class FileSink final : public support::log::Sink {
 public:
  // Takes ownership of fd, which the destructor closes. The pid is read once here and repeated in
  // every line.
  explicit FileSink(int fd) : fd_(fd), pid_(::getpid()) {}
  ~FileSink() override { ::close(fd_); }

  void write(const support::log::Record& record) override {
    std::string line = custom_format(support::system_clock().now(), pid_, mode(), record);
    line += '\n';
    // Formatting happens before the lock, so two threads may write lines slightly out of time
    // order. The lock keeps the pieces of a short write together within this process.
    std::lock_guard lock(mutex_);
    write_all(fd_, line.data(), line.size());
  }

 private:
  std::mutex mutex_;
  int fd_;
  long pid_;
};

void trim_foreign(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return;
  char head[5];
  ssize_t n = ::read(fd.get(), head, sizeof head);
  if (n <= 0) return;
  // A file starting with "2031-" has '-' at head[4] and is kept. One of one to four bytes gives n
  // below 5 and is emptied, while an empty or unreadable file was already left alone above.
  if (n == 5 && head[4] == '-') return;
  (void)::ftruncate(fd.get(), 0);
}

void trim_size(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size <= MAX_LOG_BYTES) return;

  std::vector<char> tail(KEEP_LOG_BYTES);
  size_t got = 0;
  // Cannot wrap below zero, because size is above MAX_LOG_BYTES, which is larger than
  // KEEP_LOG_BYTES. A file of 12,000,000 bytes is read from offset 6,757,120.
  auto offset = static_cast<off_t>(size - KEEP_LOG_BYTES);
  while (got < tail.size()) {
    ssize_t n = ::pread(fd.get(), tail.data() + got, tail.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // End of file before the buffer is full means the file shrank after fstat; the resize below
    // then drops the unread part of the buffer.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  tail.resize(got);
  auto from = tail.begin();
  // The cut usually falls inside a line, so the kept text starts after the first newline. A tail
  // without a newline is kept whole.
  if (auto nl = std::find(tail.begin(), tail.end(), '\n'); nl != tail.end()) from = nl + 1;

  // The tail is already in memory at this point; truncating before the reads finished would lose
  // the lines meant to be kept.
  if (::ftruncate(fd.get(), 0) != 0) return;
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return;
  write_all(fd.get(), &*tail.begin() + (from - tail.begin()), static_cast<size_t>(tail.end() - from));
}

// Like create_directories, but every directory it makes is owner-only: the
// log may be the first to create the data directory itself.
int create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // An existing component gives EEXIST and keeps its mode. A plain file in the last place also
    // passes here, and the stat below turns it into ENOTDIR.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

std::string_view mode() {
  // Pairs with the release store in init_at: a thread that sees true also sees the finished
  // string.
  if (!mode_set.load(std::memory_order_acquire)) return "?";
  return mode_tag_storage;
}

std::string custom_format(support::Instant time, long pid, std::string_view mode_tag,
                          const support::log::Record& record) {
  return fmt::format("{} {} {} [{}] [{}] {}", support::to_local_log_text(time), pid, mode_tag,
                     support::log::level_text(record.level), record.target, record.message);
}

void trim_log_file(const std::filesystem::path& file) {
  trim_foreign(file);
  trim_size(file);
}

support::Result<void> init(std::string_view mode_tag) {
  auto started = init_at(mode_tag, config::app_data_dir(), config::process_env());
  // An updated program has started once its log has the first line, or once
  // it runs on without a log.
  self_update::report_started();
  return started;
}

support::Result<void> init_at(std::string_view mode_tag, const std::filesystem::path& data_dir,
                              const config::EnvLookup& env) {
  // Runs before any step that can fail, so mode() has its tag even when the log cannot be opened.
  std::call_once(mode_once, [&] {
    mode_tag_storage = std::string(mode_tag);
    mode_set.store(true, std::memory_order_release);
  });

  const auto dir = data_dir / "log";
  if (int err = create_private_dirs(dir); err != 0)
    return support::Error(fmt::format("cannot create log dir {}: {}", dir.string(), os_error(err)));
  // mkdir leaves an existing directory's mode alone and applies the umask to a new one; chmod
  // makes it exactly 0700 in both cases.
  if (::chmod(dir.c_str(), 0700) != 0)
    return support::Error(fmt::format("cannot create log dir {}: {}", dir.string(), os_error(errno)));

  const auto file = dir / "meklo.log";
  {
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return support::Error(fmt::format("cannot create log file {}: {}", file.string(), os_error(errno)));
  }
  if (::chmod(file.c_str(), 0600) != 0)
    return support::Error(fmt::format("cannot create log file {}: {}", file.string(), os_error(errno)));

  trim_log_file(file);

  auto from_env = env("MEKLO_LOG");
  // A value that is not valid UTF-8 counts as unset and gives no warning; only a valid one that
  // fails to parse is reported below.
  std::string spec = from_env && support::utf8::valid(*from_env) ? *from_env : std::string(DEFAULT_SPEC);
  auto filter = support::log::Filter::parse(spec);
  // A mistyped level must not cost the whole log: the default serves, and
  // the first lines say why.
  std::optional<support::Error> refused;
  if (!filter) {
    // Copied out first, because the next assignment replaces the filter together with its error.
    refused = filter.error();
    filter = support::log::Filter::parse(DEFAULT_SPEC);
  }
  if (!filter) return support::Error(fmt::format("cannot initialize logger: {}", filter.error().full()));

  // With O_APPEND each write goes to the current end of the file, even after another process has
  // trimmed it.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return support::Error(fmt::format("cannot start logger: {}", os_error(errno)));
  // From here the sink owns fd, so the refusal below needs no close of its own.
  auto sink = std::make_shared<FileSink>(fd);
  if (!support::log::install(sink, std::move(*filter)))
    return support::Error("cannot start logger: a logger is already running in this process");

  LOG_INFO(TARGET, "meklo {} {} starting", config::release(), mode());
  if (refused) {
    LOG_WARN(TARGET, "MEKLO_LOG \"{}\" does not parse ({}); logging at level {}", spec, refused->full(),
             DEFAULT_SPEC);
  }
  return support::ok();
}

}  // namespace meklo_lib::logger
