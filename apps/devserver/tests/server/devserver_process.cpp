#include "devserver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "../sample_sources.hpp"
#include "devserver/edict.hpp"
#include "devserver/frequency.hpp"
#include "devserver/server/text_codec.hpp"
#include "support_testing/must.hpp"
#include "zintral/endpoints.hpp"

extern char** environ;

namespace devserver_testing {

namespace {

namespace fs = std::filesystem;

// Samples and the dictionary built from them are shared by every test process
// of a build: building the dictionary is most of a server's start, and each
// test runs in a process of its own.
fs::path cache_root() { return fs::path(MEKLO_DEVSERVER_PATH).parent_path() / "devserver-sample-cache"; }

// Size and modification time: a rebuilt server or a changed system file gets
// a cache entry of its own.
std::string stat_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "none";
  return fmt::format("{}-{}{:09}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Serialises filling the cache across processes; released on destruction.
// Re-entrant within a process (filling one entry may fill another).
class CacheLock {
 public:
  CacheLock() : hold_(mutex()) {
    if (depth()++ > 0) return;
    fs::create_directories(cache_root());
    fd_ = ::open((cache_root() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock the devserver sample cache");
  }
  ~CacheLock() {
    if (--depth() == 0 && fd_ >= 0) ::close(fd_);
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  static std::recursive_mutex& mutex() {
    static std::recursive_mutex m;
    return m;
  }
  static int& depth() {
    static int d = 0;
    return d;
  }
  std::lock_guard<std::recursive_mutex> hold_;
  int fd_ = -1;
};

// `target` made once by `fill` (given a scratch path), published by rename so
// no reader ever sees half of it.
fs::path cached(const fs::path& target, const std::function<void(const fs::path&)>& fill) {
  if (fs::exists(target)) return target;
  CacheLock lock;
  if (fs::exists(target)) return target;
  const fs::path scratch = target.string() + fmt::format(".partial-{}", ::getpid());
  fs::remove_all(scratch);
  fill(scratch);
  fs::rename(scratch, target);
  return target;
}

}  // namespace

const std::filesystem::path& sample_edict(size_t stride) {
  static const fs::path path = [stride] {
    const auto dir = cache_root() / fmt::format("edict-{}-{}", stride, stat_key(devserver::edict::DEFAULT_PATH));
    return cached(dir, [stride](const fs::path& scratch) {
             fs::create_directories(scratch);
             std::ifstream in(std::string(devserver::edict::DEFAULT_PATH), std::ios::binary);
             std::ofstream out(scratch / "edict", std::ios::binary);
             std::string line;
             for (size_t i = 0; std::getline(in, line); ++i) {
               if (i % stride == 0) out << line << '\n';
             }
           }) /
           "edict";
  }();
  return path;
}

const std::filesystem::path& sample_wordnet_dir(size_t stride) {
  static const fs::path path = [stride] {
    const auto dir =
        cache_root() / fmt::format("wordnet-{}-{}", stride,
                                   stat_key(fs::path(devserver::wordnet::DEFAULT_DIR) / "index.noun"));
    return cached(dir, [stride](const fs::path& scratch) {
      devserver::testing::sample_wordnet(scratch, stride, {"cat", "go"});
    });
  }();
  return path;
}

DevserverProcess::DevserverProcess(std::filesystem::path data, std::vector<std::string> args,
                                   std::filesystem::path edict, bool seed)
    : data_(std::move(data)), args_(std::move(args)), edict_(std::move(edict)), seed_(seed) {
  start();
}

DevserverProcess::~DevserverProcess() { stop(); }

// The dictionary a server over the sample builds, taken from a server that
// built it once and stopped.
fs::path DevserverProcess::sample_dictionary() const {
  const auto dir = cache_root() / fmt::format("dictionary-{}-{}", edict_.parent_path().filename().string(),
                                              stat_key(MEKLO_DEVSERVER_PATH));
  return cached(dir, [this, &dir](const fs::path& scratch) {
    const fs::path data = scratch.string() + ".data";
    fs::remove_all(data);
    DevserverProcess(data, {}, edict_, false).stop();
    fs::rename(data / "dictionary", scratch);
    fs::remove_all(data);
    // The dictionaries of earlier server builds go: one per build would pile up.
    const std::string prefix = fmt::format("dictionary-{}-", edict_.parent_path().filename().string());
    for (const auto& old : fs::directory_iterator(cache_root())) {
      const std::string name = old.path().filename().string();
      if (name.starts_with(prefix) && name.find(".partial") == std::string::npos && old.path() != dir) {
        std::error_code ignored;
        fs::remove_all(old.path(), ignored);
      }
    }
  });
}

void DevserverProcess::start() {
  if (seed_ && edict_ == sample_edict() && !fs::exists(data_ / "dictionary")) {
    fs::create_directories(data_);
    fs::copy(sample_dictionary(), data_ / "dictionary", fs::copy_options::recursive);
  }
  // The sample's English side is a WordNet sample; the whole IPAdic would
  // make every start slow, so the sample keeps EDICT's order for its ranks.
  std::vector<std::string> argv{MEKLO_DEVSERVER_PATH, "--port",   "0",          "--data",
                                data_.string(),       "--edict",  edict_.string(), "--test-mode",
                                "--dictionary-first"};
  if (edict_ == devserver::edict::DEFAULT_PATH) {
    argv.insert(argv.end(), {"--ipadic", std::string(devserver::frequency::IPADIC_DIR), "--wordnet",
                             std::string(devserver::wordnet::DEFAULT_DIR)});
  } else {
    argv.insert(argv.end(), {"--ipadic", "", "--kanjidic", "", "--wordnet", sample_wordnet_dir().string()});
  }
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> env{"MEKLO_LOG=warn"};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("MEKLO_LOG=")) env.emplace_back(*e);
  }
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(fmt::format("cannot start {}", cargv[0]));
  }
  // The first line is the address; a bound on the wait (the whole of EDICT
  // takes minutes on a busy machine), not a pause.
  std::string line;
  char c = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 900'000) <= 0 || ::read(fds[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(fds[0]);
  auto colon = line.rfind(':');
  if (!line.starts_with("http://127.0.0.1:") || colon == std::string::npos) {
    stop();
    throw std::runtime_error(fmt::format("meklo-devserver did not print its address (got \"{}\")", line));
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

void DevserverProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

httplib::Client DevserverProcess::raw() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_follow_location(false);
  return client;
}

int DevserverProcess::dev_post(const std::string& path, const std::string& json) const {
  auto res = raw().Post(path, json, "application/json");
  return res ? res->status : -1;
}

Verifier make_verifier() {
  Verifier v;
  v.verifier = devserver::server::random_token(32);
  v.challenge = devserver::server::base64url(devserver::server::sha256(v.verifier));
  return v;
}

std::string authorize(const DevserverProcess& server, const std::string& email, const Verifier& pair) {
  const std::string state = devserver::server::random_token(32);
  httplib::Params query{{"state", state}, {"challenge", pair.challenge}, {"email", email}};
  auto res = server.raw().Get("/authorize", query, httplib::Headers{});
  if (!res || res->status != 302) return {};
  auto location = res->get_header_value("Location");
  const std::string prefix = "meklo://auth?code=";
  const std::string tail = "&state=" + state;
  if (!location.starts_with(prefix) || !location.ends_with(tail)) return {};
  return location.substr(prefix.size(), location.size() - prefix.size() - tail.size());
}

std::string sign_in(const DevserverProcess& server, const std::string& email) {
  auto pair = make_verifier();
  auto code = authorize(server, email, pair);
  if (code.empty()) throw std::runtime_error("no code from /authorize");
  return support_testing::must(zintral::exchange_login_code({}, code, pair.verifier)).token;
}

}  // namespace devserver_testing
