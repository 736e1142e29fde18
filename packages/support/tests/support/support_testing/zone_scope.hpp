// Sets TZ for its lifetime and puts back what was there; the C library's
// local time (and SQLite's 'localtime') follows it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace support_testing {

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    use(zone);
  }
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

  // Switches to another zone within the same scope.
  static void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace support_testing
