// meklo-edict: the development dictionary read from EDICT, written out.
//   meklo-edict entries [EDICT]          one changed-entry record per line (JSON)
//   meklo-edict documents DIR [EDICT]    one stored entry document per file,
//                                        the samples the blob dictionary is trained on
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "devserver/edict.hpp"
#include "kavren/dict/device.hpp"
#include "support/json.hpp"

namespace {

// Converts an EDICT file into JSON lines on stdout or into a directory of numbered document files.
// main chooses by command name and argument count, and both branches get their entries from load,
// which parses the file and builds them. Notices and errors go to stderr, so stdout holds only
// records and can be piped. The exit status is 0 on success, 1 when loading or writing fails and 2
// on wrong usage.
support::Result<std::vector<zintral::api::types::ModifiedDictionaryEntry>> load(const char* path) {
  auto edict = TRY(devserver::edict::read_file(path));
  if (!edict.skipped.empty()) {
    fmt::print(stderr, "meklo-edict: skipped {} lines without an entry (first: line {})\n", edict.skipped.size(),
               edict.skipped.front());
  }
  return devserver::edict::build_entries(edict);
}

int usage() {
  std::fputs("usage: meklo-edict entries [EDICT] | meklo-edict documents DIR [EDICT]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "entries" && argc <= 3) {
    auto entries = load(argc == 3 ? argv[2] : devserver::edict::DEFAULT_PATH.data());
    if (!entries) {
      fmt::print(stderr, "meklo-edict: {:#}\n", entries.error());
      return 1;
    }
    for (const auto& e : *entries) fmt::print("{}\n", support::json::write(e));
    return 0;
  }
  if (command == "documents" && (argc == 3 || argc == 4)) {
    std::filesystem::path dir = argv[2];
    auto entries = load(argc == 4 ? argv[3] : devserver::edict::DEFAULT_PATH.data());
    if (!entries) {
      fmt::print(stderr, "meklo-edict: {:#}\n", entries.error());
      return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      fmt::print(stderr, "meklo-edict: {}: {}\n", dir.string(), ec.message());
      return 1;
    }
    for (size_t i = 0; i < entries->size(); ++i) {
      // The name is the entry's position padded to six digits, so entry 42 becomes 000042.json and
      // the names sort in entry order up to 999999.
      auto path = dir / fmt::format("{:06}.json", i);
      std::ofstream out(path, std::ios::binary);
      out << kavren::dict::device::write_entry(kavren::dict::device::from_cendra_entry((*entries)[i]));
      // One test covers both steps: a stream that failed to open stays failed through the
      // insertion.
      if (!out) {
        fmt::print(stderr, "meklo-edict: cannot write {}\n", path.string());
        return 1;
      }
    }
    fmt::print(stderr, "{} documents in {}\n", entries->size(), dir.string());
    return 0;
  }
  return usage();
}
