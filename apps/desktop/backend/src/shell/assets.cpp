/*
 * Turns a request path from the web view into decompressed bytes with a content type. A path is
 * first normalized, then tried under a few names in the asset table, and the first entry found is
 * run through the Brotli decoder. Nothing is cached and no state is shared, so each request
 * decodes its file anew. Table keys start with "/", while normalized paths have lost theirs, and
 * the lookup bridges that difference.
 */
#include "meklo_lib/shell/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "support/utf8.hpp"

namespace meklo_lib::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string raw;
  raw.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must be there: "%2F" becomes "/", while a cut-off "%2" or a bad "%zz" is copied
    // through unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(in[i]);
  }
  if (support::utf8::valid(raw)) return raw;
  std::string text;
  // The loop has no step of its own: decode moves i forward past what it read.
  for (std::size_t i = 0; i < raw.size();) support::utf8::append(text, support::utf8::decode(raw, i));
  return text;
}

const Asset* find(AssetTable table, std::string_view path) {
  auto it = std::ranges::find_if(table, [&](const Asset& a) {
    // The key must be exactly one character longer, so "index.html" matches "/index.html"; the
    // size test also keeps front() off an empty key.
    return a.path.size() == path.size() + 1 && a.path.front() == '/' && a.path.substr(1) == path;
  });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::string normalize_request_path(std::string_view request_path) {
  std::string_view p = request_path;
  // This slash goes before decoding and the leading one after it, so a final "%2F" stays as "/"
  // while an initial "%2F" is removed. "/docs/" becomes "docs", and "/" becomes "index.html".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

support::Result<ServedAsset> serve(AssetTable table, std::string_view request_path) {
  const std::string path = normalize_request_path(request_path);
  // The order decides which file wins: "about" tries "about", "about.html", "about/index.html" and
  // last the start page. A request for a missing script is therefore answered with the start page,
  // not an error.
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    const Asset* asset = find(table, candidate);
    if (!asset) continue;
    // A stream that fails to decode ends the request; later candidates are not tried.
    auto bytes = TRY(brotli_decode(asset->compressed()).context(fmt::format("asset {}", asset->path)));
    // The type comes from the entry found, not from the request: "/about" answered by
    // "/about.html" is text/html.
    return ServedAsset{std::string(asset->path), std::string(content_type_for(asset->path)), std::move(bytes)};
  }
  return support::Error(fmt::format("asset not found: {}", path));
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr std::array<Type, 12> TYPES{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".map", "application/json"},
  }};
  for (const auto& t : TYPES) {
    // The comparison is case-sensitive and looks only at the end of the name, so "app.js.map" gets
    // the type of ".map".
    if (path.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

support::Result<std::string> brotli_decode(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return support::Error("brotli: out of memory");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  std::array<uint8_t, 65536> chunk{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is given up front, so only a full output chunk is a reason to go round again;
  // a request for more input means the stream was cut short.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  }
  // The code has to be read before the state that holds it is destroyed.
  const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state);
  BrotliDecoderDestroyInstance(state);
  if (result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0) return out;
  if (result == BROTLI_DECODER_RESULT_SUCCESS) return support::Error("brotli: trailing bytes after the stream");
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return support::Error("brotli: truncated stream");
  return support::Error(fmt::format("brotli: {}", BrotliDecoderErrorString(code)));
}

}  // namespace meklo_lib::shell
