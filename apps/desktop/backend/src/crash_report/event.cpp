/*
 * Builds error and crash events as JSON, wraps them in envelopes, and gathers the stack frames
 * they carry. event_base reads the system details once, and event_head combines them with an id
 * and a level; event_json then adds time, exceptions, breadcrumbs and tags, and envelope turns the
 * result into text. Stack capture has two steps: capture_here collects bare addresses, and resolve
 * later turns them into named frames. Frames stay innermost first until event_json reverses them.
 * The functions share no mutable state, but they allocate, so the signal path uses them before a
 * crash or after a first report is on disk.
 */
#include "meklo_lib/crash_report/event.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <backward.hpp>
#include <fmt/format.h>

#include "meklo/build_settings.hpp"
#include "support/uuid.hpp"

namespace meklo_lib::crash_report {

std::string new_event_id() {
  std::string id;
  auto uuid = support::Uuid::v4();
  // Two digits per byte keep leading zeros: byte 0x07 gives "07", so 16 bytes always make 32
  // characters.
  for (uint8_t byte : uuid.bytes()) id += fmt::format("{:02x}", byte);
  return id;
}

double now_seconds() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The cast above drops what is below a millisecond: 1234.5678 seconds come out as 1234.567.
  return static_cast<double>(ms.count()) / 1000.0;
}

nlohmann::json os_context() {
  struct utsname u {};
  // A failed uname still yields a usable context, just without version details.
  if (uname(&u) != 0) return {{"type", "os"}, {"name", "Linux"}};
  return {{"type", "os"},
          {"name", u.sysname},
          {"version", u.release},
          {"kernel_version", u.release},
          {"build", u.version}};
}

EventBase event_base(std::string release) { return EventBase{std::move(release), os_context()}; }

// Holds nothing that depends on the moment of the crash, so install_fatal_handlers can serialise
// it in advance and append the rest by hand.
nlohmann::json event_head(const EventBase& base, std::string_view event_id, std::string_view level) {
  return {{"event_id", event_id},
          {"platform", "native"},
          {"level", level},
          {"release", base.release},
          {"sdk", {{"name", "meklo"}, {"version", meklo::build_settings::VERSION}}},
          {"contexts", {{"os", base.os}}}};
}

nlohmann::json frame_json(const Frame& frame) {
  nlohmann::json j = {{"instruction_addr", fmt::format("{:#x}", frame.address)}};
  if (!frame.function.empty()) j["function"] = frame.function;
  if (!frame.filename.empty()) j["filename"] = frame.filename;
  if (frame.line != 0) j["lineno"] = frame.line;
  if (!frame.object.empty()) j["package"] = frame.object;
  return j;
}

nlohmann::json event_json(const EventBase& base, const Event& event) {
  auto j = event_head(base, event.event_id, event.level);
  j["timestamp"] = event.timestamp;
  auto values = nlohmann::json::array();
  for (const auto& e : event.exceptions) {
    nlohmann::json v = {{"type", e.type}, {"value", e.value}};
    // A null mechanism means none was set, so the key is omitted rather than sent as null.
    if (!e.mechanism.is_null()) v["mechanism"] = e.mechanism;
    if (!e.frames.empty()) {
      // The service lists the outermost caller first.
      auto frames = nlohmann::json::array();
      // Frames c, b, a with c innermost are sent as a, b, c; the exceptions themselves keep their
      // order.
      for (auto it = e.frames.rbegin(); it != e.frames.rend(); ++it) frames.push_back(frame_json(*it));
      v["stacktrace"] = {{"frames", std::move(frames)}};
    }
    values.push_back(std::move(v));
  }
  if (!values.empty()) j["exception"] = {{"values", std::move(values)}};
  if (!event.breadcrumbs.empty()) j["breadcrumbs"] = {{"values", event.breadcrumbs}};
  if (!event.tags.empty()) j["tags"] = event.tags;
  return j;
}

std::string envelope(std::string_view event_id, const nlohmann::json& event) {
  std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json header = {{"event_id", event_id}};
  // The length counts the payload's bytes without the newline that follows it; a payload of "{}"
  // has length 2.
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return fmt::format("{}\n{}\n{}\n", header.dump(), item.dump(), payload);
}

std::vector<void*> capture_here(std::size_t skip) {
  backward::StackTrace trace;
  // Asks for extra frames to make up for the skipped ones: with skip 1, up to 65 are loaded and 2
  // dropped, leaving at most 63.
  trace.load_here(64 + skip);
  trace.skip_n_firsts(skip + 1);  // and this function
  std::vector<void*> out;
  for (std::size_t i = 0; i < trace.size(); ++i) out.push_back(trace[i].addr);
  return out;
}

std::vector<Frame> resolve(std::span<void* const> addresses) {
  backward::TraceResolver resolver;
  resolver.load_addresses(addresses.data(), static_cast<int>(addresses.size()));
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // The index must be the address's position in the list loaded above.
    auto t = resolver.resolve(backward::ResolvedTrace(backward::Trace(addresses[i], i)));
    Frame f;
    f.address = reinterpret_cast<std::uintptr_t>(addresses[i]);
    // The symbol table has the qualified name; the debug information only the short one.
    f.function = t.object_function.empty() ? t.source.function : t.object_function;
    f.filename = t.source.filename;
    f.line = t.source.line;
    f.object = t.object_filename;
    frames.push_back(std::move(f));
  }
  // Without inlining (debug and sanitizer builds) the unwinder's and our own
  // capturing frames remain on top; the trace starts at the reporting caller.
  auto own = [](const Frame& f) {
    return f.function.starts_with("backward::") || f.function.starts_with("meklo_lib::crash_report::capture");
  };
  auto first = std::ranges::find_if_not(frames, own);
  // If every frame looks like our own, the list is kept whole rather than emptied.
  if (first != frames.end()) frames.erase(frames.begin(), first);
  return frames;
}

std::string demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence the free deleter. "St13runtime_error" becomes
  // "std::runtime_error"; a name it rejects is returned as it came.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

}  // namespace meklo_lib::crash_report
