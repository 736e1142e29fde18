// A dispatcher over a temporary store with the fake shell registered, and the
// helpers that drive it with JSON text and read its answers.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavren_testing/card_fixture.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "support/command_fakes.hpp"
#include "zintral/test_hooks.hpp"

namespace meklo_lib::commands::testing {

// Commands go through `call`, which dispatches, takes the first reply and lets the runtime go
// idle, so a test then looks at settled state. `ok` and `fails` build on it, checking the outcome
// and decoding the JSON. `dump_store` and `count` bypass the dispatcher and read the pool
// directly, to show what a command changed or left alone.
class CommandFixture : public kavren::testing::CardStore {
 protected:
  CommandFixture() {
    // Nothing reaches a server unless a test points the client at one:
    // nothing listens on the discard port.
    zintral::test_hooks::Hooks hooks;
    hooks.api_base = "http://127.0.0.1:9";
    zintral::test_hooks::install(std::move(hooks));
    app->register_store(pool);
    app->register_pending_login(pending);
    app->register_updater(updater);
    app->register_dictionary_sync(dictionary_sync);
  }
  // Tasks still running must end while the hooks are in place; cleared first, a late one would run
  // without the loopback address.
  ~CommandFixture() override {
    runtime->wait_idle();
    zintral::test_hooks::clear();
  }

  Services services() {
    Services s{app, runtime, "http://web.test"};
    s.data_dir = dir.path();
    s.clock = &clock;
    s.replicator = &replicator;
    s.grade_pushes = {};
    return s;
  }

  // The one answer, after every task the command started has ended.
  Answer call(const std::string& name, const std::string& args = "{}") {
    ReplyBox box;
    EXPECT_TRUE(dispatcher.dispatch({name, args, box.respond(), window})) << name;
    auto answer = box.wait();
    // Idling before the count lets a late second answer arrive and fail the check.
    runtime->wait_idle();
    EXPECT_EQ(box.count(), 1u) << name;
    if (!answer) {
      ADD_FAILURE() << name << " gave no answer";
      return {};
    }
    return *answer;
  }
  nlohmann::json ok(const std::string& name, const std::string& args = "{}") {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << " -> " << a.json;
    // A failed command yields a null value, so its error text is never parsed as a result.
    return a.ok ? nlohmann::json::parse(a.json) : nlohmann::json();
  }
  std::string fails(const std::string& name, const std::string& args = "{}") {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args << " -> " << a.json;
    // Parsing without exceptions turns malformed text into a non-string value, which fails the
    // check below and returns the raw text.
    auto text = nlohmann::json::parse(a.json, nullptr, false);
    EXPECT_TRUE(text.is_string()) << a.json;
    return text.is_string() ? text.get<std::string>() : a.json;
  }

  // Every row of every table of both databases, as SQL literals, sorted.
  std::string dump_store() {
    auto conn = kavren::testing::must(pool.get());
    std::string out;
    for (const char* schema : {"main", "dict"}) {
      auto tables = kavren::testing::must(conn->query_all<std::string>(
          fmt::format("SELECT name FROM {}.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                      "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name",
                      schema)));
      for (const auto& table : tables) {
        auto columns = kavren::testing::must(
            conn->query_all<std::string>("SELECT name FROM pragma_table_info(?1, ?2)", table, std::string(schema)));
        std::string row_expr;
        for (const auto& c : columns) {
          if (!row_expr.empty()) row_expr += " || ',' || ";
          // Columns id and v give quote("id") || ',' || quote("v"). quote() writes NULL as text; a
          // bare NULL would make the whole row NULL.
          row_expr += fmt::format("quote(\"{}\")", c);
        }
        auto rows = kavren::testing::must(
            conn->query_all<std::string>(fmt::format("SELECT {} FROM {}.\"{}\"", row_expr, schema, table)));
        // The SELECT has no ORDER BY, so sorting is what makes two dumps of equal contents compare
        // equal.
        std::sort(rows.begin(), rows.end());
        out += fmt::format("{}.{}\n", schema, table);
        for (const auto& r : rows) out += "  " + r + "\n";
      }
    }
    return out;
  }

  int64_t count(const std::string& sql) { return kavren::testing::must(kavren::testing::must(pool.get())->query_one<int64_t>(sql)); }

  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<PendingLoginState> pending = std::make_shared<PendingLoginState>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<FakeDictionarySync> dictionary_sync = std::make_shared<FakeDictionarySync>();
  std::shared_ptr<CallingWindow> window = std::make_shared<FakeWindow>();
  // Declared last because its initialiser calls services(), which reads `app`; members are built
  // in declaration order.
  CommandDispatcher dispatcher{services()};
};

}  // namespace meklo_lib::commands::testing
