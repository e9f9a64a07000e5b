#include "searcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "search_kernels.hpp"

namespace relinx {

void PrintTo(const NamedKernel& kernel, std::ostream* os) {
  *os << kernel.name;
}

namespace {

const char* naive_find(std::string_view needle, const char* begin, const char* end) {
  for (const char* start = begin; end - start >= static_cast<std::ptrdiff_t>(needle.size());
       ++start) {
    if (std::string_view(start, needle.size()) == needle) return start;
  }
  return nullptr;
}

class Kernels : public ::testing::TestWithParam<NamedKernel> {};

// Every needle size from 0 to 64, planted at each position near both ends of
// the haystack, with the haystack at every alignment. A near miss (the
// needle with its last byte changed) sits before the hit, and the bytes just
// outside the haystack are the needle itself, so a kernel that looks past
// either end finds something it must not.
TEST_P(Kernels, AgreeWithANaiveSearchAtEveryEdgeAndAlignment) {
  const FindKernel kernel = GetParam().kernel;
  std::mt19937 rng(7);
  for (std::size_t size = 0; size <= 64; ++size) {
    std::string needle(size, ' ');
    for (char& ch : needle) ch = static_cast<char>('a' + rng() % 3);
    const Needle analysed(needle);
    for (std::size_t hay_size : {size, size + 1, size + 17, size + 33, size + 200}) {
      for (std::size_t pos = 0; pos <= hay_size; ++pos) {
        if (pos > 40 && pos + size + 40 < hay_size) continue;  // the middle adds nothing
        const bool planted = pos + size <= hay_size;
        std::string hay(hay_size, 'b');
        if (planted) hay.replace(pos, size, needle);
        if (size > 0 && planted && pos >= size) {
          std::string miss = needle;
          miss.back() = 'z';
          hay.replace(pos - size, size, miss);
        }
        for (std::size_t align = 0; align < 32; ++align) {
          const std::string fence = std::string(align, 'b') + needle + needle;
          const std::string buffer = fence + hay + needle + needle;
          const char* begin = buffer.data() + fence.size();
          const char* end = begin + hay.size();
          ASSERT_EQ(kernel(analysed, begin, end), naive_find(needle, begin, end))
              << "needle size " << size << ", position " << pos << ", haystack " << hay_size
              << ", alignment " << align;
        }
      }
    }
  }
}

TEST_P(Kernels, AgreeWithANaiveSearchOnRandomText) {
  const FindKernel kernel = GetParam().kernel;
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string hay(rng() % 300, ' ');
    for (char& ch : hay) ch = "ab\n\0"[rng() % 4];
    std::string needle(1 + rng() % 6, ' ');
    for (char& ch : needle) ch = "ab\n\0"[rng() % 4];
    const Needle analysed(needle);
    const char* begin = hay.data();
    ASSERT_EQ(kernel(analysed, begin, begin + hay.size()),
              naive_find(needle, begin, begin + hay.size()))
        << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Runnable, Kernels,
                         ::testing::ValuesIn(runnable_kernels().begin(), runnable_kernels().end()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Needle, PicksTwoDistinctRareOffsets) {
  const Needle needle("  e~ ");
  EXPECT_EQ(needle.rare1, 3u);  // '~' is rarer than any letter or space
  EXPECT_EQ(needle.rare2, 2u);
  EXPECT_NE(Needle("ab").rare1, Needle("ab").rare2);
}

}  // namespace
}  // namespace relinx
