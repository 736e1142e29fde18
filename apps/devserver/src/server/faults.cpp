/*
 * Keeps the list of fault switches and picks the one that a request hits. read_fault() turns JSON
 * into a switch, add() puts it at the end of the list, and take() hands out a copy and counts the
 * hit. Changes are made under the mutex and then announced, which wakes the requests held in
 * wait_silent().
 */
#include "devserver/server/faults.hpp"

#include <fmt/format.h>

namespace devserver::server {

bool Fault::matches(std::string_view m, std::string_view path) const {
  if (method && *method != m) return false;
  if (route.ends_with('*')) return path.starts_with(std::string_view(route).substr(0, route.size() - 1));
  return path == route;
}

support::Result<Fault> read_fault(const nlohmann::json& v) {
  if (!v.is_object()) return support::Error("a fault is a JSON object");
  Fault f;
  // The json library throws when a field has another type than the one asked for; the catch below
  // turns that into an ordinary error.
  try {
    if (!v.contains("route") || !v["route"].is_string()) return support::Error("a fault needs its \"route\"");
    f.route = v["route"].get<std::string>();
    if (v.contains("method")) f.method = v["method"].get<std::string>();
    if (v.contains("times")) f.times = v["times"].get<int64_t>();
    if (v.contains("status")) f.status = v["status"].get<int>();
    if (v.contains("retry_after")) f.retry_after = v["retry_after"].get<int64_t>();
    if (v.contains("code")) f.code = v["code"].get<std::string>();
    if (v.contains("silent")) {
      auto s = v["silent"].get<std::string>();
      if (s == "head") {
        f.silence = Silence::BeforeHead;
      } else if (s == "body") {
        f.silence = Silence::AfterBytes;
        f.after_bytes = v.value("after_bytes", uint64_t{0});
      } else {
        return support::Error(fmt::format("unknown silence \"{}\" (head or body)", s));
      }
    }
    if (v.contains("drop_after")) f.drop_after = v["drop_after"].get<uint64_t>();
    f.artifact_pending = v.value("artifact_pending", false);
    f.ignore_range = v.value("ignore_range", false);
    f.hold = v.value("hold", false);
    if (v.contains("refuse_containing")) f.refuse_containing = v["refuse_containing"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return support::Error(fmt::format("a fault's field has the wrong type: {}", e.what()));
  }
  if (f.status && (*f.status < 100 || *f.status > 599)) return support::Error("a fault's status is not an HTTP status");
  return f;
}

void Faults::add(Fault fault) {
  {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
    ++generation_;
  }
  changed_.notify_all();
}

void Faults::clear() {
  {
    std::lock_guard lock(mutex_);
    faults_.clear();
    ++generation_;
  }
  changed_.notify_all();
}

std::optional<Fault> Faults::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->matches(method, path)) continue;
    // Copied before the erase, which would leave the iterator invalid.
    Fault hit = *it;
    // With times 2 the first hit leaves 1 and the second removes the switch. Without times it
    // stays until clear().
    if (it->times && --*it->times <= 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

nlohmann::json Faults::list() const {
  std::lock_guard lock(mutex_);
  auto out = nlohmann::json::array();
  for (const auto& f : faults_) {
    nlohmann::json j = {{"route", f.route}};
    if (f.method) j["method"] = *f.method;
    // The hits still left, since take() counts this down.
    if (f.times) j["times"] = *f.times;
    if (f.status) j["status"] = *f.status;
    out.push_back(std::move(j));
  }
  return out;
}

void Faults::wait_silent(std::chrono::seconds cap) {
  std::unique_lock lock(mutex_);
  // Only a change made after this point ends the wait. Comparing the count also sends a thread
  // that woke without cause back to sleep.
  uint64_t seen = generation_;
  changed_.wait_for(lock, cap, [&] { return stopping_ || generation_ != seen; });
}

void Faults::stop() {
  {
    std::lock_guard lock(mutex_);
    // Nothing resets this, so later calls of wait_silent() return at once.
    stopping_ = true;
  }
  changed_.notify_all();
}

}  // namespace devserver::server
