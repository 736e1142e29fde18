// Shared helpers of the wire-type tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "support_testing/files.hpp"

namespace zintral::api::types::testing {

// A file of the package's tests/fixtures.
inline std::string fixture(const std::string& name) {
  return support_testing::read_file(support_testing::source_file(__FILE__).parent_path().parent_path().parent_path() /
                                    "fixtures" / name);
}

// A hand-written document with some members removed (nullopt) or replaced,
// addressed by JSON pointer. Built with nlohmann's own ordered writer, never
// with the writer under test.
using Edit = std::pair<std::string, std::optional<nlohmann::ordered_json>>;
inline std::string edit(const std::string& text, const std::vector<Edit>& edits) {
  auto doc = nlohmann::ordered_json::parse(text);
  for (const auto& [pointer, value] : edits) {
    nlohmann::ordered_json::json_pointer p(pointer);
    if (value) {
      doc[p] = *value;
    } else {
      doc[p.parent_pointer()].erase(p.back());
    }
  }
  return doc.dump();
}

// The reason of a failed read, without its position; "<read>" on success.
template <class R>
std::string reason_of(const R& result) {
  if (result) return "<read>";
  auto* cause = result.error().template find<support::json::ReadError>();
  return cause ? cause->reason() : result.error().full();
}

template <class R>
std::string error_of(const R& result) {
  return result ? "<read>" : result.error().full();
}

// Reads text as bytes, as text and as a parsed value; all three must agree.
template <class T>
T read_every_way(const std::string& text) {
  auto from_text = support::json::read<T>(text);
  EXPECT_TRUE(from_text) << error_of(from_text);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  auto from_bytes = support::json::read_bytes<T>(bytes);
  EXPECT_TRUE(from_bytes) << error_of(from_bytes);
  auto from_value = support::json::from_value<T>(nlohmann::json::parse(text));
  EXPECT_TRUE(from_value) << error_of(from_value);
  if (!from_text || !from_bytes || !from_value) return T{};
  EXPECT_TRUE(*from_text == *from_bytes);
  EXPECT_TRUE(*from_text == *from_value);
  return *from_text;
}

inline support::Uuid uuid(std::string_view text) { return *support::Uuid::parse(text); }
inline support::Instant instant(std::string_view text) { return *support::parse_rfc3339(text); }

}  // namespace zintral::api::types::testing
