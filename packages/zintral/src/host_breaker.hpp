// One sync pass's bound on what it asks of each host: after a host went
// quiet, could not be reached, broke the connection or sent a body beyond
// the bound, the pass sends it nothing more; after a 429 with Retry-After,
// nothing until then. The next pass starts afresh. The pass hands it to each
// of its requests (Caller::breaker); a pass made of parts hands all of them
// the same one.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.hpp"
#include "support/error.hpp"
#include "zintral/http.hpp"

namespace zintral {

class HostBreaker {
 public:
  // Measures Retry-After on `clock`'s monotonic time.
  explicit HostBreaker(const support::Clock& clock);

  // Why nothing may be sent to the host now, or none.
  [[nodiscard]] std::optional<std::string> held(std::string_view host) const;
  // A failed request or body read: a transport failure of the host holds it
  // for the rest of the pass.
  void note_failure(std::string_view host, const support::Error& error);
  // An answer: a 429 with Retry-After holds the host until then.
  void note_answer(std::string_view host, uint16_t status, const HeaderMap& headers);


 private:
  struct Hold {
    std::string reason;
    std::optional<std::chrono::steady_clock::time_point> until;  // none: the rest of the pass
  };
  const support::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Hold, std::less<>> holds_;
};

// Over a request that the pass's breaker did not let out.
class HeldBack final : public support::Cause {
 public:
  explicit HeldBack(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] std::string message() const override { return message_; }

 private:
  std::string message_;
};

// The request was not sent: its host is held for the rest of this pass (or
// until its Retry-After), so the caller's further requests to it are futile.
bool held_back(const support::Error& error);

// The host of an absolute URL, lower case; empty when it has none.
std::string url_host(std::string_view url);
// Its host and port as the URL writes them, lower case; empty without a host.
std::string url_authority(std::string_view url);

// The failure, if it is a transport failure of the host: the text a log
// line names it by.
std::optional<std::string> host_fault_text(const support::Error& error);

}  // namespace zintral
