// The logging facade: every line has a target (the module path of the code
// that logs, e.g. "kavren::flash::push_worker") and a level. Where lines go is
// decided once per process by installing a sink; until then they are dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/error.hpp"

namespace support::log {

// Most severe first; a filter level lets through itself and everything above.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_text(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// A level specification: a bare level ("info"), or a comma-separated list of
// `target=level` directives and at most one bare level for everything else
// ("warn,kavren::flash=debug,zintral=trace"). "off" silences; a bare target
// means trace. A target matches its own module path and those below it;
// the longest matching directive wins.
class Filter {
 public:
  static Result<Filter> parse(std::string_view spec);
  // Lets everything at `level` and above through, for every target.
  static Filter at(Level level);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive allows; a cheap first check.
  [[nodiscard]] std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // absent: off
  };
  std::vector<Directive> directives_;  // longest target first
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; a sink serialises its own output.
  virtual void write(const Record& record) = 0;
};

// Installs the process's sink and filter. Returns false (and changes nothing)
// when one was installed already: the first logger of a process stays.
bool install(std::shared_ptr<Sink> sink, Filter filter);
// For tests: replaces whatever is installed (null sink: drop every line).
void replace_for_tests(std::shared_ptr<Sink> sink, Filter filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace support::log

#define SUPPORT_LOG(level, target, ...)                                                   \
  do {                                                                                     \
    if (::support::log::enabled((level), (target)))                                        \
      ::support::log::write((level), (target), ::fmt::format(__VA_ARGS__));               \
  } while (0)

#define LOG_ERROR(target, ...) SUPPORT_LOG(::support::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) SUPPORT_LOG(::support::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) SUPPORT_LOG(::support::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) SUPPORT_LOG(::support::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) SUPPORT_LOG(::support::log::Level::Trace, target, __VA_ARGS__)
