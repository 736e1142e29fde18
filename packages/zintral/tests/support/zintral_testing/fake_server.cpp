/*
 * Runs a small threaded HTTP server whose answers and faults are chosen by the test. One thread
 * per listener accepts connections and starts a worker for each; the worker parses requests out of
 * a buffer, asks `answer_for` what to send, and plays that answer with its silences, cuts and
 * pauses. `mutex_` guards the recorded requests, the scripts and handlers, and the lists of
 * workers and open sockets. Blocking waits for input run in slices of 20 ms so that `stopping_` is
 * noticed soon, and the destructor relies on this to join the threads.
 */
#include "zintral_testing/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "zintral/error.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace zintral_testing {
namespace {

constexpr size_t MAX_HEAD = 64 * 1024;
// Caps a single send so that a large body checks the stop flag between blocks.
constexpr size_t WRITE_BLOCK = 256 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    // Both digits must be present and valid; otherwise the "%" is kept as it stands. "a%2Fb"
    // becomes "a/b", while "a%2" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool send_all(int fd, const char* data, size_t size, const std::atomic<bool>& stopping) {
  while (size > 0) {
    if (stopping) return false;
    // A send may take fewer bytes than asked, so the loop advances by what was accepted.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    auto n = ::send(fd, data, std::min(size, WRITE_BLOCK), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Keeps the connection open and quiet until the peer goes away or the server stops.
void hold_silent(int fd, const std::atomic<bool>& stopping) {
  char sink[4096];
  auto last = std::chrono::steady_clock::now();
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 20);
    auto now = std::chrono::steady_clock::now();
    // Reported slice by slice, not once at the end: a `WhileStalled` clock has to run ahead during
    // the hold for a client's timeout on it to expire.
    note_stalled(now - last);
    last = now;
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      // Anything the peer still sends is discarded; zero bytes means it closed the connection,
      // which ends the hold.
      auto n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0) return;
    }
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Answer Answer::json(uint16_t status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = std::make_shared<const std::string>(std::move(body));
  return a;
}

Answer Answer::text(uint16_t status, std::string body, std::string content_type) {
  Answer a;
  a.status = status;
  if (!content_type.empty()) a.headers.emplace_back("Content-Type", std::move(content_type));
  a.body = std::make_shared<const std::string>(std::move(body));
  return a;
}

Answer Answer::redirect(uint16_t status, std::string location) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

Answer& Answer::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Splits on "&" and "=" before decoding, so an encoded separator stays inside its value.
// "a=1&&b=x%26y&c" gives {"a","1"}, {"b","x&y"} and {"c",""}: empty parts are dropped and a name
// without "=" gets an empty value.
Pairs decode_query(std::string_view query) {
  Pairs out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.emplace_back(percent_decode(part.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true));
  }
  return out;
}

Answer object_answer(const RecordedRequest& request, std::shared_ptr<const std::string> bytes,
                     const std::string& etag, const std::string& content_type) {
  Answer a;
  a.headers.emplace_back("Content-Type", content_type);
  a.headers.emplace_back("ETag", etag);
  a.body = bytes;
  // Only the open-ended form is honoured; "bytes=0-99" falls through to the full 200 answer. For a
  // 10-byte object, "bytes=4-" gives 206, offset 4 and "bytes 4-9/10", and `body_size` is then 6.
  if (auto range = request.header("range"); range && range->starts_with("bytes=") && range->ends_with("-")) {
    size_t from = std::stoull(range->substr(6, range->size() - 7));
    if (from > bytes->size()) {
      a.status = 416;
      // The body is emptied and `offset` stays 0, because `body_size` subtracts the offset from
      // the size and would wrap around otherwise.
      a.body = std::make_shared<const std::string>();
      return a;
    }
    a.status = 206;
    a.offset = from;
    a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, bytes->size() - 1, bytes->size()));
  }
  return a;
}

FakeServer::FakeServer(std::vector<std::string> addresses) {
  default_ = [](const RecordedRequest&) { return Answer::json(404, R"({"errors":[{"code":"not_found"}]})"); };
  for (const auto& address : addresses) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", address, port_, std::strerror(errno)));
    }
    // The first bind uses port 0 and lets the kernel choose; the later addresses then bind to that
    // same number, and the constructor throws if one of them has it taken.
    if (port_ == 0) {
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
    listeners_.push_back(fd);
  }
  // Threads start after every listener is up. A throw above while a joinable thread existed would
  // terminate the process as the members are destroyed.
  for (int fd : listeners_) acceptors_.emplace_back([this, fd] { accept_loop(fd); });
}

// The order matters: joining the acceptors first means no new worker can appear while the list is
// taken. The workers are joined outside the lock because each one takes `mutex_` on its way out.
FakeServer::~FakeServer() {
  stopping_ = true;
  for (auto& t : acceptors_) t.join();
  for (int fd : listeners_) ::close(fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes a worker blocked in a send but leaves the descriptor open, since each worker
    // closes its own.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeServer::origin(std::string_view host) const { return fmt::format("http://{}:{}", host, port_); }

void FakeServer::script(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(mutex_);
  scripts_[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void FakeServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::set_default(Handler handler) {
  std::lock_guard lock(mutex_);
  default_ = std::move(handler);
}

void FakeServer::serve_object(std::string path, std::shared_ptr<const std::string> bytes, std::string etag,
                              std::string content_type) {
  // The handler holds its own reference to the bytes, so the object stays alive for as long as the
  // route does.
  route("GET", std::move(path), [bytes, etag, content_type](const RecordedRequest& r) {
    return object_answer(r, bytes, etag, content_type);
  });
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeServer::accept_loop(int listener) {
  while (!stopping_) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the worker is stored, so a connection that ends at once waits here before it
    // removes its descriptor. Finished workers stay in the list until the destructor joins them.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Records the request first, so a test sees it even if no answer ever goes out. A queued script
// wins and is used up, then comes the route, then the default.
Answer FakeServer::answer_for(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto key = std::make_pair(request.method, request.path);
    if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
      Answer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (auto it = routes_.find(key); it != routes_.end()) handler = it->second;
    else handler = default_;
  }
  // Runs on a copy with the lock released, so a handler may call back into the server, for
  // instance to script the next answer, and a slow one does not hold up other connections.
  return handler(request);
}

void FakeServer::serve(int fd) {
  // The head and the body go out in separate writes; Nagle would hold the
  // second back for the peer's delayed acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  char address[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);

  // Outlives a single request: a read may bring in the start of the next one, which stays here for
  // the next round of the loop.
  std::string buffer;
  char chunk[16 * 1024];
  // Appends whatever arrives next; false means the server is stopping, the peer closed or the read
  // failed.
  auto fill = [&]() -> bool {
    for (;;) {
      if (stopping_) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r == 0) continue;
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };

  for (bool keep = true; keep && !stopping_;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > MAX_HEAD || !fill()) goto done;
    }
    {
      RecordedRequest req;
      req.local_address = address;
      std::string_view head(buffer.data(), head_end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      // Searching from the end keeps spaces inside the target: "GET /a b HTTP/1.1" has target "/a
      // b". A line with fewer than two spaces closes the connection.
      auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = decode_query(std::string_view(req.target).substr(q + 1));
      size_t content_length = 0;
      std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        auto line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (iequals(line.substr(0, colon), "content-length")) content_length = std::stoull(std::string(value));
      }
      buffer.erase(0, head_end + 4);
      while (buffer.size() < content_length) {
        if (!fill()) goto done;
      }
      req.body = buffer.substr(0, content_length);
      buffer.erase(0, content_length);

      Answer a = answer_for(req);
      if (a.silence == Silence::BeforeHead) {
        hold_silent(fd, stopping_);
        goto done;
      }
      std::string out = fmt::format("HTTP/1.1 {}\r\n", zintral::error::status_text(a.status));
      for (const auto& [n, v] : a.headers) out += fmt::format("{}: {}\r\n", n, v);
      const size_t size = a.body_size();
      // Without a length the client can tell the end of the body only by the close, so `keep`
      // turns false below.
      if (a.content_length) out += fmt::format("Content-Length: {}\r\n", size);
      else out += "Connection: close\r\n";
      out += "\r\n";
      if (!send_all(fd, out.data(), out.size(), stopping_)) goto done;
      if (a.silence == Silence::AfterHead) {
        hold_silent(fd, stopping_);
        goto done;
      }
      // Trickling handles the cut itself and skips the mid-body silence and the stall further
      // down. A pause precedes each piece, the first included. With 10 bytes, pieces of 4 and a
      // cut at 9, it sends 4, 4 and 1, then closes.
      if (a.trickle_bytes > 0 && req.method != "HEAD") {
        const size_t trickled = a.cut_after ? std::min(size, *a.cut_after) : size;
        for (size_t sent = 0; sent < trickled; sent += a.trickle_bytes) {
          std::this_thread::sleep_for(a.trickle_every);
          note_stalled(a.trickle_every);
          if (stopping_ || !send_all(fd, a.body->data() + a.offset + sent, std::min(a.trickle_bytes, trickled - sent),
                                     stopping_)) {
            goto done;
          }
        }
        keep = a.content_length && trickled == size;
        continue;
      }
      size_t send_size = size;
      // A cut at or past the end sends the whole body and leaves the connection usable.
      if (a.cut_after) send_size = std::min(size, *a.cut_after);
      if (req.method != "HEAD" &&
          !send_all(fd, a.body->data() + a.offset, send_size, stopping_)) {
        goto done;
      }
      if (a.silence == Silence::MidBody) {
        hold_silent(fd, stopping_);
        goto done;
      }
      if (a.cut_after && a.stall.count() > 0) {
        std::this_thread::sleep_for(a.stall);
        note_stalled(a.stall);
        if (!send_all(fd, a.body->data() + a.offset + send_size, size - send_size, stopping_)) goto done;
        // The body is now complete, so the connection may be kept.
        send_size = size;
      }
      // After a short body the connection has to close: the client still expects the announced
      // length and would read the next answer's head as body bytes.
      keep = a.content_length && send_size == size;
    }
  }
done:
  // The descriptor leaves the list before it is closed, under one lock. Otherwise the destructor
  // could shut down a number the system had already given to something else.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace zintral_testing
