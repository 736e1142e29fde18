// Authenticated encryption of the payloads exchanged with the server, on top
// of the transport's own: ChaCha20-Poly1305 under the build's payload key.
//
// Sealed payload: 12-byte nonce ‖ ciphertext (as long as the plaintext) ‖
// 16-byte tag, no associated data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace cipher_utils {

inline constexpr size_t KEY_LEN = 32;
inline constexpr size_t NONCE_LEN = 12;
inline constexpr size_t TAG_LEN = 16;
// The sealed form of the empty plaintext.
inline constexpr size_t MIN_SEALED_LEN = NONCE_LEN + TAG_LEN;

// The decoded payload key. Its bytes are overwritten with zeros when it is
// dropped, so that a key lives only as long as the operation that needs it.
struct Key {
  std::array<uint8_t, KEY_LEN> bytes{};
  ~Key();
};

// Decodes the build's payload key afresh.
support::Result<Key> key();

support::Result<std::vector<uint8_t>> encrypt(std::span<const uint8_t> plaintext);
support::Result<std::vector<uint8_t>> decrypt(std::span<const uint8_t> sealed);

// Receives a run of decrypted bytes that are NOT yet authenticated.
using UnverifiedSink = std::function<support::Result<void>(std::span<const uint8_t> unverified)>;

// One streamed decryption of a sealed payload that may be too large to hold
// in memory.
//
// Everything update() hands to the sink is provisional: the tag sits at the
// very end of the stream, so bytes reach the sink before anything has vouched
// for them. The only verdict is finish(): a caller keeps what the sink got
// aside (a temporary file, say) and makes use of it only once finish() has
// returned success, discarding it on any error.
//
// To keep that verdict honest, a decryptor is spent by its first failure
// (the sink's included: bytes the sink refused are missing from the output
// even though the tag would still verify) and by finish(): every later
// update() or finish() fails again, so no second call can report success
// for output that was never checked.
class Decryptor {
 public:
  // Decrypts under the build's payload key.
  Decryptor();
  // Decrypts under the given key (known-answer tests, other keys).
  explicit Decryptor(Key key);
  ~Decryptor();
  Decryptor(Decryptor&&) noexcept;
  Decryptor& operator=(Decryptor&&) noexcept;

  // Takes the next chunk (any length, possibly empty) and passes the
  // plaintext that can be decrypted so far to the sink in one call. The last
  // 16 bytes seen are held back as the candidate tag.
  support::Result<void> update(std::span<const uint8_t> chunk, const UnverifiedSink& sink);

  // Checks the tag after the last chunk. Success means that everything the
  // sink received is the authentic plaintext, complete.
  support::Result<void> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {
// The cipher with an explicit key, nonce and associated data: the entry point
// of the known-answer tests. The payload format itself has no associated data.
support::Result<std::vector<uint8_t>> seal(const Key& key, std::span<const uint8_t, NONCE_LEN> nonce,
                                           std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
support::Result<std::vector<uint8_t>> open(const Key& key, std::span<const uint8_t> aad,
                                           std::span<const uint8_t> sealed);
// Decodes a 44-character Base64 key text.
support::Result<Key> decode_key(std::string_view text);
}  // namespace detail

}  // namespace cipher_utils
