// The dictionary artifact's content: every EDICT entry, with the generated
// inflections of its verbs and adjectives, ranked by how much each word is
// used (EDICT's own marks and compounds, KANJIDIC, IPAdic's word costs), and
// every WordNet lemma that a Japanese word translates as an English entry of
// its translated senses, inserted the way the program stores changed entries
// into a plain (unencrypted) schema-6 database file.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace devserver::dictionary {

// Where the data comes from; an empty path leaves that source out (no corpus
// ranks, no English entries).
struct Sources {
  std::filesystem::path edict;
  std::filesystem::path ipadic;
  std::filesystem::path wordnet;
  std::filesystem::path kanjidic;
};

// EDICT as given, the other sources where Debian installs them.
Sources default_sources(std::filesystem::path edict);

struct BuildStats {
  size_t entries = 0;
  size_t inflections = 0;
  std::chrono::nanoseconds elapsed{0};
  bool operator==(const BuildStats&) const = default;
};

// Told the phase a build enters ("reading EDICT", "ranking", ...).
using Progress = std::function<void(std::string_view phase)>;

// The Japanese entries, each verb and adjective with its forms, then the
// English ones.
support::Result<std::vector<zintral::api::types::ModifiedDictionaryEntry>> entries_with_inflections(
    const Sources& sources, const Progress& progress = {});

// Writes `entries` into a new database file at `out` (an existing file is
// replaced only once the new one is complete).
support::Result<BuildStats> write_file(std::vector<zintral::api::types::ModifiedDictionaryEntry> entries,
                                       const std::filesystem::path& out, const Progress& progress = {});

// A copy of the plain file at `plain`, encrypted under the database key as the
// program keeps its dictionary, at `out` (replaced).
support::Result<void> write_encrypted_copy(const std::filesystem::path& plain, const std::filesystem::path& out);

// Both: the sources in, the artifact's database file out.
support::Result<BuildStats> build(const Sources& sources, const std::filesystem::path& out);

}  // namespace devserver::dictionary
