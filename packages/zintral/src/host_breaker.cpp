/*
 * Keeps one table of holds per host under a mutex and turns request outcomes into entries in it.
 * Failures reach the table through host_fault_text, which picks the host's fault out of an error
 * chain, and answers through retry_after. A caller asks held before sending and reports the
 * outcome afterwards. Host names are compared exactly as given, so callers need one spelling, such
 * as the lower case that url_host returns.
 */
#include "zintral/host_breaker.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "zintral/error.hpp"
#include "zintral/send.hpp"

namespace zintral {
namespace {

std::string_view fault_name(HostFault fault) {
  switch (fault) {
    case HostFault::Unreachable: return "could not be reached";
    case HostFault::Reset: return "broke the connection";
    case HostFault::Slow: return "sent its body too slowly";
    case HostFault::TooLarge: return "sent a body beyond the bound";
    case HostFault::None: break;
  }
  return {};
}

}  // namespace

HostBreaker::HostBreaker(const support::Clock& clock) : clock_(clock) {}

std::optional<std::string> HostBreaker::held(std::string_view host) const {
  std::lock_guard lock(mutex_);
  auto it = holds_.find(host);
  if (it == holds_.end()) return std::nullopt;
  const auto& hold = it->second;
  if (hold.until) {
    const auto now = clock_.steady_now();
    // An expired hold stays in the table but no longer counts; a later note overwrites it.
    if (now >= *hold.until) return std::nullopt;
    // Rounded up, so 200 ms left reads as 1s and an active hold never shows 0s.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*hold.until - now);
    return fmt::format("{} {}; {}s are left", host, hold.reason, left.count());
  }
  return fmt::format("{} {}", host, hold.reason);
}

void HostBreaker::note_failure(std::string_view host, const support::Error& error) {
  // A request the breaker stopped is no new evidence about the host.
  if (held_back(error)) return;
  auto fault = host_fault_text(error);
  if (!fault) return;
  std::lock_guard lock(mutex_);
  // Replaces a timed hold too: a transport failure outlasts any Retry-After.
  holds_.insert_or_assign(std::string(host),
                          Hold{fmt::format("{} earlier in this pass ({})", *fault, error.full()), std::nullopt});
}

void HostBreaker::note_answer(std::string_view host, uint16_t status, const HeaderMap& headers) {
  auto seconds = retry_after(status, headers);
  if (!seconds || *seconds == 0) return;
  std::lock_guard lock(mutex_);
  // A new entry has an empty reason, which tells it from a lasting hold, as neither has an until.
  auto& hold = holds_[std::string(host)];
  // A transport failure already holds it for good.
  if (!hold.reason.empty() && !hold.until) return;
  hold.reason = fmt::format("asked for no requests for {}s", *seconds);
  hold.until = clock_.steady_now() + std::chrono::seconds(*seconds);
}

bool held_back(const support::Error& error) { return error.find<HeldBack>() != nullptr; }

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

std::string url_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return {};
  return lowered(parsed->encoded_host());
}

std::string url_authority(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return {};
  return lowered(parsed->encoded_authority());
}

std::optional<std::string> host_fault_text(const support::Error& error) {
  for (const auto& layer : error.layers()) {
    if (const auto* e = dynamic_cast<const error::Error*>(layer.cause.get()); e && e->silent()) {
      return std::string("went quiet");
    }
    if (const auto* h = dynamic_cast<const HttpError*>(layer.cause.get())) {
      // The first HttpError settles it, even without a fault; deeper layers are not searched.
      if (h->host_fault() == HostFault::None) return std::nullopt;
      return std::string(fault_name(h->host_fault()));
    }
  }
  return std::nullopt;
}

}  // namespace zintral
