#include "devserver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "../sample_sources.hpp"
#include "devserver/edict.hpp"
#include "devserver/server/text_codec.hpp"
#include "support_testing/must.hpp"
#include "zintral/endpoints.hpp"

extern char** environ;

namespace devserver_testing {

const std::filesystem::path& sample_edict(size_t stride) {
  static const std::filesystem::path path = [stride] {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("meklo-devserver-edict-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto out_path = dir / "edict";
    std::ifstream in(std::string(devserver::edict::DEFAULT_PATH), std::ios::binary);
    std::ofstream out(out_path, std::ios::binary);
    std::string line;
    for (size_t i = 0; std::getline(in, line); ++i) {
      if (i % stride == 0) out << line << '\n';
    }
    return out_path;
  }();
  return path;
}

const std::filesystem::path& sample_wordnet_dir(size_t stride) {
  static const std::filesystem::path path = [stride] {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("meklo-devserver-wordnet-{}", ::getpid());
    devserver::testing::sample_wordnet(dir, stride, {"cat", "go"});
    return dir;
  }();
  return path;
}

DevserverProcess::DevserverProcess(std::filesystem::path data, std::vector<std::string> args,
                                   std::filesystem::path edict)
    : data_(std::move(data)), args_(std::move(args)), edict_(std::move(edict)) {
  start();
}

DevserverProcess::~DevserverProcess() { stop(); }

void DevserverProcess::start() {
  // The sample's English side is a WordNet sample; the whole IPAdic would
  // make every start slow, so the sample keeps EDICT's order for its ranks.
  std::vector<std::string> argv{MEKLO_DEVSERVER_PATH, "--port",   "0",          "--data",
                                data_.string(),       "--edict",  edict_.string(), "--test-mode",
                                "--dictionary-first"};
  if (edict_ == devserver::edict::DEFAULT_PATH) {
    argv.insert(argv.end(), {"--ipadic", std::string(devserver::frequency::IPADIC_DIR), "--wordnet",
                             std::string(devserver::wordnet::DEFAULT_DIR)});
  } else {
    argv.insert(argv.end(), {"--ipadic", "", "--wordnet", sample_wordnet_dir().string()});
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
  return support_testing::must(zintral::exchange_login_code(code, pair.verifier)).token;
}

}  // namespace devserver_testing
