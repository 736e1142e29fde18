/*
 * Sends error events and stored crash reports to a Sentry address from one background thread. init
 * parses the address, starts the client, installs the fatal handlers and queues the reports left
 * on disk; capture_error adds events to the same queue, and the sending thread posts them through
 * libcurl. The client is shared through g_running under g_mutex, and the free functions copy its
 * pointer out before using it. Releasing the Guard that init returned takes the handlers down,
 * then stops the thread, then cleans up curl.
 */
#include "meklo_lib/crash_report.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "meklo_lib/config.hpp"
#include "meklo_lib/crash_report/event.hpp"
#include "meklo_lib/crash_report/fatal.hpp"
#include "meklo/build_settings.hpp"
#include "support/log.hpp"

namespace meklo_lib::crash_report {
namespace {

constexpr std::string_view TARGET = "meklo_lib::crash_report";
constexpr std::string_view SPOOL_SUFFIX = ".envelope";
// Crash loops while offline must not fill the disk: older reports go first.
constexpr std::size_t SPOOL_LIMIT = 20;
// Events waiting in memory beyond this are dropped rather than piled up.
constexpr std::size_t QUEUE_LIMIT = 64;
// The connect limit runs inside the request limit: an unreachable host fails after 10 seconds, a
// transfer as a whole after 30.
constexpr long REQUEST_TIMEOUT_MS = 30000;
constexpr long CONNECT_TIMEOUT_MS = 10000;

// The cast is needed because passing a negative char to isalnum is undefined.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool all_of(std::string_view s, auto pred) { return std::all_of(s.begin(), s.end(), pred); }

// The message says what is wrong without quoting the address, which contains the key.
support::Error dsn_error(std::string_view what) {
  return support::Error(fmt::format("crash-report address {}", what));
}

// Decides the fate of a spool file: Delivered and Rejected are final and delete it, Failed and
// Aborted leave it for a later start.
enum class Outcome { Delivered, Rejected, Failed, Aborted };

// Carries one of two things: a spool file to send, or a function that builds the body. The sending
// thread looks at spool_file first and calls make_body only without one.
struct Item {
  std::function<std::string()> make_body;  // built on the sending thread
  std::optional<std::filesystem::path> spool_file;
};

class Client {
 public:
  Client(Dsn dsn, EventBase base) : url_(dsn.envelope_url()), auth_(auth_header(dsn)), base_(std::move(base)) {
    // The multi handle must exist before the thread starts, since the thread uses it without a
    // lock.
    multi_ = curl_multi_init();
    sender_ = std::thread([this] { run(); });
  }
  ~Client() {
    shutdown(std::chrono::milliseconds(0));
    // Freed only after shutdown has joined the thread that uses it.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  [[nodiscard]] const EventBase& base() const { return base_; }

  void enqueue(Item item) {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= QUEUE_LIMIT) return;
    queue_.push_back(std::move(item));
    // The sending thread and the callers of flush wait on the same condition variable, so waking
    // just one could wake the wrong one.
    cv_.notify_all();
  }

  // Waits until nothing is pending or the timeout has passed.
  void flush(std::chrono::milliseconds timeout) {
    // On the sending thread the item in flight is its own caller, so waiting for it could only run
    // into the timeout.
    if (std::this_thread::get_id() == sender_.get_id()) return;
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last item has left it while it is still being posted.
    cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !in_flight_; });
  }

  // Gives pending items up to the timeout, then abandons the rest; spool files among them stay on
  // disk. A second call finds the thread already joined and returns.
  void shutdown(std::chrono::milliseconds timeout) {
    if (!sender_.joinable()) return;
    flush(timeout);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      abort_ = true;
      cv_.notify_all();
    }
    // The sending thread may be asleep in curl_multi_poll, which the condition variable does not
    // reach. abort_ is set before this, so the woken loop sees it.
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    sender_.join();
  }

  void add_breadcrumb(std::string_view category, std::string_view message) {
    std::lock_guard lock(crumbs_mutex_);
    nlohmann::json crumb = {{"timestamp", now_seconds()}, {"category", category}, {"message", message}};
    if (crumbs_.size() < MAX_BREADCRUMBS) {
      crumbs_.push_back(std::move(crumb));
    } else {
      crumbs_[crumbs_next_] = std::move(crumb);
    }
    // The next slot to write. It also advances while the vector is still filling, and so is back
    // at 0 just when the limit is reached and overwriting begins.
    crumbs_next_ = (crumbs_next_ + 1) % MAX_BREADCRUMBS;
  }

  // Oldest first. When dying, a crash may have left the lock held: then none.
  nlohmann::json breadcrumbs(bool wait = true) {
    std::unique_lock lock(crumbs_mutex_, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return nlohmann::json::array();
    }
    auto out = nlohmann::json::array();
    // Once full, the next slot to be overwritten holds the oldest entry. With a limit of 3 and
    // four entries added, the fourth sits in slot 0 and the next slot is 1, so the order read is
    // 1, 2, 0.
    std::size_t start = crumbs_.size() < MAX_BREADCRUMBS ? 0 : crumbs_next_;
    for (std::size_t i = 0; i < crumbs_.size(); ++i) out.push_back(crumbs_[(start + i) % crumbs_.size()]);
    return out;
  }

 private:
  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Aborting leaves even a filled queue behind; an empty queue at this point means the
        // client is stopping.
        if (abort_ || queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so flush cannot see an empty queue and nothing in
        // flight while an item is being handled.
        in_flight_ = true;
      }
      // An exception leaving a thread's function would end the process, and in_flight_ would not
      // be reset below.
      try {
        if (item.spool_file) {
          send_spool_file(*item.spool_file);
        } else {
          std::string body = item.make_body();
          // An empty body is not posted and counts as Rejected.
          auto outcome = body.empty() ? Outcome::Rejected : post(body);
          if (outcome == Outcome::Failed || outcome == Outcome::Rejected) {
            LOG_DEBUG(TARGET, "error event not delivered");
          }
        }
      } catch (const std::exception& e) {
        LOG_DEBUG(TARGET, "error event not built: {}", e.what());
      }
      std::lock_guard lock(mutex_);
      in_flight_ = false;
      cv_.notify_all();
    }
  }

  // The lock keeps two processes starting together from sending one report
  // twice; a file already unlinked was sent by the other.
  void send_spool_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    // The lock attempt does not wait: a file held by another process is being sent there. The link
    // count is read after locking, because the other process may have sent and unlinked the file
    // between the open and the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
      ::close(fd);
      return;
    }
    std::string body;
    char chunk[8192];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof(chunk))) > 0) body.append(chunk, static_cast<std::size_t>(n));
    // A read error leaves n at -1, and the partial body is then not posted; at the end of the file
    // n is 0.
    auto outcome = n < 0 ? Outcome::Failed : post(body);
    // A rejected report would be rejected again at every start.
    if (outcome == Outcome::Delivered || outcome == Outcome::Rejected) ::unlink(path.c_str());
    if (outcome == Outcome::Failed) LOG_DEBUG(TARGET, "crash report not delivered; kept for the next start");
    ::close(fd);
  }

  // Reports the whole chunk as taken, since a smaller count would make curl fail the transfer.
  // Without a callback curl would write the reply to standard output.
  static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

  // Called only on the sending thread, so multi_ serves one transfer at a time. The caller's body
  // must outlive the call's transfer, because curl keeps a pointer to it and not a copy.
  Outcome post(const std::string& body) {
    if (multi_ == nullptr) return Outcome::Failed;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return Outcome::Failed;
    std::string auth = "X-Sentry-Auth: " + auth_;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    // A header name with nothing after it removes the "Expect: 100-continue" that curl may add to
    // larger posts.
    headers = curl_slist_append(headers, "Expect:");
    std::string agent = fmt::format("meklo/{}", meklo::build_settings::VERSION);
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    // With the size given, curl does not look for a terminating zero, so a body containing one is
    // sent whole.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Client::discard);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);

    // Stays Failed unless a status below says otherwise, which covers a failing multi call and a
    // broken transfer too.
    Outcome outcome = Outcome::Failed;
    curl_multi_add_handle(multi_, easy);
    // The multi loop lets shutdown wake and abort a transfer that hangs.
    int running = 1;
    while (running > 0) {
      if (abort_) {
        outcome = Outcome::Aborted;
        break;
      }
      if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
      // Sleeps until there is socket activity, a curl timer is due, a wakeup arrives or a second
      // has passed, so the loop does not spin.
      if (running > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    if (outcome != Outcome::Aborted) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
        if (msg->data.result == CURLE_OK) {
          long status = 0;
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
          // For example 200 is Delivered and 403 is Rejected, while 302, 429 and 503 stay Failed
          // and may be tried again from the spool.
          if (status >= 200 && status < 300) {
            outcome = Outcome::Delivered;
          } else if (status >= 400 && status < 500 && status != 429) {
            outcome = Outcome::Rejected;
          }
        }
      }
    }
    // The handle leaves the multi handle before it is freed, and the header list is freed last
    // because the handle points to it.
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return outcome;
  }

  std::string url_;
  std::string auth_;
  EventBase base_;
  CURLM* multi_ = nullptr;

  // Guards queue_, in_flight_ and stopping_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool in_flight_ = false;
  bool stopping_ = false;
  // Atomic because the transfer loop reads it without holding mutex_.
  std::atomic<bool> abort_{false};
  std::thread sender_;

  // Guards the breadcrumb ring alone, so adding one does not wait for the queue.
  std::mutex crumbs_mutex_;
  std::vector<nlohmann::json> crumbs_;
  std::size_t crumbs_next_ = 0;
};

struct Running {
  std::shared_ptr<Client> client;
  std::chrono::milliseconds shutdown_timeout{};
  // True only when the handlers were really installed, so that release removes no others.
  bool handlers = false;
};

std::mutex g_mutex;
std::optional<Running> g_running;

// The copied pointer keeps the client alive after the lock is dropped, even if the Guard is
// released meanwhile; such a client is stopped and drops what is queued.
std::shared_ptr<Client> current() {
  std::lock_guard lock(g_mutex);
  return g_running ? g_running->client : nullptr;
}

// Oldest first; leftovers of a write that died halfway are removed.
std::vector<std::filesystem::path> pending_spool_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  // Errors are collected here, so a directory that does not exist gives an empty list.
  std::error_code ec;
  auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const auto& path = entry.path();
    std::string name = path.filename().string();
    if (name.ends_with(SPOOL_SUFFIX)) {
      files.push_back(path);
    } else if (name.ends_with(".tmp") && now - entry.last_write_time(ec) > std::chrono::hours(1)) {
      // A younger one is left alone, as another process may still be writing it.
      std::filesystem::remove(path, ec);
    }
  }
  // Sorted by path and not by file time, so oldest first holds only while file names sort in order
  // of creation.
  std::sort(files.begin(), files.end());
  // With 23 reports the first 3 are deleted and 20 are returned.
  while (files.size() > SPOOL_LIMIT) {
    std::filesystem::remove(files.front(), ec);
    files.erase(files.begin());
  }
  return files;
}

}  // namespace

// The key is left out, as it travels in the header. A path of "/sub" and project 42 end in
// "/sub/api/42/envelope/".
std::string Dsn::envelope_url() const {
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, path, project_id);
}

// Takes the text apart from left to right: scheme, key up to the @, host with an optional port,
// then a path whose last segment is the project id. Each part is checked before it is stored, and
// the first fault ends the parse.
support::Result<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return dsn_error("has no scheme");
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return dsn_error("scheme must be http or https");
  std::string_view rest = text.substr(scheme_end + 3);
  if (rest.find_first_of("?# \t\r\n") != std::string_view::npos) {
    return dsn_error("has a query, fragment or blank");
  }

  auto at = rest.find('@');
  auto first_slash = rest.find('/');
  // The @ must come before the first slash, or it belongs to the path; at position 0 the key is
  // empty.
  if (at == std::string_view::npos || at == 0 || (first_slash != std::string_view::npos && at > first_slash)) {
    return dsn_error("has no public key");
  }
  std::string_view key = rest.substr(0, at);
  // A legacy secret key ("key:secret") is refused: it must never be sent.
  if (!all_of(key, is_alnum)) return dsn_error("has a malformed public key");
  dsn.public_key = std::string(key);
  rest.remove_prefix(at + 1);

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return dsn_error("has no project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  std::string_view host = authority;
  std::optional<std::string_view> port;
  // A bracketed IPv6 address contains colons, so the port is looked for only after the closing
  // bracket. The brackets stay part of the host, as the URL needs them.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return dsn_error("has a malformed host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return dsn_error("has a malformed host");
      port = after.substr(1);
    }
    auto inside = host.substr(1, host.size() - 2);
    if (inside.empty() || !all_of(inside, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
      return dsn_error("has a malformed host");
    }
  } else {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return dsn_error("has no host");
    if (!all_of(host, [](char c) { return is_alnum(c) || c == '-' || c == '.'; })) {
      return dsn_error("has a malformed host");
    }
  }
  dsn.host = std::string(host);
  if (port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole text must be used up: "80a" stops early and is refused, as are "0", "70000" and
    // the empty port of a host followed by a bare colon.
    if (port->empty() || ec != std::errc() || end != port->data() + port->size() || value == 0 ||
        value > 65535) {
      return dsn_error("has a malformed port");
    }
    dsn.port = static_cast<uint16_t>(value);
  }

  // "/a/b/42" splits into "/a/b" and "42", and "/42" into an empty prefix and "42". A trailing
  // slash leaves the project empty and is refused.
  auto last = path.rfind('/');
  std::string_view prefix = path.substr(0, last);
  std::string_view project = path.substr(last + 1);
  if (project.empty() || !all_of(project, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return dsn_error("has a malformed project id");
  }
  if (prefix.find("//") != std::string_view::npos || prefix.ends_with('/') ||
      !all_of(prefix, [](char c) { return is_alnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~'; })) {
    return dsn_error("has a malformed path");
  }
  dsn.path = std::string(prefix);
  dsn.project_id = std::string(project);
  return dsn;
}

std::string auth_header(const Dsn& dsn) {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=meklo/{}", dsn.public_key,
                     meklo::build_settings::VERSION);
}

Options default_options(std::string release) {
  Options options;
  options.dsn = std::string(meklo::build_settings::SENTRY_DSN);
  // A development build's tests point it at a stand-in service.
  if (const char* dsn = meklo::build_settings::ADDRESS_OVERRIDES ? std::getenv("MEKLO_CRASH_REPORT_DSN") : nullptr;
      dsn != nullptr && *dsn != '\0') {
    options.dsn = dsn;
  }
  options.release = std::move(release);
  // Without a data directory this stays unset; init then installs no handlers and sends no stored
  // reports, but error events still go out.
  if (auto dir = config::try_app_data_dir(config::process_env())) options.spool_dir = *dir / "crash-reports";
  return options;
}

Guard init(Options options) {
  // An empty address turns reporting off without a warning.
  if (options.dsn.empty()) return Guard{};
  auto dsn = parse_dsn(options.dsn);
  if (!dsn) {
    LOG_WARN(TARGET, "crash reporting is off: {:#}", dsn.error());
    return Guard{};
  }
  std::lock_guard lock(g_mutex);
  if (g_running) {
    LOG_WARN(TARGET, "crash reporting is already running");
    return Guard{};
  }
  // Must precede the client, whose constructor creates a curl handle; release makes the matching
  // cleanup call.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto client = std::make_shared<Client>(*dsn, event_base(options.release));
  Running running{client, options.shutdown_timeout, false};

  if (options.spool_dir) {
    if (options.install_crash_handlers) {
      Client* raw = client.get();
      std::weak_ptr<Client> weak = client;
      auto timeout = options.shutdown_timeout;
      // The first callback may use the raw pointer because release removes the handlers before it
      // lets go of the client, and it passes false so as not to block on the breadcrumb lock. The
      // second holds only a weak pointer, so the handlers do not keep the client alive.
      running.handlers = install_fatal_handlers(FatalSetup{
          client->base(), *options.spool_dir, [raw] { return raw->breadcrumbs(false); },
          [weak, timeout](const std::filesystem::path& file) {
            if (auto c = weak.lock()) {
              c->enqueue(Item{{}, file});
              // Gives the report a chance to go out now; if time runs out, its file remains for
              // the next start.
              c->flush(timeout);
            }
          },
          options.crash_watchdog_seconds});
      if (!running.handlers) LOG_WARN(TARGET, "crash reports cannot be kept in {}", options.spool_dir->string());
    }
    // At most 20 files come back, well under the queue's 64, so none is dropped for want of room.
    for (auto& file : pending_spool_files(*options.spool_dir)) client->enqueue(Item{{}, std::move(file)});
  }
  // g_mutex is held from the check above to here, so another thread's capture_error waits and then
  // finds the client complete.
  g_running = std::move(running);
  return Guard{true};
}

// The source becomes inactive, so only one Guard shuts the client down.
Guard::Guard(Guard&& other) noexcept : active_(std::exchange(other.active_, false)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

Guard::~Guard() { release(); }

void Guard::release() {
  if (!active_) return;
  active_ = false;
  std::optional<Running> running;
  {
    std::lock_guard lock(g_mutex);
    // Taken out under the lock but shut down outside it: the shutdown may last the whole timeout,
    // and other threads should find no client rather than wait.
    running.swap(g_running);
  }
  if (!running) return;
  // Handlers go first: they reach into the client.
  if (running->handlers) remove_fatal_handlers();
  running->client->shutdown(running->shutdown_timeout);
  // Let go before curl's global cleanup, because the client's destructor still frees a curl
  // handle.
  running->client.reset();
  curl_global_cleanup();
}

void add_breadcrumb(std::string_view category, std::string_view message) {
  if (auto client = current()) client->add_breadcrumb(category, message);
}

void flush(std::chrono::milliseconds timeout) {
  if (auto client = current()) client->flush(timeout);
}

void capture_error(const support::Error& error, const Tags& tags) {
  auto client = current();
  if (!client) return;
  Event event;
  event.event_id = new_event_id();
  event.level = "error";
  event.timestamp = now_seconds();
  const auto& layers = error.layers();
  // Walked backwards, so the innermost error comes first and the outermost last: layers "load
  // failed", "file missing" become "file missing", "load failed". The call to back() below relies
  // on there being at least one layer.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    ExceptionValue value;
    value.type = it->cause ? demangle(typeid(*it->cause).name()) : std::string("Error");
    value.value = it->message;
    event.exceptions.push_back(std::move(value));
  }
  auto& outermost = event.exceptions.back();
  outermost.mechanism = {{"type", "generic"}, {"handled", true}};
  // Addresses now, symbols later on the sending thread: symbolising is slow.
  auto addresses = capture_here(1);
  event.breadcrumbs = client->breadcrumbs();
  event.tags = tags;
  // The lambda owns its event, addresses and base, so nothing refers to the caller's stack by the
  // time it runs. It is mutable because it fills in the frames of its own event.
  client->enqueue(Item{[event = std::move(event), addresses = std::move(addresses), base = client->base()]() mutable {
                         event.exceptions.back().frames = resolve(addresses);
                         return envelope(event.event_id, event_json(base, event));
                       },
                       std::nullopt});
}

}  // namespace meklo_lib::crash_report
