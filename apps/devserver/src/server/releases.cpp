/*
 * Signs a release bundle and describes it to clients that ask for an update. load_release() reads
 * the bundle and the key, signs, and keeps the result in memory; manifest_for() then answers from
 * that Release without touching the disk.
 */
#include "devserver/server/releases.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cipher_utils/minisign.hpp"
#include "devserver/server/files.hpp"
#include "support/version.hpp"
#include "zintral/date.hpp"
#include "zintral/send.hpp"

#include <sys/utsname.h>

namespace devserver::server {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string machine_target() {
  utsname name{};
  if (::uname(&name) != 0) return "linux-unknown";
  return fmt::format("linux-{}", name.machine);
}

support::Result<Release> load_release(const ReleaseOptions& options, support::Instant now) {
  // Comparing the version with itself only tests that it parses, so a bad one fails here and not
  // later in manifest_for().
  if (!support::compare_versions(options.version, options.version)) {
    return support::Error(fmt::format("--release {} is not a version", options.version));
  }
  Release release;
  release.version = options.version;
  release.bundle = TRY(read_whole(options.bundle).context("the release bundle"));
  auto seed = TRY(read_whole(options.signing_key / "seed").context("the signing key"));
  auto key_id = TRY(read_whole(options.signing_key / "key_id").context("the signing key"));
  cipher_utils::minisign::SecretKey key;
  // The files hold raw bytes, so even a trailing newline makes the size wrong. The check also
  // keeps the copies below within the key's fields.
  if (seed.size() != key.seed.size() || key_id.size() != key.key_id.size()) {
    return support::Error(fmt::format("the signing key in {} is not a key", options.signing_key.string()));
  }
  std::copy(seed.begin(), seed.end(), key.seed.begin());
  std::copy(key_id.begin(), key_id.end(), key.key_id.begin());
  // The signed comment names signed_version when it is set, so it can differ from the version in
  // the manifest.
  auto comment = fmt::format("timestamp:{}\tfile:{}\thashed\tversion:{}\ttarget:{}", now.unix_seconds(),
                             options.bundle.filename().string(), options.signed_version.value_or(options.version),
                             options.target.empty() ? machine_target() : options.target);
  release.signature = TRY(cipher_utils::minisign::sign(key, bytes_of(release.bundle), comment,
                                                       "signature from the meklo development key"));
  release.pub_date = zintral::date::to_iso8601(now);
  return release;
}

std::optional<std::string> manifest_for(const Release& release, std::string_view current,
                                        const std::string& bundle_url) {
  auto order = support::compare_versions(release.version, current);
  // No update for a client on the same or a newer version, or on one that does not parse: release
  // 1.2.0 is offered to 1.1.9 but not to 1.2.0.
  if (!order || *order <= 0) return std::nullopt;
  // ordered_json keeps the keys in the order written here.
  nlohmann::ordered_json manifest = {
      {"version", release.version},
      {"notes", fmt::format("Meklo {}", release.version)},
      {"pub_date", release.pub_date},
      {"url", bundle_url},
      {"signature", cipher_utils::minisign::base64(bytes_of(release.signature))},
  };
  return manifest.dump();
}

}  // namespace devserver::server
