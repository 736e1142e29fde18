// Events and envelopes as the ingestion service reads them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "meklo_lib/crash_report.hpp"

namespace meklo_lib::crash_report {

// What every event of this process carries.
struct EventBase {
  std::string release;
  nlohmann::json os;  // the "os" context
};

struct Frame {
  std::uintptr_t address = 0;
  std::string function;
  std::string filename;
  std::string object;
  unsigned line = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct ExceptionValue {
  std::string type;
  std::string value;
  nlohmann::json mechanism;   // null: none
  std::vector<Frame> frames;  // innermost call first
};

struct Event {
  std::string event_id;
  std::string level;  // "error" or "fatal"
  double timestamp = 0;
  std::vector<ExceptionValue> exceptions;  // innermost cause first
  nlohmann::json breadcrumbs = nlohmann::json::array();
  Tags tags;
};

// 32 lower-case hex digits of a random UUID.
std::string new_event_id();
// Seconds since the epoch, with milliseconds.
double now_seconds();
// The "os" context from uname.
nlohmann::json os_context();
EventBase event_base(std::string release);

// The fields that do not depend on what happened.
nlohmann::json event_head(const EventBase& base, std::string_view event_id, std::string_view level);
nlohmann::json event_json(const EventBase& base, const Event& event);
nlohmann::json frame_json(const Frame& frame);
// Envelope header, item header and payload, one line each. Invalid UTF-8 in
// a message is replaced rather than losing the event.
std::string envelope(std::string_view event_id, const nlohmann::json& event);

// The calling thread's return addresses, innermost first, skipping `skip` frames.
std::vector<void*> capture_here(std::size_t skip);
// Symbols and source lines where the debug information has them.
std::vector<Frame> resolve(std::span<void* const> addresses);

// Readable C++ type name.
std::string demangle(const char* mangled);

}  // namespace meklo_lib::crash_report
