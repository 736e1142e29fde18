#include "kavren/platform/native.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "kavren_testing/store_fixture.hpp"

namespace kavren::platform::native {
namespace {

using kavren::testing::must;
using kavren::testing::TempDir;

TEST(HolderIsDead, MalformedHoldersCountAsAlive) {
  for (std::string_view holder :
       {"pid:", "pid:+", "pid:-", "pid:-5", "pid:12a", "pid:4294967296", "pid: 1", "pid:1 ", "12", "host:1", "",
        "PID:999999999", "pid:99999999999999999999"}) {
    SCOPED_TRACE(holder);
    EXPECT_FALSE(holder_is_dead(holder));
  }
}

TEST(HolderIsDead, LiveAndGoneProcesses) {
  EXPECT_EQ(process_identity(), fmt::format("pid:{}", ::getpid()));
  EXPECT_FALSE(holder_is_dead(process_identity()));
  EXPECT_FALSE(holder_is_dead(fmt::format("pid:+{}", ::getpid())));
  EXPECT_FALSE(holder_is_dead("pid:1"));  // init, owned by another user: still alive

  // Ids no process can have: never handed to kill(), which would read them
  // as process groups.
  EXPECT_TRUE(holder_is_dead("pid:0"));
  EXPECT_TRUE(holder_is_dead("pid:2147483648"));
  EXPECT_TRUE(holder_is_dead("pid:4294967295"));

  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Exited but not reaped: a zombie, which counts as gone.
  for (int i = 0; i < 1000 && !holder_is_dead(fmt::format("pid:{}", child)); ++i) ::usleep(1000);
  EXPECT_TRUE(holder_is_dead(fmt::format("pid:{}", child)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(holder_is_dead(fmt::format("pid:{}", child)));
}

// Whether another process holds a file, as the process list shows; a list
// that cannot be read tells nothing, and the file counts as held.
TEST(OpenInAnotherProcess, CountsAFileAsHeldWhenTheProcessListCannotBeRead) {
  TempDir dir;
  const auto file = dir.path() / "held";
  { std::ofstream(file) << "x"; }
  std::filesystem::create_directory(dir.path() / "empty");
  EXPECT_FALSE(open_in_another_process(file.string())) << "this process's own opens do not count";
  EXPECT_FALSE(open_in_another_process(file.string(), HolderScan{dir.path() / "empty"})) << "no process lists it";
  EXPECT_TRUE(open_in_another_process(file.string(), HolderScan{dir.path() / "no-process-list"}));
  EXPECT_FALSE(open_in_another_process((dir.path() / "missing").string(), HolderScan{dir.path() / "no-process-list"}))
      << "a file that is not there is held by no one";
  // A path that does not resolve for another reason says nothing of the
  // other processes.
  std::filesystem::create_symlink(dir.path() / "loop", dir.path() / "loop");
  EXPECT_TRUE(open_in_another_process((dir.path() / "loop").string(), HolderScan{dir.path() / "empty"}));

  pid_t child = ::fork();
  if (child == 0) {
    ::open(file.c_str(), O_RDONLY);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = open_in_another_process(file.string());
    if (!seen) ::usleep(1000);
  }
  EXPECT_TRUE(seen);
  {
    // With one descriptor left the scan can list the processes but not
    // read their descriptors: it cannot tell, and the file counts as held.
    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlim_t highest = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max<rlim_t>(highest, std::stoul(fd.path().filename().string()));
    }
    rlimit low = saved;
    low.rlim_cur = std::max<rlim_t>(256, highest + 16);
    // Failed checks here go on to end the child.
    EXPECT_LE(low.rlim_cur, saved.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    const bool filled = !filler.empty();
    if (filled) {
      ::close(filler.back());
      filler.pop_back();
    }
    const bool held = open_in_another_process(file.string());
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(filled);
    EXPECT_TRUE(held) << "short of descriptors";
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(open_in_another_process(file.string()));
}

// The scan reads what each descriptor names and never follows it: another
// process's descriptor may lead into a file system that hangs. A name of
// the same file by another path (a hard link) is then not the file. Only
// this program's processes count, and their descriptors alone are read.
TEST(OpenInAnotherProcess, ReadsOnlyThisProgramsDescriptorsByName) {
  TempDir dir;
  const auto file = dir.path() / "dictionary.db";
  { std::ofstream(file) << "x"; }
  std::filesystem::create_hard_link(file, dir.path() / "other-name.db");
  const auto program = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto path = std::filesystem::canonical(file).string();
  struct Case {
    const char* name;
    std::string exe;
    std::string link;
    bool held;
  };
  const Case cases[] = {
      {"its own path", program, path, true},
      {"its own path, this program replaced while running", program + " (deleted)", path, true},
      {"the same file by another name", program, std::filesystem::canonical(dir.path() / "other-name.db").string(),
       false},
      {"a deleted file of that name", program, path + " (deleted)", false},
      {"another file", program, "/dev/null", false},
      {"its own path, in another program", "/usr/bin/backup", path, false},
      {"its own path, in a process whose program cannot be read", "", path, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto proc = dir.path() / "proc";
    std::filesystem::remove_all(proc);
    std::filesystem::create_directories(proc / "4242" / "fd");
    if (!c.exe.empty()) std::filesystem::create_symlink(c.exe, proc / "4242" / "exe");
    std::filesystem::create_symlink(c.link, proc / "4242" / "fd" / "3");
    EXPECT_EQ(open_in_another_process(file.string(), HolderScan{proc}), c.held);
  }
}

// A process list longer than the scan reads leaves the file untold, so held;
// another program's descriptors are not read and cost nothing.
TEST(OpenInAnotherProcess, ReadsABoundedNumberOfEntries) {
  TempDir dir;
  const auto file = dir.path() / "dictionary.db";
  { std::ofstream(file) << "x"; }
  const auto program = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto proc = dir.path() / "proc";
  const auto process = [&](int pid, const std::string& exe, int descriptors) {
    std::filesystem::create_directories(proc / std::to_string(pid) / "fd");
    std::filesystem::create_symlink(exe, proc / std::to_string(pid) / "exe");
    for (int fd = 0; fd < descriptors; ++fd) {
      std::filesystem::create_symlink("/dev/null", proc / std::to_string(pid) / "fd" / std::to_string(fd));
    }
  };
  process(100, "/usr/bin/other", 50);
  process(101, program, 5);
  EXPECT_FALSE(open_in_another_process(file.string(), HolderScan{proc, 7})) << "two processes, five descriptors";
  EXPECT_TRUE(open_in_another_process(file.string(), HolderScan{proc, 6}));
}

// A real process of another program with the file open is no holder.
TEST(OpenInAnotherProcess, AnotherProgramHoldingTheFileIsNoHolder) {
  TempDir dir;
  const auto file = dir.path() / "dictionary.db";
  { std::ofstream(file) << "x"; }
  pid_t child = ::fork();
  if (child == 0) {
    if (::open(file.c_str(), O_RDONLY) < 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  const auto proc = "/proc/" + std::to_string(child);
  const auto path = std::filesystem::canonical(file);
  const auto ready = [&] {
    std::error_code ec;
    if (std::filesystem::read_symlink(proc + "/exe", ec) == std::filesystem::read_symlink("/proc/self/exe")) {
      return false;
    }
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      if (std::filesystem::read_symlink(it->path(), ec) == path) return true;
    }
    return false;
  };
  bool execed = false;
  for (int i = 0; i < 1000 && !(execed = ready()); ++i) ::usleep(1000);
  EXPECT_TRUE(execed);
  EXPECT_FALSE(open_in_another_process(file.string()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ArtifactSink, CreatesEmptiesWritesAndRemoves) {
  TempDir dir;
  std::string path = dir.file("dictionary.db.artifact");
  std::ofstream(path) << "an earlier, partial download";
  {
    auto sink = must(ArtifactSink::create(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    const uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(must(sink.write(bytes)), 4u);
    must(sink.write_all(bytes));
    EXPECT_EQ(sink.path(), path);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 8u);
  ArtifactSink::remove(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  ArtifactSink::remove(path);  // missing: returns normally

  auto fresh = must(ArtifactSink::create(dir.file("new.artifact")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new.artifact").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = ArtifactSink::create(dir.file("no/such/dir/file"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().full(), "No such file or directory");
}

TEST(Sleep, StopsEarlyWhenCancelled) {
  support::FakeSleeper sleeper;
  std::stop_source source;
  EXPECT_TRUE(sleep(std::chrono::seconds(5), source.get_token(), sleeper));
  source.request_stop();
  EXPECT_FALSE(sleep(std::chrono::seconds(5), source.get_token(), sleeper));
}

TEST(TaskHandle, AbortStopsTheTask) {
  auto runtime = must(support::Runtime::create());
  std::atomic<bool> stopped{false};
  auto handle = TaskHandle::spawn(*runtime, [&](std::stop_token stop) {
    while (support::real_sleeper().sleep_for(std::chrono::seconds(60), stop)) {
    }
    stopped = true;
  });
  handle.abort();
  runtime->wait_idle();
  EXPECT_TRUE(stopped);
  handle.abort();  // finished: returns at once
}

}  // namespace
}  // namespace kavren::platform::native
