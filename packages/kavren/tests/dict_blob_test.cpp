/*
 * Checks how entries are packed into zstd frames with the trained dictionary, and how they are
 * unpacked, parsed and reported when that fails. Some frames come from the encoder under test,
 * while others are made by calling zstd directly, so the decoder also meets oversized, incomplete
 * and foreign input. The lower-level cases compare error texts exactly. The `decode_entry` case
 * goes one step further, through a store, where a failure also leaves a row in event_spool.
 */
#include "kavren/dict/blob.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "kavren_testing/entry_fixture.hpp"
#include "kavren_testing/store_fixture.hpp"

namespace kavren::dict {
namespace {

using testing::must;

// A frame made outside the code under test: the trained dictionary, level 1,
// with or without the content size in the header.
std::vector<uint8_t> frame_of(std::string_view content, bool with_size = true) {
  auto dict = blob::trained_dict();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  ZSTD_CCtx_loadDictionary(cctx, dict.data(), dict.size());
  std::vector<uint8_t> out(ZSTD_compressBound(content.size()));
  size_t n = 0;
  // ZSTD_compress2 returns the frame's length, whereas the streaming call returns how much is
  // still to be flushed. The second branch therefore expects 0, a finished frame, and then takes
  // the length from the output position. One call is enough because the buffer has the compression
  // bound's size.
  if (with_size) {
    n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  } else {
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    n = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    EXPECT_EQ(n, 0u);
    n = o.pos;
  }
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A valid document of exactly `size` bytes: the headword takes up the rest.
std::string document_of_size(size_t size) {
  // `size` must be at least 116, the 35 bytes of the head and the 81 of the tail. The text is all
  // ASCII, so characters and bytes are the same number.
  const std::string head = R"({"id":"i","lang":"eng","headword":")";
  const std::string tail = R"(","inflections":[],"senses":[],"pronunciations":[],"relations":[],"spellings":[]})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// zstd gives 0 for data that is not a formatted dictionary, so a nonzero result also shows that
// the asset has a proper header.
uint32_t carried_dict_id() {
  auto dict = blob::trained_dict();
  return ZSTD_getDictID_fromDict(dict.data(), dict.size());
}

TEST(Blob, TrainedDictionaryIsTheCarriedAsset) {
  auto dict = blob::trained_dict();
  ASSERT_EQ(dict.size(), 262'144u);
  // The bytes of zstd's dictionary magic number, stored little-endian; the four bytes after them
  // hold the dictionary ID.
  const uint8_t magic[4] = {0x37, 0xa4, 0x30, 0xec};
  EXPECT_TRUE(std::equal(magic, magic + 4, dict.begin()));
  EXPECT_NE(carried_dict_id(), 0u);
}

// The stand-in is not the server's asset: a blob made with the server's
// dictionary must fail as a mismatch instead of decoding into garbage.
TEST(Blob, ABlobOfTheServersDictionaryIsAMismatchForTheStandIn) {
  if (carried_dict_id() == blob::TRAINED_DICT_ID) GTEST_SKIP() << "this build carries the server's asset";
  auto dict = blob::trained_dict();
  std::vector<uint8_t> servers(dict.begin(), dict.end());
  const uint32_t id = blob::TRAINED_DICT_ID;
  // Overwrites just the ID, low byte first, behind the four magic bytes. The rest stays identical,
  // so the decoder can only refuse the frame by comparing IDs.
  for (size_t i = 0; i < 4; ++i) servers.at(4 + i) = static_cast<uint8_t>(id >> (8 * i));
  ASSERT_EQ(ZSTD_getDictID_fromDict(servers.data(), servers.size()), blob::TRAINED_DICT_ID);

  const std::string json = device::write_entry(fixture::expected_document());
  std::vector<uint8_t> frame(ZSTD_compressBound(json.size()));
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  size_t n = ZSTD_compress_usingDict(cctx.get(), frame.data(), frame.size(), json.data(), json.size(),
                                     servers.data(), servers.size(), blob::COMPRESSION_LEVEL);
  ASSERT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  auto decoded = blob::decompress_entry(frame);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().full(), "Dictionary mismatch");
}

TEST(Blob, FrameCarriesDictionaryIdAndSizeWithoutChecksum) {
  auto entry = fixture::expected_document();
  auto blob = must(blob::compress_unsealed(entry));
  const std::string json = device::write_entry(entry);

  ASSERT_GE(blob.size(), 10u);
  const uint8_t magic[4] = {0x28, 0xb5, 0x2f, 0xfd};
  EXPECT_TRUE(std::equal(magic, magic + 4, blob.begin()));
  // The descriptor follows the four magic bytes and packs several fields: the two low bits give
  // the width of the dictionary ID, with 3 meaning four bytes, bit 2 announces a checksum, and the
  // two top bits give the width of the content size. Top bits of 0 can also mean a one-byte size,
  // so the check below relies on a document of at least 256 bytes.
  const uint8_t descriptor = blob[4];
  EXPECT_EQ(descriptor & 0x04, 0) << "content checksum flag";
  EXPECT_EQ(descriptor & 0x03, 3) << "four-byte dictionary ID";
  EXPECT_NE(descriptor >> 6, 0) << "content size present";
  // Four magic bytes and the descriptor put the ID at offset 5; the window byte, when there is
  // one, moves it to 6.
  const size_t id_at = (descriptor & 0x20) ? 5 : 6;  // a window byte unless single-segment
  const auto dict = blob::trained_dict();
  EXPECT_TRUE(std::equal(dict.begin() + 4, dict.begin() + 8, blob.begin() + static_cast<ptrdiff_t>(id_at)));
  EXPECT_EQ(ZSTD_getDictID_fromFrame(blob.data(), blob.size()), carried_dict_id());
  EXPECT_EQ(ZSTD_getFrameContentSize(blob.data(), blob.size()), json.size());

  EXPECT_EQ(must(blob::decompress_entry(blob)), entry);
}

TEST(Blob, DocumentSizeIsCappedAt16MiB) {
  // At the cap the headword is 16,777,216 − 116 = 16,777,100 bytes long, and the document still
  // decodes in full.
  const std::string at_cap = document_of_size(blob::MAX_DOCUMENT_SIZE);
  ASSERT_EQ(at_cap.size(), 16'777'216u);
  auto entry = blob::decompress_entry(frame_of(at_cap));
  ASSERT_TRUE(entry) << entry.error().full();
  EXPECT_GT(entry->headword.size(), 16'777'000u);
  EXPECT_EQ(entry->headword, std::string(entry->headword.size(), 'a'));

  const std::string over = document_of_size(blob::MAX_DOCUMENT_SIZE + 1);
  // A stated size can be refused from the header, while an unstated one shows only when the output
  // no longer fits. Both routes must give the same error.
  for (bool with_size : {true, false}) {
    SCOPED_TRACE(with_size ? "size in the header" : "size not stated");
    auto failed = blob::decompress_entry(frame_of(over, with_size));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "Destination buffer is too small");
  }
}

TEST(Blob, DecompressionFailuresUseTheLibrarysNames) {
  auto good = must(blob::compress_unsealed(fixture::expected_document()));
  auto other_dict = good;
  // Flips one bit in the first byte of the frame's dictionary ID and leaves the compressed data as
  // it was.
  other_dict[(other_dict[4] & 0x20) ? 5 : 6] ^= 0x01;
  auto damaged = good;
  // The damage starts at the middle, so the header still reads correctly and the failure comes
  // from the compressed data.
  for (size_t i = damaged.size() / 2; i < damaged.size() - 2; ++i) damaged[i] ^= 0x5a;

  struct Case {
    std::string_view name;
    std::vector<uint8_t> blob;
    std::string error;
  };
  const std::string text = "hello, not a frame";
  // Zero bytes decompress to an empty text, so that case fails in the JSON parser and not in zstd.
  // The document without senses is 105 bytes long, which is why the missing field is reported at
  // column 105, its closing brace.
  const Case cases[] = {
      {"not a frame", std::vector<uint8_t>(text.begin(), text.end()), "Unknown frame descriptor"},
      {"other dictionary", other_dict, "Dictionary mismatch"},
      {"empty", {}, "EOF while parsing a value at line 1 column 0"},
      {"no senses", frame_of(R"({"id":"i","lang":"eng","headword":"h","inflections":[],"pronunciations":[],)"
                             R"("relations":[],"spellings":[]})"),
       "missing field `senses` at line 1 column 105"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = blob::decompress_entry(c.blob);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), c.error);
  }
  // Which error zstd meets first depends on the damaged bytes, so only the presence of a text is
  // checked.
  auto corrupt = blob::decompress_entry(damaged);
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(corrupt.error().full().empty());
}

TEST(Blob, DecodeFailTextIsCutBeforeQuotesAndPosition) {
  struct Case {
    std::string_view error;
    std::string_view text;
  };
  // The text ends at the first double quote or at the position suffix, and trailing white space
  // goes, the ideographic space included; leading spaces stay. A text that opens with a quote
  // becomes empty.
  const Case cases[] = {
      {"missing field `senses` at line 1 column 105", "missing field `senses`"},
      {"invalid type: string \"abc\", expected i32 at line 1 column 9", "invalid type: string"},
      {"Dictionary mismatch", "Dictionary mismatch"},
      {"  padded\u3000\t at line 2 column 1", "  padded"},
      {"\"quoted first", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The added context does not appear in the result: the text comes from the innermost error.
    EXPECT_EQ(decode_fail_text(support::Error(std::string(c.error)).context("outer")), c.text);
  }
}

TEST(Blob, DecodeEntryBuildsTheTreeOrRecordsTheFailure) {
  testing::TempDir dir;
  auto pool = testing::open_store(dir, 1);
  auto conn = must(pool.get());

  auto tree = decode_entry(*conn, must(blob::compress_unsealed(fixture::expected_document())));
  ASSERT_TRUE(tree) << tree.error().full();
  fixture::expect_tree_eq(*tree, fixture::expected_tree());

  auto corrupt = must(blob::compress_unsealed(fixture::expected_document()));
  for (size_t i = corrupt.size() / 2; i < corrupt.size() - 2; ++i) corrupt[i] ^= 0x5a;
  auto no_senses = frame_of(R"({"id":"i","lang":"eng","headword":"h","inflections":[],"pronunciations":[],)"
                            R"("relations":[],"spellings":[]})");
  auto failed_corrupt = decode_entry(*conn, corrupt);
  auto failed_senses = decode_entry(*conn, no_senses);
  ASSERT_FALSE(failed_corrupt);
  ASSERT_FALSE(failed_senses);
  EXPECT_EQ(failed_senses.error().full(), "missing field `senses` at line 1 column 105");

  auto rows = must(conn->query_all<std::tuple<std::string, std::string>>(
      "SELECT name, props FROM event_spool ORDER BY id"));
  // Two failures give two rows in the order of the calls; the successful decode before them left
  // none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<0>(rows[0]), "dict.decode_fail");
  auto first = nlohmann::json::parse(std::get<1>(rows[0]));
  EXPECT_EQ(first["schema_version"], 6);
  EXPECT_EQ(first["error"], decode_fail_text(failed_corrupt.error()));
  // The whole JSON text is compared, which fixes the order of its keys and shows that the position
  // was cut off.
  EXPECT_EQ(std::get<1>(rows[1]), R"({"error":"missing field `senses`","schema_version":6})");
}

TEST(Blob, FirstUsesFromSeveralThreadsShareOneDictionary) {
  auto blob = must(blob::compress_unsealed(fixture::expected_document()));
  std::vector<std::jthread> threads;
  std::atomic<int> decoded{0};
  // The threads share one blob and only read it; the counter is atomic because they all raise it.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (blob::decompress_entry(blob)) ++decoded;
    });
  }
  // Destroying a jthread joins it, so the counter is read only after all eight have finished.
  threads.clear();
  EXPECT_EQ(decoded.load(), 8);
}

}  // namespace
}  // namespace kavren::dict
