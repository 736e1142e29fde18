// Small asset tables compressed at run time, for the shell's tests.
#pragma once

#include <brotli/encode.h>

#include <deque>
#include <string>
#include <vector>

#include "meklo_lib/shell/assets.hpp"

namespace meklo_test {

inline std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Keeps the compressed bytes alive for as long as the table is used.
class AssetFixture {
 public:
  AssetFixture& add(std::string path, const std::string& content) {
    paths_.push_back(std::move(path));
    packed_.push_back(brotli(content));
    return *this;
  }
  AssetFixture& add_raw(std::string path, std::string packed) {
    paths_.push_back(std::move(path));
    packed_.push_back(std::move(packed));
    return *this;
  }
  meklo_lib::shell::AssetTable table() {
    assets_.clear();
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      assets_.push_back({paths_[i], reinterpret_cast<const unsigned char*>(packed_[i].data()), packed_[i].size()});
    }
    return assets_;
  }

 private:
  std::deque<std::string> paths_, packed_;
  std::vector<meklo_lib::shell::Asset> assets_;
};

}  // namespace meklo_test
