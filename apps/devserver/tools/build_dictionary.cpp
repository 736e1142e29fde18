// meklo-dictionary: the dictionary artifact's database file built from EDICT,
// IPAdic's word costs, WordNet and KANJIDIC (an empty path leaves it out).
//   meklo-dictionary OUT [EDICT [IPADIC_DIR [WORDNET_DIR [KANJIDIC]]]]
#include <cstdio>

#include <fmt/format.h>

#include "devserver/build_dictionary.hpp"
#include "devserver/edict.hpp"

int main(int argc, char** argv) {
  // An option is no file name: "--help" would otherwise build a dictionary under that name.
  if (argc < 2 || argc > 6 || argv[1][0] == '-') {
    std::fputs("usage: meklo-dictionary OUT [EDICT [IPADIC_DIR [WORDNET_DIR [KANJIDIC]]]]\n", stderr);
    return 2;
  }
  auto sources = devserver::dictionary::default_sources(argc >= 3 ? argv[2] : devserver::edict::DEFAULT_PATH.data());
  if (argc >= 4) sources.ipadic = argv[3];
  if (argc >= 5) sources.wordnet = argv[4];
  if (argc >= 6) sources.kanjidic = argv[5];
  auto stats = devserver::dictionary::build(sources, argv[1]);
  if (!stats) {
    fmt::print(stderr, "meklo-dictionary: {:#}\n", stats.error());
    return 1;
  }
  fmt::print("{} entries, {} inflections, {:.1f} s\n", stats->entries, stats->inflections,
             std::chrono::duration<double>(stats->elapsed).count());
  return 0;
}
