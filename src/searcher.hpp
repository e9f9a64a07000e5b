#pragma once

#include <cstddef>
#include <string_view>

namespace relinx {

// A needle analysed once per run: its bytes and the offsets of its two rarest
// bytes, which the kernels scan for before confirming a candidate.
struct Needle {
  explicit Needle(std::string_view text);

  std::string_view text;
  std::size_t rare1 = 0;  // offset of the rarest byte
  std::size_t rare2 =
      0;  // offset of the next rarest byte at another offset (== rare1 when size < 2)
};

// A kernel returns the first occurrence of the needle that lies wholly in
// [begin, end), or nullptr. An empty needle occurs at `begin`.
using FindKernel = const char* (*)(const Needle& needle, const char* begin, const char* end);

// Runs on every platform: memchr for the rarest byte, memcmp to confirm.
const char* find_portable(const Needle& needle, const char* begin, const char* end);

// Finds one fixed byte string; built once, then called on every block.
class Searcher {
 public:
  explicit Searcher(std::string_view needle, FindKernel kernel = find_portable)
      : needle_(needle), kernel_(kernel) {}

  const char* find(const char* begin, const char* end) const {
    return kernel_(needle_, begin, end);
  }
  std::size_t size() const { return needle_.text.size(); }

 private:
  Needle needle_;
  FindKernel kernel_;
};

}  // namespace relinx
