/*
 * Checks reading, writing, ordering and generating UUIDs. Accepted spellings all have to come back
 * as one lower-case hyphenated text, and near misses have to be rejected. Generation is tested
 * with constant sources, which expose the fixed bits, with seeded sources, which show
 * repeatability, and with the default source, which shows distinct results.
 */
#include "support/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace support {
namespace {

// The hyphenated, bare, braced and urn rows below all spell this value, so one constant serves as
// the expected output for each accepted form.
constexpr const char* CANONICAL = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryTextForm) {
  struct Case {
    const char* name;
    const char* text;
    bool reads;
  };
  // Hyphens go with the wrapped forms: braces and the urn prefix are accepted around the
  // 36-character hyphenated text but not around 32 bare digits.
  const Case cases[] = {
      {"hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"upper case", "67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"mixed case", "67e55044-10B1-426f-9247-Bb680e5fE0c8", true},
      {"bare 32 digits", "67e5504410b1426f9247bb680e5fe0c8", true},
      {"bare upper case", "67E5504410B1426F9247BB680E5FE0C8", true},
      {"braces", "{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"urn upper-case digits", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", true},

      {"empty", "", false},
      {"one digit short", "67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"one digit long", "67e55044-10b1-426f-9247-bb680e5fe0c88", false},
      {"bare 31 digits", "67e5504410b1426f9247bb680e5fe0c", false},
      {"non-hex digit", "67e55044-10b1-426f-9247-bb680e5fe0cg", false},
      {"non-hex in bare form", "67e5504410b1426f9247bb680e5fe0cz", false},
      {"hyphen misplaced", "67e5504-410b1-426f-9247-bb680e5fe0c8", false},
      {"hyphen in place of a digit", "67e55044-10b1-426f-9247-bb680e5fe0-8", false},
      {"hyphens in bare length", "67e55044-10b1-426f-9247-bb680e5fe", false},
      {"digit where a hyphen belongs", "67e55044010b1-426f-9247-bb680e5fe0c8", false},
      {"braces around bare digits", "{67e5504410b1426f9247bb680e5fe0c8}", false},
      {"one brace", "{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"wrong brackets", "[67e55044-10b1-426f-9247-bb680e5fe0c8]", false},
      {"urn with bare digits", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
      {"wrong prefix", "urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"spaces", " 67e55044-10b1-426f-9247-bb680e5fe0c8 ", false},
      {"sign", "+7e55044-10b1-426f-9247-bb680e5fe0c8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Uuid::parse(c.text);
    if (c.reads) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. A failure here
      // leaves the whole test, so later rows do not run.
      ASSERT_TRUE(got.has_value()) << got.error().full();
      EXPECT_EQ(got->to_string(), CANONICAL);
    } else {
      // The streamed text is evaluated only when the check fails, which is when a value exists to
      // print.
      EXPECT_FALSE(got.has_value()) << got->to_string();
    }
  }
}

TEST(Uuid, BytesAndTextAgree) {
  // Bytes are given in text order: the first byte 0x67 becomes the first two digits, whatever the
  // machine's byte order.
  const Uuid id = Uuid::from_bytes({0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47,
                                    0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8});
  EXPECT_EQ(id.to_string(), CANONICAL);
  EXPECT_EQ(fmt::format("{}", id), CANONICAL);
  EXPECT_EQ(Uuid::parse(CANONICAL), id);
  EXPECT_FALSE(id.is_nil());
  // Ordering is by bytes, so it matches the order of the lower-case texts.
  EXPECT_LT(Uuid::parse("00000000-0000-0000-0000-0000000000ff").value(),
            Uuid::parse("00000000-0000-0000-0000-000000000100").value());
}

TEST(Uuid, Nil) {
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  // The nil UUID is an ordinary successful parse, so getting nil back from parse does not signal
  // an error.
  EXPECT_EQ(Uuid::parse("00000000000000000000000000000000"), Uuid::nil());
  EXPECT_FALSE(Uuid::parse("00000000-0000-0000-0000-000000000001")->is_nil());
}

TEST(Uuid, V4SetsVersionAndVariantBits) {
  // A source of all ones and one of all zeros show the bits are forced both ways.
  struct Constant final : Random {
    uint8_t value;
    explicit Constant(uint8_t v) : value(v) {}
    void fill(std::span<uint8_t> out) override {
      for (auto& b : out) b = value;
    }
  };
  Constant ones(0xff);
  Constant zeros(0x00);
  // Only two bytes differ from the source: byte 6 turns from ff to 4f (version 4) and byte 8 from
  // ff to bf (variant bits 10). From zeros they become 40 and 80.
  EXPECT_EQ(Uuid::v4(ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(Uuid::v4(zeros).to_string(), "00000000-0000-4000-8000-000000000000");

  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid id = Uuid::v4();
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80);
    // Index 19 is the first digit of the fourth group: 8 + 1 + 4 + 1 + 4 + 1 characters come
    // before it. With the top two bits fixed at 10, the digit can only be 8, 9, a or b.
    const char variant = id.to_string()[19];
    EXPECT_TRUE(variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, SeededSourceRepeats) {
  SeededRandom a(42);
  SeededRandom b(42);
  SeededRandom c(43);
  // The order of the draws matters: b's first draw must match a's first, while the second draw
  // from a must differ because the source has moved on.
  const Uuid first = Uuid::v4(a);
  EXPECT_EQ(first, Uuid::v4(b));
  EXPECT_NE(first, Uuid::v4(c));
  EXPECT_NE(first, Uuid::v4(a));

  // Lengths that are not a multiple of the word size are filled to the end.
  SeededRandom d(7);
  // Starting from zeros makes an unfilled last byte visible. The check depends on seed 7 giving a
  // non-zero byte there, so a different seed could fail it even when the fill is complete.
  std::array<uint8_t, 13> bytes{};
  d.fill(bytes);
  EXPECT_NE(bytes[12], 0);
}

}  // namespace
}  // namespace support
