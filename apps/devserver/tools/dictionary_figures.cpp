// meklo-dictionary-figures: how true a built dictionary file reads: the
// ranks of everyday words, the first entry of common searches, and the share
// of the most frequent English lemmas' senses with Japanese translations.
//   meklo-dictionary-figures PLAIN_DB SCRATCH_DIR
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "../tests/dictionary_figures.hpp"
#include "devserver/build_dictionary.hpp"
#include "kavren/db.hpp"

namespace {

support::Result<std::string> figures(const std::filesystem::path& plain, const std::filesystem::path& scratch) {
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  if (ec) return support::Error(fmt::format("cannot create {}: {}", scratch.string(), ec.message()));
  TRY(devserver::dictionary::write_encrypted_copy(plain, scratch / "dictionary.db"));
  std::filesystem::remove(scratch / "user.db", ec);
  auto pool = TRY(kavren::db::init((scratch / "user.db").string(), (scratch / "dictionary.db").string(), 2));
  auto cases = TRY(devserver::testing::load_cases());
  auto measured = TRY(devserver::testing::measure(pool, cases));
  return devserver::testing::report(measured);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: meklo-dictionary-figures PLAIN_DB SCRATCH_DIR\n", stderr);
    return 2;
  }
  auto text = figures(argv[1], argv[2]);
  if (!text) {
    fmt::print(stderr, "meklo-dictionary-figures: {:#}\n", text.error());
    return 1;
  }
  fmt::print("{}", *text);
  return 0;
}
