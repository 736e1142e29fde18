// Build step: compresses every file of the page's build folder with Brotli
// and writes them as a C++ asset table. An absent folder gives an empty table.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets DIST OUT.cpp\n");
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());

  std::string out = "// Generated from the page's build folder; do not edit.\n#include \"meklo_lib/shell/assets.hpp\"\n\n";
  out += "namespace meklo_lib::shell {\nnamespace {\n";
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string packed;
    if (!compress(read_file(files[i]), packed)) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", files[i].c_str());
      return 1;
    }
    keys.push_back("/" + fs::relative(files[i], dist).generic_string());
    out += "constexpr unsigned char A" + std::to_string(i) + "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) out += "\n";
      out += std::to_string(static_cast<unsigned char>(packed[j]));
      out += ',';
    }
    out += "};\n";
  }
  out += "constexpr Asset TABLE[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "  {\"" + keys[i] + "\", A" + std::to_string(i) + ", sizeof A" + std::to_string(i) + "},\n";
  }
  if (files.empty()) out += "  {\"\", nullptr, 0},\n";
  out += "};\n}  // namespace\n\n";
  out += "AssetTable embedded_assets() { return AssetTable(TABLE, " + std::to_string(files.size()) + "); }\n\n";
  out += "}  // namespace meklo_lib::shell\n";

  const fs::path target = argv[2];
  // Left untouched when unchanged, so nothing recompiles for nothing.
  if (fs::exists(target, ec) && read_file(target) == out) return 0;
  std::ofstream(target, std::ios::binary) << out;
  return 0;
}
