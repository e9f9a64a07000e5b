// SPDX-License-Identifier: MIT
#include "search/searcher.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "search/kernels.hpp"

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

// One page followed by a page the process may not read: bytes placed at its
// end make a kernel that reads one byte past them fault.
class GuardedPage {
 public:
  GuardedPage() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    map_ = static_cast<char*>(map);
    mprotect(map_ + page_, page_, PROT_NONE);
  }
  ~GuardedPage() { munmap(map_, 2 * page_); }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  // Copies `bytes` (at most a page) to end at the unreadable page.
  const char* place(std::string_view bytes) {
    char* begin = map_ + page_ - bytes.size();
    std::memcpy(begin, bytes.data(), bytes.size());
    return begin;
  }

 private:
  std::size_t page_;
  char* map_;
};

class Kernels : public ::testing::TestWithParam<NamedKernel> {};

// Every needle size from 0 to 64, planted at each position near both ends of
// the haystack, with the haystack at every alignment. A near miss (the
// needle with its last byte changed) sits before the hit, and the bytes just
// outside the haystack are the needle itself, so a kernel that looks past
// either end finds something it must not; once more the haystack ends at an
// unreadable page, where reading past it faults.
TEST_P(Kernels, AgreeWithANaiveSearchAtEveryEdgeAndAlignment) {
  const FindKernel kernel = GetParam().kernel.find;
  GuardedPage guarded;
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
        const char* const at_guard = guarded.place(hay);
        ASSERT_EQ(kernel(analysed, at_guard, at_guard + hay.size()),
                  naive_find(needle, at_guard, at_guard + hay.size()))
            << "needle size " << size << ", position " << pos << ", haystack " << hay_size
            << ", before an unreadable page";
      }
    }
  }
}

TEST_P(Kernels, AgreeWithANaiveSearchOnRandomText) {
  const FindKernel kernel = GetParam().kernel.find;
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

// Each scanned line as offsets from the haystack's start: its hit (-1 for
// none) and its end.
using ScannedLines = std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>;

ScannedLines naive_scan_lines(std::string_view needle, std::string_view hay, std::size_t max) {
  ScannedLines lines;
  const char* const base = hay.data();
  const char* line = base;
  for (const char* at = base; at != base + hay.size() && lines.size() < max; ++at) {
    if (*at == '\n') {
      const char* hit = naive_find(needle, line, at + 1);
      lines.emplace_back(hit != nullptr ? hit - base : -1, at + 1 - base);
      line = at + 1;
    }
  }
  return lines;
}

ScannedLines scan_all(LinesKernel scan, const Needle& needle, const char* begin, const char* end,
                      std::size_t max) {
  std::vector<LineScan> found(max);
  found.resize(scan(needle, begin, end, found.data(), max));
  ScannedLines lines;
  for (const LineScan& line : found) {
    lines.emplace_back(line.hit != nullptr ? line.hit - begin : -1, line.line_end - begin);
  }
  return lines;
}

// Lines of every length around the 64-byte block the kernels work in, the
// needle planted before, at and after each line feed, near both ends of the
// haystack and across its end, at every alignment, and once ending right
// before an unreadable page: a kernel that reads past the end finds an
// occurrence it must not, or faults. Needles that end in a line feed are
// included, and so is a batch that fills up before the lines run out.
TEST_P(Kernels, LineScansAgreeWithANaiveScanAtEveryEdgeAndAlignment) {
  const LinesKernel scan_lines = GetParam().kernel.scan_lines;
  GuardedPage guarded;
  std::mt19937 rng(13);
  for (std::size_t size = 1; size <= 40; ++size) {
    for (const bool ends_line : {false, true}) {
      std::string needle(size, ' ');
      for (char& ch : needle) ch = static_cast<char>('a' + rng() % 3);
      if (ends_line) needle.back() = '\n';
      const Needle analysed(needle);
      // 64 + size / 2 and 126 + size end a block with starts whose needle
      // would cross the end.
      for (std::size_t hay_size : {size, size + 1, 64 + size / 2, size + 63, 126 + size}) {
        for (std::size_t line_size : {1, 7, 63, 64, 65, 200}) {
          // Positions past hay_size - size leave the needle across the end.
          for (std::size_t pos = 0; pos < hay_size; ++pos) {
            if (pos > 36 && pos + size + 36 < hay_size && pos % 17 != 0) continue;
            std::string text(hay_size + size, 'b');
            for (std::size_t lf = line_size - 1; lf < hay_size; lf += line_size) text[lf] = '\n';
            text.replace(pos, size, needle);
            const std::string_view hay = std::string_view(text).substr(0, hay_size);
            const ScannedLines want = naive_scan_lines(needle, hay, hay_size);
            const char* const at_guard = guarded.place(hay);
            for (std::size_t align = 0; align <= 32; align += 4) {
              const std::string buffer = std::string(align, 'b') + needle + text;
              const char* begin = align == 32 ? at_guard : buffer.data() + align + size;
              const char* end = begin + hay_size;
              for (std::size_t max : {std::size_t{2}, hay_size}) {
                const ScannedLines prefix(want.begin(), want.begin() + std::min(max, want.size()));
                ASSERT_EQ(scan_all(scan_lines, analysed, begin, end, max), prefix)
                    << "needle size " << size << (ends_line ? " ending a line" : "")
                    << ", haystack " << hay_size << ", lines of " << line_size << ", needle at "
                    << pos << ", alignment " << align << ", at most " << max << " lines";
              }
            }
          }
        }
      }
    }
  }
}

TEST_P(Kernels, LineScansAgreeWithANaiveScanOnRandomText) {
  const LinesKernel scan_lines = GetParam().kernel.scan_lines;
  std::mt19937 rng(17);
  for (int round = 0; round < 20000; ++round) {
    std::string hay(rng() % 400, ' ');
    const auto lf_every = 2 + rng() % 80;
    for (char& ch : hay) ch = rng() % lf_every == 0 ? '\n' : "ab\0"[rng() % 3];
    std::string needle(1 + rng() % 6, ' ');
    for (char& ch : needle) ch = "ab\0"[rng() % 3];
    if (rng() % 4 == 0) needle.back() = '\n';
    const std::size_t max = 1 + rng() % 40;
    const char* begin = hay.data();
    ASSERT_EQ(scan_all(scan_lines, Needle(needle), begin, begin + hay.size(), max),
              naive_scan_lines(needle, hay, max))
        << "round " << round;
  }
}

// Needles that repeat themselves, over text that nearly holds them
// everywhere: where confirming every candidate costs the needle's length, so
// these are the inputs that hand over to the Two-Way search part way.
std::vector<std::string> periodic_needles() {
  std::vector<std::string> needles;
  for (std::size_t size : {17, 18, 31, 64, 100, 257}) {
    needles.push_back(std::string(size, 'a'));
    needles.push_back(std::string(size - 1, 'a') + "b");
    needles.push_back("b" + std::string(size - 1, 'a'));
    std::string abab, aab, abc;
    while (abab.size() < size) abab += "ab";
    while (aab.size() < size) aab += "aab";
    while (abc.size() < size) abc += "abc";
    needles.push_back(abab.substr(0, size));
    needles.push_back(aab.substr(0, size));
    needles.push_back(abc.substr(0, size) + "d");
  }
  return needles;
}

// Haystacks built from the needle itself: lines one byte too short for it,
// the needle with one byte changed, the needle at every block boundary.
std::vector<std::string> near_misses(const std::string& needle) {
  std::vector<std::string> hays;
  std::string short_lines;
  for (int i = 0; i < 6; ++i) short_lines += needle.substr(1) + "\n";
  hays.push_back(short_lines);
  hays.push_back(short_lines + needle + "\n");
  for (std::size_t changed : {std::size_t{0}, needle.size() / 2, needle.size() - 1}) {
    std::string miss = needle;
    miss[changed] = miss[changed] == 'a' ? 'b' : 'a';
    hays.push_back(miss + miss + miss);
    hays.push_back(miss + miss + needle + miss);
  }
  // Near misses that straddle each 64-byte boundary, about half on each side.
  std::string boundaries(256 + 2 * needle.size(), 'a');
  for (std::size_t at = (needle.size() / 128 + 1) * 64 - needle.size() / 2;
       at + needle.size() < boundaries.size(); at += 64) {
    boundaries.replace(at, needle.size(), needle);
    boundaries[at + needle.size() - 1] ^= 1;
  }
  hays.push_back(boundaries);
  hays.push_back(boundaries + needle);
  hays.push_back(std::string(3 * needle.size(), 'a'));
  return hays;
}

TEST_P(Kernels, PeriodicLongNeedlesAgreeWithANaiveSearch) {
  const SearchKernel kernel = GetParam().kernel;
  for (const std::string& needle : periodic_needles()) {
    const Needle analysed(needle);
    for (const std::string& hay : near_misses(needle)) {
      const char* const begin = hay.data();
      const char* const end = begin + hay.size();
      ASSERT_EQ(kernel.find(analysed, begin, end), naive_find(needle, begin, end))
          << "needle " << needle << " over " << hay;
      ASSERT_EQ(scan_all(kernel.scan_lines, analysed, begin, end, 40),
                naive_scan_lines(needle, hay, 40))
          << "needle " << needle << " over " << hay;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runnable, Kernels,
                         ::testing::ValuesIn(runnable_kernels().begin(), runnable_kernels().end()),
                         [](const auto& test) { return std::string(test.param.name); });

// The vector kernel every processor of the architecture has must be in the
// table and chosen: without it every test above would still pass, on the
// portable kernel alone, and the tool would run at a fraction of its speed.
TEST(KernelTable, HoldsTheVectorKernelEveryProcessorHere) {
  std::vector<std::string_view> names;
  for (const NamedKernel& kernel : runnable_kernels()) names.push_back(kernel.name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "portable");
#if defined(RELINX_PORTABLE_ONLY)
  GTEST_SKIP() << "built with the portable kernel only";
#elif defined(RELINX_NEON)
  EXPECT_EQ(names, (std::vector<std::string_view>{"portable", "neon"}));
  EXPECT_EQ(best_kernel().find, &find_neon);
  EXPECT_EQ(best_kernel().scan_lines, &scan_lines_neon);
#elif defined(__x86_64__)
  EXPECT_NE(std::find(names.begin(), names.end(), "sse2"), names.end());
  EXPECT_NE(best_kernel().find, &find_portable);
#else
  GTEST_SKIP() << "no vector kernel is built for this architecture";
#endif
}

// Two-Way on its own, for every long needle over a two-letter alphabet
// against random and periodic text: a wrong critical factorization or shift
// skips an occurrence or reports a false one.
TEST(TwoWay, AgreesWithANaiveSearch) {
  std::mt19937 rng(23);
  auto random_text = [&](std::size_t size, const char* alphabet, std::size_t letters) {
    std::string text(size, ' ');
    for (char& ch : text) ch = alphabet[rng() % letters];
    return text;
  };
  std::vector<std::string> needles = periodic_needles();
  for (int i = 0; i < 300; ++i) needles.push_back(random_text(17 + rng() % 40, "ab", 2));
  for (int i = 0; i < 100; ++i) needles.push_back(random_text(17 + rng() % 40, "abc\xff", 4));
  for (const std::string& needle : needles) {
    const Needle analysed(needle);
    std::vector<std::string> hays = near_misses(needle);
    for (int i = 0; i < 20; ++i) {
      // Random text with the needle (or most of it) planted at random.
      std::string hay = random_text(rng() % 300, "ab", 2);
      const std::size_t at = hay.empty() ? 0 : rng() % hay.size();
      hay.insert(at, needle.substr(0, needle.size() - rng() % 2));
      hays.push_back(hay);
    }
    // Bytes the needle lacks, sprinkled into the near misses: where one
    // ends a window, the search skips it whole and must forget what it
    // had matched of the window before.
    const std::size_t near = hays.size();
    for (std::size_t h = 0; h < near; ++h) {
      for (int variant = 0; variant < 8; ++variant) {
        std::string hay = hays[h];
        if (hay.empty()) break;
        for (int k = 0; k < 1 + variant % 3; ++k) hay[rng() % hay.size()] = 'z';
        hays.push_back(hay);
      }
    }
    for (const std::string& hay : hays) {
      const char* const begin = hay.data();
      const char* const end = begin + hay.size();
      ASSERT_EQ(find_two_way(analysed, begin, end), naive_find(needle, begin, end))
          << "needle " << needle << " over " << hay;
    }
  }
}

// What the choice must give whatever the rank table says: two offsets
// inside the needle, distinct once it has two bytes, so that the packed
// pair tests two bytes of a candidate, not one twice.
TEST(Needle, PicksTwoDistinctRareOffsetsInsideTheNeedle) {
  const std::string_view texts[] = {"ab",
                                    "aa",
                                    "  e~ ",
                                    "zzzzzzzz",
                                    std::string_view("\0\xff", 2),
                                    "ALERT",
                                    " ~id=4f1c9e2a-ALERT-b7d390e1c7a5"};
  for (const std::string_view text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const Needle needle(text);
    EXPECT_LT(needle.rare1, text.size());
    EXPECT_LT(needle.rare2, text.size());
    EXPECT_NE(needle.rare1, needle.rare2);
  }
  const Needle one("x");
  EXPECT_EQ(one.rare1, 0u);
  EXPECT_EQ(one.rare2, 0u);
}

}  // namespace
}  // namespace relinx
