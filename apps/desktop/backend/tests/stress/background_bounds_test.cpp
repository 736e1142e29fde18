// A change of thousands of cards while the API host takes every request and
// answers none: the process stays within a few threads and descriptors, the
// commands that wait on the server still reach it at once, the local
// commands answer at once, and when the host answers again every change
// reaches it exactly once. Once more under a limit of 1,024 open files.
//
// Short under ./dev test (300 cards changed, 300 deleted, 50 grades); the
// full 3,000, 3,000 and 200 under ./dev stress (MEKLO_STRESS_FULL), or
// MEKLO_BOUNDS_CARDS cards each. The figures go to the test's output.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "devserver_process.hpp"
#include "kavren/account.hpp"
#include "kavren/dict/store.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/models/card.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "support/command_fakes.hpp"
#include "support/uuid.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/test_hooks.hpp"

namespace {

using namespace std::chrono_literals;
using support_testing::must;
namespace commands = meklo_lib::commands;
using Clock = std::chrono::steady_clock;

constexpr auto COMMAND_START = 1s;
constexpr auto PROMPT = 60s;
constexpr int ENTRIES = 50;
constexpr int ADDED_THREADS = 20;
constexpr int ADDED_DESCRIPTORS = 100;

int cards_per_change() {
  if (const char* text = std::getenv("MEKLO_BOUNDS_CARDS")) return std::max(1, std::atoi(text));
  return std::getenv("MEKLO_STRESS_FULL") ? 3'000 : 300;
}
int grades() { return std::getenv("MEKLO_STRESS_FULL") ? 200 : 50; }

// The API host as the program sees it: every request passes on to the
// development server, but while the host is silent each is taken and held
// unanswered. It notes when each request arrived and what it passed on.
class HoldingHost {
 public:
  explicit HoldingHost(uint16_t upstream) : upstream_(upstream) {
    // More threads than requests it ever holds at once after the bounds: an
    // arrival is noted when a thread takes the connection.
    server_.new_task_queue = [] { return new httplib::ThreadPool(48); };
    const auto pass = [this](const httplib::Request& req, httplib::Response& res) { this->pass(req, res); };
    server_.Get(".*", pass);
    server_.Post(".*", pass);
    server_.Put(".*", pass);
    server_.Patch(".*", pass);
    server_.Delete(".*", pass);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HoldingHost() {
    answer_again();
    server_.stop();
  }

  // Its threads start with the first request: one that passes at once, so
  // that they count as the idle process's.
  void start_silent() {
    httplib::Client warm("127.0.0.1", port_);
    (void)warm.Get("/_dev/status");
    std::lock_guard lock(mutex_);
    silent_ = true;
  }

  [[nodiscard]] std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  [[nodiscard]] int port() const { return port_; }

  void answer_again() {
    {
      std::lock_guard lock(mutex_);
      silent_ = false;
    }
    changed_.notify_all();
  }

  struct Arrival {
    std::string method;
    std::string path;
    Clock::time_point at;
  };
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  // Bounded: waits until `done` holds over the arrivals.
  template <class Done>
  bool wait_for(Done&& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PROMPT, [&] { return done(arrivals_); });
  }
  // "METHOD path" of every request answered by the server behind, counted.
  std::map<std::string, int> passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  void pass(const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(mutex_);
      arrivals_.push_back({req.method, req.path, Clock::now()});
      changed_.notify_all();
      changed_.wait(lock, [&] { return !silent_; });
    }
    httplib::Client upstream("127.0.0.1", upstream_);
    upstream.set_read_timeout(PROMPT);
    httplib::Request forwarded;
    forwarded.method = req.method;
    forwarded.path = req.target;
    for (const auto& [name, value] : req.headers) {
      if (name == "Host" || name == "Content-Length" || name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) {
        continue;
      }
      forwarded.headers.emplace(name, value);
    }
    forwarded.body = req.body;
    auto answer = upstream.send(forwarded);
    if (!answer) {
      res.status = 502;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++passed_[fmt::format("{} {}", req.method, req.path)];
    }
    res.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
      if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
      res.headers.emplace(name, value);
    }
    res.body = answer->body;
  }

  uint16_t upstream_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool silent_ = false;
  std::vector<Arrival> arrivals_;
  std::map<std::string, int> passed_;
  httplib::Server server_;
  std::jthread thread_;
};

int threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The socket inodes of this process's TCP connections on a port of the
// test's host, which in the program would live in another process.
std::set<std::string> host_side_sockets(int port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto local_port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (local_port == port) out.insert(inode);
    }
  }
  return out;
}

// The process's open descriptors less the host's side of its connections.
int program_descriptors(int host_port) {
  const auto host = host_side_sockets(host_port);
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[128] = {};
      const auto path = fmt::format("/proc/self/fd/{}", e->d_name);
      const auto len = ::readlink(path.c_str(), target, sizeof target - 1);
      const std::string_view link(target, len > 0 ? static_cast<size_t>(len) : 0);
      if (link.starts_with("socket:[") && host.contains(std::string(link.substr(8, link.size() - 9)))) continue;
      ++n;
    }
    ::closedir(d);
  }
  return n - 1;  // the directory stream's own
}

// An installer that holds the install until released, noting when it began.
class HeldInstall final : public commands::Updater {
 public:
  commands::UpdateStatus status() const override { return {}; }
  support::Result<void> install() override {
    std::unique_lock lock(mutex_);
    started_ = Clock::now();
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return support::Error("no update is ready to install");
  }
  std::optional<Clock::time_point> started() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, PROMPT, [&] { return started_.has_value(); });
    return started_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> started_;
  bool released_ = false;
};

// Answers by command, with the time each took from its dispatch.
class Answers {
 public:
  commands::Respond respond(std::string name) {
    const auto sent = Clock::now();
    return [this, sent, name = std::move(name)](commands::Answer answer) {
      std::lock_guard lock(mutex_);
      got_.push_back({name, Clock::now() - sent, std::move(answer)});
      changed_.notify_all();
    };
  }
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PROMPT, [&] { return got_.size() >= count; });
  }
  struct Got {
    std::string name;
    Clock::duration took;
    commands::Answer answer;
  };
  std::vector<Got> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Got> got_;
};

std::string ids_json(const std::vector<std::string>& ids) {
  nlohmann::json list = ids;
  return list.dump();
}

// What ran in the background: the pushes of cards and reviews.
bool is_push(const HoldingHost::Arrival& a) {
  return a.path.find("/cards/") != std::string::npos || a.path.ends_with("/reviews");
}

struct Figures {
  int threads = 0;
  int descriptors = 0;
};

void run_scenario(const std::string& name) {
  const int n = cards_per_change();
  const int g = grades();
  support_testing::TempDir data{"devserver"};
  devserver_testing::DevserverProcess server{data.path()};
  zintral::test_hooks::install({.api_base = fmt::format("http://127.0.0.1:{}", server.port())});
  const std::string token = devserver_testing::sign_in(server, "reader@meklo.test");
  const std::string user_id = must(zintral::get_account({token})).id.to_string();

  kavren::testing::TempDir dir;
  auto store = kavren::testing::open_store(dir, 4);
  (void)must(kavren::account::create_account(store, {user_id, "reader@meklo.test", "reader", token}));
  std::vector<std::string> changed, deleted, graded;
  {
    auto conn = must(store.get());
    must(conn->execute_batch("BEGIN"));
    for (int e = 1; e <= ENTRIES; ++e) {
      must(kavren::dict::create_entry_from_cendra_entry(*conn, kavren::testing::small_entry(e, fmt::format("語{}", e))));
    }
    // Every card synced: only what the test changes is dirty.
    for (int i = 0; i < 2 * n + g; ++i) {
      auto c = kavren::models::card::new_card();
      c.user_id = user_id;
      c.entry_id = kavren::testing::entry_uuid(i % ENTRIES + 1);
      c.synced_at = c.updated_at;
      auto stored = must(kavren::models::card::insert_card(*conn, c));
      (i < n ? changed : i < 2 * n ? deleted : graded).push_back(stored.id);
    }
    must(conn->execute_batch("COMMIT"));
  }
  // The graded cards are on the server already, as synced cards are: their
  // reviews go out beside their own push.
  for (const auto& id : graded) {
    auto conn = must(store.get());
    (void)must(zintral::update_card({token}, kavren::flash::replicator::card_params(
                                               must(kavren::models::card::find_card(*conn, id)))));
  }

  // The host never answers: each request waits out its silence window.
  auto host = std::make_unique<HoldingHost>(server.port());
  host->start_silent();
  zintral::test_hooks::install({.api_base = host->origin()});
  auto runtime = must(support::Runtime::create({.worker_threads = 2}));
  auto install = std::make_shared<HeldInstall>();
  auto app = std::make_shared<commands::testing::FakeApp>();
  app->register_store(store);
  app->register_updater(install);
  // A sign-in under way, so that the code goes to the server.
  auto pending = std::make_shared<commands::PendingLoginState>();
  pending->replace({"state", "verifier"});
  app->register_pending_login(pending);
  const commands::CommandDispatcher dispatcher(commands::Services{app, runtime, "http://web.test"});

  const Figures idle{threads(), program_descriptors(host->port())};
  Figures peak = idle;
  const auto sample = [&] {
    peak.threads = std::max(peak.threads, threads());
    peak.descriptors = std::max(peak.descriptors, program_descriptors(host->port()));
  };

  Answers changes;
  dispatcher.dispatch({"set_cards_status", fmt::format(R"({{"cardIds":{},"status":"known"}})", ids_json(changed)),
                       changes.respond("set_cards_status"), nullptr});
  ASSERT_TRUE(changes.wait_for(1));
  sample();
  dispatcher.dispatch({"delete_cards", fmt::format(R"({{"cardIds":{}}})", ids_json(deleted)),
                       changes.respond("delete_cards"), nullptr});
  ASSERT_TRUE(changes.wait_for(2));
  sample();
  for (const auto& id : graded) {
    dispatcher.dispatch({"grade_card",
                         fmt::format(R"({{"cardId":"{}","correct":true,"context":{{"duration_ms":900,"mode":"flip"}}}})", id),
                         changes.respond("grade_card"), nullptr});
  }
  ASSERT_TRUE(changes.wait_for(2 + graded.size()));
  sample();
  for (const auto& got : changes.got()) ASSERT_TRUE(got.answer.ok) << got.name << ": " << got.answer.json;

  // The commands that wait on the server, one of each, beside all that.
  constexpr const char* SESSION = R"({"id":"22222222-2222-4222-8222-222222222222","holder":"tab-a","activeMs":5})";
  const std::vector<std::pair<std::string, std::string>> server_commands{
      {"heartbeat_review_session", SESSION},
      {"get_review_session", R"({"readerLocalDate":"2025-01-01"})"},
      {"fetch_and_update_account", "{}"},
      {"update_account", R"({"timeZone":"Asia/Tokyo"})"},
      {"create_feedback_report",
       R"({"feedbackReport":{"entry_id":"0b0e6c1a-4d1e-4b6f-9a57-3c1d2e4f5a6b","issue":"audio","notes":null}})"},
      {"submit_login_code", R"({"code":"abc"})"},
  };
  Answers waiting;
  const auto asked = Clock::now();
  for (const auto& [command, args] : server_commands) dispatcher.dispatch({command, args, waiting.respond(command), nullptr});
  dispatcher.dispatch({"install_update", "{}", waiting.respond("install_update"), nullptr});
  const auto reached = [&](const std::vector<HoldingHost::Arrival>& all) {
    return std::count_if(all.begin(), all.end(), [&](const auto& a) { return a.at >= asked && !is_push(a); }) >=
           static_cast<std::ptrdiff_t>(server_commands.size());
  };
  const bool commands_reached = host->wait_for(reached);
  const auto install_started = install->started();

  Answers local;
  const std::vector<std::string> local_commands{"count_cards", "list_cards_for_review", "get_settings",
                                                "get_account", "get_review_stats",     "list_dictionaries"};
  for (const auto& command : local_commands) dispatcher.dispatch({command, "{}", local.respond(command), nullptr});
  const bool local_answered = local.wait_for(local_commands.size());
  // A descriptor can still be opened at the height of it all.
  const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare >= 0) ::close(spare);
  sample();

  const auto arrivals = host->arrivals();
  EXPECT_TRUE(waiting.got().empty()) << "a server command answered while its host was silent";
  host->answer_again();
  install->release();
  const bool released = waiting.wait_for(server_commands.size() + 1);
  const bool settled = runtime->wait_idle_for(PROMPT * 10);
  const auto passed = host->passed();
  runtime->shutdown();
  host.reset();
  zintral::test_hooks::clear();

  const Figures added{peak.threads - idle.threads, peak.descriptors - idle.descriptors};
  std::cout << fmt::format("[{}] {} cards changed, {} deleted, {} grades: threads {} idle, {} at most (+{}); "
                           "descriptors {} idle, {} at most (+{})\n",
                           name, n, n, g, idle.threads, peak.threads, added.threads, idle.descriptors,
                           peak.descriptors, added.descriptors);
  EXPECT_LT(added.threads, ADDED_THREADS);
  EXPECT_LT(added.descriptors, ADDED_DESCRIPTORS);
  EXPECT_GE(spare, 0) << "no descriptor could be opened";

  ASSERT_TRUE(commands_reached) << "the commands that wait on the server never reached it";
  std::vector<Clock::duration> starts;
  for (const auto& a : arrivals) {
    if (a.at >= asked && !is_push(a)) starts.push_back(a.at - asked);
  }
  ASSERT_GE(starts.size(), server_commands.size());
  std::cout << fmt::format("[{}] the server commands reached the host within {} ms, install_update started within "
                           "{} ms\n",
                           name,
                           std::chrono::duration_cast<std::chrono::milliseconds>(starts[server_commands.size() - 1]).count(),
                           install_started ? std::chrono::duration_cast<std::chrono::milliseconds>(*install_started - asked).count() : -1);
  for (size_t i = 0; i < server_commands.size(); ++i) {
    EXPECT_LT(starts[i], COMMAND_START) << "server command " << i << " reached the host after "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(starts[i]).count()
                                        << " ms";
  }
  ASSERT_TRUE(install_started.has_value()) << "install_update never started";
  EXPECT_LT(*install_started - asked, COMMAND_START);

  ASSERT_TRUE(local_answered) << "the local commands never answered";
  for (const auto& got : local.got()) {
    EXPECT_TRUE(got.answer.ok) << got.name << ": " << got.answer.json;
    EXPECT_LT(got.took, COMMAND_START) << got.name;
  }
  EXPECT_TRUE(released) << "the server commands never answered once their host did";
  ASSERT_TRUE(settled) << "the pushes never settled";

  // Every change reached the server, each once.
  auto conn = must(store.get());
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM cards WHERE synced_at IS NULL")), 0);
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM cards WHERE deleted_at IS NOT NULL")), 0);
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM cards")), n + g);
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM reviews WHERE synced_at IS NULL")), 0);
  int twice = 0;
  int missing = 0;
  const auto once = [&](const std::string& method, const std::string& id) {
    auto at = passed.find(fmt::format("{} /cards/{}", method, id));
    const int count = at == passed.end() ? 0 : at->second;
    if (count == 0) ++missing;
    if (count > 1) ++twice;
  };
  for (const auto& id : changed) once("PUT", id);
  for (const auto& id : graded) once("PUT", id);
  for (const auto& id : deleted) once("DELETE", id);
  EXPECT_EQ(missing, 0) << "changes that never reached the server";
  EXPECT_EQ(twice, 0) << "changes pushed more than once";
}

TEST(BackgroundBounds, ThousandsOfCardsChangedWhileTheHostIsSilentStayWithinBounds) {
  run_scenario("open files as given");
}

TEST(BackgroundBounds, TheSameUnderALimitOf1024OpenFiles) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = std::min<rlim_t>(before.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  run_scenario("at most 1,024 open files");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
