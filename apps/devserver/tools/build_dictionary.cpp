// meklo-dictionary: the dictionary artifact's database file built from EDICT.
//   meklo-dictionary OUT [EDICT]
#include <cstdio>

#include <fmt/format.h>

#include "devserver/build_dictionary.hpp"
#include "devserver/edict.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: meklo-dictionary OUT [EDICT]\n", stderr);
    return 2;
  }
  const char* edict = argc == 3 ? argv[2] : devserver::edict::DEFAULT_PATH.data();
  auto stats = devserver::dictionary::build(edict, argv[1]);
  if (!stats) {
    fmt::print(stderr, "meklo-dictionary: {:#}\n", stats.error());
    return 1;
  }
  fmt::print("{} entries, {} inflections, {:.1f} s\n", stats->entries, stats->inflections,
             std::chrono::duration<double>(stats->elapsed).count());
  return 0;
}
