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

// One scanned line: the needle's first occurrence in it (or nullptr) and
// one past its line feed.
struct LineScan {
  const char* hit;
  const char* line_end;
};

// Scans the lines that follow one another from `begin`, each once for both
// its line feed and a non-empty needle with no line feed before its last
// byte, and records up to `max` of them in `lines`. Stops before a line
// whose line feed is not in [begin, end). Returns how many it recorded.
using LinesKernel = std::size_t (*)(const Needle& needle, const char* begin, const char* end,
                                    LineScan* lines, std::size_t max);

// A family of kernels built for one instruction set. Null members: the
// fastest this CPU runs.
struct SearchKernel {
  FindKernel find = nullptr;
  LinesKernel scan_lines = nullptr;
};

// Run on every platform: memchr for the rarest byte, memcmp to confirm.
const char* find_portable(const Needle& needle, const char* begin, const char* end);
std::size_t scan_lines_portable(const Needle& needle, const char* begin, const char* end,
                                LineScan* lines, std::size_t max);
inline constexpr SearchKernel kPortableKernel{find_portable, scan_lines_portable};

// Finds one fixed byte string; built once, then called on every block.
class Searcher {
 public:
  explicit Searcher(std::string_view needle, SearchKernel kernel = kPortableKernel)
      : needle_(needle), kernel_(kernel) {}

  const char* find(const char* begin, const char* end) const {
    return kernel_.find(needle_, begin, end);
  }
  std::size_t scan_lines(const char* begin, const char* end, LineScan* lines,
                         std::size_t max) const {
    return kernel_.scan_lines(needle_, begin, end, lines, max);
  }
  std::size_t size() const { return needle_.text.size(); }

 private:
  Needle needle_;
  SearchKernel kernel_;
};

}  // namespace relinx
