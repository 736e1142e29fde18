/*
 * Keeps a partly downloaded body on disk as two files, the bytes and a small identity text, and
 * decides whether a later run may go on from them. KeptBody::at pairs the two and drops both
 * unless they fit together; start then reopens the body for appending or begins a new pair. replay
 * hands back the bytes already there and append adds those that arrive, both going by the byte
 * count in part_. For a part found on disk that count is the body file's size, as the identity
 * does not record it.
 */
#include "kavren/dict/kept_body.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/log.hpp"

namespace kavren::dict {
namespace {

constexpr const char* TARGET = "kavren::dict::artifact";
constexpr size_t REPLAY_PIECE = 1 << 20;

// "{schema}\n{total}\n{etag}\n", the total "*" for a body sent without a
// length (which an older reader takes for no identity, and drops).
constexpr const char* NO_TOTAL = "*";

std::optional<zintral::ArtifactPart> read_identity(const std::string& path, int32_t schema_version) {
  std::ifstream in(path);
  int32_t schema = 0;
  std::string total;
  zintral::ArtifactPart part;
  if (!(in >> schema >> total) || schema != schema_version) return std::nullopt;
  if (total != NO_TOTAL) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
    // The number must take up the whole word: "5000x" parses as 5000 but stops one character
    // short, so the identity is refused.
    if (ec != std::errc() || end != total.data() + total.size()) return std::nullopt;
    part.total = n;
  }
  in >> std::ws;
  // The rest of the line is the ETag, spaces included, where >> would stop at the first one.
  if (!std::getline(in, part.etag) || part.etag.empty()) return std::nullopt;
  return part;
}

// Replaced whole, so a kill leaves the old identity or the new one.
support::Result<void> write_identity(const std::string& identity, int32_t schema_version,
                                     std::optional<uint64_t> total, const std::string& etag) {
  const auto written = identity + ".new";
  {
    std::ofstream out(written, std::ios::trunc);
    out << schema_version << '\n' << (total ? std::to_string(*total) : NO_TOTAL) << '\n' << etag << '\n';
    // Flushed and checked before the rename, so a failed write does not replace the old identity.
    if (!out.flush()) return support::Error(fmt::format("cannot write {}", written));
  }
  std::error_code ec;
  std::filesystem::rename(written, identity, ec);
  if (ec) return support::Error(fmt::format("cannot write {}: {}", identity, ec.message()));
  return support::ok();
}

}  // namespace

std::string KeptBody::body_path(const std::string& artifact_path) { return artifact_path + ".part"; }
std::string KeptBody::identity_path(const std::string& artifact_path) { return artifact_path + ".part.id"; }

KeptBody KeptBody::at(const std::string& artifact_path, int32_t schema_version) {
  KeptBody kept(artifact_path, schema_version);
  auto part = read_identity(identity_path(artifact_path), schema_version);
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(body_path(artifact_path), ec);
  // With a total of 100, a body of 40 bytes is kept and one of 100 is dropped; without a total, a
  // size above 0 is enough.
  if (part && !ec && bytes > 0 && (!part->total || bytes < *part->total)) {
    part->bytes = bytes;
    kept.part_ = std::move(part);
  } else {
    kept.drop();
  }
  return kept;
}

support::Result<void> KeptBody::start(const zintral::ArtifactStart& start) {
  // A part begun in this run but not yet appended to has 0 bytes, which an offset of 0 would
  // match; the second test sends that case to a fresh start under the new identity.
  if (part_ && start.offset == part_->bytes && start.offset > 0) {
    // A part kept without a total learns it from its rest, and later passes
    // hold the object to it; unrecorded, the part is still of use as it is.
    if (!part_->total && start.total) {
      if (auto recorded = write_identity(identity_path(artifact_path_), schema_version_, start.total, part_->etag)) {
        part_->total = start.total;
      } else {
        LOG_WARN(TARGET, "{}; the kept artifact body goes on without its total", recorded.error().full());
      }
    }
    out_.emplace(TRY(platform::native::ArtifactSink::append(body_path(artifact_path_))));
    return support::ok();
  }
  drop();
  // out_ is empty after drop(), so append() then accepts the body's bytes without keeping them.
  if (!start.etag) return support::ok();
  // The identity goes first: a body without one is removed, never continued.
  TRY(write_identity(identity_path(artifact_path_), schema_version_, start.total, *start.etag));
  out_.emplace(TRY(platform::native::ArtifactSink::create(body_path(artifact_path_))));
  part_ = zintral::ArtifactPart{*start.etag, start.total, 0};
  return support::ok();
}

support::Result<void> KeptBody::replay(
    const std::function<support::Result<void>(std::span<const uint8_t>)>& each) const {
  if (!part_) return support::ok();
  std::ifstream in(body_path(artifact_path_), std::ios::binary);
  std::vector<uint8_t> piece(REPLAY_PIECE);
  // Bounded by the counted bytes, not the end of the file: 2.5 MiB go out as pieces of 1, 1 and
  // 0.5 MiB. The buffer is reused, so `each` must be done with a span when it returns.
  uint64_t left = part_->bytes;
  while (left > 0) {
    const auto want = static_cast<std::streamsize>(std::min<uint64_t>(left, piece.size()));
    // A file that did not open fails here too, as its first read does.
    if (!in.read(reinterpret_cast<char*>(piece.data()), want)) {
      return support::Error(fmt::format("the kept artifact body {} ends early", body_path(artifact_path_)));
    }
    TRY(each(std::span(piece.data(), static_cast<size_t>(want))));
    left -= static_cast<uint64_t>(want);
  }
  return support::ok();
}

support::Result<void> KeptBody::append(std::span<const uint8_t> bytes) {
  if (!out_) return support::ok();
  TRY(out_->write_all(bytes));
  // Counted only after the write succeeded; part_ is there whenever out_ is, since start() sets
  // both and drop() clears both.
  part_->bytes += bytes.size();
  return support::ok();
}

void KeptBody::drop() {
  out_.reset();
  part_.reset();
  // The identity goes first: a kill between the two removals leaves a body alone, which at()
  // removes.
  platform::native::ArtifactSink::remove(identity_path(artifact_path_));
  platform::native::ArtifactSink::remove(body_path(artifact_path_));
}

}  // namespace kavren::dict
