// A dictionary schema attached as `dict` to an in-memory connection, for
// tests that write rows straight into its tables.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include "kavren/dict/artifact.hpp"
#include "sqlite/native/connection.hpp"

namespace kavren::testing {

class MemoryDictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = sqlite::native::Connection::open(":memory:");
    ASSERT_TRUE(conn.has_value()) << conn.error().full();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(conn_->execute_batch("ATTACH DATABASE ':memory:' AS dict").has_value());
    auto schema = conn_->execute_batch(dict::artifact::qualified_schema_sql("dict"));
    ASSERT_TRUE(schema.has_value()) << schema.error().full();
  }

  std::optional<sqlite::native::Connection> conn_;
};

}  // namespace kavren::testing
