#include "searcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace relinx {
namespace {

const char* naive_find(std::string_view needle, const char* begin, const char* end) {
  const std::string_view hay(begin, static_cast<std::size_t>(end - begin));
  const std::size_t at = hay.find(needle);
  return at == hay.npos ? nullptr : begin + at;
}

// Each needle size at each position near both ends of the haystack, with a
// near miss (the needle with its last byte changed) planted before it.
TEST(Searcher, FindsEveryNeedleSizeAtEveryEdgePosition) {
  std::mt19937 rng(7);
  for (std::size_t size = 0; size <= 64; ++size) {
    std::string needle(size, ' ');
    for (char& ch : needle) ch = static_cast<char>('a' + rng() % 3);
    const Searcher searcher(needle);
    for (std::size_t hay_size : {size, size + 1, size + 31, size + 200}) {
      for (std::size_t pos = 0; pos + size <= hay_size; ++pos) {
        if (pos > 40 && pos + size + 40 < hay_size) continue;  // the middle adds nothing
        std::string hay(hay_size, 'b');
        hay.replace(pos, size, needle);
        if (size > 0 && pos >= size) {
          std::string miss = needle;
          miss.back() = 'z';
          hay.replace(pos - size, size, miss);
        }
        const char* begin = hay.data();
        const char* end = begin + hay.size();
        ASSERT_EQ(searcher.find(begin, end), naive_find(needle, begin, end))
            << "needle size " << size << ", position " << pos << ", haystack " << hay_size;
      }
    }
  }
}

TEST(Searcher, NeverReadsOutsideTheRangeItIsGiven) {
  const std::string hay = "xxabcxx";
  const Searcher searcher("abc");
  EXPECT_EQ(searcher.find(hay.data() + 3, hay.data() + hay.size()), nullptr);
  EXPECT_EQ(searcher.find(hay.data(), hay.data() + 4), nullptr);
  EXPECT_EQ(searcher.find(hay.data() + 2, hay.data() + 5), hay.data() + 2);
}

}  // namespace
}  // namespace relinx
