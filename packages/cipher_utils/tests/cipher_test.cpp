/*
 * Tests the payload cipher along two paths: the one-shot calls, which take or return a whole
 * buffer, and the Decryptor, which is fed pieces and hands plaintext to a sink. A sealed payload
 * is nonce, ciphertext, tag, so it is 28 bytes longer than its plaintext. The stream() helper
 * drives a Decryptor to its verdict, and the tests compare its output with the plaintext or the
 * one-shot result. Bytes that reach a sink are provisional until finish() succeeds, and the tests
 * on altered and refused input pin down that order.
 */
#include "cipher_utils/cipher.hpp"

#include <gtest/gtest.h>

#include "meklo/masked_keys.hpp"
#include "support/secret.hpp"
#include "support_testing/files.hpp"

#include <algorithm>
#include <string>

namespace cipher_utils {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte. The bound i + 1 leaves out an unpaired last digit, and a pair that
// does not start as a number makes std::stoi throw, which for the constants below would happen
// before main().
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes from_text(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The factor 31 is odd, so the values repeat only after 256 bytes: 7, 38, 69 and so on. A run that
// is lost, doubled or shifted by less than that therefore shows up in a comparison.
Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

// Streams `sealed` in chunks of `step` bytes (0: all at once) and returns
// the bytes the sink saw, with the verdict of finish().
struct Streamed {
  Bytes received;
  support::Result<void> verdict;
};
// Takes the decryptor by value, as each one serves a single payload. A failed update() is recorded
// with EXPECT_TRUE, because ASSERT_TRUE needs a function returning void; the loop then goes on to
// finish().
Streamed stream(Decryptor decryptor, const Bytes& sealed, size_t step) {
  Streamed out{{}, support::ok()};
  auto sink = [&](std::span<const uint8_t> run) -> support::Result<void> {
    out.received.insert(out.received.end(), run.begin(), run.end());
    return support::ok();
  };
  // Step 0 becomes the full length, so the loop runs once. An empty payload makes no update() call
  // at all and goes straight to finish().
  if (step == 0) step = std::max<size_t>(sealed.size(), 1);
  for (size_t at = 0; at < sealed.size(); at += step) {
    // The last chunk is cut to what is left: 5028 bytes in steps of 4096 arrive as 4096 and 932.
    auto r = decryptor.update(std::span(sealed).subspan(at, std::min(step, sealed.size() - at)), sink);
    EXPECT_TRUE(r.has_value()) << r.error().full();
  }
  out.verdict = decryptor.finish();
  return out;
}

// RFC 8439 section 2.8.2.
const Key RFC_KEY = [] {
  Key k;
  // Gives 0x80 up to 0x9f, the same 32 bytes that PayloadKeyText decodes from Base64.
  for (size_t i = 0; i < KEY_LEN; ++i) k.bytes[i] = static_cast<uint8_t>(0x80 + i);
  return k;
}();
const Bytes RFC_NONCE = from_hex("070000004041424344454647");
const Bytes RFC_AAD = from_hex("50515253c0c1c2c3c4c5c6c7");
const Bytes RFC_PLAINTEXT = from_text(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.");
const Bytes RFC_CIPHERTEXT = from_hex(
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
    "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
    "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116");
const Bytes RFC_TAG = from_hex("1ae10b594f09e26a7e902ecbd0600691");
// The same key, nonce and plaintext without the associated data, as the
// payload format has none (tag from an independent implementation).
const Bytes RFC_TAG_NO_AAD = from_hex("6a23a4681fd59456aea1d29f82477216");

// The program carries the key masked: its clear text (built here at run
// time) appears nowhere in the executable.
TEST(Cipher, ThePayloadKeyIsNotInTheProgramAsClearText) {
  const support::ClearSecret text(meklo::build_settings::PAYLOAD_KEY_MASKED, meklo::build_settings::PAYLOAD_KEY_PAD);
  // 32 key bytes take 44 Base64 characters, padding included. The check also makes sure that the
  // search below looks for the whole text and not for a fragment.
  ASSERT_EQ(text.view().size(), 44u);
  auto key = cipher_utils::key();
  ASSERT_TRUE(key.has_value()) << key.error().full();
  const std::string program = support_testing::read_file("/proc/self/exe");
  // A short or empty read would let the search below succeed without having looked at the program.
  ASSERT_GT(program.size(), 100'000u);
  EXPECT_EQ(program.find(text.view()), std::string::npos);
}

TEST(Cipher, KnownAnswerVector) {
  // A fixed-extent span does not check the length behind the pointer, so RFC_NONCE has to hold
  // NONCE_LEN bytes; its 24 hex digits give 12.
  std::span<const uint8_t, NONCE_LEN> nonce(RFC_NONCE.data(), NONCE_LEN);
  auto sealed = detail::seal(RFC_KEY, nonce, RFC_AAD, RFC_PLAINTEXT);
  ASSERT_TRUE(sealed.has_value());
  // The associated data is not part of the sealed bytes, so open() must be given the same data
  // again.
  EXPECT_EQ(*sealed, concat({RFC_NONCE, RFC_CIPHERTEXT, RFC_TAG}));

  auto opened = detail::open(RFC_KEY, RFC_AAD, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, RFC_PLAINTEXT);

  // Without the associated data the keystream is the same, the tag is not.
  const Bytes payload = concat({RFC_NONCE, RFC_CIPHERTEXT, RFC_TAG_NO_AAD});
  EXPECT_EQ(detail::seal(RFC_KEY, nonce, {}, RFC_PLAINTEXT).value(), payload);
  EXPECT_EQ(detail::open(RFC_KEY, {}, payload).value(), RFC_PLAINTEXT);
  EXPECT_EQ(detail::open(RFC_KEY, {}, concat({RFC_NONCE, RFC_CIPHERTEXT, RFC_TAG})).error().display(),
            "Error");

  // The payload is 12 + 114 + 16 = 142 bytes. Steps of 17 make eight full chunks and one of 6,
  // which splits the tag, since it starts at byte 126 and the last chunk at 136.
  for (size_t step : {size_t{0}, size_t{1}, size_t{17}}) {
    SCOPED_TRACE(step);
    auto streamed = stream(Decryptor(RFC_KEY), payload, step);
    EXPECT_TRUE(streamed.verdict.has_value());
    EXPECT_EQ(streamed.received, RFC_PLAINTEXT);
  }
}

TEST(Cipher, RoundTripsUnderThePayloadKey) {
  // The sizes sit on and beside the 16-byte block of Poly1305 and the 64-byte block of ChaCha20,
  // where partial blocks are handled. Zero is a valid plaintext and seals to nonce and tag alone.
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 100000}) {
    SCOPED_TRACE(n);
    const Bytes plaintext = pattern(n);
    auto sealed = encrypt(plaintext);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), n + 28);
    auto opened = decrypt(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().full();
    EXPECT_EQ(*opened, plaintext);
    auto streamed = stream(Decryptor(), *sealed, 0);
    EXPECT_TRUE(streamed.verdict.has_value());
    EXPECT_EQ(streamed.received, plaintext);
  }
}

TEST(Cipher, TwoEncryptionsOfOnePlaintextDiffer) {
  const Bytes plaintext = pattern(40);
  const Bytes a = encrypt(plaintext).value();
  const Bytes b = encrypt(plaintext).value();
  // The nonce must be new for each call: under one key a repeated nonce repeats the keystream, and
  // equal plaintexts would give equal ciphertexts.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + NONCE_LEN, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + NONCE_LEN, a.end() - TAG_LEN, b.begin() + NONCE_LEN));
}

TEST(Cipher, ShortPayloadIsTruncated) {
  // An empty plaintext gives the shortest valid payload, 28 bytes, so 27 is the longest length
  // that still counts as truncated.
  const Bytes sealed = encrypt({}).value();
  for (size_t n : {0, 1, 12, 27}) {
    SCOPED_TRACE(n);
    const Bytes shorter(sealed.begin(), sealed.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(decrypt(shorter).error().display(), "encrypted payload is truncated");
    // update() accepts the short input without an error, since more could follow; only finish()
    // knows that the end has come.
    auto streamed = stream(Decryptor(), shorter, 1);
    ASSERT_FALSE(streamed.verdict.has_value());
    EXPECT_EQ(streamed.verdict.error().display(), "encrypted payload is truncated");
    EXPECT_TRUE(streamed.received.empty());
  }
}

TEST(Cipher, FlippedBitAnywhereFailsAuthentication) {
  const Bytes plaintext = pattern(100);
  const Bytes sealed = encrypt(plaintext).value();
  struct Case {
    const char* name;
    size_t byte;
  };
  const Case cases[] = {
      {"nonce first", 0},
      {"nonce last", NONCE_LEN - 1},
      {"ciphertext first", NONCE_LEN},
      {"ciphertext middle", NONCE_LEN + 50},
      {"tag first", sealed.size() - TAG_LEN},
      {"tag last", sealed.size() - 1},
  };
  for (const auto& c : cases) {
    // Tries the lowest and the highest bit of the byte, each on a fresh copy, so that the changes
    // do not add up or cancel.
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE(c.name);
      Bytes tampered = sealed;
      tampered[c.byte] ^= bit;
      EXPECT_EQ(decrypt(tampered).error().display(), "Error");
      // The stream hands out provisional bytes before the tag is reached;
      // only finish() tells that they must be thrown away.
      auto streamed = stream(Decryptor(), tampered, 7);
      // A changed nonce garbles the plaintext but not its length, as a stream cipher yields one
      // byte for each ciphertext byte.
      EXPECT_EQ(streamed.received.size(), plaintext.size());
      ASSERT_FALSE(streamed.verdict.has_value());
      EXPECT_EQ(streamed.verdict.error().display(), "encrypted payload failed authentication");
    }
  }
}

TEST(Cipher, ChunkingDoesNotChangeTheStream) {
  const Bytes plaintext = pattern(5000);
  const Bytes sealed = encrypt(plaintext).value();
  const auto whole = stream(Decryptor(), sealed, 0);
  ASSERT_TRUE(whole.verdict.has_value());
  EXPECT_EQ(whole.received, plaintext);
  // 27, 28 and 29 lie around the combined length of nonce and tag, and step 1 makes the decryptor
  // carry its state across every byte boundary.
  for (size_t step : {1, 2, 15, 16, 27, 28, 29, 64, 4096}) {
    SCOPED_TRACE(step);
    auto chunked = stream(Decryptor(), sealed, step);
    EXPECT_TRUE(chunked.verdict.has_value());
    EXPECT_EQ(chunked.received, whole.received);
  }
}

TEST(Cipher, DecryptorHoldsBackOnlyTheCandidateTag) {
  const Bytes plaintext = pattern(200);
  const Bytes sealed = encrypt(plaintext).value();
  Decryptor decryptor;
  size_t received = 0;
  auto sink = [&](std::span<const uint8_t> run) -> support::Result<void> {
    received += run.size();
    return support::ok();
  };
  ASSERT_TRUE(decryptor.update(std::span(sealed).first(27), sink).has_value());
  EXPECT_EQ(received, 0u);  // nonce and candidate tag not both in yet
  // This makes 100 bytes in all. The first 12 are the nonce and the last 16 may yet be the tag, so
  // 72 are delivered.
  ASSERT_TRUE(decryptor.update(std::span(sealed).subspan(27, 73), sink).has_value());
  EXPECT_EQ(received, 100u - NONCE_LEN - TAG_LEN);
  // An empty update in mid-stream is allowed and must not release the held-back bytes.
  ASSERT_TRUE(decryptor.update({}, sink).has_value());
  // The remaining 128 bytes release 128 more, and 72 + 128 gives the full 200; the 16 still held
  // are now the real tag.
  ASSERT_TRUE(decryptor.update(std::span(sealed).subspan(100), sink).has_value());
  EXPECT_EQ(received, plaintext.size());
  EXPECT_TRUE(decryptor.finish().has_value());
}

TEST(Cipher, SpentDecryptorNeverReportsSuccess) {
  const Bytes sealed = encrypt(pattern(300)).value();
  auto accept = [](std::span<const uint8_t>) -> support::Result<void> { return support::ok(); };

  // A refused run is missing from the output although the tag would verify:
  // the failure sticks, and finish() repeats it.
  {
    Decryptor decryptor;
    auto refuse = [](std::span<const uint8_t>) -> support::Result<void> {
      return support::Error("disk full");
    };
    // 100 bytes are enough for a first run of plaintext, so the refusing sink is really called and
    // its error comes back from update().
    EXPECT_EQ(decryptor.update(std::span(sealed).first(100), refuse).error().display(), "disk full");
    // The sink now accepts, yet the stored error is returned.
    EXPECT_EQ(decryptor.update(std::span(sealed).subspan(100), accept).error().display(), "disk full");
    ASSERT_FALSE(decryptor.finish().has_value());
    // The first finish() used up the decryptor, so the second reports that instead of the sink's
    // error.
    EXPECT_EQ(decryptor.finish().error().display(), "decryptor already finished");
  }
  // After the verdict, authentic or not, the decryptor takes nothing more.
  for (bool authentic : {true, false}) {
    SCOPED_TRACE(authentic);
    Bytes payload = sealed;
    if (!authentic) payload.back() ^= 1;
    Decryptor decryptor;
    ASSERT_TRUE(decryptor.update(payload, accept).has_value());
    EXPECT_EQ(decryptor.finish().has_value(), authentic);
    EXPECT_EQ(decryptor.finish().error().display(), "decryptor already finished");
    EXPECT_EQ(decryptor.update(payload, accept).error().display(), "decryptor already finished");
  }
}

TEST(Cipher, PayloadKeyText) {
  EXPECT_TRUE(key().has_value());

  auto good = detail::decode_key("gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8=");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->bytes, RFC_KEY.bytes);

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Faults of the Base64 form and a wrong decoded size have separate messages; empty text is valid
  // Base64 and fails on size alone. For a stray '=' at offset 40 the error names offset 41, the
  // first symbol found after the padding began.
  const Case cases[] = {
      {"", "encryption key is 0 bytes, not 32"},
      {"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8", "invalid Base64 length 43"},
      {"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8A", "encryption key is 33 bytes, not 32"},
      {"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp==", "encryption key is 31 bytes, not 32"},
      {"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5yd", "encryption key is 30 bytes, not 32"},
      {"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp-=", "invalid Base64 symbol at offset 42"},
      {"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaX mJmam5ydnp8", "invalid Base64 symbol at offset 32"},
      {"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5yd=p8=", "invalid Base64 symbol at offset 41"},
      {"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydn===", "invalid Base64 padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = detail::decode_key(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().full(), c.message);
  }
}

}  // namespace
}  // namespace cipher_utils
