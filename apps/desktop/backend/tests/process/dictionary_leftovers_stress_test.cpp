// kill -9 of a one-shot sync at random moments of each file's life beside
// the dictionary (a body arriving, a damaged copy set aside, a stand-in of a
// process, a replacement waiting), then one healthy pass: nothing is left
// beside the store but its two databases, their logs, the log folder and the
// agent's lock.
// 2 kills a case; 20 under ./dev stress (MEKLO_STRESS_FULL), or MEKLO_STRESS_KILLS.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "devserver_process.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "meklo_run.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using meklo_testing::MekloHome;
using support_testing::must;

int kill_runs() {
  if (const char* text = std::getenv("MEKLO_STRESS_KILLS")) return std::max(1, std::atoi(text));
  return std::getenv("MEKLO_STRESS_FULL") ? 20 : 2;
}

void damage_first_page(const fs::path& path) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.write(std::string(4096, 'x').data(), 4096);
}

// Another process of this program (an agent of its own home, with no server)
// with the file open until the end of the scope: the scan counts only this
// program's processes.
class Holder {
 public:
  explicit Holder(const fs::path& path) {
    const auto env = own_.env("http://127.0.0.1:9");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Left open across the exec.
      if (::open(path.c_str(), O_RDONLY) < 0) ::_exit(1);
      const int err = ::open((own_.home() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(MEKLO_EXE), const_cast<char*>("--sync-agent"), nullptr};
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(MEKLO_EXE, argv.data(), envp.data());
      ::_exit(127);
    }
    // Until the child has the file open, the run would find it free.
    for (int i = 0; i < 500 && !holds(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  bool holds(const fs::path& path) const {
    std::error_code ec;
    const auto proc = "/proc/" + std::to_string(pid_);
    if (fs::read_symlink(proc + "/exe", ec) != fs::weakly_canonical(MEKLO_EXE)) return false;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (fs::read_symlink(it->path(), ec) == path) return true;
    }
    return false;
  }
  MekloHome own_;
  pid_t pid_ = -1;
};

std::vector<std::string> beside_the_store(const fs::path& data) {
  // user.db.lock: every open of the user database holds it shared.
  static const std::set<std::string> store{"user.db",           "user.db-wal",       "user.db-shm", "user.db.lock",
                                           "dictionary.db",     "dictionary.db-wal", "dictionary.db-shm",
                                           "log",               "sync-agent.lock"};
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data)) {
    const auto name = entry.path().filename().string();
    if (!store.contains(name)) left.push_back(name);
  }
  return left;
}

struct Case {
  const char* name;
  // What the run meets at its start; may hand back a process that holds
  // the dictionary for the length of the run.
  std::function<std::unique_ptr<Holder>(const fs::path& data)> before;
};

TEST(SyncOnceKilledBesideTheDictionary, LeavesNothingAfterTheNextHealthyPass) {
  support_testing::TempDir server_data;
  devserver_testing::DevserverProcess server(server_data.path());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  const auto outdated = [](const fs::path& data) -> std::unique_ptr<Holder> {
    auto store = must(kavren::db::init_device(data, 1));
    auto conn = must(store.get());
    must(conn->execute("PRAGMA dict.user_version = 5"));
    return nullptr;
  };
  const Case cases[] = {
      {"a body arriving and its install", outdated},
      {"a dictionary damaged in its first page, set aside",
       [](const fs::path& data) -> std::unique_ptr<Holder> {
         damage_first_page(data / "dictionary.db");
         return nullptr;
       }},
      {"a damaged dictionary another process holds: a stand-in and a replacement waiting",
       [](const fs::path& data) {
         damage_first_page(data / "dictionary.db");
         return std::make_unique<Holder>(data / "dictionary.db");
       }},
  };
  std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));
  const auto seed = rng();
  rng.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MekloHome home;
    const auto env = home.env(base);
    ASSERT_EQ(home.run({"--sync-once"}, env), 0);
    // One run undisturbed: how long the case takes.
    auto took = std::chrono::steady_clock::duration{};
    {
      auto holder = c.before(home.data());
      const auto started = std::chrono::steady_clock::now();
      home.run({"--sync-once"}, env);
      took = std::chrono::steady_clock::now() - started;
    }
    ASSERT_EQ(home.run({"--sync-once"}, env), 0);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::uniform_int_distribution<int64_t> moment(0, millis);
    for (int i = 0; i < kill_runs(); ++i) {
      auto holder = c.before(home.data());
      const pid_t pid = home.spawn({"--sync-once"}, env);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
      ::kill(pid, SIGKILL);
      MekloHome::wait(pid);
    }
    ASSERT_EQ(home.run({"--sync-once"}, env), 0);
    EXPECT_EQ(beside_the_store(home.data()), std::vector<std::string>{});
    auto store = must(kavren::db::init_device(home.data(), 1));
    EXPECT_TRUE(must(kavren::dict::artifact::is_provisioned(store, store.health())));
  }
}

}  // namespace
