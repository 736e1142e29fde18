// The built meklo as the process tests run it: in a temporary HOME, with an
// environment of the test's choosing, waited for or killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace meklo_testing {

namespace fs = std::filesystem;

// Nothing listens on the discard port: every request fails at once.
inline constexpr const char* UNREACHABLE = "MEKLO_API_BASE=http://127.0.0.1:9";

class MekloHome {
 public:
  MekloHome() {
    std::string tmpl = (fs::temp_directory_path() / "meklo-proc-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
  }
  ~MekloHome() { fs::remove_all(home_); }
  MekloHome(const MekloHome&) = delete;
  MekloHome& operator=(const MekloHome&) = delete;

  [[nodiscard]] const fs::path& home() const { return home_; }
  [[nodiscard]] fs::path data() const { return home_ / "meklo"; }

  std::vector<std::string> env(const std::string& api_base) const {
    return {"HOME=" + home_.string(), "XDG_DATA_HOME=" + home_.string(), "MEKLO_API_BASE=" + api_base,
            "MEKLO_LOG=info"};
  }

  // Where the runs' standard streams go instead (a file that takes no
  // write, say); empty: standard error to stderr.txt in the home.
  fs::path standard_streams;

  // Starts meklo (or the build MEKLO_TABLE_EXE names, to compare two
  // builds); standard error goes to stderr.txt in the home.
  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
    const char* exe = std::getenv("MEKLO_TABLE_EXE") ? std::getenv("MEKLO_TABLE_EXE") : MEKLO_EXE;
    pid_t pid = ::fork();
    if (pid == 0) {
      const fs::path to = standard_streams.empty() ? home_ / "stderr.txt" : standard_streams;
      int err = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      if (err >= 0 && !standard_streams.empty()) ::dup2(err, 1);
      std::vector<char*> argv{const_cast<char*>(exe)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(exe, argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  static int wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int run(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
    return wait(spawn(args, env));
  }

  // The exit status of a run that must end within `limit`; a run still going
  // then is killed and counts as TIMED_OUT.
  static constexpr int TIMED_OUT = -1;
  int run_within(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 std::chrono::seconds limit) const {
    const pid_t pid = spawn(args, env);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        wait(pid);
        return TIMED_OUT;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  [[nodiscard]] std::vector<std::string> log_lines() const {
    std::ifstream in(data() / "log/meklo.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  [[nodiscard]] size_t count_in_log(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  fs::path home_;
};

}  // namespace meklo_testing
