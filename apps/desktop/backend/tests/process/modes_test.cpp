// Runs the built executable in a temporary HOME and data directory.
#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meklo_run.hpp"

namespace {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  // Runs meklo with `args` and the given environment only; returns the exit status.
  int run(const std::vector<std::string>& args, const std::vector<std::string>& env) { return meklo_.run(args, env); }

  std::vector<std::string> base_env() const {
    // Nothing listens on the discard port: the sync modes fail every request at once.
    return {"HOME=" + home_.string(), "XDG_DATA_HOME=" + home_.string(), "TZ=Asia/Tokyo",
            "MEKLO_API_BASE=http://127.0.0.1:9"};
  }

  // What the last run wrote to standard error.
  std::string standard_error() const {
    std::ifstream in(home_ / "stderr.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(home_ / "meklo/log/meklo.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static mode_t permissions(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  meklo_testing::MekloHome meklo_;
  const fs::path& home_ = meklo_.home();
};

TEST_F(TempHome, SyncOnceStartsTheSharedLog) {
  ASSERT_EQ(run({"--sync-once"}, base_env()), 0);
  EXPECT_EQ(permissions(home_ / "meklo/log"), 0700);
  EXPECT_EQ(permissions(home_ / "meklo/log/meklo.log"), 0600);
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(
      lines.front(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \d+ sync-once \[INFO\] \[meklo_lib::logger\] meklo v\S*-linux sync-once starting)")))
      << lines.front();
  EXPECT_NE(lines.front().find("+09:00 "), std::string::npos) << "local time in TZ";
  EXPECT_NE(lines.back().find("sync once complete"), std::string::npos) << lines.back();
  EXPECT_EQ(permissions(home_ / "meklo"), 0700);
  EXPECT_EQ(permissions(home_ / "meklo/user.db"), 0600);
  EXPECT_EQ(permissions(home_ / "meklo/dictionary.db"), 0600);
}

// A data directory that cannot be made fails the store at once (a corrupt
// database would take the pool's 30-second wait, tested in the store itself).
TEST_F(TempHome, AStoreThatCannotBeOpenedEndsTheModeWithCode1) {
  {
    std::ofstream blocker(home_ / "meklo");
    blocker << "not a directory";
  }
  // The graphical mode's store failure is its set-up hook's, tested with the window.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--sync-once"},
                                               std::vector<std::string>{"--sync-agent"}}) {
    SCOPED_TRACE(args.empty() ? "gui" : args.front());
    EXPECT_EQ(run(args, base_env()), 1);
    // The reason reaches the user even without a log.
    const std::string err = standard_error();
    EXPECT_NE(err.find("cannot open the store at " + (home_ / "meklo").string() + ": failed to create "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Not a directory\n"), std::string::npos) << err;
  }
}

// A store that fails for good (here a user database that is no database)
// ends the mode at once, saying why on standard error and in the log.
TEST_F(TempHome, AStoreThatFailsForGoodEndsAtOnceAndSaysWhy) {
  fs::create_directories(home_ / "meklo");
  {
    std::ofstream garbage(home_ / "meklo/user.db");
    garbage << std::string(8192, 'x');
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--sync-once"}}) {
    SCOPED_TRACE(args.empty() ? "gui" : args.front());
    fs::remove(home_ / "meklo/log/meklo.log");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(args, base_env()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "no 30-second wait";
    const std::string line = "cannot open the store at " + (home_ / "meklo").string() + ": file is not a database";
    EXPECT_EQ(standard_error(), line + "\n");
    size_t logged = 0;
    for (const auto& l : log_lines()) logged += l.find(line) != std::string::npos;
    EXPECT_GE(logged, 1u);
  }
}

TEST_F(TempHome, EveryModeAppendsToOneFile) {
  struct Case {
    std::vector<std::string> args;
    std::string tag;
  };
  // The graphical mode needs a display and the agent never ends by itself;
  // their logs are checked with the window and the agent.
  const Case cases[] = {{{"--sync-once"}, "sync-once"}};
  size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_EQ(run(c.args, base_env()), 0);
    auto lines = log_lines();
    size_t seen = 0;
    for (const auto& l : lines) {
      seen += l.find("[meklo_lib::logger] meklo ") != std::string::npos && l.ends_with(" starting");
    }
    EXPECT_EQ(seen, ++starts);
    EXPECT_NE(lines.back().find(" " + c.tag + " "), std::string::npos) << lines.back();
  }
}

TEST_F(TempHome, DebugLevelFromEnvironment) {
  auto env = base_env();
  env.push_back("MEKLO_LOG=debug");
  ASSERT_EQ(run({"--sync-once"}, env), 0);
  EXPECT_FALSE(log_lines().empty());

  fs::remove_all(home_ / "meklo");
  env.back() = "MEKLO_LOG=kavren=loud";
  ASSERT_EQ(run({"--sync-once"}, env), 0) << "a bad specification never stops the mode";
  // The default level serves, and one warning names the value.
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find("[WARN] [meklo_lib::logger] MEKLO_LOG \"kavren=loud\" does not parse"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines.back().find("sync once complete"), std::string::npos) << lines.back();
}

// The agent ticks at once and then waits for the next hour; it never ends
// by itself. The agent flag wins over the one-shot flag.
TEST_F(TempHome, TheAgentTicksAtOnceAndKeepsRunning) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const char* argv[] = {MEKLO_EXE, "--sync-once", "--sync-agent", nullptr};
    auto env = base_env();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(MEKLO_EXE, const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  bool ticked = false;
  // A bound on the wait for the first tick, not a pause.
  for (int i = 0; i < 600 && !ticked; ++i) {
    for (const auto& l : log_lines()) ticked |= l.find(" sync-agent [INFO] [meklo_lib::modes::sync] sync agent tick complete") != std::string::npos;
    if (!ticked) ::usleep(100'000);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the agent is still running";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(ticked);
}

// Starts `exe` as an agent with the test's environment.
pid_t start_agent(const fs::path& exe, std::vector<std::string> env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string path = exe.string();
    const char* argv[] = {path.c_str(), "--sync-agent", nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(path.c_str(), const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  return pid;
}

// One agent per data directory; an agent whose program was replaced starts
// the new one in its place at its next tick.
TEST_F(TempHome, ASecondAgentLeavesAndAReplacedProgramRestartsTheAgent) {
  const auto exe = home_ / "app" / "meklo";
  fs::create_directories(exe.parent_path());
  fs::copy_file(MEKLO_EXE, exe);
  auto env = base_env();
  env.push_back("MEKLO_AGENT_PERIOD=1");
  const pid_t first = start_agent(exe, env);
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& l : log_lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  // Bounds on waits for the agent's own lines, not pauses.
  auto wait_for = [&](const std::string& text, size_t times) {
    for (int i = 0; i < 600 && count(text) < times; ++i) ::usleep(100'000);
    return count(text) >= times;
  };
  ASSERT_TRUE(wait_for("sync agent tick complete", 1));

  EXPECT_EQ(meklo_.run({"--sync-agent"}, env), 0);
  EXPECT_EQ(count("another sync agent is running; this one exits"), 1u);

  // An update's rename over the program.
  const auto staged = exe.parent_path() / ".meklo.new";
  fs::copy_file(MEKLO_EXE, staged);
  fs::rename(staged, exe);
  EXPECT_TRUE(wait_for("sync agent's program was replaced; starting the new one", 1));
  EXPECT_TRUE(wait_for("sync agent tick complete", count("sync agent tick complete") + 1));
  std::error_code ec;
  const auto running = fs::read_symlink(fmt::format("/proc/{}/exe", first), ec);
  EXPECT_EQ(running, exe) << "the same process now runs the new file";
  int status = 0;
  EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the agent is still running";
  ::kill(first, SIGKILL);
  ::waitpid(first, &status, 0);
}

TEST_F(TempHome, NoDataDirectoryIsFatal) {
  EXPECT_EQ(run({"--sync-once"}, {"XDG_DATA_HOME=relative"}), 101);
}

}  // namespace
