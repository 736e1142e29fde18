// Inserting dictionary entries as the change feed delivers them: 10,000
// generated entries (spellings, inflections, readings, senses) in one
// transaction on a fresh store, reported as entries per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kavren/db.hpp"
#include "kavren/dict/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = zintral::api::types;

// Builds a list of synthetic entries once, then times inserting a copy of it into a newly created
// store on each iteration. Each entry is derived from its number alone, so every run inserts the
// same data. Creating the store, copying the list and deleting the directory happen with the clock
// paused, which leaves the transaction, from begin to commit, as the timed part.
constexpr int ENTRIES = 10'000;

wire::ModifiedDictionaryEntry generated(int n) {
  static const char* const KANA[] = {"か", "き", "く", "け", "こ", "さ", "し", "す", "せ", "そ", "た", "ち"};
  // Reads k as three base-12 digits, lowest first: 13 gives 1, 1, 0 and so ききか. The result repeats
  // every 1,728 numbers, so many entries share a reading.
  auto kana = [&](int k) { return std::string(KANA[k % 12]) + KANA[(k / 12) % 12] + KANA[(k / 144) % 12]; };
  wire::ModifiedDictionaryEntry e;
  std::array<uint8_t, 16> bytes{};
  // The number goes big-endian into the last four bytes, which keeps ids distinct. With the
  // version and variant bits set below, 258 becomes 00000000-0000-4000-8000-000000000102.
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  e.id = support::Uuid::from_bytes(bytes);
  e.lang = wire::ModifiedDictionaryEntryLang::Jpn;
  e.headword = "語" + std::to_string(n);
  e.updated_at = support::Instant::from_unix(1'700'000'000 + n);
  e.frequency_rank = n;
  for (int p = 0; p < 2; ++p) {
    wire::DictionaryPronunciation pron;
    // The second reading of entry n is the first reading of entry n + 1, so neighbours overlap.
    pron.reading = kana(n + p);
    e.pronunciations.push_back(pron);
  }
  for (int i = 0; i < 4; ++i) {
    wire::DictionaryInflection inf;
    inf.form = "過去形";
    inf.text = e.headword + std::to_string(i);
    inf.pos = "動詞";
    wire::DictionaryInflectionPronunciation p;
    p.reading = kana(n) + KANA[i];
    inf.pronunciations.push_back(p);
    e.inflections.push_back(inf);
  }
  for (int s = 0; s < 2; ++s) {
    wire::DictionarySpelling sp;
    sp.text = e.headword + "・" + std::to_string(s);
    sp.label = "alternative spelling";
    sp.inflection_texts = {sp.text + "た"};
    e.spellings.push_back(sp);
  }
  for (int s = 0; s < 3; ++s) {
    wire::DictionarySense sense;
    sense.pos = "名詞";
    sense.definition = "meaning number " + std::to_string(s) + " of entry " + std::to_string(n);
    wire::DictionaryTranslationsValue eng;
    // Three numbers per entry keep this gloss unique: entry 2 gets 6, 7 and 8. The other gloss is
    // the same text everywhere.
    eng.glosses.push_back({{}, {}, "gloss " + std::to_string(n * 3 + s)});
    eng.glosses.push_back({{}, {}, "another gloss"});
    sense.translations.emplace("eng", eng);
    e.senses.push_back(sense);
  }
  return e;
}

void BM_InsertEntries(benchmark::State& state) {
  std::vector<wire::ModifiedDictionaryEntry> entries;
  entries.reserve(ENTRIES);
  for (int i = 0; i < ENTRIES; ++i) entries.push_back(generated(i));

  for (auto _ : state) {
    state.PauseTiming();
    std::string pattern = (fs::temp_directory_path() / "meklo-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own mutable buffer.
    fs::path root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "meklo");
    auto store = kavren::db::init_device(root / "meklo", 1);
    if (!store) {
      state.SkipWithError(store.error().full().c_str());
      break;
    }
    auto conn = store->get();
    if (!conn) {
      state.SkipWithError(conn.error().full().c_str());
      break;
    }
    // The inserts move from their entries, so each iteration needs its own copy, made before the
    // clock resumes.
    auto copies = entries;
    state.ResumeTiming();

    auto tx = (*conn)->begin();
    for (auto& e : copies) {
      auto row = kavren::dict::create_entry_from_cendra_entry(**conn, std::move(e));
      if (!row) {
        state.SkipWithError(row.error().full().c_str());
        break;
      }
    }
    if (!tx || !tx->commit()) state.SkipWithError("commit failed");

    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
  state.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * ENTRIES), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertEntries)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
