// The dictionary the server offers: the artifact (the plain schema-6 file,
// zstd-compressed in frames and sealed with the payload cipher) and the
// change feed of both editions, built once from EDICT and cached in the data
// directory until the EDICT file changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devserver/build_dictionary.hpp"
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace devserver::server {

inline constexpr int32_t SCHEMA_VERSION = 6;

struct ArtifactInfo {
  std::filesystem::path path;  // the sealed body
  uint64_t size = 0;
  std::string etag;  // quoted
  support::Uuid id;
  support::Instant updated_at;
};

struct DictionaryPage {
  std::vector<std::string> entries;  // ModifiedDictionaryEntry JSON, in feed order
  std::optional<std::string> after;
  int64_t remaining = 0;
};

class Dictionary {
 public:
  // The cached dictionary under `dir`, built first when it is missing or
  // was built from other source files or other `kept` words (those the second
  // edition leaves alone).
  static support::Result<std::unique_ptr<Dictionary>> prepare(const dictionary::Sources& sources,
                                                              const std::filesystem::path& dir,
                                                              const std::set<std::string>& kept = {},
                                                              const dictionary::Progress& progress = {});

  [[nodiscard]] ArtifactInfo artifact() const;
  [[nodiscard]] const std::filesystem::path& plain_path() const { return plain_; }

  // Feed entries after (since, since_id) and after the `after` cursor, in
  // (updated_at, id) order. A cursor that does not read fails.
  support::Result<DictionaryPage> page(std::string_view lang, std::optional<support::Instant> since,
                                       std::optional<std::string> since_id, std::optional<std::string> after,
                                       int64_t limit);
  // The newest form of an entry.
  support::Result<std::optional<std::string>> entry(const support::Uuid& id);

  // Seals the same plaintext again (a new nonce, so a new ETag): the artifact
  // as replaced by a new upload.
  support::Result<void> reseal();
  // Seals it padded to at least `size` bytes (0: none), now when the cached
  // artifact was sealed to another size, and at each reseal.
  support::Result<void> pad_artifact(uint64_t size);

 private:
  Dictionary(std::filesystem::path dir, sqlite::native::Connection feed);
  support::Result<void> load_artifact_info();

  std::filesystem::path dir_;
  std::filesystem::path plain_;
  mutable std::mutex mutex_;
  sqlite::native::Connection feed_;
  ArtifactInfo artifact_;
  uint64_t pad_to_ = 0;
};

// Invalid cursor text.
class BadCursor final : public support::Cause {
 public:
  [[nodiscard]] std::string message() const override { return "the cursor does not read"; }
};

}  // namespace devserver::server
