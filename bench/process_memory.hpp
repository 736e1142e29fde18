// The processes of the machine picked by what they are, and their resident
// memory, for the benchmarks that run the built program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace bench {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One "VmRSS:"-style field of /proc/PID/<file> (status, or smaps_rollup for
// "Pss:"), in KiB; -1 when the process or the field is missing.
inline int64_t status_kib(pid_t pid, std::string_view field, std::string_view file = "status") {
  std::ifstream status(fmt::format("/proc/{}/{}", pid, file));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}

inline double status_mib(pid_t pid, std::string_view field, std::string_view file = "status") {
  return static_cast<double>(status_kib(pid, field, file)) / 1024.0;
}

// The processes `keep` picks by their id, command line (NUL-separated),
// environment (NUL-separated) and parent.
inline std::vector<pid_t> processes(
    const std::function<bool(pid_t pid, const std::string& cmdline, const std::string& env, pid_t parent)>& keep) {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    pid_t parent = 0;
    std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent);
    const pid_t pid = std::stoi(name);
    if (keep(pid, read_text(entry.path() / "cmdline"), read_text(entry.path() / "environ"), parent)) {
      found.push_back(pid);
    }
  }
  return found;
}

}  // namespace bench
