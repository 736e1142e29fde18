// The byte-to-text forms the server speaks: Base64 of sealed payloads, the
// URL-safe form of tokens and challenges, and SHA-256 digests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devserver::server {

// Standard alphabet with "=" padding.
std::string base64(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> from_base64(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url(std::span<const uint8_t> bytes);
std::optional<std::string> from_base64url(std::string_view text);

// An opaque page cursor for `text`, and back.
std::string cursor_text(std::string_view text);
std::optional<std::string> cursor_from(std::string_view cursor);

std::vector<uint8_t> sha256(std::span<const uint8_t> bytes);
std::vector<uint8_t> sha256(std::string_view text);
std::string hex(std::span<const uint8_t> bytes);

// `n` bytes of the system's random source as URL-safe Base64.
std::string random_token(size_t n = 32);

}  // namespace devserver::server
