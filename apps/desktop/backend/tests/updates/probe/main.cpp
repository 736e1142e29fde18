// Stands in for a program an update installs: reports that it started, as
// the program does once its log has a line, and records how it was started
// (one argument a line) in $MEKLO_PROBE_RECORD, written whole.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (const char* fd = std::getenv("MEKLO_UPDATE_STARTED_FD")) {
    (void)!::write(std::atoi(fd), "1", 1);
  }
  const char* record = std::getenv("MEKLO_PROBE_RECORD");
  if (record == nullptr) return 2;
  const std::string part = std::string(record) + ".part";
  {
    std::ofstream out(part);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  }
  return std::rename(part.c_str(), record) == 0 ? 0 : 3;
}
