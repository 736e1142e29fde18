// The development server's dictionary, read from EDICT (Debian's `edict`
// package: EUC-JP, one line per written form and reading). Lines that share
// their senses and a written form or reading become one Japanese entry with
// English translations, its other written forms as spellings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/time.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace devserver::frequency {
struct Evidence;
}

namespace devserver::edict {

inline constexpr std::string_view DEFAULT_PATH = "/usr/share/edict/edict";

struct EdictSense {
  std::vector<std::string> pos;   // EDICT codes: "n", "v5k-s", "vi", ...
  std::vector<std::string> misc;  // "uk", "arch", "comp", ...
  std::vector<std::string> glosses;
  bool operator==(const EdictSense&) const = default;
};

// One line: `KANJI [KANA] /gloss/gloss/.../` or `KANA /gloss/.../`.
struct EdictLine {
  std::string written;                // the first field: kanji, or kana when no reading is given
  std::optional<std::string> reading;  // the bracketed kana
  std::vector<std::string> spelling_tags;  // "oK", "iK", "ateji", "ik", ...
  std::vector<EdictSense> senses;
  bool common = false;  // the (P) mark
  bool operator==(const EdictLine&) const = default;
};

struct Edict {
  std::optional<support::Date> created;  // from the header line
  std::vector<EdictLine> lines;
  // Lines that do not read as an entry (the file has a few without a gloss).
  std::vector<size_t> skipped;
};

support::Result<std::string> euc_jp_to_utf8(std::string_view bytes);

// A version-8 UUID from the SHA-256 of `name`: stable across runs.
support::Uuid derived_uuid(std::string_view name);
support::Uuid child_uuid(const support::Uuid& parent, std::string_view kind, size_t index);

support::Result<EdictLine> parse_line(std::string_view line);
// UTF-8 text of the whole file; the header line ("　？？？ /EDICT, ...") is
// read for its creation date. Malformed lines are skipped by number.
Edict parse(std::string_view text);

// The Japanese part-of-speech label for a sense's EDICT codes, or the codes
// joined by "," when none fits.
std::string pos_label(const std::vector<std::string>& codes);

// An entry with the EDICT part-of-speech codes and misc tags of each of its
// senses, whether it ranks among the common words, and the compound whose
// rank it takes the place just above where it has none better of its own
// (友, lifted above 友達).
struct JapaneseEntry {
  zintral::api::types::ModifiedDictionaryEntry entry;
  std::vector<std::vector<std::string>> sense_codes;
  std::vector<std::vector<std::string>> sense_misc;
  bool common = false;
  std::string lifted_by;
  // The share (0 to 1) of IPAdic's words of its part of speech that cost
  // less than its cheapest line: how much the word itself is used.
  std::optional<double> word_share;
};

// Entries in the order of their first lines. The headword is the first
// regular written form (common lines first) unless KANJIDIC shows another
// clearly more used (its kanji all for general use where the first's are
// not, or its rarest kanji far more frequent); the other forms are
// spellings. Common (P) entries take the frequency ranks 1, 2, ... first,
// the others follow, each part ordered by how much the word is used: how
// many EDICT words build on it, the frequency of its kanji (shared among the
// entries a single kanji writes), its IPAdic cost among words of its own
// part of speech and its length (a word usually written in kana, "uk", by
// its kana form where that scores higher: a common one by the compounds that
// read it, and, for a word of grammar or talk such as お早う, as if its kana
// were the most frequent kanji), and never below a compound that reads it;
// then entry order.
// Without evidence ranks follow entry order. Ids are derived from the
// content, so the same file gives the same ids whatever the evidence.
std::vector<JapaneseEntry> build_japanese(const Edict& edict, const frequency::Evidence& evidence);
std::vector<JapaneseEntry> build_japanese(const Edict& edict);
std::vector<zintral::api::types::ModifiedDictionaryEntry> build_entries(const Edict& edict,
                                                                        const frequency::Evidence& evidence);
std::vector<zintral::api::types::ModifiedDictionaryEntry> build_entries(const Edict& edict);

// The bytes of the file at `path`.
support::Result<std::string> read_bytes(const std::filesystem::path& path);

// Reads and converts the EDICT file at `path`.
support::Result<Edict> read_file(const std::filesystem::path& path);

}  // namespace devserver::edict
