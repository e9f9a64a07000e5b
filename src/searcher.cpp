#include "searcher.hpp"

#include <cstring>

#include "bytes.hpp"

namespace relinx {
namespace {

// How common a byte is in the text this tool sees (logs, exports, dumps):
// higher is more common. Bytes that are not listed (control bytes, rarer
// punctuation, non-ASCII) rank lowest, so a needle's odd byte is the one scanned for.
int byte_rank(unsigned char byte) {
  static constexpr std::string_view kMostCommonFirst =
      " etaoinsrlhdcu0m1p2g3f4y5w6b7v8k9.:-/=_,\"'()[]\t\nETAOINSRLHDCUMPGFYWBVKxjqzXJQZ";
  const auto pos = kMostCommonFirst.find(static_cast<char>(byte));
  if (pos == std::string_view::npos) return 0;
  return static_cast<int>(kMostCommonFirst.size() - pos);
}

}  // namespace

Needle::Needle(std::string_view needle) : text(needle) {
  if (text.size() < 2) return;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (byte_rank(static_cast<unsigned char>(text[i])) <
        byte_rank(static_cast<unsigned char>(text[rare1]))) {
      rare1 = i;
    }
  }
  rare2 = rare1 == 0 ? 1 : 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != rare1 && byte_rank(static_cast<unsigned char>(text[i])) <
                          byte_rank(static_cast<unsigned char>(text[rare2]))) {
      rare2 = i;
    }
  }
}

const char* find_portable(const Needle& needle, const char* begin, const char* end) {
  const std::size_t size = needle.text.size();
  if (static_cast<std::size_t>(end - begin) < size) return nullptr;
  if (size == 0) return begin;
  const char rare = needle.text[needle.rare1];
  // A candidate's rare byte can only sit where the whole needle still fits.
  const char* scan = begin + needle.rare1;
  const char* const scan_end = end - (size - 1 - needle.rare1);
  while (const char* at = find_byte(scan, scan_end, rare)) {
    const char* start = at - needle.rare1;
    if (std::memcmp(start, needle.text.data(), size) == 0) return start;
    scan = at + 1;
  }
  return nullptr;
}

std::size_t scan_lines_portable(const Needle& needle, const char* begin, const char* end,
                                LineScan* lines, std::size_t max) {
  std::size_t count = 0;
  for (; count < max; ++count) {
    const char* const lf = find_byte(begin, end, '\n');
    if (lf == nullptr) break;
    lines[count] = {find_portable(needle, begin, lf + 1), lf + 1};
    begin = lf + 1;
  }
  return count;
}

}  // namespace relinx
