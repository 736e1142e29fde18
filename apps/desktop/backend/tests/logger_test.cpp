#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "meklo_lib/logger.hpp"
#include "support_testing/files.hpp"
#include "support_testing/temp_dir.hpp"

namespace meklo_lib::logger {
namespace {

namespace fs = std::filesystem;

using support_testing::TempDir;

using support_testing::read_file;

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A line of the log format, padded to `size` bytes with a final line break.
std::string log_line(size_t size) {
  std::string line = "2025-01-01T00:00:00.000+00:00 1 gui [INFO] [t] ";
  line.resize(size - 1, 'x');
  return line + '\n';
}

TEST(LogTrim, Cases) {
  constexpr size_t MAX = MAX_LOG_BYTES;
  constexpr size_t KEEP = KEEP_LOG_BYTES;
  // Lines of 1,000 bytes: the cut falls inside a line, which is dropped.
  std::string lines;
  while (lines.size() < MAX + 1000) lines += log_line(1000);
  const std::string over_by_one = lines.substr(0, MAX + 1);

  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  };
  std::string no_break = "2025-" + std::string(MAX + 5, 'y');
  const std::string tail = over_by_one.substr(over_by_one.size() - KEEP);
  const Case cases[] = {
      {"empty file stays empty", "", ""},
      {"fifth byte is a dash", "2025-x", "2025-x"},
      {"fifth byte is a blank", "2025 01-01 old format\n", ""},
      {"fewer than five bytes", "2025", ""},
      {"exactly the limit is kept", lines.substr(0, MAX), lines.substr(0, MAX)},
      {"one byte over keeps what follows the first break of the tail", over_by_one,
       tail.substr(tail.find('\n') + 1)},
      {"no line break in the tail keeps all of it", no_break, no_break.substr(no_break.size() - KEEP)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / "meklo.log";
    write_file(file, c.content);
    trim_log_file(file);
    const std::string got = read_file(file);
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
  }
}

TEST(LogTrim, MissingFileIsIgnored) {
  TempDir dir;
  trim_log_file(dir.path() / "absent.log");
  EXPECT_FALSE(fs::exists(dir.path() / "absent.log"));
}

TEST(LogFormat, Line) {
  support::log::Record record{support::log::Level::Warn, "kavren::dict::artifact", "stalled"};
  const auto line = custom_format(support::Instant::from_unix(1'700'000'000, 123'456'789), 4242, "gui", record);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123[+-]\d\d:\d\d 4242 gui \[WARN\] \[kavren::dict::artifact\] stalled)")))
      << line;
  EXPECT_EQ(line[4], '-');
}

// A bad MEKLO_LOG costs no log: the default level serves and one warning
// names the value. (The only test here whose logger starts: whatever an
// earlier test of this process left installed goes first, and lines that
// its tasks may still log are not this test's.)
TEST(LoggerInit, UnparsableSpecificationFallsBackToInfo) {
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Error));
  TempDir dir;
  fs::create_directories(dir.path() / "log");
  write_file(dir.path() / "log/meklo.log", "old format line\n");
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "MEKLO_LOG") return "kavren=loud";
    return std::nullopt;
  };
  auto result = init_at("gui", dir.path(), env);
  ASSERT_TRUE(result.has_value()) << result.error().full();
  LOG_DEBUG("kavren", "not at the default level");
  LOG_INFO("kavren", "at the default level");
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Error));

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((dir.path() / "log/meklo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(dir.path() / "log/meklo.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.find("old format line"), std::string::npos) << "the old-format line was trimmed away";
    if (line.find("] [meklo_lib::logger] ") != std::string::npos || line.find("] [kavren] ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[INFO] [meklo_lib::logger] meklo "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[WARN] [meklo_lib::logger] MEKLO_LOG \"kavren=loud\" does not parse ("),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("); logging at level info"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("at the default level"), std::string::npos) << lines[2];
  EXPECT_EQ(mode(), "gui");
}

TEST(LoggerInit, PathsThatCannotBeCreated) {
  struct Case {
    std::string name;
    std::string blocker;  // a regular file put where a directory must go
    std::string message_start;
  };
  const Case cases[] = {
      {"log dir is a file", "log", "cannot create log dir "},
      {"log file is a directory", "log/meklo.log/", "cannot create log file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.blocker.ends_with('/')) {
      fs::create_directories(dir.path() / c.blocker);
    } else {
      write_file(dir.path() / c.blocker, "x");
    }
    auto result = init_at("gui", dir.path(), [](std::string_view) { return std::nullopt; });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().starts_with(c.message_start)) << result.error().display();
  }
}

}  // namespace
}  // namespace meklo_lib::logger
