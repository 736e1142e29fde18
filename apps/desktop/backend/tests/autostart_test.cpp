// The autostart entry's bytes, what counts as a running agent, and the stale
// browser manifests.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kavren_testing/store_fixture.hpp"
#include "meklo_lib/autostart.hpp"
#include "meklo_lib/modes/gui/host_manifest.hpp"
#include "support_testing/files.hpp"
#include "support_testing/temp_dir.hpp"

namespace meklo_lib {
namespace {

namespace fs = std::filesystem;
using support_testing::TempDir;

// Only the nine permission bits are returned, so the result compares directly with octal modes
// such as 0600. A failed stat is recorded with the path but doesn't stop the test; st starts
// zeroed, so the caller then sees 0, which matches no mode expected here.
mode_t permissions(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Nothing here creates .config or autostart beforehand, so the registration has to make both. The
// file is compared byte for byte, which fixes the key order, the quotes around the program and the
// final newline.
TEST(AutostartEntry, PlainPathIsWrittenAsIs) {
  TempDir home;
  auto written = autostart::register_sync_agent_autostart_at(home.path(), "/opt/meklo/bin/meklo");
  // The streamed error is evaluated only when the assertion fails, so error() isn't called on a
  // result that holds a value.
  ASSERT_TRUE(written.has_value()) << written.error().full();
  const auto file = home.path() / ".config/autostart/com.mirrowell.meklo.sync.desktop";
  EXPECT_EQ(support_testing::read_file(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=meklosync\n"
            "Exec=\"/opt/meklo/bin/meklo\" --sync-agent\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The directories carry the execute bit that the file lacks, because without it their owner
  // couldn't enter them.
  EXPECT_EQ(permissions(file), 0600);
  EXPECT_EQ(permissions(home.path() / ".config/autostart"), 0700);
  EXPECT_EQ(permissions(home.path() / ".config"), 0700);

}

// The user turns the agent off in their copy of the entry; the next launch
// keeps that copy. Any other edit is replaced whole.
TEST(AutostartEntry, AnEntryThatTurnsTheAgentOffIsKept) {
  struct Case {
    const char* user_entry;
    bool kept;
  };
  // Either key is enough to turn the agent off, and the CRLF row needs the value recognised
  // despite its carriage return. In the last two rows the key is present with the value that
  // leaves the agent on, so its presence alone must not count.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\r\n", true},
      {"[Desktop Entry]\nHidden=false\n", false},
      {"[Desktop Entry]\nName=renamed\nX-GNOME-Autostart-enabled=true\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_entry);
    TempDir home;
    const auto file = home.path() / ".config/autostart/com.mirrowell.meklo.sync.desktop";
    // An ofstream doesn't create directories; without this the entry would silently not be
    // written.
    fs::create_directories(file.parent_path());
    { std::ofstream(file) << c.user_entry; }
    // Asked before the registration, which may replace the very entry being judged.
    EXPECT_EQ(autostart::agent_turned_off_at(home.path()), c.kept);
    ASSERT_TRUE(autostart::register_sync_agent_autostart_at(home.path(), "/opt/meklo/bin/meklo").has_value());
    const auto now = support_testing::read_file(file);
    // Registration succeeds in both outcomes, so only the bytes tell them apart. For Hidden=false
    // the file must differ from the user's text: the comparison gives false, which equals kept.
    EXPECT_EQ(now == c.user_entry, c.kept) << now;
  }
}

// HOME replaced for the test's length.
class HomeScope {
 public:
  // The environment belongs to the whole process, so the scope must outlive each call that is
  // meant to see the replaced HOME.
  explicit HomeScope(const fs::path& home) {
    // Copied into a string before setenv runs, since the pointer from getenv may not survive a
    // change to the variable.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeScope() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all, which the destructor restores by unsetting it; a HOME set
  // to an empty string is kept as such.
  std::optional<std::string> saved_;
};

// The agent launch: a program that cannot start is an error, the agent sees
// none of the caller's descriptors, and a turned-off agent is not started.
TEST(AgentLaunch, FailuresAreErrorsDescriptorsStayAndTurnedOffMeansNotStarted) {
  // Declared before the HomeScope, so HOME is restored before the directory's own destructor runs.
  TempDir dir;
  // The launch call takes no home directory; the entry written under this directory further down
  // is found through HOME.
  HomeScope home(dir.path());
  auto missing = autostart::ensure_sync_agent_running(dir.path() / "no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            fmt::format("spawn sync agent: {} could not be started", (dir.path() / "no-such-program").string()));

  // An open descriptor without close-on-exec, as a library might leave one.
  constexpr int LEFT_OPEN = 77;
  // dup2 leaves close-on-exec off on the new descriptor, so a plain fork and exec would hand 77 to
  // the agent.
  ASSERT_EQ(::dup2(STDERR_FILENO, LEFT_OPEN), LEFT_OPEN);
  const auto listing = dir.path() / "fds";
  const auto agent = dir.path() / "agent.sh";
  { std::ofstream(agent) << "#!/bin/sh\nls /proc/$$/fd > '" << listing.string() << ".part' && mv '" << listing.string()
                         << ".part' '" << listing.string() << "'\n"; }
  // A file made by ofstream has no execute bit, and the launch would fail without one.
  fs::permissions(agent, fs::perms::owner_all);
  ASSERT_TRUE(autostart::ensure_sync_agent_running(agent).has_value());
  ::close(LEFT_OPEN);
  // The script runs in a process of its own, so its result is polled for: 2000 rounds of 5 ms,
  // about 10 seconds at most.
  for (int i = 0; i < 2000 && !fs::exists(listing); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(listing));
  std::istringstream fds(support_testing::read_file(listing));
  // Whole words are compared, so a descriptor such as 7 or 177 isn't mistaken for 77.
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(LEFT_OPEN));

  fs::remove(listing);
  // The entry written next has no [Desktop Entry] header; the Hidden=true line alone must be
  // enough.
  fs::create_directories(dir.path() / ".config/autostart");
  { std::ofstream(dir.path() / ".config/autostart/com.mirrowell.meklo.sync.desktop") << "Hidden=true\n"; }
  // Installed before the launch so that its message can't be missed. The call still reports
  // success, which leaves the log line as the evidence that it declined.
  auto logs = kavren::testing::LogCapture::install();
  ASSERT_TRUE(autostart::ensure_sync_agent_running(agent).has_value());
  EXPECT_TRUE(logs->wait_for("sync agent turned off in the autostart entry; not starting it"));
}

// Two escapings are stacked. Inside the quotes a backslash goes before each double quote,
// backtick, dollar sign and backslash; then the entry's string rules double every backslash. So a
// quote ends up behind two backslashes, and one backslash in the path becomes two, then four. A
// percent sign is doubled because it would otherwise begin a field code.
TEST(AutostartEntry, ExecQuotingFollowsTheDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/home/a b/meklo", R"(Exec="/home/a b/meklo" --sync-agent)"},
      {"/x/\"q\"/meklo", R"(Exec="/x/\\"q\\"/meklo" --sync-agent)"},
      {"/x/$HOME/`m`", R"(Exec="/x/\\$HOME/\\`m\\`" --sync-agent)"},
      {"/x\\y/meklo", R"(Exec="/x\\\\y/meklo" --sync-agent)"},
      {"/x/100%/meklo", R"(Exec="/x/100%%/meklo" --sync-agent)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = autostart::autostart_entry(c.path);
    ASSERT_TRUE(entry.has_value());
    // The added newline ties the match to the end of the line, so nothing may follow the flag.
    EXPECT_NE(entry->find(std::string(c.exec) + "\n"), std::string::npos) << *entry;
  }
  // Control characters make the whole entry an error instead of being escaped; a raw newline would
  // end the Exec line early.
  for (const char* bad : {"/x/new\nline", "/x/tab\t", "/x/\x7f"}) {
    EXPECT_FALSE(autostart::autostart_entry(bad).has_value()) << bad;
  }
}

// The decision depends only on the record and the three values passed in, so invented ids will do.
// Each refused row breaks a condition that the first row meets.
TEST(AgentProcess, SameUserSameExecutableExactFlag) {
  const fs::path exe = "/opt/meklo/bin/meklo";
  const pid_t self = 100;
  const uid_t uid = 1000;
  struct Case {
    const char* name;
    autostart::ProcessInfo p;
    bool agent;
  };
  // An executable that couldn't be read counts as no match, and the flag must equal a whole
  // argument: neither a longer word nor a form with a value will do.
  const Case cases[] = {
      {"an agent", {200, uid, exe, {"meklo", "--sync-agent"}}, true},
      {"the flag anywhere", {200, uid, exe, {"meklo", "-v", "--sync-agent"}}, true},
      {"the caller itself", {self, uid, exe, {"meklo", "--sync-agent"}}, false},
      {"another user", {200, 0, exe, {"meklo", "--sync-agent"}}, false},
      {"another program", {200, uid, fs::path("/usr/bin/sleep"), {"sleep", "--sync-agent"}}, false},
      {"unreadable exe", {200, uid, std::nullopt, {"meklo", "--sync-agent"}}, false},
      {"a longer word", {200, uid, exe, {"meklo", "--sync-agents"}}, false},
      {"a joined value", {200, uid, exe, {"meklo", "--sync-agent=1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(autostart::is_agent(c.p, self, uid, exe), c.agent);
  }
}

// With no argument the real process table is read, where the running test must find itself.
TEST(AgentProcess, TheProcessTableShowsThisProcess) {
  auto table = autostart::process_table();
  auto self = std::find_if(table.begin(), table.end(), [](const auto& p) { return p.pid == ::getpid(); });
  // Has to stop the test, because the lines below dereference the iterator.
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->uid, ::getuid());
  EXPECT_EQ(self->exe, fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(self->args.empty());
}

// A process that exits while the table is read: its cmdline fails to read
// (a directory here fails the same way), which leaves it without arguments.
// Names that are no process id are no process.
TEST(AgentProcess, AProcessWhoseCommandLineFailsToReadHasNoArguments) {
  // process_table accepts another root, so a made-up tree can stand in for /proc.
  TempDir proc;
  fs::create_directories(proc.path() / "123" / "cmdline");
  const std::string long_arg(5000, 'x');  // across more than one read
  // The lengths are given because a string built from a bare literal would stop at the first NUL:
  // 5 letters, a NUL, 12 characters and a NUL make 19. In the 125 row the two adjacent NULs
  // enclose an empty argument that must survive the split.
  const std::pair<pid_t, std::string> lines[] = {
      {124, std::string("meklo\0--sync-agent\0", 19)},
      {125, std::string("a\0\0b", 4)},  // an empty argument, no NUL at the end
      {126, std::string("meklo\0", 6) + long_arg + '\0'},
  };
  for (const auto& [pid, line] : lines) {
    fs::create_directories(proc.path() / std::to_string(pid));
    std::ofstream(proc.path() / std::to_string(pid) / "cmdline", std::ios::binary) << line;
  }
  // One name isn't a number, zero is no process id, and twenty nines overflow even a 64-bit
  // integer.
  for (const char* name : {"self", "0", "99999999999999999999"}) fs::create_directories(proc.path() / name);
  auto table = autostart::process_table(proc.path());
  // Directory order is unspecified; sorting puts 123 to 126 at indexes 0 to 3.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].pid, 123);
  EXPECT_TRUE(table[0].args.empty());
  // The made-up directories hold no exe link, which leaves the field empty without dropping the
  // process from the table.
  EXPECT_FALSE(table[0].exe);
  EXPECT_EQ(table[1].args, (std::vector<std::string>{"meklo", "--sync-agent"}));
  EXPECT_EQ(table[2].args, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(table[3].args, (std::vector<std::string>{"meklo", long_arg}));
}

TEST(HostManifest, RemovesBothInOrderAndStopsAtAFailure) {
  TempDir home;
  auto log = kavren::testing::LogCapture::install();
  // Having nothing to remove is a success and logs nothing. The empty log also lets the later
  // comparison cover exactly one call.
  ASSERT_TRUE(modes::gui::host_manifest::remove_stale_at(home.path()).has_value());
  EXPECT_TRUE(log->lines().empty());

  const auto chrome = home.path() / ".config/google-chrome/NativeMessagingHosts/com.mirrowell.meklo.host.json";
  const auto chromium = home.path() / ".config/chromium/NativeMessagingHosts/com.mirrowell.meklo.host.json";
  for (const auto& f : {chrome, chromium}) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "{}";
  }
  ASSERT_TRUE(modes::gui::host_manifest::remove_stale_at(home.path()).has_value());
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO meklo_lib::modes::gui::host_manifest removed stale host manifest " + chrome.string(),
                                                    "INFO meklo_lib::modes::gui::host_manifest removed stale host manifest " + chromium.string()}));

  // A directory in the manifest's place cannot be unlinked.
  fs::create_directories(chrome);
  // Written again because the previous call removed it; its survival below shows that the failure
  // on the first path ended the work.
  std::ofstream(chromium) << "{}";
  auto failed = modes::gui::host_manifest::remove_stale_at(home.path());
  ASSERT_FALSE(failed.has_value());
  // Only the path prefix is fixed, leaving the system's own error text open.
  EXPECT_TRUE(failed.error().display().starts_with(chrome.string() + ": ")) << failed.error().display();
  EXPECT_TRUE(fs::exists(chromium));
}

}  // namespace
}  // namespace meklo_lib
