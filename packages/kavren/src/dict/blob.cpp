#include "kavren/dict/blob.hpp"

#include <memory>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "kavren/events.hpp"
#include "kavren/track.hpp"

namespace kavren::dict::blob {

// Defined in the generated source that embeds the asset.
std::span<const uint8_t> trained_dict_asset();

namespace {

support::Error zstd_error(size_t code) { return support::Error(ZSTD_getErrorName(code)); }
support::Error zstd_error(ZSTD_ErrorCode code) { return zstd_error(static_cast<size_t>(-static_cast<int>(code))); }

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// ENCODER_DICT and DECODER_DICT: digested once per process and direction,
// never freed.
const ZSTD_CDict* encoder_dict() {
  static const ZSTD_CDict* const dict = [] {
    auto bytes = trained_dict();
    return ZSTD_createCDict(bytes.data(), bytes.size(), COMPRESSION_LEVEL);
  }();
  return dict;
}

const ZSTD_DDict* decoder_dict() {
  static const ZSTD_DDict* const dict = [] {
    auto bytes = trained_dict();
    return ZSTD_createDDict(bytes.data(), bytes.size());
  }();
  return dict;
}

}  // namespace

std::span<const uint8_t> trained_dict() { return trained_dict_asset(); }

support::Result<std::vector<uint8_t>> compress_unsealed(const device::DeviceEntry& entry) {
  std::string json = device::write_entry(entry);
  const ZSTD_CDict* dict = encoder_dict();
  if (dict == nullptr) return zstd_error(ZSTD_error_memory_allocation);
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return zstd_error(ZSTD_error_memory_allocation);
  std::vector<uint8_t> out(ZSTD_compressBound(json.size()));
  size_t n = ZSTD_compress_usingCDict(cctx.get(), out.data(), out.size(), json.data(), json.size(), dict);
  if (ZSTD_isError(n)) return zstd_error(n);
  out.resize(n);
  return out;
}

support::Result<device::DeviceEntry> decompress_entry(std::span<const uint8_t> blob) {
  const ZSTD_DDict* dict = decoder_dict();
  if (dict == nullptr) return zstd_error(ZSTD_error_memory_allocation);
  // Creating a context costs more than decoding a small entry (it probes the
  // CPU, which traps under virtualisation), so each thread keeps one. Every
  // call starts it from a clean session; contexts are never shared between
  // threads.
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
  if (!dctx) dctx.reset(ZSTD_createDCtx());
  if (!dctx) return zstd_error(ZSTD_error_memory_allocation);
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  // Sized from the frame header when it states a size within the cap; a
  // larger stated size is refused before anything is allocated.
  size_t capacity = MAX_DOCUMENT_SIZE;
  unsigned long long stated = ZSTD_getFrameContentSize(blob.data(), blob.size());
  if (stated != ZSTD_CONTENTSIZE_ERROR && stated != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (stated > MAX_DOCUMENT_SIZE) return zstd_error(ZSTD_error_dstSize_tooSmall);
    capacity = static_cast<size_t>(stated);
  }
  std::vector<uint8_t> out;
  if (!blob.empty()) {
    out.resize(capacity);
    size_t n = ZSTD_decompress_usingDDict(dctx.get(), out.data(), out.size(), blob.data(), blob.size(), dict);
    if (ZSTD_isError(n)) return zstd_error(n);
    out.resize(n);
  }
  return device::read_entry(out);
}

}  // namespace kavren::dict::blob

namespace kavren::dict {

std::string decode_fail_text(const support::Error& error) {
  std::string text = error.root().message;
  size_t cut = std::min(text.find('"'), text.find(" at line "));
  if (cut != std::string::npos) text.resize(cut);
  // Trailing Unicode white space goes, leading stays.
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c = 0;
    U8_PREV(text.data(), 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  text.resize(static_cast<size_t>(end));
  return text;
}

support::Result<models::KavrenEntry> decode_entry(sqlite::native::Connection& conn, std::span<const uint8_t> blob) {
  auto entry = blob::decompress_entry(blob);
  if (entry) return models::KavrenEntry::from_device(*entry);
  track::track_on(conn, events::DictDecodeFail{DICTIONARY_SCHEMA_VERSION, decode_fail_text(entry.error())});
  return std::move(entry).error();
}

}  // namespace kavren::dict
