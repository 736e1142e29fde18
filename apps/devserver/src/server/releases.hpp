// The release feed of the development server: one release, its bundle read
// from a file and signed at start with the build's development key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/time.hpp"

namespace devserver::server {

struct ReleaseOptions {
  std::string version;
  std::filesystem::path bundle;
  // Holds "seed" and "key_id" as the build makes them.
  std::filesystem::path signing_key;
  // What the signature vouches for: this machine's "linux-<arch>" unless set;
  // the signed version differs from the offered one only in tests of a feed
  // that lies.
  std::string target;
  std::optional<std::string> signed_version;
};

// "linux-" and this machine's architecture as uname names it.
std::string machine_target();

struct Release {
  std::string version;
  std::string bundle;
  std::string signature;  // the .minisig file's text
  std::string pub_date;
};

support::Result<Release> load_release(const ReleaseOptions& options, support::Instant now);

// The manifest a program at `current` gets: nothing when it is not older.
std::optional<std::string> manifest_for(const Release& release, std::string_view current,
                                        const std::string& bundle_url);

}  // namespace devserver::server
