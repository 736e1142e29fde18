/*
 * Turns bytes into text and back over OpenSSL's block Base64 routines and SHA-256. The URL-safe
 * forms are built on the standard ones by swapping two characters and dropping or restoring the
 * padding, and cursors and random tokens build on those in turn. Decoders answer malformed text
 * with nullopt.
 */
#include "devserver/server/text_codec.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "support/random.hpp"

namespace devserver::server {

std::string base64(std::span<const uint8_t> bytes) {
  // Four characters for each three bytes begun: 5 bytes take 8. EVP_EncodeBlock also writes a
  // closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // "TQ==" decodes to 3 bytes with 2 of padding, leaving the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base64url(std::span<const uint8_t> bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
  std::string standard(text);
  // The standard alphabet's own "+", "/" and "=" are refused here, because from_base64 would
  // accept them once the text is converted.
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  while (standard.size() % 4 != 0) standard += '=';
  auto bytes = from_base64(standard);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string cursor_text(std::string_view text) {
  return base64url(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> cursor_from(std::string_view cursor) { return from_base64url(cursor); }

std::vector<uint8_t> sha256(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::vector<uint8_t> sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Two lower-case digits per byte, high half first: 0x1f gives "1f", and a SHA-256 digest 64
// characters.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xf];
  }
  return out;
}

// The length counts random bytes, not characters: 32 bytes make 43 characters once the one "=" is
// dropped.
std::string random_token(size_t n) {
  std::vector<uint8_t> bytes(n);
  support::system_random().fill(bytes);
  return base64url(bytes);
}

}  // namespace devserver::server
