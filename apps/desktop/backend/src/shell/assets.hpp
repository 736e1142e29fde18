// The page's files, carried in the executable compressed with Brotli, and how
// a request of the web view finds its file.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace meklo_lib::shell {

// One file: its absolute path in the page's origin and its Brotli stream.
struct Asset {
  std::string_view path;
  const unsigned char* data = nullptr;
  std::size_t size = 0;

  [[nodiscard]] std::string_view compressed() const {
    return {reinterpret_cast<const char*>(data), size};
  }
};
using AssetTable = std::span<const Asset>;

// The table generated from the page's build folder.
AssetTable embedded_assets();

struct ServedAsset {
  std::string path;  // the table key that answered
  std::string content_type;
  std::string bytes;  // decompressed
};

// The request path as the table is searched with it: one trailing "/" off,
// percent escapes decoded (bad UTF-8 becomes U+FFFD), one leading "/" off;
// empty means "index.html".
std::string normalize_request_path(std::string_view request_path);

// The file for a request path: the path, then path + ".html", then
// path + "/index.html", then "index.html". Fails when even that is missing.
support::Result<ServedAsset> serve(AssetTable table, std::string_view request_path);

// The content type by the name's extension.
std::string_view content_type_for(std::string_view path);

// A whole Brotli stream, decoded.
support::Result<std::string> brotli_decode(std::string_view compressed);

}  // namespace meklo_lib::shell
