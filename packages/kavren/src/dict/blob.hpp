// Entry blobs: a stored document compressed as one zstd frame with the
// trained dictionary the program carries (the same one the server uses for
// the artifact's blobs), and decoding a blob into the page's entry tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kavren/dict/device.hpp"
#include "kavren/models/entry.hpp"
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"

namespace kavren::dict::blob {

// The ID of the server's asset. The development stand-in carries one of its
// own, so that the blobs of either fail to decode with the other as a
// dictionary mismatch.
inline constexpr uint32_t TRAINED_DICT_ID = 16874535;
inline constexpr std::size_t TRAINED_DICT_SIZE = 262'144;
inline constexpr int COMPRESSION_LEVEL = 3;
// No entry document may be larger.
inline constexpr std::size_t MAX_DOCUMENT_SIZE = 16'777'216;

// TRAINED_DICT: the embedded dictionary bytes.
std::span<const uint8_t> trained_dict();

support::Result<std::vector<uint8_t>> compress_unsealed(const device::DeviceEntry& entry);
support::Result<device::DeviceEntry> decompress_entry(std::span<const uint8_t> blob);

}  // namespace kavren::dict::blob

namespace kavren::dict {

inline constexpr int32_t DICTIONARY_SCHEMA_VERSION = 6;

// The text "dict.decode_fail" carries: the innermost cause cut before its
// first quotation mark or " at line ", trailing white space removed.
std::string decode_fail_text(const support::Error& error);

// Decodes a blob into the page's tree; a failure is also recorded as the
// usage event "dict.decode_fail" on `conn`, and returned unchanged.
support::Result<models::KavrenEntry> decode_entry(sqlite::native::Connection& conn, std::span<const uint8_t> blob);

}  // namespace kavren::dict
