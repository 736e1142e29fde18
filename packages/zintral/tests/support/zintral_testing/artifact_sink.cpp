/*
 * Turns a sealed, compressed download back into a plain file while its chunks arrive. Each chunk
 * goes through the decryptor, whose callback passes the plain bytes to `decompress`, which streams
 * them through zstd into the open file. The decoder's state carries over between calls, so chunks
 * must come in order and `finish` must follow the last one.
 */
#include "zintral_testing/artifact_sink.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <zstd.h>

namespace zintral_testing {

struct ArtifactSink::Zstd {
  ZSTD_DStream* stream = ZSTD_createDStream();
  std::FILE* file = nullptr;
  std::vector<uint8_t> out = std::vector<uint8_t>(ZSTD_DStreamOutSize());
  ~Zstd() {
    ZSTD_freeDStream(stream);
    if (file) std::fclose(file);
  }
};

ArtifactSink::ArtifactSink(std::filesystem::path path) : path_(std::move(path)), zstd_(std::make_unique<Zstd>()) {
  ZSTD_initDStream(zstd_->stream);
  // A failed open leaves `file` null; the first `decompress` call reports it, since a constructor
  // has no Result to return.
  zstd_->file = std::fopen(path_.c_str(), "wb");
}

ArtifactSink::~ArtifactSink() = default;

support::Result<void> ArtifactSink::decompress(std::span<const uint8_t> plain) {
  if (!zstd_->file) return support::Error(fmt::format("cannot write {}", path_.string()));
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer out{zstd_->out.data(), zstd_->out.size(), 0};
    size_t r = ZSTD_decompressStream(zstd_->stream, &out, &in);
    if (ZSTD_isError(r)) return support::Error(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
    if (out.pos > 0 && std::fwrite(zstd_->out.data(), 1, out.pos, zstd_->file) != out.pos) {
      return support::Error(fmt::format("cannot write {}", path_.string()));
    }
  }
  return support::ok();
}

support::Result<void> ArtifactSink::on_chunk(std::span<const uint8_t> chunk, uint64_t received,
                                             std::optional<uint64_t> content_length) {
  TRY(decryptor_.update(chunk, [this](std::span<const uint8_t> plain) { return decompress(plain); }));
  if (content_length) {
    const uint64_t mib = received / (1024 * 1024);
    // `last_mib_` starts empty, so the first chunk of known total length reports even 0. With
    // `received` at 0.5, 0.9 and 3.2 MiB the counts are 0 and 3: repeats are dropped, skipped
    // values are not filled in.
    if (mib != last_mib_) {
      last_mib_ = mib;
      reported_.push_back(mib);
    }
  }
  return support::ok();
}

support::Result<void> ArtifactSink::finish() {
  TRY(decryptor_.finish());
  // Drain what the decoder still holds.
  for (;;) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_outBuffer out{zstd_->out.data(), zstd_->out.size(), 0};
    size_t r = ZSTD_decompressStream(zstd_->stream, &out, &in);
    if (ZSTD_isError(r)) return support::Error(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
    if (out.pos > 0 && std::fwrite(zstd_->out.data(), 1, out.pos, zstd_->file) != out.pos) {
      return support::Error(fmt::format("cannot write {}", path_.string()));
    }
    // A full buffer may mean more output is waiting, so go round again; room left over means the
    // decoder has been emptied.
    if (out.pos < out.size) break;
  }
  if (std::fflush(zstd_->file) != 0) return support::Error(fmt::format("cannot write {}", path_.string()));
  return support::ok();
}

std::vector<uint8_t> seal_artifact(std::span<const uint8_t> plain, int level) {
  std::vector<uint8_t> compressed(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress(compressed.data(), compressed.size(), plain.data(), plain.size(), level);
  compressed.resize(ZSTD_isError(n) ? 0 : n);
  auto sealed = cipher_utils::encrypt(compressed);
  return sealed ? std::move(*sealed) : std::vector<uint8_t>{};
}

}  // namespace zintral_testing
