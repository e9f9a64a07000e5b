// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "platform/file_io.hpp"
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

FileIdentity overlaid(FileIdentity identity) {
  identity.through_overlay = true;
  return identity;
}

FileIdentity changed_at(FileIdentity identity, std::int64_t changed) {
  identity.changed = changed;
  return identity;
}

// A loop device (device 5, inode `node`, naming `names`) over the file
// with inode `inode` on device `device`.
FileIdentity loop(std::uint64_t node, std::uint64_t names, std::uint64_t device,
                  std::uint64_t inode) {
  FileIdentity identity = file(Kind::block_device, 5, node, names);
  identity.backing = FileIdentity::Backing{device, inode};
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
    {"one file with no size or times known", without_times(file(Kind::regular, 1, 7)),
     without_times(file(Kind::regular, 1, 7)), true},
    {"same inode number on another file system, other size", file(Kind::regular, 1, 7),
     overlaid(with_times(file(Kind::regular, 2, 7), 101, 1000)), false},
    {"same inode number on another file system, other modification time", file(Kind::regular, 1, 7),
     overlaid(with_times(file(Kind::regular, 2, 7), 100, 999)), false},
    {"same inode number on another file system, other change time", file(Kind::regular, 1, 7),
     overlaid(changed_at(file(Kind::regular, 2, 7), 2001)), false},
    {"one file through an overlay mount", file(Kind::regular, 1, 7),
     overlaid(file(Kind::regular, 2, 7)), true},
    {"a copy in a snapshot: same inode, size and times, no overlay", file(Kind::regular, 1, 7),
     file(Kind::regular, 2, 7), false},
    {"equal size and times but another inode", file(Kind::regular, 1, 7),
     overlaid(file(Kind::regular, 2, 8)), false},
    {"no times known across devices", without_times(file(Kind::regular, 1, 7)),
     overlaid(without_times(file(Kind::regular, 2, 7))), false},
    {"one FIFO", file(Kind::fifo, 1, 7), file(Kind::fifo, 1, 7), true},
    {"two FIFOs", file(Kind::fifo, 1, 7), file(Kind::fifo, 1, 8), false},
    {"FIFOs with one inode number on two file systems", file(Kind::fifo, 1, 7),
     file(Kind::fifo, 2, 7), false},
    {"one block device under two nodes", file(Kind::block_device, 5, 10, 0x700),
     file(Kind::block_device, 6, 11, 0x700), true},
    {"two block devices", file(Kind::block_device, 5, 10, 0x700),
     file(Kind::block_device, 5, 10, 0x701), false},
    {"a loop device and the file behind it", loop(10, 0x700, 1, 7), file(Kind::regular, 1, 7),
     true},
    {"a loop device and another file", loop(10, 0x700, 1, 7), file(Kind::regular, 1, 8), false},
    {"a loop device and a file with its inode number elsewhere", loop(10, 0x700, 1, 7),
     file(Kind::regular, 2, 7), false},
    {"two loop devices over one file", loop(10, 0x700, 1, 7), loop(11, 0x701, 1, 7), true},
    {"two loop devices over two files", loop(10, 0x700, 1, 7), loop(11, 0x701, 1, 8), false},
    {"a loop device and a plain block device", loop(10, 0x700, 1, 7),
     file(Kind::block_device, 5, 12, 0x800), false},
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

struct SpillOrderCase {
  const char* name;
  DestinationPlace destination;
  SpillFolder first;
  SpillFolder then;
};

using Folder = SpillFolder;
const SpillOrderCase kSpillOrderCases[] = {
    {"a file on disk", {true, false}, Folder::destination_folder, Folder::system_temporary},
    {"a file on a tmpfs", {true, true}, Folder::system_temporary, Folder::destination_folder},
    {"a file on an unknown file system",
     {true, std::nullopt},
     Folder::system_temporary,
     Folder::destination_folder},
    {"standard output or another device",
     {false, std::nullopt},
     Folder::system_temporary,
     Folder::none},
    {"a device on a devtmpfs", {false, true}, Folder::system_temporary, Folder::none},
};

void PrintTo(const SpillOrderCase& c, std::ostream* os) {
  *os << c.name;
}

class SpillOrderRule : public ::testing::TestWithParam<SpillOrderCase> {};

// Beside the destination only where the user made room for output on disk;
// never first where it would fill memory.
TEST_P(SpillOrderRule, PutsTheSpillOnDisk) {
  const SpillOrderCase& c = GetParam();
  const SpillOrder order = spill_order(c.destination);
  EXPECT_EQ(order.first, c.first);
  EXPECT_EQ(order.then, c.then);
}

INSTANTIATE_TEST_SUITE_P(Table, SpillOrderRule, ::testing::ValuesIn(kSpillOrderCases),
                         [](const auto& test) { return testing::as_test_name(test.param.name); });

}  // namespace
}  // namespace relinx
