// A scriptable HTTP/1.1 server on loopback for the API client's tests: it
// records every request and plays the answers and faults a test scripts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zintral_testing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // raw, as sent
  std::string path;    // target before "?"
  Pairs query;         // decoded, in order
  Pairs headers;       // in order, names as sent
  std::string body;
  std::string local_address;  // the listener address the request came in on

  // The first value of the header (name compared without case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

enum class Silence {
  None,
  BeforeHead,  // accepts the request, never answers
  AfterHead,   // sends the head, then nothing
  MidBody,     // sends `cut_after` bytes of the body, then nothing
};

struct Answer {
  uint16_t status = 200;
  Pairs headers;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  size_t offset = 0;           // the body starts here in *body
  bool content_length = true;  // false: the body ends when the connection closes
  Silence silence = Silence::None;
  // Without silence: the connection closes after this many body bytes
  // (trickled ones too).
  std::optional<size_t> cut_after;
  // With `cut_after` and no silence: wait this long there, then send the rest.
  std::chrono::milliseconds stall{0};
  // Sends the body this many bytes at a time, one piece every `trickle_every`.
  size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_every{0};

  static Answer json(uint16_t status, std::string body);
  static Answer text(uint16_t status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Answer redirect(uint16_t status, std::string location);
  Answer& with_header(std::string name, std::string value);
  [[nodiscard]] size_t body_size() const { return body->size() - offset; }
};

using Handler = std::function<Answer(const RecordedRequest&)>;

class FakeServer {
 public:
  // Listens on each address, all on one ephemeral port.
  explicit FakeServer(std::vector<std::string> addresses = {"127.0.0.1"});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  // "http://<host>:<port>"
  [[nodiscard]] std::string origin(std::string_view host = "127.0.0.1") const;

  // The next request to method and path gets this answer (queued in order).
  void script(std::string method, std::string path, Answer answer);
  // Every request to method and path without a scripted answer.
  void route(std::string method, std::string path, Handler handler);
  // Everything else; 404 with {"errors":[{"code":"not_found"}]} by default.
  void set_default(Handler handler);
  // GET of `path` serves the object with its ETag, honouring "Range: bytes=N-".
  void serve_object(std::string path, std::shared_ptr<const std::string> bytes, std::string etag,
                    std::string content_type = "application/octet-stream");

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  void accept_loop(int listener);
  void serve(int fd);
  Answer answer_for(const RecordedRequest& request);

  uint16_t port_ = 0;
  std::vector<int> listeners_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> acceptors_;

  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> scripts_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler default_;
};

// The answer to a GET of an object: 200 with the whole body, or 206 from the
// offset of "Range: bytes=N-".
Answer object_answer(const RecordedRequest& request, std::shared_ptr<const std::string> bytes,
                     const std::string& etag, const std::string& content_type = "application/octet-stream");

// "a=1&b=x+y" → {{"a","1"},{"b","x y"}}
Pairs decode_query(std::string_view query);

}  // namespace zintral_testing
