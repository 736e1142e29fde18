// Minisign signatures of update bundles: Ed25519 over the BLAKE2b-512 hash of
// the file ("ED"), or over the file itself (the older "Ed" form), plus a
// global signature that binds the trusted comment to the first one.
//
// A public key setting is the Base64 text of a whole public-key file (its
// untrusted comment line and its key line); a signature is the text of a
// whole signature file (untrusted comment, signature, trusted comment,
// global signature).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace cipher_utils::minisign {

inline constexpr size_t KEY_ID_LEN = 8;

struct PublicKey {
  std::array<uint8_t, KEY_ID_LEN> key_id{};
  std::array<uint8_t, 32> key{};
  bool operator==(const PublicKey&) const = default;
};

// What a verified signature vouches for besides the bytes.
struct Verified {
  std::string trusted_comment;
};

support::Result<PublicKey> parse_public_key_setting(std::string_view base64_file);
// The key line of a public-key file ("RW…"), comment lines skipped.
support::Result<PublicKey> parse_public_key_file(std::string_view file_text);

support::Result<Verified> verify(const PublicKey& key, std::span<const uint8_t> bytes, std::string_view signature_file);

// The secret half, for the tools that sign (development server, tests).
struct SecretKey {
  std::array<uint8_t, KEY_ID_LEN> key_id{};
  std::array<uint8_t, 32> seed{};
  ~SecretKey();
};

// A prehashed ("ED") signature file; the trusted comment must be one line.
support::Result<std::string> sign(const SecretKey& key, std::span<const uint8_t> bytes,
                                  std::string_view trusted_comment,
                                  std::string_view untrusted_comment = "signature from minisign secret key");

// The public half of a secret key as a public-key file's text.
support::Result<std::string> public_key_file(const SecretKey& key);

// Standard Base64 with padding; decoding refuses anything else.
std::string base64(std::span<const uint8_t> bytes);
support::Result<std::string> from_base64(std::string_view text);

}  // namespace cipher_utils::minisign
