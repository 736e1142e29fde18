#include "zintral/http.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>

#include "meklo/build_settings.hpp"
#include "support/runtime.hpp"
#include "zintral/error.hpp"
#include "zintral/test_hooks.hpp"

namespace zintral {
namespace {

// A paused transfer holds at most about this much before the caller takes it.
constexpr size_t CHUNK_MAX = 256 * 1024;
constexpr long RECEIVE_BUFFER = 128 * 1024;
constexpr long MAX_REDIRECTS = 10;
constexpr std::chrono::milliseconds DEFAULT_SLICE{100};
// Transfers to one host at once, as browsers keep it: background work (pushes,
// passes, downloads) gets a few, the commands' lane a few of its own, so a
// silent host holds a fixed number of connections and background work never
// takes the commands' share.
constexpr size_t BACKGROUND_PER_HOST = 4;
constexpr size_t COMMANDS_PER_HOST = 6;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool connect_phase(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// A signed storage URL carries its signature in the query: error texts reach
// logs and reports, so they name the URL without it.
std::string_view without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// ---- the routes ---------------------------------------------------------------

struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;


  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

Client::Client(bool ipv4) : ipv4_(ipv4), shared_(std::make_unique<Shared>()) {
  global_init();
  auto* s = curl_share_init();
  shared_->share = s;
  curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(s, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

Client::~Client() { curl_share_cleanup(shared_->share); }

// ---- the per-host bound -------------------------------------------------------

namespace {

// "scheme://host:port" of a URL; empty when it cannot be read (libcurl then
// refuses the URL itself).
std::string host_key(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string key;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      key = fmt::format("{}://{}:{}", scheme, host, port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

// Transfers under way per host ("scheme://host:port") and lane, one table
// for the process: both routes' clients count against the same bound.
struct HostPlaces {
  struct InUse {
    size_t background = 0;
    size_t commands = 0;
  };
  std::mutex mutex;
  std::condition_variable freed;
  std::unordered_map<std::string, InUse> hosts;
};

HostPlaces& host_places() {
  static HostPlaces places;
  return places;
}

}  // namespace

// A place among the transfers to one host, held until the transfer ends.
class HostSlot {
 public:
  HostSlot() = default;
  HostSlot(const HostSlot&) = delete;
  HostSlot& operator=(const HostSlot&) = delete;
  ~HostSlot() { release(); }

  // Waits for a place until `deadline` on `now`'s clock; false when it passes.
  template <class Now>
  bool take(std::string key, bool commands, std::chrono::steady_clock::time_point deadline,
            std::chrono::milliseconds slice, Now&& now) {
    HostPlaces& shared = host_places();
    std::unique_lock lock(shared.mutex);
    for (;;) {
      auto& in_use = shared.hosts[key];
      size_t& mine = commands ? in_use.commands : in_use.background;
      if (mine < (commands ? COMMANDS_PER_HOST : BACKGROUND_PER_HOST)) {
        ++mine;
        shared_ = &shared;
        key_ = std::move(key);
        commands_ = commands;
        return true;
      }
      const auto at = now();
      if (at >= deadline) return false;
      // The deadline is on the transfers' clock, which may not be the
      // machine's: look again after a slice at most.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - at);
      shared.freed.wait_for(lock, std::clamp(left, std::chrono::milliseconds(1), slice));
    }
  }

  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      auto entry = shared_->hosts.find(key_);
      size_t& mine = commands_ ? entry->second.commands : entry->second.background;
      --mine;
      if (entry->second.commands == 0 && entry->second.background == 0) shared_->hosts.erase(entry);
    }
    shared_->freed.notify_all();
    shared_ = nullptr;
  }

 private:
  HostPlaces* shared_ = nullptr;
  std::string key_;
  bool commands_ = false;
};

// ---- one transfer -------------------------------------------------------------

struct Response::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;
  curl_slist* request_headers = nullptr;
  curl_slist* resolve = nullptr;
  std::string request_body;
  std::string url;
  bool ipv4 = false;
  bool bearer = false;
  std::shared_ptr<const test_hooks::Hooks> hooks;
  std::chrono::milliseconds slice = DEFAULT_SLICE;
  const support::Clock* clock = nullptr;
  HostBreaker* breaker = nullptr;

  // The answer.
  uint16_t block_status = 0;
  bool block_has_location = false;
  uint16_t status = 0;
  HeaderMap headers;
  std::string final_url;
  bool head_done = false;
  std::string pending;
  std::string taken;
  bool paused = false;
  bool done = false;
  // The body's pace: bytes since `floor_from`, which starts with the head.
  std::chrono::steady_clock::time_point floor_from{};
  size_t floor_bytes = 0;
  // A bounded read stops the transfer itself once the body passes the
  // bound, so that nothing beyond it is received or buffered.
  std::optional<size_t> body_limit;
  size_t body_accepted = 0;
  bool over_limit = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Declared last: given back only once the connection is done with.
  HostSlot slot;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // Removing an unfinished transfer closes its connection: a body left
    // unread never reaches the next request.
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(request_headers);
    curl_slist_free_all(resolve);
    slot.release();
  }

  [[nodiscard]] std::chrono::steady_clock::time_point now() const {
    return clock->steady_now();
  }

  [[nodiscard]] std::string effective_url() const {
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? std::string(effective) : url;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t.headers.clear();
      t.block_has_location = false;
      t.block_status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        uint16_t code = 0;
        for (size_t i = sp + 1; i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') return len;
          code = static_cast<uint16_t>(code * 10 + (line[i] - '0'));
        }
        t.block_status = code;
      }
      return len;
    }
    auto trimmed = trim_ows(line);
    if (trimmed.empty()) {
      const auto s = t.block_status;
      if (s >= 100 && s < 200) return len;  // interim answer
      // libcurl follows this one; its head is not the answer.
      if (s >= 300 && s < 400 && s != 304 && t.block_has_location) return len;
      t.head_done = true;
      t.status = s;
      return len;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return len;
    auto name = trimmed.substr(0, colon);
    auto value = trim_ows(trimmed.substr(colon + 1));
    if (iequals(name, "location")) t.block_has_location = true;
    t.headers.add(std::string(name), std::string(value));
    return len;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const size_t len = size * n;
    if (!t.pending.empty() && t.pending.size() + len > CHUNK_MAX) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!t.head_done) {
      t.head_done = true;
      t.status = t.block_status;
    }
    t.body_accepted += len;
    if (t.body_limit && t.body_accepted > *t.body_limit) {
      t.over_limit = true;
      return 0;  // libcurl ends the transfer at once
    }
    t.pending.append(data, len);
    return len;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      done = true;
      result = m->data.result;
      if (result == CURLE_OK && !head_done) {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        head_done = true;
        status = static_cast<uint16_t>(code);
      }
    }
  }

  // Drives the transfer until `ready` holds or it ends; false when the
  // deadline on our clock passes first.
  template <class F>
  bool pump(F ready, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (ready() || done) return true;
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        return true;
      }
      collect();
      if (ready() || done) return true;
      auto at = now();
      if (at >= deadline) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - at);
      auto wait = std::clamp(left, std::chrono::milliseconds(1), slice);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  void resume() {
    if (!paused) return;
    paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  [[nodiscard]] support::Error failure(bool in_body) const {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    HttpErrorKind kind = in_body ? HttpErrorKind::Body : HttpErrorKind::Request;
    const bool reset = result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR || result == CURLE_GOT_NOTHING ||
                       result == CURLE_PARTIAL_FILE;
    if (!in_body) {
      if (result == CURLE_TOO_MANY_REDIRECTS || (result == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)) {
        kind = HttpErrorKind::Redirect;
      } else if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL ||
                 result == CURLE_BAD_FUNCTION_ARGUMENT || result == CURLE_FAILED_INIT) {
        kind = HttpErrorKind::Builder;
      }
    }
    std::string message;
    switch (kind) {
      case HttpErrorKind::Builder: message = "builder error"; break;
      case HttpErrorKind::Redirect:
        message = fmt::format("error following redirect for url ({})", without_query(url));
        break;
      case HttpErrorKind::Body: message = "error reading a body from connection"; break;
      default: message = fmt::format("error sending request for url ({})", without_query(url)); break;
    }
    const bool connect = kind == HttpErrorKind::Request && connect_phase(result);
    return support::Error(std::move(detail))
        .context_cause(HttpError(kind, connect, std::move(message), reset ? HostFault::Reset : HostFault::None));
  }

  [[nodiscard]] static support::Error slow_body() {
    return support::Error(fmt::format("the host sent less than {} KiB of the body in {}", BODY_FLOOR_BYTES / 1024,
                                      error::seconds_text(net_bounds().of(BODY_FLOOR_WINDOW))))
        .context_cause(
            HttpError(HttpErrorKind::Body, false, "error reading a body from connection", HostFault::Slow));
  }

  // At the end of each floor window the bytes of that window decide; a
  // chunk that arrives late still counts for the window it ends.
  bool below_floor() {
    const auto at = now();
    if (at < floor_from + net_bounds().of(BODY_FLOOR_WINDOW)) return false;
    if (floor_bytes < BODY_FLOOR_BYTES) return true;
    floor_from = at;
    floor_bytes = 0;
    return false;
  }

  enum class Wait { Chunk, End, Silent, Slow, Failed };
  // Waits for body bytes until `deadline`; a chunk lands in `taken`.
  Wait wait_chunk(std::chrono::steady_clock::time_point deadline) {
    while (pending.empty() && !done) {
      resume();
      const auto floor_check = floor_from + net_bounds().of(BODY_FLOOR_WINDOW);
      const bool floor_first = floor_check < deadline;
      if (pump([&] { return !pending.empty(); }, floor_first ? floor_check : deadline)) break;
      if (!floor_first) return Wait::Silent;
      if (below_floor()) return Wait::Slow;
    }
    if (!pending.empty()) {
      floor_bytes += pending.size();
      if (below_floor()) return Wait::Slow;
      std::swap(taken, pending);
      pending.clear();
      return Wait::Chunk;
    }
    return result == CURLE_OK ? Wait::End : Wait::Failed;
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

uint16_t Response::status() const { return transfer_->status; }
const HeaderMap& Response::headers() const { return transfer_->headers; }
const std::string& Response::final_url() const { return transfer_->final_url; }
bool Response::ipv4_route() const { return transfer_->ipv4; }
bool Response::carried_bearer() const { return transfer_->bearer; }
HostBreaker* Response::breaker() const { return transfer_->breaker; }

support::Result<std::optional<std::span<const uint8_t>>> Response::next_chunk(std::chrono::nanoseconds window) {
  auto& t = *transfer_;
  switch (t.wait_chunk(t.now() + window)) {
    case Transfer::Wait::Chunk:
      return std::optional(std::span(reinterpret_cast<const uint8_t*>(t.taken.data()), t.taken.size()));
    case Transfer::Wait::End: return std::optional<std::span<const uint8_t>>();
    case Transfer::Wait::Silent: return support::Error::from(error::Error(error::Silent{window}));
    case Transfer::Wait::Slow: return Transfer::slow_body();
    case Transfer::Wait::Failed: break;
  }
  return t.failure(true);
}

support::Result<std::string> Response::read_all(std::chrono::nanoseconds idle_bound, size_t max_bytes) {
  auto& t = *transfer_;
  auto too_large = [&] {
    return support::Error(fmt::format("the body is larger than {} bytes", max_bytes))
        .context_cause(
            HttpError(HttpErrorKind::Body, false, "error reading a body from connection", HostFault::TooLarge));
  };
  // A stated length beyond the bound fails before anything is read.
  if (auto length = t.headers.get("content-length")) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size() && n > max_bytes) return too_large();
  }
  std::string out;
  // What arrived before this read and still waits counts against the bound.
  t.body_limit = t.body_accepted - t.pending.size() + max_bytes;
  for (;;) {
    switch (t.wait_chunk(t.now() + idle_bound)) {
      case Transfer::Wait::Chunk:
        if (t.taken.size() > max_bytes - out.size()) return too_large();
        out += t.taken;
        continue;
      // A body the bound stopped can still end without an error from
      // libcurl (seen when it stops as a paused transfer resumes): its tail
      // is cut off, and it is never taken as the whole body.
      case Transfer::Wait::End:
        if (t.over_limit) return too_large();
        return out;
      case Transfer::Wait::Silent:
        return support::Error(fmt::format("no byte of the body arrived for {}", error::seconds_text(idle_bound)))
            .context_cause(
                HttpError(HttpErrorKind::Body, false, "error reading a body from connection", HostFault::Slow));
      case Transfer::Wait::Slow: return Transfer::slow_body();
      case Transfer::Wait::Failed:
        if (t.over_limit) return too_large();
        return t.failure(true);
    }
  }
}

support::Result<std::string> Response::read_within(std::chrono::nanoseconds window, size_t max_bytes) {
  auto& t = *transfer_;
  const auto deadline = t.now() + window;
  std::string out;
  while (out.size() < max_bytes) {
    switch (t.wait_chunk(deadline)) {
      case Transfer::Wait::Chunk: out.append(t.taken, 0, std::min(t.taken.size(), max_bytes - out.size())); continue;
      case Transfer::Wait::End: return out;
      // Within its own window a slow body is as good as a silent one.
      case Transfer::Wait::Silent:
      case Transfer::Wait::Slow: return support::Error::from(error::Error(error::Silent{window}));
      case Transfer::Wait::Failed: return t.failure(true);
    }
  }
  return out;
}

std::string_view redirect_protocols(std::string_view url) {
  constexpr std::string_view plain = "http://";
  return iequals(url.substr(0, plain.size()), plain) ? "http,https" : "https";
}

const NetBounds& net_bounds() {
  static const NetBounds bounds = [] {
    const char* text = meklo::build_settings::ADDRESS_OVERRIDES ? std::getenv("MEKLO_NET_BOUNDS_DIVISOR") : nullptr;
    if (!text || !*text) return NetBounds{};
    uint32_t n = 0;
    const std::string_view v(text);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return NetBounds{ec == std::errc() && end == v.data() + v.size() && n >= 1 && n <= 1000 ? n : 1u};
  }();
  return bounds;
}

support::Result<Response> answered(const Client& client, const Request& request, std::chrono::nanoseconds window,
                                   const Caller& caller, std::string* reached) {
  global_init();
  if (reached) *reached = request.url;
  auto t = std::make_unique<Response::Transfer>();
  t->clock = caller.clock;
  t->breaker = caller.breaker;
  t->url = request.url;
  t->ipv4 = client.ipv4();
  for (const auto& h : request.headers) t->bearer |= iequals(h.name, "authorization");
  t->hooks = test_hooks::current();
  if (t->hooks) t->slice = std::max(std::chrono::milliseconds(1), t->hooks->poll_slice);
  // Waiting for a place is this process's congestion, not the host's
  // silence: a request that never got one was never sent, so it is no fault
  // of the host and no reason to try the other route.
  if (!t->slot.take(host_key(request.url), support::on_command_lane(), t->now() + window, t->slice,
                    [&] { return t->now(); })) {
    return support::Error::from(HttpError(HttpErrorKind::Request, false, "not sent: host busy"));
  }
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) {
    return support::Error("libcurl could not start a transfer")
        .context_cause(HttpError(HttpErrorKind::Builder, false, "builder error"));
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A literal, so terminated.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(t->url).data());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_SHARE, client.shared().share);
  // HTTP/2 where the host offers it over TLS.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, client.ipv4() ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_WHATEVER);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (t->hooks) {
    const auto& entries = client.ipv4() ? t->hooks->ipv4_resolve : t->hooks->default_resolve;
    for (const auto& entry : entries) t->resolve = curl_slist_append(t->resolve, entry.c_str());
    if (t->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }

  for (const auto& h : request.headers) {
    auto line = fmt::format("{}: {}", h.name, h.value);
    t->request_headers = curl_slist_append(t->request_headers, line.c_str());
  }
  // libcurl's own additions that no endpoint asked for.
  t->request_headers = curl_slist_append(t->request_headers, "Expect:");
  if (!request.body) t->request_headers = curl_slist_append(t->request_headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers);

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST" || request.body) {
      t->request_body = request.body.value_or("");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    }
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    return support::Error("libcurl could not start a transfer")
        .context_cause(HttpError(HttpErrorKind::Builder, false, "builder error"));
  }
  t->added = true;
  if (!t->pump([&] { return t->head_done; }, t->now() + window)) {
    if (reached) *reached = t->effective_url();
    return support::Error::from(error::Error(error::Silent{window}));
  }
  if (!t->head_done) {
    if (reached) *reached = t->effective_url();
    return t->failure(false);
  }
  t->floor_from = t->now();
  t->final_url = t->effective_url();
  return Response(std::move(t));
}

}  // namespace zintral
