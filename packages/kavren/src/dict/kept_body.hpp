// The artifact's body as the server sent it (sealed: never plaintext), kept
// beside the plaintext artifact while it downloads, so that a download cut
// by an error or a killed run continues at the next pass where it stopped
// instead of starting over. What the bytes are the start of (the object's
// ETag, its total length, the schema) is kept in a file of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "kavren/platform/native.hpp"
#include "support/error.hpp"
#include "zintral/artifact.hpp"

namespace kavren::dict {

class KeptBody {
 public:
  // What is kept beside the artifact at `artifact_path`; an unusable part
  // (no identity, another schema, empty or not shorter than its object) is
  // removed.
  static KeptBody at(const std::string& artifact_path, int32_t schema_version);
  static std::string body_path(const std::string& artifact_path);
  static std::string identity_path(const std::string& artifact_path);

  [[nodiscard]] const std::optional<zintral::ArtifactPart>& part() const { return part_; }

  // The body starts at `start.offset`: past the kept part, which then grows
  // from its end, or at 0, which keeps the new object's body from scratch
  // (nothing, when it has no ETag to be continued against).
  support::Result<void> start(const zintral::ArtifactStart& start);
  // The kept bytes in order, in pieces, to go through the decryption again.
  support::Result<void> replay(const std::function<support::Result<void>(std::span<const uint8_t>)>& each) const;
  support::Result<void> append(std::span<const uint8_t> bytes);
  // Removes the body and its identity.
  void drop();

 private:
  KeptBody(std::string artifact_path, int32_t schema_version)
      : artifact_path_(std::move(artifact_path)), schema_version_(schema_version) {}

  std::string artifact_path_;
  int32_t schema_version_;
  std::optional<zintral::ArtifactPart> part_;
  std::optional<platform::native::ArtifactSink> out_;
};

}  // namespace kavren::dict
