/*
 * Keeps the background sync agent present: spawns one when the process table shows none, and
 * writes the desktop entry that launches it at login. Both jobs consult that same entry before
 * acting and leave things as they are when it turns the agent off, so the file is output and user
 * setting at once. To find a running agent, the process's user, executable path and arguments are
 * compared with the caller's; only then does the double fork happen. Processes that cannot be read
 * are skipped or match nothing, while failures to spawn or write come back as errors.
 */
#include "meklo_lib/autostart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/utf8.hpp"

namespace meklo_lib::autostart {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view TARGET = "meklo_lib::autostart";
constexpr std::string_view DELETED = " (deleted)";

support::Error os_error(int err) { return support::Error(std::strerror(err)); }

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // The loop has no step of its own: decode takes i by reference and moves it past what it read.
  for (size_t i = 0; i < text.size();) support::utf8::append(out, support::utf8::decode(text, i));
  return out;
}

support::Result<fs::path> current_exe() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return support::Error(fmt::format("current_exe: {}", ec.message()));
  return exe;
}

// None when the link cannot be read, as for another user's process; is_agent then finds no match.
std::optional<fs::path> exe_of(const fs::path& dir) {
  std::error_code ec;
  auto target = fs::read_symlink(dir / "exe", ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  // An executable replaced by an update still runs the old file.
  if (text.ends_with(DELETED)) text.resize(text.size() - DELETED.size());
  return fs::path(text);
}

// Read with plain reads: a process that exits while its cmdline is read
// fails the read (ESRCH), which a stream buffer iterator would throw.
std::vector<std::string> args_of(const fs::path& dir) {
  std::string all;
  const int fd = ::open((dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A failed read drops the bytes gathered so far, so a cut-off argument is never compared
      // with the agent flag.
      if (n < 0) all.clear();
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  std::vector<std::string> args;
  size_t start = 0;
  // The kernel ends each argument with a NUL. For "/opt/app\0--sync-agent\0" (22 bytes) the NULs
  // sit at 8 and 21, so start goes 0, 9, 22 and the loop ends without an empty last argument.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Inside a quoted argument: ", `, $ and \ take a backslash; then the string
// value's own escape doubles every backslash; % is a field code.
std::string exec_quoted(std::string_view exe) {
  // Two passes in the order the reader undoes them, last first: a$b% becomes a\$b% here and
  // a\\$b%% below. A single backslash in the path ends up as four.
  std::string quoted;
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// Creates the missing directories from the top down, each for the owner alone; directories that
// already exist keep their mode.
support::Result<void> make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return support::ok();
  // The comparison with the parent ends the recursion at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(make_private_dirs(dir.parent_path()));
  // EEXIST counts as success because another process may create the directory between the check
  // above and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return support::ok();
}

support::Result<void> write_private_file(const fs::path& file, std::string_view text) {
  // O_NOFOLLOW makes the open fail when the entry itself is a symbolic link, so the link's target
  // is not truncated.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  // The result is built before the descriptor is closed, so close cannot change the errno it was
  // made from.
  auto close_with = [fd](support::Result<void> r) {
    ::close(fd);
    return r;
  };
  // The mode given to open applies only to a file it creates; this brings an existing file to 0600
  // as well.
  if (::fchmod(fd, 0600) != 0) return close_with(os_error(errno));
  // write may take fewer bytes than offered, so the written part is cut off the front until
  // nothing is left.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return close_with(os_error(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return close_with(support::ok());
}

// The launcher's exit codes besides 0.
constexpr int LAUNCHER_NO_FORK = 1;
constexpr int LAUNCHER_NO_EXEC = 2;

// The grandchild runs the agent; the child ends once the grandchild's exec
// succeeded or failed (a close-on-exec pipe tells which) and is reaped here.
// The agent inherits no descriptor of the window: the store, sockets and
// pipes stay the window's.
support::Result<void> spawn_detached(const fs::path& exe) {
  // These strings are built before the fork: in a threaded program the child should make only
  // async-signal-safe calls, and allocating is not one. argv points into them, so they must
  // outlive the exec.
  std::string path = exe.string();
  std::string flag(AGENT_FLAG);
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t child = ::fork();
  if (child < 0) return support::Error(fmt::format("spawn sync agent: {}", std::strerror(errno)));
  if (child == 0) {
    ::setsid();
    int exec_result[2];
    // A failed pipe2 shares the exit code of a failed fork; in both cases no program was tried.
    if (::pipe2(exec_result, O_CLOEXEC) != 0) ::_exit(LAUNCHER_NO_FORK);
    pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(LAUNCHER_NO_FORK);
    // close_range marks the descriptors from 3 up instead of closing them at once. The pipe's
    // write end therefore still works if execv returns, and closes by itself if execv succeeds.
    if (grandchild == 0) {
      ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
      ::execv(path.c_str(), argv);
      // Saved at once, before another call can overwrite errno.
      const int err = errno;
      (void)!::write(exec_result[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(exec_result[1]);
    int err = 0;
    ssize_t n = 0;
    // The child has closed its own write end, so a successful exec leaves none open and read
    // returns 0. A failed exec delivers the whole int instead.
    while ((n = ::read(exec_result[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::_exit(n == static_cast<ssize_t>(sizeof err) ? LAUNCHER_NO_EXEC : 0);
  }
  int status = 0;
  // The wait is short because the child leaves right after the exec is decided. The agent is then
  // an orphan, which the system reaps, not this process.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return support::ok();
  if (WIFEXITED(status) && WEXITSTATUS(status) == LAUNCHER_NO_EXEC) {
    return support::Error(fmt::format("spawn sync agent: {} could not be started", path));
  }
  return support::Error("spawn sync agent: the launcher could not fork");
}

// Reader and writer of the entry both take the path from here, so the turned-off check looks at
// the very file that gets written.
fs::path entry_path(const fs::path& home) {
  return home / ".config" / "autostart" / fmt::format("{}.desktop", AUTOSTART_ID);
}

// An unset, empty or non-UTF-8 HOME counts as none. Registering then fails, while the turned-off
// check answers false.
std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || !support::utf8::valid(home)) return std::nullopt;
  return fs::path(home);
}

}  // namespace

std::vector<ProcessInfo> process_table(const fs::path& proc) {
  std::vector<ProcessInfo> table;
  std::error_code ec;
  // The scan ends where the directory cannot be read further: what it found stands.
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& item = *it;
    const std::string name = item.path().filename().string();
    pid_t pid = 0;
    const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "12a" parses as 12 but stops before the a, and "self" does
    // not parse, so both are skipped.
    if (name.empty() || parsed != std::errc() || last != name.data() + name.size() || pid <= 0) continue;
    struct stat st {};
    // The process may have ended since the directory was listed; it is left out of the table.
    if (::stat(item.path().c_str(), &st) != 0) continue;
    ProcessInfo info;
    info.pid = pid;
    info.uid = st.st_uid;
    info.exe = exe_of(item.path());
    info.args = args_of(item.path());
    table.push_back(std::move(info));
  }
  return table;
}

bool is_agent(const ProcessInfo& process, pid_t self, uid_t uid, const fs::path& exe) {
  if (process.pid == self || process.uid != uid) return false;
  if (!process.exe || *process.exe != exe) return false;
  for (const auto& arg : process.args) {
    // The whole argument must be equal, so a longer one that merely begins with the flag does not
    // count.
    if (arg == AGENT_FLAG) return true;
  }
  return false;
}

support::Result<void> ensure_sync_agent_running() {
  auto exe = TRY(current_exe());
  std::string text = exe.string();
  // After an update has replaced the file, the link reads "/path/app (deleted)". Without the
  // suffix the path names the new file, and it matches the paths exe_of returns for running
  // agents.
  if (text.ends_with(DELETED)) exe = text.substr(0, text.size() - DELETED.size());
  return ensure_sync_agent_running(exe);
}

// A missing or unreadable file yields no lines and so counts as not turned off. Trailing blanks
// and carriage returns are trimmed first, so "Hidden=true \r" is recognised too.
bool agent_turned_off_at(const fs::path& home) {
  std::ifstream in(entry_path(home));
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
  }
  return false;
}

bool agent_turned_off() {
  auto home = home_dir();
  return home && agent_turned_off_at(*home);
}

support::Result<void> ensure_sync_agent_running(const fs::path& exe) {
  if (agent_turned_off()) {
    LOG_INFO(TARGET, "sync agent turned off in the autostart entry; not starting it");
    return support::ok();
  }
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  for (const auto& process : process_table()) {
    if (is_agent(process, self, uid, exe)) return support::ok();
  }
  TRY(spawn_detached(exe));
  LOG_INFO(TARGET, "sync agent was not running; spawned it");
  return support::ok();
}

support::Result<std::string> autostart_entry(std::string_view exe) {
  // The byte must be unsigned: as a signed char, the bytes of a non-ASCII UTF-8 letter would be
  // negative and fall under 0x20. A newline let through would end the Exec line and start a key of
  // its own.
  for (unsigned char c : exe) {
    if (c < 0x20 || c == 0x7f) {
      return support::Error("the executable's path holds a control character; no autostart entry is written");
    }
  }
  // For /opt/my app/run the Exec line reads "/opt/my app/run" --sync-agent, quotes included, so
  // the space does not split the path. The last line is the switch agent_turned_off_at looks for
  // with the value false.
  return fmt::format("[Desktop Entry]\nType=Application\nName=meklosync\nExec=\"{}\" {}\nX-GNOME-Autostart-enabled=true\n",
                     exec_quoted(exe), AGENT_FLAG);
}

support::Result<void> register_sync_agent_autostart_at(const fs::path& home, std::string_view exe) {
  // This must come before the write, which truncates the file and would lose the user's choice.
  if (agent_turned_off_at(home)) {
    LOG_INFO(TARGET, "sync agent turned off in the autostart entry; the entry is kept");
    return support::ok();
  }
  // Built before any directory is made, so a refused path leaves the disk untouched.
  auto entry = TRY(autostart_entry(exe));
  const fs::path file = entry_path(home);
  TRY(make_private_dirs(file.parent_path()));
  return write_private_file(file, entry);
}

support::Result<void> register_sync_agent_autostart() {
  auto exe = TRY(current_exe());
  auto home = home_dir();
  if (!home) return support::Error("HOME not set");
  // A path on Linux may hold any bytes, whereas the entry is UTF-8 text, hence the conversion.
  return register_sync_agent_autostart_at(*home, lossy_utf8(exe.string()));
}

}  // namespace meklo_lib::autostart
