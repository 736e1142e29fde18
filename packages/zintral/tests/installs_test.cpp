/*
 * Checks the JSON form of installs and events: reading an install from a patched fixture, writing
 * the registration body, and writing event batches. An event's name has to pass try_from, which
 * refuses text that is too long, before it can go into a batch. Written bodies are compared as
 * whole texts, which pins the member order and the leaving out of unset members.
 */
#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types/installs.hpp"

namespace zintral::api::types {
namespace {

using support::json::read;
using support::json::write;
using testing::edit;
using testing::error_of;
using testing::fixture;
using testing::instant;
using testing::reason_of;
using testing::uuid;

// The count is of copies, not bytes; zero or less gives an empty text.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WireInstalls, ReadingTheInstall) {
  const std::string install = fixture("install.json");
  auto r = read<Install>(edit(install, {{"/platform", "mobile"}, {"/os", "ios"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->os, InstallOs::Ios);
  EXPECT_EQ(reason_of(read<Install>(edit(install, {{"/last_launch_at", std::nullopt}}))),
            "missing field `last_launch_at`");
  EXPECT_EQ(reason_of(read<Install>(edit(install, {{"/os", "beos"}}))),
            "unknown variant `beos`, expected one of `macos`, `windows`, `linux`, `ios`, `android`");
  EXPECT_EQ(reason_of(read<Install>(edit(install, {{"/platform", "tv"}}))),
            "unknown variant `tv`, expected one of `desktop`, `extension`, `mobile`");
}

TEST(WireInstalls, WritingTheRegistration) {
  // The id is given in upper case on purpose: it must be written in lower case.
  CreateInstallParams body{{uuid("B2345678-9ABC-4DEF-8123-456789ABCDEF"), CreateInstallParamsInstallOs::Macos,
                            CreateInstallParamsInstallPlatform::Desktop, "0.1.0"}};
  EXPECT_EQ(write(body),
            R"({"install":{"id":"b2345678-9abc-4def-8123-456789abcdef","os":"macos","platform":"desktop",)"
            R"("version":"0.1.0"}})");
}

TEST(WireInstalls, EventNames) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The limit counts characters, not bytes or UTF-16 units. 128 of the four-byte characters make
  // 512 bytes and 256 UTF-16 units and still pass, while 129 plain letters are refused at 129
  // bytes. An empty name is accepted.
  const Case cases[] = {
      {"empty", "", true},
      {"128 characters", repeat("a", 128), true},
      {"129 characters", repeat("a", 129), false},
      {"128 kana (384 bytes)", repeat("か", 128), true},
      {"129 kana", repeat("か", 129), false},
      {"128 characters of four bytes", repeat("🙂", 128), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = IngestParamsEventsItemName::try_from(c.text);
    if (c.accepted) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->text(), c.text);
    } else {
      EXPECT_EQ(error_of(r), "longer than 128 characters");
      // The error must also be found by its type, so callers needn't match the text.
      EXPECT_NE(r.error().find<ConversionError>(), nullptr);
    }
  }
}

TEST(WireInstalls, WritingEventBatches) {
  auto name = *IngestParamsEventsItemName::try_from("card.created");
  IngestParams batch;
  // An empty batch still writes its events list, while the unset context is left out entirely.
  EXPECT_EQ(write(batch), R"({"events":[]})");
  batch.events.push_back(IngestParamsEventsItem{.name = name});
  EXPECT_EQ(write(batch), R"({"events":[{"name":"card.created"}]})");
  batch.context = std::map<std::string, nlohmann::json>{
      {"version", "0.1.0"}, {"os", "linux"}, {"install_id", "b2345678-9abc-4def-8123-456789abcdef"}};
  // Designated initialisers must follow the order in which the members are declared. The props are
  // given as z, a, m to show that they are written sorted.
  batch.events[0] = IngestParamsEventsItem{
      .anonymous_id = "anon",
      .name = name,
      .occurred_at = instant("2025-03-01T08:15:30.250Z"),
      .props = std::map<std::string, nlohmann::json>{{"z", nullptr}, {"a", 1}, {"m", {{"y", 2}, {"x", true}}}},
      .session_id = "s",
  };
  // A null inside props is data and is written as null, unlike an unset member of the item, which
  // is left out. Sorting reaches nested objects too, so x comes before y.
  EXPECT_EQ(write(batch),
            R"({"context":{"install_id":"b2345678-9abc-4def-8123-456789abcdef","os":"linux","version":"0.1.0"},)"
            R"("events":[{"anonymous_id":"anon","name":"card.created","occurred_at":"2025-03-01T08:15:30.250Z",)"
            R"("props":{"a":1,"m":{"x":true,"y":2},"z":null},"session_id":"s"}]})");
}

}  // namespace
}  // namespace zintral::api::types
