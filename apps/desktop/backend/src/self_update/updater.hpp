// The self-updater: asks the release feed whether a newer program exists,
// downloads its bundle and checks the bundle's minisign signature against the
// built-in key, installs it over the running executable and restarts it.
//
// The feed answers GET <endpoint> (the template's {{target}}, {{arch}} and
// {{current_version}} filled in) with 204 or an empty body when the running
// version is current, otherwise with a release manifest:
//   {"version": "0.3.0", "notes": "…", "pub_date": "2026-…Z",
//    "url": "<bundle address>", "signature": "<Base64 of the .minisig file>"}
// The bundle is the new executable itself.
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
#include "support/error.hpp"

namespace meklo_lib::self_update {

struct Config {
  std::string endpoint;  // the template
  std::string pubkey;    // Base64 of a minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
};

// The build's own: its endpoint (or $MEKLO_UPDATE_ENDPOINT when set, for the
// development server), key and version. The key is always the build's, so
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

class Updater {
 public:
  // Fails when the configuration cannot be used (no endpoint, a key that
  // does not parse).
  static support::Result<Updater> prepare(Config config, std::chrono::seconds request_timeout);

  [[nodiscard]] std::string feed_url() const;
  // Nothing when the running version is current.
  support::Result<std::optional<Update>> check() const;
  // The whole bundle, only once its signature verified.
  support::Result<std::vector<uint8_t>> download(const Update& update) const;

 private:
  Updater(Config config, cipher_utils::minisign::PublicKey key, std::chrono::seconds timeout)
      : config_(std::move(config)), key_(key), request_timeout_(timeout) {}
  Config config_;
  cipher_utils::minisign::PublicKey key_;
  std::chrono::seconds request_timeout_;
};

// The largest bundle the updater takes.
inline constexpr size_t BUNDLE_MAX = 512 * 1024 * 1024;

// Writes the bundle to a temporary file beside `executable` with the old
// file's mode, syncs it, renames it over the old one and syncs the
// directory: a crash at any point leaves either program whole.
support::Result<void> install(std::span<const uint8_t> bundle, const std::filesystem::path& executable);

// The running executable's path (resolved before an install replaces it).
support::Result<std::filesystem::path> current_executable();

// Replaces this process with `executable` started with `args` (args[0]
// included); returns only on failure. Every descriptor but the standard
// three is closed across the exec.
support::Error restart(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace meklo_lib::self_update
