// The decrypting, decompressing file writer that dictionary provisioning puts
// behind the artifact's chunk handler, reduced to what the tests and the
// benchmark need: payload decryption, zstd streaming into a file, and the
// per-MiB progress counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cipher_utils/cipher.hpp"
#include "support/error.hpp"

namespace zintral_testing {

class ArtifactSink {
 public:
  // Writes the decompressed artifact to `path` (created or truncated).
  explicit ArtifactSink(std::filesystem::path path);
  ~ArtifactSink();
  ArtifactSink(const ArtifactSink&) = delete;
  ArtifactSink& operator=(const ArtifactSink&) = delete;

  // The chunk handler.
  support::Result<void> on_chunk(std::span<const uint8_t> chunk, uint64_t received,
                                 std::optional<uint64_t> content_length);
  // After the download: the payload's tag check, then the decoder's flush.
  support::Result<void> finish();

  // Every MiB count reported, in order.
  [[nodiscard]] const std::vector<uint64_t>& reported_mib() const { return reported_; }

 private:
  support::Result<void> decompress(std::span<const uint8_t> plain);

  std::filesystem::path path_;
  cipher_utils::Decryptor decryptor_;
  struct Zstd;
  std::unique_ptr<Zstd> zstd_;
  std::vector<uint64_t> reported_;
  std::optional<uint64_t> last_mib_;
};

// The artifact body for `plain`: zstd-compressed, then sealed under the
// build's payload key.
std::vector<uint8_t> seal_artifact(std::span<const uint8_t> plain, int level = 3);

}  // namespace zintral_testing
