// The dictionary's artifact from a storage host that fails or trickles, as
// rows of a table: each case is a fresh home's faulty pass and the healthy
// pass after it, with the faulty pass's time and outcome printed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devserver_process.hpp"
#include "edition_two.hpp"
#include "meklo_run.hpp"

namespace meklo_testing {

// The storage host on an address of its own (127.0.0.2), as it is a host of
// its own in production; a fresh home per case, with no dictionary yet. The
// rates are named as they stand to the floor, whose bounds the faulty pass
// runs ten times shorter (and so its rate ten times higher): a piece every
// 100 ms is one a second. Each case's time and outcome is printed as a row.
struct StorageCase {
  const char* name;
  const char* fault;        // the switch's own fields, on the storage host's artifact
  bool installed;           // by the faulty pass itself
  const char* logged;       // a line of the faulty pass
  int storage_requests;     // that the switch met in the faulty pass
  const char* api_fault = nullptr;  // the same on the API's own artifact
};

inline void run_storage_cases(devserver_testing::DevserverProcess& server, std::span<const StorageCase> cases) {
  constexpr int TIMES = 100;
  const auto storage_hits = [&] {
    auto res = server.raw().Get("/_dev/faults");
    if (!res) return -1;
    for (const auto& f : nlohmann::json::parse(res->body)) {
      if (f["route"] == "/artifacts/dictionary-6.bin") return TIMES - f["times"].get<int>();
    }
    return TIMES;
  };
  std::vector<std::string> rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MekloHome home;
    const auto healthy = home.env(meklo_testing::origin(server));
    auto faulty = healthy;
    faulty.push_back("MEKLO_NET_BOUNDS_DIVISOR=10");
    const auto log_text = [&] {
      std::string out;
      for (const auto& l : home.log_lines()) out += l + "\n";
      return out;
    };
    const auto count = [&](std::string_view text) {
      size_t n = 0;
      for (const auto& l : home.log_lines()) n += l.find(text) != std::string::npos;
      return n;
    };
    ASSERT_EQ(server.dev_post("/_dev/faults", fmt::format(R"({{"route": "/artifacts/dictionary-6.bin", "method": "GET", "times": {}, {}}})",
                                                          TIMES, c.fault)),
              204);
    if (c.api_fault) {
      ASSERT_EQ(server.dev_post("/_dev/faults", fmt::format(R"({{"route": "/dictionary/artifact", "method": "GET", {}}})",
                                                            c.api_fault)),
                204);
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(home.run_within({"--sync-once"}, faulty, std::chrono::minutes(3)), 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(count("sync once complete"), 1u);
    EXPECT_GE(count(c.logged), 1u) << log_text();
    EXPECT_EQ(count("dictionary artifact provisioned in"), c.installed ? 1u : 0u) << log_text();
    EXPECT_EQ(storage_hits(), c.storage_requests) << log_text();
    rows.push_back(fmt::format("| {} | {:.1f} s | {} | {} |", c.name, took.count(), storage_hits(),
                               count("dictionary artifact provisioned in") ? "installed in the pass" : "not installed"));
    const auto part = home.data() / "dictionary.db.artifact.part";
    if (!c.installed) {
      ASSERT_TRUE(std::filesystem::exists(part)) << "the bytes that came are kept";
      EXPECT_GT(std::filesystem::file_size(part), 0u);
    }

    ASSERT_EQ(server.raw().Delete("/_dev/faults")->status, 204);
    ASSERT_EQ(home.run_within({"--sync-once"}, healthy, std::chrono::minutes(2)), 0);
    EXPECT_EQ(count("dictionary artifact provisioned in"), 1u) << log_text();
    EXPECT_FALSE(std::filesystem::exists(part));
    if (!c.installed) {
      EXPECT_EQ(count("dictionary artifact downloaded in 2 pieces"), 1u) << "continued from the kept bytes\n"
                                                                          << log_text();
    }
  }
  fmt::print("| case | wall time of the faulty pass (its network bounds ten times shorter) | storage requests | "
             "outcome |\n|---|---|---|---|\n");
  for (const auto& row : rows) fmt::print("{}\n", row);
}

}  // namespace meklo_testing
