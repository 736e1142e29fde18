/*
 * Reads and replaces a small JSON object of named texts in the data directory. Reading gives an
 * empty map instead of an error, while writing reports why it failed and leaves the kept file in
 * place. The language lookup reads the file anew at each call.
 */
#include "meklo_lib/modes/gui/page_preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace meklo_lib::modes::gui {

namespace fs = std::filesystem;

PagePreferences read_page_preferences(const fs::path& data_dir) {
  std::ifstream in(data_dir / PAGE_PREFERENCES_FILE, std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Parsing without exceptions yields a discarded value for broken text, which is not an object
  // and so reads as none.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return {};
  PagePreferences out;
  for (const auto& [name, value] : json.items()) {
    // Other types are skipped one by one: {"locale":"ja","n":3} gives only locale.
    if (value.is_string()) out.emplace(name, value.get<std::string>());
  }
  return out;
}

support::Result<void> keep_page_preferences(const fs::path& data_dir, const PagePreferences& preferences) {
  const std::string text = nlohmann::json(preferences).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The limit applies to the serialised text, quotes and escapes included: 65536 bytes pass, 65537
  // do not.
  if (text.size() > PAGE_PREFERENCES_MAX_BYTES) {
    return support::Error(fmt::format("the page's preferences are {} bytes, more than the {} kept", text.size(),
                                      PAGE_PREFERENCES_MAX_BYTES));
  }
  const fs::path file = data_dir / PAGE_PREFERENCES_FILE;
  const fs::path aside = fs::path(file).concat(".tmp");
  // The temporary file lies beside the kept one, so the rename stays within a directory.
  // O_NOFOLLOW makes the open fail if that name is a symbolic link.
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::Error(fmt::format("cannot write {}: {}", aside.string(), std::strerror(errno)));
  // A file left with wider permissions keeps them through O_TRUNC; a kill
  // mid-write leaves the kept file as it was.
  bool written = ::fchmod(fd, 0600) == 0;
  // A write may take only part of the text, so at moves on by what was taken; an interrupted call
  // is repeated.
  for (size_t at = 0; written && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  // Saved before close and unlink, which may change errno.
  const int err = errno;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(aside.c_str(), file.c_str()) != 0) {
    const int why = written ? errno : err;
    ::unlink(aside.c_str());
    return support::Error(fmt::format("cannot keep the page's preferences in {}: {}", file.string(), std::strerror(why)));
  }
  return support::ok();
}

std::string_view page_language(const fs::path& data_dir) {
  const auto preferences = read_page_preferences(data_dir);
  const auto it = preferences.find("locale");
  // Only the exact text "ja" counts; "ja-JP" gives "en".
  return it != preferences.end() && it->second == "ja" ? "ja" : "en";
}

}  // namespace meklo_lib::modes::gui
