// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "file_io.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

using Kind = FileIdentity::Kind;

FileIdentity file(Kind kind, std::uint64_t device, std::uint64_t inode, std::uint64_t names = 0) {
  FileIdentity identity;
  identity.kind = kind;
  identity.device = device;
  identity.file = inode;
  identity.names = names;
  identity.size = 100;
  identity.modified = 1000;
  identity.changed = 2000;
  return identity;
}

FileIdentity with_times(FileIdentity identity, std::uint64_t size, std::int64_t modified) {
  identity.size = size;
  identity.modified = modified;
  return identity;
}

FileIdentity without_times(FileIdentity identity) {
  identity.size.reset();
  identity.modified.reset();
  identity.changed.reset();
  return identity;
}

struct SameFileCase {
  const char* name;
  FileIdentity source;
  FileIdentity destination;
  bool same;
};

const SameFileCase kSameFileCases[] = {
    {"one regular file", file(Kind::regular, 1, 7), file(Kind::regular, 1, 7), true},
    {"another inode", file(Kind::regular, 1, 7), file(Kind::regular, 1, 8), false},
    {"same inode number on another file system, other size", file(Kind::regular, 1, 7),
     with_times(file(Kind::regular, 2, 7), 101, 1000), false},
    {"same inode number on another file system, other time", file(Kind::regular, 1, 7),
     with_times(file(Kind::regular, 2, 7), 100, 999), false},
    {"one file through an overlay mount", file(Kind::regular, 1, 7), file(Kind::regular, 2, 7),
     true},
    {"equal size and times but another inode", file(Kind::regular, 1, 7), file(Kind::regular, 2, 8),
     false},
    {"no times known across devices", without_times(file(Kind::regular, 1, 7)),
     without_times(file(Kind::regular, 2, 7)), false},
    {"one FIFO", file(Kind::fifo, 1, 7), file(Kind::fifo, 1, 7), true},
    {"two FIFOs", file(Kind::fifo, 1, 7), file(Kind::fifo, 1, 8), false},
    {"one block device under two nodes", file(Kind::block_device, 5, 10, 0x700),
     file(Kind::block_device, 6, 11, 0x700), true},
    {"two block devices", file(Kind::block_device, 5, 10, 0x700),
     file(Kind::block_device, 5, 10, 0x701), false},
    {"one terminal", file(Kind::character_device, 5, 10, 0x8800),
     file(Kind::character_device, 5, 10, 0x8800), false},
    {"a file and a device", file(Kind::regular, 1, 7), file(Kind::block_device, 1, 7), false},
};

void PrintTo(const SameFileCase& c, std::ostream* os) {
  *os << c.name;
}

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, DecidesWhetherWritingWouldChangeTheSource) {
  const SameFileCase& c = GetParam();
  EXPECT_EQ(same_file(c.source, c.destination), c.same);
  EXPECT_EQ(same_file(c.destination, c.source), c.same) << "not symmetric";
}

INSTANTIATE_TEST_SUITE_P(Table, SameFile, ::testing::ValuesIn(kSameFileCases),
                         [](const auto& test) { return testing::as_test_name(test.param.name); });

}  // namespace
}  // namespace relinx
