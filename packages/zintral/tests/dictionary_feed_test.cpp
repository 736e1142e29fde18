#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types/dictionary_feed.hpp"

namespace zintral::api::types {
namespace {

using nlohmann::ordered_json;
using support::json::read;
using testing::edit;
using testing::fixture;
using testing::reason_of;

TEST(WireDictionaryFeed, Pages) {
  const std::string page = fixture("dictionary_feed_page.json");
  struct Case {
    std::string name;
    std::vector<testing::Edit> edits;
    std::string error;
  };
  const Case cases[] = {
      {"metadata with only limit", {{"/metadata", ordered_json::object({{"limit", 500}})}}, ""},
      {"metadata without limit", {{"/metadata/limit", std::nullopt}, {"/metadata/before", "b"}},
       "missing field `limit`"},
      {"empty entries", {{"/entries", ordered_json::array()}}, ""},
      {"no entries", {{"/entries", std::nullopt}}, "missing field `entries`"},
      {"entries null", {{"/entries", nullptr}}, "invalid type: null, expected a sequence"},
      {"artifact null", {{"/metadata/artifact", nullptr}}, ""},
      {"artifact without updated_at", {{"/metadata/artifact/updated_at", std::nullopt}},
       "missing field `updated_at`"},
      {"artifact without id", {{"/metadata/artifact/id", std::nullopt}}, "missing field `id`"},
      {"remaining beyond 32 bits", {{"/metadata/remaining", 3000000000}}, ""},
      {"remaining beyond 64 bits", {{"/metadata/remaining", 9223372036854775808u}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"remaining with a fraction", {{"/metadata/remaining", 1.5}}, "invalid type: floating point `1.5`, expected i64"},
      {"limit beyond", {{"/metadata/limit", 2147483648}}, "invalid value: integer `2147483648`, expected i32"},
      {"item an object", {{"/entries/1", ordered_json::object()}}, "invalid type: map, expected a string"},
      {"item null", {{"/entries/0", nullptr}}, "invalid type: null, expected a string"},
      {"item a number", {{"/entries/0", 7}}, "invalid type: integer `7`, expected a string"},
      {"item an array", {{"/entries/0", ordered_json::array()}}, "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reason_of(read<EncryptedModifiedDictionaryEntriesPage>(edit(page, c.edits))),
              c.error.empty() ? "<read>" : c.error);
  }
  auto last = read<EncryptedModifiedDictionaryEntriesPage>(
      edit(page, {{"/metadata", ordered_json::object({{"limit", 500}})}}));
  ASSERT_TRUE(last);
  const auto& m = last->metadata;
  EXPECT_FALSE(m.after || m.artifact || m.before || m.remaining);
  std::string twice = page;
  twice.replace(twice.find(R"("after":"c-2")"), 13, R"("after":null,"after":"c-2")");
  EXPECT_EQ(reason_of(read<EncryptedModifiedDictionaryEntriesPage>(twice)), "duplicate field `after`");
}

}  // namespace
}  // namespace zintral::api::types
