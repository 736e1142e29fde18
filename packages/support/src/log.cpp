/*
 * Holds one process-wide pair of sink and filter and passes log lines through it. Specifications
 * are parsed into directives ordered so that the first one covering a target decides. A level
 * check first compares against an atomic ceiling, then takes a shared snapshot under the mutex and
 * consults it after the lock is released. Replacing the pair publishes a new object instead of
 * altering the old one, so snapshots stay readable without the lock.
 */
#include "support/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace support::log {
namespace {

struct Installed {
  std::shared_ptr<Sink> sink;
  Filter filter = Filter::at(Level::Info);
};

std::mutex installed_mutex;
std::shared_ptr<const Installed> installed;  // guarded by installed_mutex
std::atomic<int> max_level{0};                // 0: nothing is logged

std::shared_ptr<const Installed> current() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

// The caller must hold installed_mutex, as no lock is taken here. The maximum has to be read
// before the filter is moved into the new pair.
void set(std::shared_ptr<Sink> sink, Filter filter) {
  auto max = filter.max_level();
  auto next = std::make_shared<Installed>(Installed{std::move(sink), std::move(filter)});
  installed = next;
  // A null sink or a filter that is off everywhere stores 0, which is below Error (1), so the
  // first check in enabled rejects every level.
  max_level.store(next->sink && max ? static_cast<int>(*max) : 0, std::memory_order_release);
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 5> names{{
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  for (auto [name, level] : names) {
    // Only the input is folded to lower case, so the names in the table must stay lower case.
    if (std::ranges::equal(text, name, [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
        }))
      return level;
  }
  return std::nullopt;
}

bool is_off(std::string_view text) {
  return text.size() == 3 && (text[0] | 32) == 'o' && (text[1] | 32) == 'f' && (text[2] | 32) == 'f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::ranges::all_of(t, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// "kavren::flash" covers "kavren::flash" and "kavren::flash::push_worker",
// not "kavren::flashy".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Result<Filter> Filter::parse(std::string_view spec) {
  Filter filter;
  bool have_default = false;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view part = trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;

    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried before targets, so a bare "info" sets the default; a target of that
      // name needs the `info=level` form.
      if (auto level = parse_level(part); level || is_off(part)) {
        if (have_default) return Error(fmt::format("more than one default level in `{}`", spec));
        have_default = true;
        filter.directives_.push_back({"", level});
      } else if (valid_target(part)) {
        filter.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return Error(fmt::format("invalid log directive `{}`", part));
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    std::string_view level_name = trim(part.substr(eq + 1));
    if (!valid_target(target)) return Error(fmt::format("invalid log target `{}`", target));
    auto level = parse_level(level_name);
    if (!level && !is_off(level_name)) return Error(fmt::format("invalid log level `{}`", level_name));
    filter.directives_.push_back({std::string(target), level});
  }
  if (filter.directives_.empty()) return Error("empty log specification");
  // A bare "off" also counts as a default, so this catch-all is added only when the specification
  // names targets alone.
  if (!have_default) filter.directives_.push_back({"", Level::Error});
  // Later duplicates win over earlier ones; then longest target first.
  std::ranges::reverse(filter.directives_);
  // Stability keeps the reversed order among equal lengths: "a=info,a=debug" becomes a=debug,
  // a=info, and the lookup stops at debug. The empty default target sorts last.
  std::ranges::stable_sort(filter.directives_, std::ranges::greater{},
                           [](const Directive& d) { return d.target.size(); });
  return filter;
}

Filter Filter::at(Level level) {
  Filter filter;
  filter.directives_.push_back({"", level});
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first covering directive is final even when it is off. With "debug,net=off", a debug
    // line for "net::tcp" is refused and never reaches the default.
    if (covers(d.target, target)) return d.level && level <= *d.level;
  }
  return false;
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> max;
  for (const auto& d : directives_) {
    if (d.level && (!max || *d.level > *max)) max = d.level;
  }
  return max;
}

bool install(std::shared_ptr<Sink> sink, Filter filter) {
  std::lock_guard lock(installed_mutex);
  // A pair with a null sink does not count as installed. Check and replacement share one lock, so
  // of two racing installs with real sinks only one succeeds.
  if (installed && installed->sink) return false;
  set(std::move(sink), std::move(filter));
  return true;
}

void replace_for_tests(std::shared_ptr<Sink> sink, Filter filter) {
  std::lock_guard lock(installed_mutex);
  set(std::move(sink), std::move(filter));
}

bool enabled(Level level, std::string_view target) {
  // Lines too verbose for every directive are turned away here without touching the mutex.
  if (static_cast<int>(level) > max_level.load(std::memory_order_acquire)) return false;
  auto now = current();
  return now && now->sink && now->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // No level check happens here; callers ask enabled first. The snapshot keeps the sink alive
  // during the write even if another thread replaces it.
  auto now = current();
  if (!now || !now->sink) return;
  now->sink->write(Record{level, target, message});
}

}  // namespace support::log
