/*
 * Checks and makes minisign signature files, and reads and writes the matching public key files,
 * with OpenSSL doing the Ed25519 and BLAKE2b-512 work. verify() and sign() mirror each other over
 * four lines: an untrusted comment, a Base64 record of algorithm, key id and signature, a trusted
 * comment, and a second signature over the first one plus the trusted comment. The key for
 * verify() can come from parse_public_key_file(), directly or through a setting that wraps the
 * whole file in Base64 once more.
 */
#include "cipher_utils/minisign.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace cipher_utils::minisign {
namespace {

using support::Error;
using support::Result;

// The trailing space is part of the prefix; a line without it is not recognised.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr size_t SIGNATURE_LEN = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a symbol, or -1. '=' gives -1 too, which is how from_base64() refuses padding
// in the wrong place.
int sextet(char c) {
  auto at = ALPHABET.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The lines of a text, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line end adds no empty line: "a\r\nb\n" gives "a" and "b". The views point into the
  // text, which must outlive them.
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A view, not a copy: the string must stay alive and unchanged while the span is in use.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<std::array<uint8_t, 64>> blake2b512(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size()) {
    return std::unexpected(Error("BLAKE2b-512 failed"));
  }
  return out;
}

// Ed25519 hashes internally, so no digest is named and the message goes in by a single call. A key
// that OpenSSL refuses counts as a failed check, and only a result of exactly 1 as a good one,
// since errors may be negative.
bool ed25519_verify(const PublicKey& key, std::span<const uint8_t> signature, std::span<const uint8_t> message) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::array<uint8_t, SIGNATURE_LEN>> ed25519_sign(const SecretKey& key, std::span<const uint8_t> message) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, SIGNATURE_LEN> out{};
  // Goes in as the room available and comes back as the bytes written.
  size_t len = out.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1 || len != out.size()) {
    return std::unexpected(Error("Ed25519 signing failed"));
  }
  return out;
}

std::string key_id_text(const std::array<uint8_t, KEY_ID_LEN>& id) {
  // Shown as the little-endian number the bytes hold.
  std::string out;
  // Counts down from the last byte; the test comes before the decrement, so the unsigned index
  // stops at 0 without wrapping. Bytes 01 02 would read "0201".
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

}  // namespace

// Packs three bytes into 24 bits and cuts them into four symbols. The single byte 0x4D becomes
// 0x4D0000, whose sextets 19 and 16 give "TQ", and "==" fills the group.
std::string base64(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? ALPHABET[n & 63] : '=';
  }
  return out;
}

// Strict: no white space or line ends, and '=' only as the last one or two characters. Empty text
// decodes to an empty string.
Result<std::string> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Error("invalid Base64: its length is not a multiple of 4"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        // Padding still shifts, so the data bits end up where a full group has them: "TQ==" gives
        // 0x4D0000, and only its top byte is kept.
        n <<= 6;
        continue;
      }
      int v = sextet(c);
      // The pad test refuses a symbol after '=', as in "TQ=A".
      if (v < 0 || pad > 0) return std::unexpected(Error("invalid Base64"));
      n = (n << 6) | uint32_t(v);
    }
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

// Takes the first line that is neither empty nor an untrusted comment and judges the file by it
// alone; later lines are not read.
Result<PublicKey> parse_public_key_file(std::string_view file_text) {
  for (auto line : lines_of(file_text)) {
    if (line.empty() || line.starts_with(UNTRUSTED_PREFIX)) continue;
    auto raw = TRY(from_base64(line).context("the public key is not Base64"));
    // Checked before the fixed offsets below are used: 2 bytes of algorithm, the key id, 32 bytes
    // of key.
    if (raw.size() != 2 + KEY_ID_LEN + 32) return std::unexpected(Error("the public key has the wrong length"));
    if (raw.substr(0, 2) != "Ed") return std::unexpected(Error("the public key is not an Ed25519 key"));
    PublicKey key;
    std::copy_n(raw.begin() + 2, KEY_ID_LEN, key.key_id.begin());
    std::copy_n(raw.begin() + 2 + KEY_ID_LEN, 32, key.key.begin());
    return key;
  }
  return std::unexpected(Error("the public key file holds no key"));
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_file) {
  auto file = TRY(from_base64(base64_file).context("the public key setting is not Base64"));
  return parse_public_key_file(file);
}

// Succeeds only if both signatures hold: the one over the bytes and the global one over the
// trusted comment. The untrusted comment is covered by neither, so it is not returned.
Result<Verified> verify(const PublicKey& key, std::span<const uint8_t> bytes, std::string_view signature_file) {
  auto lines = lines_of(signature_file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Exactly four lines once trailing empty ones are dropped; the indexing below relies on it.
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX)) {
    return std::unexpected(Error("the signature is not a minisign signature file"));
  }
  auto raw = TRY(from_base64(lines[1]).context("the signature is not Base64"));
  if (raw.size() != 2 + KEY_ID_LEN + SIGNATURE_LEN) return std::unexpected(Error("the signature has the wrong length"));
  const std::string_view algorithm(raw.data(), 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return std::unexpected(Error("the signature uses an unknown algorithm"));
  }
  std::array<uint8_t, KEY_ID_LEN> signed_by{};
  std::copy_n(raw.begin() + 2, KEY_ID_LEN, signed_by.begin());
  // Gives a clearer error than a failed signature would. A matching id proves nothing by itself;
  // the signature check decides.
  if (signed_by != key.key_id) {
    return std::unexpected(Error(fmt::format("the signature was made with another key (key id {}, not {})",
                                             key_id_text(signed_by), key_id_text(key.key_id))));
  }
  // Points into raw, which has to live until the global signature has been checked.
  auto signature = bytes_of(raw).subspan(2 + KEY_ID_LEN);
  bool good = false;
  // "ED" signs the BLAKE2b-512 hash of the bytes, "Ed" the bytes themselves. The two letters are
  // outside the signed data, but changing them changes what is checked, so the signature no longer
  // fits.
  if (algorithm == "ED") {
    auto hash = TRY(blake2b512(bytes));
    good = ed25519_verify(key, signature, hash);
  } else {
    good = ed25519_verify(key, signature, bytes);
  }
  if (!good) return std::unexpected(Error("the signature does not match the bundle"));

  auto trusted = lines[2].substr(TRUSTED_PREFIX.size());
  auto global = TRY(from_base64(lines[3]).context("the global signature is not Base64"));
  if (global.size() != SIGNATURE_LEN) return std::unexpected(Error("the global signature has the wrong length"));
  // Signature first, then the comment without its prefix, in the same order as sign(). Including
  // the signature ties the comment to these bytes, so it cannot be moved to another file's
  // signature.
  std::string signed_text(signature.begin(), signature.end());
  signed_text += trusted;
  if (!ed25519_verify(key, bytes_of(global), bytes_of(signed_text))) {
    return std::unexpected(Error("the trusted comment does not match its signature"));
  }
  return Verified{std::string(trusted)};
}

// Overwrites the seed in a way the optimiser may not drop.
SecretKey::~SecretKey() { OPENSSL_cleanse(seed.data(), seed.size()); }

// Always writes the hashed form, "ED", which verify() accepts along with the plain one.
Result<std::string> sign(const SecretKey& key, std::span<const uint8_t> bytes, std::string_view trusted_comment,
                         std::string_view untrusted_comment) {
  // A line break inside a comment would add a line, and verify() insists on four.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos ||
      untrusted_comment.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(Error("a comment must be one line"));
  }
  auto hash = TRY(blake2b512(bytes));
  auto signature = TRY(ed25519_sign(key, hash));
  std::string line = "ED";
  line.append(key.key_id.begin(), key.key_id.end());
  line.append(signature.begin(), signature.end());
  std::string signed_text(signature.begin(), signature.end());
  signed_text += trusted_comment;
  auto global = TRY(ed25519_sign(key, bytes_of(signed_text)));
  return fmt::format("{}{}\n{}\n{}{}\n{}\n", UNTRUSTED_PREFIX, untrusted_comment, base64(bytes_of(line)),
                     TRUSTED_PREFIX, trusted_comment, base64(global));
}

// Derives the public half from the seed, so the file always fits the signatures made with this
// key. The result can be read back by parse_public_key_file().
Result<std::string> public_key_file(const SecretKey& key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return std::unexpected(Error("cannot derive the public key"));
  }
  // Key files carry "Ed" even though sign() marks its signatures "ED"; the parser accepts no other
  // mark.
  std::string raw = "Ed";
  raw.append(key.key_id.begin(), key.key_id.end());
  raw.append(pub.begin(), pub.end());
  return fmt::format("{}minisign public key {}\n{}\n", UNTRUSTED_PREFIX, key_id_text(key.key_id), base64(bytes_of(raw)));
}

}  // namespace cipher_utils::minisign
