// The artifact's chunks decrypted, decompressed and written as they arrive:
// the MiB progress records, and each way a body can fail with nothing usable.
#include <gtest/gtest.h>

#include <cstring>

#include "kavren/dict/artifact.hpp"
#include "kavren_testing/artifact_fixture.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren {
namespace {

using kavren::testing::must;
using kavren::testing::TempDir;
using sync::DictProgress;

constexpr uint64_t MIB = 1024 * 1024;

std::vector<uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A zstd skippable frame of `size` bytes in all: the decoder passes over it,
// so a body can be made exactly as long as a case needs.
std::vector<uint8_t> skippable(size_t size) {
  // `size` must be at least 8, because the header alone takes eight bytes and the length field
  // counts only what follows it. For a size of 100 the field holds 92. The payload stays zero
  // since the decoder never reads it as data.
  std::vector<uint8_t> frame(size, 0);
  const uint32_t magic = 0x184D2A50, length = static_cast<uint32_t>(size - 8);
  std::memcpy(frame.data(), &magic, 4);
  std::memcpy(frame.data() + 4, &length, 4);
  return frame;
}

// A sealed body of exactly `total` bytes whose plaintext decompresses to "hello".
std::vector<uint8_t> body_of_size(size_t total) {
  // The total comes out exact only if sealing adds MIN_SEALED_LEN bytes, so that amount and the
  // real frame are taken off before the pad is sized. `total` must leave at least eight bytes for
  // the pad's own header. The pad goes after the real frame, inside the sealed plaintext, so the
  // decoder meets it once "hello" has been written.
  auto plain = kavren::testing::zstd_frame(text_bytes("hello"));
  auto pad = skippable(total - cipher_utils::MIN_SEALED_LEN - plain.size());
  plain.insert(plain.end(), pad.begin(), pad.end());
  return kavren::testing::seal(plain);
}

// Hands `body` to the handler in chunks of `chunk`, announcing `length`.
dict::artifact::ArtifactSource chunked(std::vector<uint8_t> body, size_t chunk, std::optional<uint64_t> length) {
  // The closure owns the body, and each piece is a view into it, valid for as long as the closure
  // lives. The announced length is passed on as given and never compared with the body, which lets
  // a case announce too little or nothing at all.
  return [body = std::move(body), chunk, length](const zintral::ChunkHandler& on_chunk)
             -> support::Result<zintral::ArtifactResponse> {
    uint64_t sent = 0;
    // The last piece takes what is left: 500,000 bytes in chunks of 65,536 give seven full pieces
    // and one of 41,248. An empty body makes no call to the handler.
    for (size_t at = 0; at < body.size(); at += chunk) {
      auto piece = std::span(body).subspan(at, std::min(chunk, body.size() - at));
      sent += piece.size();
      // `sent` already includes this piece when the handler sees it. An error from the handler
      // ends the loop and becomes the source's own result, so no later piece is delivered.
      TRY(on_chunk(piece, sent, length));
    }
    zintral::ArtifactResponse r;
    r.content_length = length;
    r.bytes = sent;
    r.host = "storage.test";
    return r;
  };
}

struct Download {
  support::Result<zintral::ArtifactResponse> result;
  std::vector<DictProgress> records;
  std::vector<uint8_t> file;
};

Download download(const TempDir& dir, const dict::artifact::ArtifactSource& source) {
  // The result needs some value before the call; an error is used so that a download which never
  // ran cannot pass for a success.
  Download d{support::Error("not run"), {}, {}};
  auto path = (dir.path() / "dictionary.db.artifact").string();
  // The source is passed in, so the whole provisioning path runs here without a server. `std::get`
  // throws if a progress record of another kind arrives, which fails the test.
  d.result = dict::artifact::provision(path, {support::system_clock(), support::real_sleeper()},
                                       [&](sync::SyncProgress p) { d.records.push_back(std::get<DictProgress>(p)); },
                                       source);
  d.file = kavren::testing::read_bytes(path);
  return d;
}

// Language and sync type are checked on each record here, so the callers compare only the pairs of
// count and total.
std::vector<std::pair<int64_t, int64_t>> counts(const std::vector<DictProgress>& records) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : records) {
    EXPECT_EQ(r.lang, "all");
    EXPECT_EQ(r.sync_type, sync::SyncType::Snapshot);
    out.emplace_back(r.count, r.total_count);
  }
  return out;
}

TEST(ArtifactDownload, ProgressRecordsFollowTheMebibytesReceived) {
  struct Case {
    const char* name;
    size_t body;
    size_t chunk;
    std::optional<uint64_t> length;
    std::vector<std::pair<int64_t, int64_t>> want;
  };
  // The count is the number of whole MiB received and the total is the announced length rounded
  // up, with a record only when the count moves. One MiB and a byte therefore has a total of 2 yet
  // stops at 1. A first chunk of 1,048,586 bytes starts at 1 and skips 0. A body longer than
  // announced runs past its total, and without a length there are no records.
  const Case cases[] = {
      {"no content length", 500'000, 65'536, std::nullopt, {}},
      {"500,000 bytes", 500'000, 65'536, 500'000, {{0, 1}}},
      {"exactly one MiB", MIB, 65'536, MIB, {{0, 1}, {1, 1}}},
      {"one MiB and a byte", MIB + 1, 65'536, MIB + 1, {{0, 2}, {1, 2}}},
      {"a first chunk over one MiB", 3 * MIB, MIB + 10, 3 * MIB, {{1, 3}, {2, 3}, {3, 3}}},
      {"a longer body than announced", 2 * MIB, 65'536, MIB, {{0, 1}, {1, 1}, {2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto d = download(dir, chunked(body_of_size(c.body), c.chunk, c.length));
    ASSERT_TRUE(d.result.has_value()) << d.result.error().full();
    EXPECT_EQ(counts(d.records), c.want);
    // The padding leaves no trace in the file, whatever the body's size.
    EXPECT_EQ(d.file, text_bytes("hello"));
  }
}

TEST(ArtifactDownload, SeveralFramesDecompressInFull) {
  TempDir dir;
  auto plain = kavren::testing::zstd_frame(text_bytes("first "));
  auto second = kavren::testing::zstd_frame(text_bytes("second"));
  plain.insert(plain.end(), second.begin(), second.end());
  // Chunks of seven bytes are shorter than the sealed overhead and split both frames at arbitrary
  // places, so the decrypting and decompressing steps must carry state from one chunk to the next.
  auto d = download(dir, chunked(kavren::testing::seal(plain), 7, std::nullopt));
  ASSERT_TRUE(d.result.has_value()) << d.result.error().full();
  EXPECT_EQ(d.file, text_bytes("first second"));
}

TEST(ArtifactDownload, BadBodiesFailWithTheirTexts) {
  auto frame = kavren::testing::zstd_frame(std::vector<uint8_t>(5000, 'x'));
  auto truncated = frame;
  // The frame is cut before it is sealed, so authentication succeeds and only the decompressor can
  // notice the missing end.
  truncated.resize(frame.size() - 3);
  auto altered = kavren::testing::seal(frame);
  // Only the last byte of the sealed body changes; its length stays right, so the failure has to
  // come from authentication.
  altered.back() ^= 0x01;
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::vector<std::string> chain;  // outermost first
  };
  const Case cases[] = {
      {"under 28 bytes", std::vector<uint8_t>(27, 1),
       {"artifact body was 27 bytes from storage.test (content-length 27, content-type absent, 0 resumes)",
        "encrypted payload is truncated"}},
      {"an altered tag", altered, {"artifact body was", "encrypted payload failed authentication"}},
      {"plaintext that is not zstd", kavren::testing::seal(text_bytes("plainly not a zstd stream")), {"zstd: "}},
      {"a final frame cut short", kavren::testing::seal(truncated), {"truncated final frame"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The announced length matches the body in each case, so a wrong length is never the cause of
    // the failure.
    auto d = download(dir, chunked(c.body, 1000, c.body.size()));
    ASSERT_FALSE(d.result.has_value());
    const auto& layers = d.result.error().layers();
    // The chain may name fewer layers than the error has, but not more, or the loop below would
    // index past the end. Each text is compared as a prefix, which leaves out details that vary.
    ASSERT_GE(layers.size(), c.chain.size()) << d.result.error().full();
    for (size_t i = 0; i < c.chain.size(); ++i) {
      EXPECT_TRUE(layers[i].message.starts_with(c.chain[i])) << d.result.error().full();
    }
  }
}

// A stream that drops mid-body is resumed by the client; the counts go on
// from where they stood, against the first answer's length.
TEST(ArtifactDownload, AResumeContinuesTheCounts) {
  auto body = std::make_shared<const std::string>([] {
    auto bytes = body_of_size(3 * MIB);
    return std::string(bytes.begin(), bytes.end());
  }());
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client(server.port());
  auto first = zintral_testing::object_answer({}, body, "\"v1\"");
  // The first answer stops at 1,572,864 bytes, between two records: count 1 has been reported and
  // count 2 has not.
  first.cut_after = MIB + MIB / 2;
  server.script("GET", "/dictionary/artifact", first);
  // The scripted answer is used up by the first request, and this route serves the one that
  // follows, built from the request the client actually sent.
  server.route("GET", "/dictionary/artifact", [&](const zintral_testing::RecordedRequest& r) {
    return zintral_testing::object_answer(r, body, "\"v1\"");
  });
  TempDir dir;
  std::vector<DictProgress> records;
  auto sink = must(platform::native::ArtifactSink::create((dir.path() / "a").string()));
  auto response = dict::artifact::download_artifact(client.artifact_time(), std::move(sink), [&](sync::SyncProgress p) {
    records.push_back(std::get<DictProgress>(p));
  });
  ASSERT_TRUE(response.has_value()) << response.error().full();
  EXPECT_EQ(response->resumes, 1u);
  // A count restarted on resuming would show a second 0, and a total taken from the remaining 1.5
  // MiB would round up to 2 instead of staying at 3.
  EXPECT_EQ(counts(records), (std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(kavren::testing::read_bytes(dir.path() / "a"), text_bytes("hello"));
}

}  // namespace
}  // namespace kavren
