#include "meklo_lib/self_update/updater.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "meklo/build_settings.hpp"
#include "meklo_lib/config.hpp"
#include "support/json.hpp"
#include "support/version.hpp"
#include "zintral/send.hpp"

namespace meklo_lib::self_update {
namespace {

using support::Error;
using support::Result;

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};
constexpr auto json_record(support::json::tag<Manifest>) {
  using support::json::field;
  using R = Manifest;
  return support::json::record<R>("Manifest", field("version", &R::version), field("notes", &R::notes),
                                  field("pub_date", &R::pub_date), field("url", &R::url),
                                  field("signature", &R::signature));
}

// The manifest is small; anything beyond this is not one.
constexpr size_t MANIFEST_MAX = 1024 * 1024;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Error os_error(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("write the new program", errno);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return support::ok();
}

// GET within the window: the answer's head, then at most `max` bytes of body,
// all before the deadline. Statuses outside 2xx become the client's errors.
Result<std::optional<std::string>> fetch(const std::string& url, std::chrono::seconds timeout, size_t max) {
  const auto started = std::chrono::steady_clock::now();
  auto response = TRY(zintral::send_within(timeout, [&](const zintral::Client&) {
    return zintral::Request{"GET", url, {}, std::nullopt};
  }));
  if (response.status() == 204) return std::nullopt;
  if (!zintral::is_success(response.status())) return std::unexpected(zintral::error_response(std::move(response)));
  auto left = timeout - (std::chrono::steady_clock::now() - started);
  auto body = TRY(response.read_within(std::max<std::chrono::nanoseconds>(left, {}), max + 1));
  if (body.size() > max) return std::unexpected(Error(fmt::format("the answer is larger than {} bytes", max)));
  return body;
}

}  // namespace

Config built_in_config(const config::EnvLookup& env) {
  Config config;
  auto set = env("MEKLO_UPDATE_ENDPOINT");
  config.endpoint = set && !set->empty() ? *set : std::string(meklo::build_settings::UPDATE_ENDPOINT);
  config.pubkey = std::string(meklo::build_settings::UPDATE_PUBKEY);
  config.current_version = config::version();
  return config;
}

Result<Updater> Updater::prepare(Config config, std::chrono::seconds request_timeout) {
  if (config.endpoint.empty()) return std::unexpected(Error("no update endpoint is configured"));
  if (!support::compare_versions(config.current_version, config.current_version)) {
    return std::unexpected(Error(fmt::format("the running version {} is not a version", config.current_version)));
  }
  auto key = TRY(cipher_utils::minisign::parse_public_key_setting(config.pubkey).context("the update key"));
  return Updater(std::move(config), key, request_timeout);
}

std::string Updater::feed_url() const {
  auto url = replace_all(config_.endpoint, "{{target}}", config_.target);
  url = replace_all(std::move(url), "{{arch}}", config_.arch);
  return replace_all(std::move(url), "{{current_version}}", config_.current_version);
}

Result<std::optional<Update>> Updater::check() const {
  auto body = TRY(fetch(feed_url(), request_timeout_, MANIFEST_MAX));
  if (!body || body->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  auto manifest = TRY(support::json::read<Manifest>(*body).context("the release manifest"));
  auto order = support::compare_versions(manifest.version, config_.current_version);
  if (!order) return std::unexpected(Error(fmt::format("the feed offers {}, which is not a version", manifest.version)));
  if (*order <= 0) return std::nullopt;
  auto signature = TRY(cipher_utils::minisign::from_base64(manifest.signature).context("the bundle's signature"));
  Update update;
  update.version = std::move(manifest.version);
  update.current_version = config_.current_version;
  update.notes = std::move(manifest.notes);
  update.date = std::move(manifest.pub_date);
  update.url = std::move(manifest.url);
  update.signature = std::move(signature);
  return update;
}

Result<std::vector<uint8_t>> Updater::download(const Update& update) const {
  auto body = TRY(fetch(update.url, update.download_timeout, BUNDLE_MAX));
  if (!body) return std::unexpected(Error("the bundle address answered no content"));
  std::vector<uint8_t> bytes(body->begin(), body->end());
  TRY(cipher_utils::minisign::verify(key_, bytes, update.signature).context("the bundle's signature"));
  return bytes;
}

Result<void> install(std::span<const uint8_t> bundle, const std::filesystem::path& executable) {
  struct stat old{};
  if (::stat(executable.c_str(), &old) != 0) return std::unexpected(os_error("read the running program", errno));
  const auto dir = executable.parent_path();
  std::string temp = (dir / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(os_error("create the new program", errno));
  auto written = [&]() -> Result<void> {
    TRY(write_all(fd, bundle));
    if (::fchmod(fd, old.st_mode & 07777) != 0) return std::unexpected(os_error("set the new program's mode", errno));
    if (::fsync(fd) != 0) return std::unexpected(os_error("sync the new program", errno));
    return support::ok();
  }();
  ::close(fd);
  if (written && ::rename(temp.c_str(), executable.c_str()) != 0) {
    written = std::unexpected(os_error("replace the running program", errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return support::ok();
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error(fmt::format("find the running program: {}", ec.message())));
  // A program replaced while it runs still names its old path.
  constexpr std::string_view DELETED = " (deleted)";
  if (auto text = path.string(); text.ends_with(DELETED)) path = text.substr(0, text.size() - DELETED.size());
  return path;
}

Error restart(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(executable.string());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Database files, sockets and pipes of this process must not live on in
  // the new one.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return os_error(fmt::format("restart {}", executable.string()), errno);
}

}  // namespace meklo_lib::self_update
