// Runs the built executable in a temporary HOME and data directory.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "meklo-proc-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(home_); }

  // Runs meklo with `args` and the given environment only; returns the exit status.
  int run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(MEKLO_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(MEKLO_EXE, argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<std::string> base_env() const {
    return {"HOME=" + home_.string(), "XDG_DATA_HOME=" + home_.string(), "TZ=Asia/Tokyo"};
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

  fs::path home_;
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
  EXPECT_NE(lines.back().find("sync once complete"), std::string::npos);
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
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--sync-once"},
                                               std::vector<std::string>{"--sync-agent"},
                                               std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "gui" : args.front());
    EXPECT_EQ(run(args, base_env()), 1);
  }
}

TEST_F(TempHome, EveryModeAppendsToOneFile) {
  struct Case {
    std::vector<std::string> args;
    std::string tag;
  };
  const Case cases[] = {{{"--sync-once"}, "sync-once"}, {{"--sync-agent"}, "sync-agent"}, {{}, "gui"},
                        {{"--sync-once", "--sync-agent"}, "sync-agent"}};
  size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_EQ(run(c.args, base_env()), 0);
    auto lines = log_lines();
    size_t seen = 0;
    for (const auto& l : lines) seen += l.find(" starting") != std::string::npos;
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
  EXPECT_TRUE(fs::exists(home_ / "meklo/log/meklo.log"));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(TempHome, NoDataDirectoryIsFatal) {
  EXPECT_EQ(run({"--sync-once"}, {"XDG_DATA_HOME=relative"}), 101);
}

}  // namespace
