// The self-updater: asks the release feed whether a newer program exists,
// downloads its bundle and checks the bundle's minisign signature against the
// built-in key, installs it over the running executable and restarts it.
//
// The feed answers GET <endpoint> (the template's {{target}}, {{arch}} and
// {{current_version}} filled in) with 204 or an empty body when the running
// version is current, otherwise with a release manifest:
//   {"version": "0.3.0", "notes": "…", "pub_date": "2026-…Z",
//    "url": "<bundle address>", "signature": "<Base64 of the .minisig file>"}
// The bundle is the new executable itself. Its signature's trusted comment
// names the version and target it was released as
// ("timestamp:…\tfile:NAME\thashed\tversion:0.3.0\ttarget:linux-x86_64"): the
// manifest is unsigned, so only the signed version is believed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cipher_utils/minisign.hpp"
#include "meklo_lib/config.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace meklo_lib::self_update {

// This machine's architecture as uname names it ("x86_64", "aarch64").
std::string machine_arch();

// What a release's signature vouches for, read from its trusted comment.
struct SignedRelease {
  std::optional<std::string> version;
  std::optional<std::string> target;
};
SignedRelease read_trusted_comment(std::string_view comment);

// Refuses a bundle whose signed version is missing, is not the one the feed
// offered or is not newer than the running one, or whose signed target is not
// `target` ("linux-x86_64").
support::Result<void> check_signed_release(const SignedRelease& signed_release, std::string_view offered,
                                           std::string_view running, std::string_view target);

struct Config {
  std::string endpoint;  // the template
  std::string pubkey;    // Base64 of a minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = machine_arch();
  // What the request and download windows are measured on.
  const support::Clock* clock = &support::system_clock();
};

// The build's own: its endpoint (or $MEKLO_UPDATE_ENDPOINT when set in a
// development build, for the development server), key and version. The key is always the build's, so
// another feed can only offer bundles the build's key signed.
Config built_in_config(const config::EnvLookup& env = config::process_env());

// An offered release and what it takes to install it.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;  // the signature file's text
  std::chrono::seconds download_timeout{600};
};

// A bundle in a temporary file beside the program it is to replace, so that
// neither the download nor the install holds it in memory; the file is
// removed when the handle is dropped before an install, or when the process
// ends through remove_staged_files. Its handle holds an exclusive flock on
// it, so that a file no live process holds is known to be left over.
class Staged {
 public:
  Staged() = default;
  // A new empty file beside `executable`, open for writing.
  static support::Result<Staged> create(const std::filesystem::path& executable);
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  ~Staged();

  support::Result<void> append(std::span<const uint8_t> bytes);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] size_t size() const { return size_; }
  // The file is installed: nothing to remove.
  void release();

 private:
  Staged(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void drop();
  std::filesystem::path path_;
  int fd_ = -1;
  size_t size_ = 0;
};

// Removes the files this process staged and still holds: for a process
// that ends without running destructors (the window ends with _Exit).
void remove_staged_files();

// Removes the staged bundles beside `executable` that no live process holds
// (left by a process that was killed); the number removed.
size_t remove_abandoned_staged(const std::filesystem::path& executable);

// `bytes` as a staged bundle for `executable`.
support::Result<Staged> stage(std::span<const uint8_t> bytes, const std::filesystem::path& executable);

class Updater {
 public:
  // Fails when the configuration cannot be used (no endpoint, a key that
  // does not parse).
  static support::Result<Updater> prepare(Config config, std::chrono::seconds request_timeout);

  [[nodiscard]] std::string feed_url() const;
  // Nothing when the running version is current.
  support::Result<std::optional<Update>> check() const;
  // The bundle streamed into a file beside `executable`, returned only once
  // its signature and the version and target it vouches for were checked.
  support::Result<Staged> download(const Update& update, const std::filesystem::path& executable) const;

 private:
  Updater(Config config, cipher_utils::minisign::PublicKey key, std::chrono::seconds timeout)
      : config_(std::move(config)), key_(key), request_timeout_(timeout) {}
  Config config_;
  cipher_utils::minisign::PublicKey key_;
  std::chrono::seconds request_timeout_;
};

// The largest bundle the updater takes.
inline constexpr size_t BUNDLE_MAX = 512 * 1024 * 1024;

// Refuses a bundle that is not an ELF program for this machine: another
// architecture, word size or byte order than the running program's.
support::Result<void> check_runs_here(std::span<const uint8_t> bundle);
support::Result<void> check_runs_here(const Staged& bundle);

// Where the previous program is kept until its replacement has started:
// ".NAME.previous" beside it.
std::filesystem::path previous_path(const std::filesystem::path& executable);

// Checks that the bundle runs here, writes it to a temporary file beside
// `executable` with the old file's mode, syncs it, keeps the old program at
// previous_path, renames the new one over it and syncs the directory: a
// crash at any point leaves either program whole.
support::Result<void> install(Staged bundle, const std::filesystem::path& executable);
support::Result<void> install(std::span<const uint8_t> bundle, const std::filesystem::path& executable);

// Fails when `executable` cannot be replaced by this process (its directory
// is not writable, as for a program installed by the system).
support::Result<void> check_replaceable(const std::filesystem::path& executable);

// The running executable's path (resolved before an install replaces it).
support::Result<std::filesystem::path> current_executable();

// Replaces this process with `executable` started with `args` (args[0]
// included); returns only on failure. Every descriptor but the standard
// three is closed across the exec. When a previous program is kept, a
// watcher process waits for the new one to report that it started
// (report_started) and removes the previous program; when the new one ends
// first, the watcher puts the previous program back and starts it with `args`.
support::Error restart(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The new program's side of the restart: adopt_start_report takes the
// watcher's descriptor out of the environment (first thing in main), and
// report_started tells the watcher once the log has its first line.
void adopt_start_report();
void report_started();

}  // namespace meklo_lib::self_update
