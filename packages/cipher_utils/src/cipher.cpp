/*
 * Seals and opens payloads with ChaCha20-Poly1305 through OpenSSL's EVP interface, either whole in
 * memory or as a stream of chunks. The whole-payload calls decode the build's key, then pass it to
 * detail::seal or detail::open, which lay out and split nonce, ciphertext and tag. The streaming
 * Decryptor keeps its progress in State: bytes gather in pending until a nonce and a tag could
 * both be there, then everything but the last 16 bytes is decrypted and given to the sink. Its
 * finish() must follow the last chunk, since only there is the tag checked.
 */
#include "cipher_utils/cipher.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "meklo/masked_keys.hpp"
#include "support/secret.hpp"
#include "support/random.hpp"

namespace cipher_utils {
namespace {

using support::Error;
using support::Result;

// One text for a failed cipher step, so a wrong key and an altered byte look the same to the
// caller of open().
constexpr std::string_view CIPHER_ERROR = "Error";
constexpr std::string_view TRUNCATED = "encrypted payload is truncated";
constexpr std::string_view NOT_AUTHENTIC = "encrypted payload failed authentication";
// Also the answer of a moved-from decryptor, whose state_ is null.
constexpr std::string_view SPENT = "decryptor already finished";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }  // wipes the key schedule
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL's error queue is per thread and shared with every other user of the
// library in the process; leave nothing of ours behind in it.
Error cipher_error(std::string_view message) {
  ERR_clear_error();
  return Error(std::string(message));
}

// EVP lengths are ints; a payload may be larger than that.
constexpr size_t MAX_STEP = size_t{1} << 30;

// Feeds the input to OpenSSL in steps of at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5. A null
// out marks the input as associated data, which is authenticated but yields no output. Empty input
// makes no call and succeeds.
bool update_all(EVP_CIPHER_CTX* ctx, bool encrypting, uint8_t* out, std::span<const uint8_t> in) {
  while (!in.empty()) {
    const size_t n = std::min(in.size(), MAX_STEP);
    int written = 0;
    const int rc = encrypting ? EVP_EncryptUpdate(ctx, out, &written, in.data(), static_cast<int>(n))
                              : EVP_DecryptUpdate(ctx, out, &written, in.data(), static_cast<int>(n));
    // A stream cipher: output as long as the input, at once.
    if (rc != 1 || static_cast<size_t>(written) != n) return false;
    in = in.subspan(n);
    // A null out must stay null, or the next step of associated data would be taken for payload.
    if (out != nullptr) out += n;
  }
  return true;
}

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// OPENSSL_cleanse is not optimised away, as a plain memset on a dying object may be. Declaring the
// destructor also leaves Key without a move constructor, so moving a Key copies it, and each copy
// wipes its own bytes.
Key::~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

namespace detail {

Result<Key> decode_key(std::string_view text) {
  // EVP_DecodeBlock skips surrounding white space and says nothing about
  // where the text is wrong, so the form is checked here first. The messages
  // never quote the text: it is the key.
  if (text.size() % 4 != 0) return Error(fmt::format("invalid Base64 length {}", text.size()));
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    // After the first '=' only more '=' may follow: "AB=C" fails at offset 3.
    if (padding > 0 || !is_base64_symbol(c))
      return Error(fmt::format("invalid Base64 symbol at offset {}", i));
  }
  if (padding > 2) return Error("invalid Base64 padding");

  // Sized for the count with padding: 44 characters ending in one '=' decode to 33 bytes, and
  // taking off 1 for the padding leaves the 32 of a key.
  std::vector<uint8_t> decoded(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  Result<Key> result = Error("invalid Base64 text");
  if (n >= 0) {
    // The count includes the zero bytes that stand for the padding.
    const size_t length = static_cast<size_t>(n) - padding;
    if (length != KEY_LEN) {
      result = Error(fmt::format("encryption key is {} bytes, not {}", length, KEY_LEN));
    } else {
      result.emplace();
      std::copy_n(decoded.begin(), KEY_LEN, result->bytes.begin());
    }
  }
  // Reached on success and failure alike; a return from the branches above would leave key bytes
  // in freed memory.
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return result;
}

// A 5-byte plaintext gives 33 bytes: nonce at 0, ciphertext at 12, tag at 17. The same key and
// nonce must never seal two different plaintexts; the caller sees to that.
Result<std::vector<uint8_t>> seal(const Key& key, std::span<const uint8_t, NONCE_LEN> nonce,
                                  std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(), nonce.data()) != 1 ||
      !update_all(ctx.get(), true, nullptr, aad)) {
    return cipher_error(CIPHER_ERROR);
  }
  std::vector<uint8_t> sealed(NONCE_LEN + plaintext.size() + TAG_LEN);
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  int tail = 0;
  // The final call adds no bytes for this cipher but completes the tag, so the tag can be fetched
  // only after it, into the same place.
  if (!update_all(ctx.get(), true, sealed.data() + NONCE_LEN, plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + NONCE_LEN + plaintext.size(), &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_LEN,
                          sealed.data() + NONCE_LEN + plaintext.size()) != 1) {
    return cipher_error(CIPHER_ERROR);
  }
  return sealed;
}

Result<std::vector<uint8_t>> open(const Key& key, std::span<const uint8_t> aad,
                                  std::span<const uint8_t> sealed) {
  // Keeps the length subtraction below from wrapping around. Exactly 28 bytes is valid and holds
  // an empty plaintext.
  if (sealed.size() < MIN_SEALED_LEN) return Error(std::string(TRUNCATED));
  const auto nonce = sealed.first(NONCE_LEN);
  const auto ciphertext = sealed.subspan(NONCE_LEN, sealed.size() - MIN_SEALED_LEN);
  const auto tag = sealed.last(TAG_LEN);

  Ctx ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> plaintext(ciphertext.size());
  int tail = 0;
  // Without a tag set, OpenSSL would compare zero bytes and report success.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(), nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG_LEN, const_cast<uint8_t*>(tag.data())) != 1 ||
      !update_all(ctx.get(), false, nullptr, aad) ||
      !update_all(ctx.get(), false, plaintext.data(), ciphertext) ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + plaintext.size(), &tail) != 1) {
    // Never hand out plaintext that failed the check.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return cipher_error(CIPHER_ERROR);
  }
  return plaintext;
}

}  // namespace detail

Result<Key> key() {
  const support::ClearSecret text(meklo::build_settings::PAYLOAD_KEY_MASKED, meklo::build_settings::PAYLOAD_KEY_PAD);
  return detail::decode_key(text.view());
}

Result<std::vector<uint8_t>> encrypt(std::span<const uint8_t> plaintext) {
  const Key k = TRY(key());
  // A fresh random nonce per call, since repeating one under the same key breaks this cipher. It
  // travels in front of the ciphertext, so open() needs nothing but the key.
  std::array<uint8_t, NONCE_LEN> nonce{};
  support::system_random().fill(nonce);
  return detail::seal(k, nonce, {}, plaintext);
}

Result<std::vector<uint8_t>> decrypt(std::span<const uint8_t> sealed) {
  const Key k = TRY(key());
  return detail::open(k, {}, sealed);
}

// Moves from gathering to decrypting once, when ctx is set; finish() takes ctx away again. The
// outer class guards the calls, so nothing here runs after a failure or a finish.
struct Decryptor::State {
  std::optional<Key> key;  // an explicit key, until the start
  // Before the start: everything so far (nonce included). After: the last
  // bytes seen, the candidate tag.
  std::vector<uint8_t> pending;
  Ctx ctx;  // null until the nonce has arrived
  std::optional<Error> failure;
  bool finished = false;

  Result<void> start() {
    // The move copies the key and leaves the optional engaged, so the reset is what wipes the
    // member's copy. The local one is wiped on return; from then on only ctx carries key material.
    std::optional<Key> k = std::move(key);
    key.reset();
    if (!k) k.emplace(TRY(cipher_utils::key()));
    ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, k->bytes.data(),
                                   pending.data()) != 1) {
      ctx.reset();
      return cipher_error(CIPHER_ERROR);
    }
    // At least 28 bytes were pending, so at least the 16 of a candidate tag remain.
    pending.erase(pending.begin(), pending.begin() + NONCE_LEN);
    return support::ok();
  }

  Result<void> update(std::span<const uint8_t> chunk, const UnverifiedSink& sink) {
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    if (!ctx) {
      // Waits for 28 bytes although the nonce needs only 12, so a stream that ends sooner never
      // starts and finish() reports it as truncated.
      if (pending.size() < MIN_SEALED_LEN) return support::ok();
      TRY(start());
    }
    if (pending.size() <= TAG_LEN) return support::ok();
    // Chunks of 20 and 30 bytes: the first only waits; the second makes 50, 38 without the nonce,
    // so 22 are decrypted and 16 held back. The next chunk pushes those 16 on as ciphertext if
    // they were not the tag.
    const size_t ready = pending.size() - TAG_LEN;
    std::vector<uint8_t> plaintext(ready);
    if (!update_all(ctx.get(), false, plaintext.data(), std::span(pending).first(ready))) {
      return cipher_error(CIPHER_ERROR);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(ready));
    return sink(plaintext);
  }

  Result<void> finish() {
    if (!ctx) return Error(std::string(TRUNCATED));
    // Taken into a local so that the context is freed on every way out.
    Ctx done = std::move(ctx);
    int tail = 0;
    // The final call writes no bytes for this cipher; this only gives it somewhere to point.
    uint8_t none[1];
    if (pending.size() != TAG_LEN ||
        EVP_CIPHER_CTX_ctrl(done.get(), EVP_CTRL_AEAD_SET_TAG, TAG_LEN, pending.data()) != 1 ||
        EVP_DecryptFinal_ex(done.get(), none, &tail) != 1) {
      return cipher_error(NOT_AUTHENTIC);
    }
    return support::ok();
  }
};

Decryptor::Decryptor() : state_(std::make_unique<State>()) {}
Decryptor::Decryptor(Key key) : state_(std::make_unique<State>()) { state_->key.emplace(std::move(key)); }
// Defined here, as are the moves, because unique_ptr needs the complete State to delete it.
Decryptor::~Decryptor() = default;
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor& Decryptor::operator=(Decryptor&&) noexcept = default;

Result<void> Decryptor::update(std::span<const uint8_t> chunk, const UnverifiedSink& sink) {
  if (!state_ || state_->finished) return Error(std::string(SPENT));
  if (state_->failure) return *state_->failure;
  auto result = state_->update(chunk, sink);
  // Covers an error from the sink as well as one from the cipher.
  if (!result) state_->failure = result.error();
  return result;
}

Result<void> Decryptor::finish() {
  if (!state_ || state_->finished) return Error(std::string(SPENT));
  // Set before the failure is looked at: the first finish() after a failed update() repeats that
  // error, later calls answer SPENT.
  state_->finished = true;
  if (state_->failure) return *state_->failure;
  return state_->finish();
}

}  // namespace cipher_utils
