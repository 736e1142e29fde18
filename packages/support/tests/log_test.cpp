/*
 * Checks how a filter specification decides which log lines pass, and that the logging macros do
 * no work for lines that don't. Filter::parse turns the text into rules that are queried by level
 * and target, while the macros go through a process-wide sink and filter that replace_for_tests
 * swaps.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

namespace support::log {
namespace {

TEST(LogFilter, Specifications) {
  struct Probe {
    Level level;
    std::string_view target;
    bool enabled;
  };
  struct Case {
    std::string_view spec;
    std::vector<Probe> probes;
  };
  // The most specific rule wins: kavren=trace admits kavren::flash, but kavren::dict=off silences
  // kavren::dict::artifact. A rule covers its target and the parts below "::", so kavren::flash
  // does not reach kavren::flashy. Without a bare level, unnamed targets pass only errors; a bare
  // target name admits even trace.
  const Case cases[] = {
      {"info",
       {{Level::Info, "meklo", true}, {Level::Debug, "meklo", false}, {Level::Error, "x", true}}},
      {"INFO", {{Level::Info, "meklo", true}, {Level::Debug, "meklo", false}}},
      {"off", {{Level::Error, "meklo", false}}},
      {"warn,kavren::flash=debug",
       {{Level::Debug, "kavren::flash", true},
        {Level::Debug, "kavren::flash::push_worker", true},
        {Level::Debug, "kavren::flashy", false},
        {Level::Info, "kavren", false},
        {Level::Warn, "kavren", true}}},
      {"kavren=trace,kavren::dict=off",
       {{Level::Trace, "kavren::flash", true},
        {Level::Error, "kavren::dict::artifact", false},
        {Level::Error, "zintral", true},
        {Level::Warn, "zintral", false}}},
      {"zintral", {{Level::Trace, "zintral::error", true}, {Level::Warn, "meklo", false}}},
      {" debug , zintral = error ", {{Level::Debug, "meklo", true}, {Level::Warn, "zintral", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto filter = Filter::parse(c.spec);
    ASSERT_TRUE(filter.has_value()) << filter.error().full();
    for (const auto& p : c.probes) {
      SCOPED_TRACE(p.target);
      EXPECT_EQ(filter->enabled(p.level, p.target), p.enabled) << level_text(p.level);
    }
  }
}

TEST(LogFilter, RefusesWhatDoesNotParse) {
  // Two bare levels conflict, and a target may not hold a space.
  for (std::string_view spec : {"", ",", "verbose=", "kavren=loud", "info,debug", "a b=info", "=info"}) {
    SCOPED_TRACE(spec);
    EXPECT_FALSE(Filter::parse(spec).has_value());
  }
}

struct Collect final : Sink {
  std::vector<std::string> lines;
  void write(const Record& r) override {
    lines.push_back(fmt::format("{} {} {}", level_text(r.level), r.target, r.message));
  }
};

TEST(Log, MacrosFormatOnlyWhatPasses) {
  auto sink = std::make_shared<Collect>();
  replace_for_tests(sink, Filter::parse("info").value());
  int formatted = 0;
  auto count = [&] { return ++formatted; };
  LOG_INFO("meklo", "kept {}", 1);
  // count() raises the counter only if the macro evaluates its arguments, so 0 proves that a
  // filtered line costs no formatting.
  LOG_DEBUG("meklo", "dropped {}", count());
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(sink->lines, std::vector<std::string>{"INFO meklo kept 1"});
  // The filter now admits everything, yet without a sink the arguments must still stay
  // unevaluated.
  replace_for_tests(nullptr, Filter::at(Level::Trace));
  LOG_ERROR("meklo", "nowhere {}", count());
  EXPECT_EQ(formatted, 0);
}

}  // namespace
}  // namespace support::log
