// SPDX-License-Identifier: MIT
#include "platform/file_identity.hpp"

#include <gtest/gtest.h>

#include "platform/spill_place.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

using Kind = FileIdentity::Kind;
using Held = StorageLayer::Held;

StorageLayer file_layer(std::uint64_t device, std::uint64_t inode, Held held) {
  StorageLayer layer;
  layer.device = device;
  layer.number = inode;
  layer.held = held;
  return layer;
}

StorageLayer block_layer(std::uint64_t device, Held held) {
  StorageLayer layer;
  layer.kind = StorageLayer::Kind::block;
  layer.number = device;
  layer.held = held;
  return layer;
}

// A name of kind `kind` whose bytes live on `layers`, its own first.
FileIdentity stacked(Kind kind, std::initializer_list<StorageLayer> layers) {
  FileIdentity identity;
  identity.kind = kind;
  for (const StorageLayer& layer : layers) (void)identity.storage.add(layer);
  return identity;
}

// A regular file, or a device node, as the resolver finds it: a file with
// its file system's device beneath it (device numbers stand for block
// devices too, so that 1 is the disk file system 1 is on).
FileIdentity file(Kind kind, std::uint64_t device, std::uint64_t inode, std::uint64_t names = 0) {
  FileIdentity identity;
  identity.kind = kind;
  identity.device = device;
  identity.file = inode;
  identity.names = names;
  if (kind == Kind::regular) {
    (void)identity.storage.add(file_layer(device, inode, Held::itself));
    (void)identity.storage.add(block_layer(device, Held::part));
  } else if (kind == Kind::block_device) {
    (void)identity.storage.add(block_layer(names, Held::itself));
  }
  return identity;
}

// A loop device (device 5, inode `node`, naming `names`) over the file
// with inode `inode` on device `device`.
FileIdentity loop(std::uint64_t node, std::uint64_t names, std::uint64_t device,
                  std::uint64_t inode) {
  FileIdentity identity = file(Kind::block_device, 5, node, names);
  (void)identity.storage.add(file_layer(device, inode, Held::whole));
  (void)identity.storage.add(block_layer(device, Held::part));
  return identity;
}

// A stack the resolver could not see to its end.
FileIdentity incomplete(FileIdentity identity) {
  identity.storage.incomplete = true;
  return identity;
}

// Stacks the resolver builds, by what is beneath what. Device 1 is a disk
// file system; 0x700 a loop device over the image (1, 7), 0x701 a loop
// device over 0x700's node; 0x700 holds an ext4 with files 12 and 13.
const FileIdentity kImage = file(Kind::regular, 1, 7);
const FileIdentity kLoop = loop(10, 0x700, 1, 7);
const FileIdentity kLoopOverLoop =
    stacked(Kind::block_device, {block_layer(0x701, Held::itself), block_layer(0x700, Held::whole),
                                 file_layer(1, 7, Held::whole), block_layer(1, Held::part)});
FileIdentity in_image(std::uint64_t inode) {
  return stacked(Kind::regular,
                 {file_layer(0x700, inode, Held::itself), block_layer(0x700, Held::part),
                  file_layer(1, 7, Held::part), block_layer(1, Held::part)});
}
// A read-only loop device (0x702) over file 12 in the image.
const FileIdentity kLoopOverFileInImage =
    stacked(Kind::block_device, {block_layer(0x702, Held::itself),
                                 file_layer(0x700, 12, Held::whole), block_layer(0x700, Held::part),
                                 file_layer(1, 7, Held::part), block_layer(1, Held::part)});
// Disk 0x800 with partitions 0x801 and 0x802; 0x801 holds file system
// 0x801 with file 5, and two logical volumes (0xfd00, 0xfd01) on 0x802;
// an md mirror 0x900 over 0x811 and 0x821, partitions of disks 0x810 and 0x820.
FileIdentity partition(std::uint64_t number) {
  return stacked(Kind::block_device,
                 {block_layer(number, Held::itself), block_layer(0x800, Held::part)});
}
const FileIdentity kDisk = file(Kind::block_device, 5, 20, 0x800);
const FileIdentity kFileOnPartition =
    stacked(Kind::regular, {file_layer(0x801, 5, Held::itself), block_layer(0x801, Held::part),
                            block_layer(0x800, Held::part)});
FileIdentity volume(std::uint64_t number) {
  return stacked(Kind::block_device,
                 {block_layer(number, Held::itself), block_layer(0x802, Held::part),
                  block_layer(0x800, Held::part)});
}
const FileIdentity kMirror =
    stacked(Kind::block_device, {block_layer(0x900, Held::itself), block_layer(0x811, Held::part),
                                 block_layer(0x810, Held::part), block_layer(0x821, Held::part),
                                 block_layer(0x820, Held::part)});
const FileIdentity kFileOnMirror =
    stacked(Kind::regular, {file_layer(0x900, 3, Held::itself), block_layer(0x900, Held::part),
                            block_layer(0x811, Held::part), block_layer(0x810, Held::part),
                            block_layer(0x821, Held::part), block_layer(0x820, Held::part)});
// A loop device over the disk's node, which shows the whole disk.
const FileIdentity kLoopOverDisk = stacked(
    Kind::block_device, {block_layer(0x703, Held::itself), block_layer(0x800, Held::whole)});
// An overlay's file (device 2) whose layer's file (3, 9) was found in the
// mount's options; an overlay with xino shows it with its layer's number
// in the high bits, which decide nothing: the layer's file does.
const FileIdentity kOverlayFile =
    stacked(Kind::regular, {file_layer(2, 9 | (1ull << 63), Held::itself),
                            file_layer(3, 9, Held::whole), block_layer(3, Held::part)});
const FileIdentity kLoopOverOverlayFile =
    stacked(Kind::block_device,
            {block_layer(0x704, Held::itself), file_layer(2, 9 | (1ull << 63), Held::whole),
             file_layer(3, 9, Held::whole), block_layer(3, Held::part)});
const FileIdentity kLayerFile = file(Kind::regular, 3, 9);
// A FUSE mirror's file (device 4) over the image (1, 7), found in the
// folder the mount is named after.
const FileIdentity kMirrorFile = stacked(
    Kind::regular,
    {file_layer(4, 7, Held::itself), file_layer(1, 7, Held::whole), block_layer(1, Held::part)});
const FileIdentity kLoopOverMirrorFile =
    stacked(Kind::block_device, {block_layer(0x705, Held::itself), file_layer(4, 7, Held::whole),
                                 file_layer(1, 7, Held::whole), block_layer(1, Held::part)});
// A btrfs snapshot's copy of (4, 7)'s file beneath: its inode number on
// another device.
const FileIdentity kSnapshotCopy = file(Kind::regular, 6, 7);
// Partitions of disk 0x800 at known places: 0x803 overlaps 0x804.
FileIdentity placed_partition(std::uint64_t number, std::uint64_t start, std::uint64_t length) {
  StorageLayer disk = block_layer(0x800, Held::part);
  disk.start = start;
  disk.length = length;
  return stacked(Kind::block_device, {block_layer(number, Held::itself), disk});
}

// Two identities and what a rule is expected to say of them, whichever of
// the two is the source.
template <typename Expected>
struct PairCase {
  const char* name;
  FileIdentity source;
  FileIdentity destination;
  Expected expected;
};

template <typename Expected>
void PrintTo(const PairCase<Expected>& c, std::ostream* os) {
  *os << c.name;
}

// Each case's test named after its description.
constexpr auto kNamedByCase = [](const auto& test) {
  return testing::as_test_name(test.param.name);
};

// Whether the two are one file.
using SameFileCase = PairCase<bool>;

const SameFileCase kSameFileCases[] = {
    {"one regular file", file(Kind::regular, 1, 7), file(Kind::regular, 1, 7), true},
    {"another inode", file(Kind::regular, 1, 7), file(Kind::regular, 1, 8), false},
    {"a copy in a snapshot: same inode, size and times, no overlay", file(Kind::regular, 1, 7),
     file(Kind::regular, 2, 7), false},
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
    {"a file and its file system's device", file(Kind::regular, 1, 7),
     file(Kind::block_device, 5, 10, 1), true},
    {"two files on one file system", file(Kind::regular, 1, 7), file(Kind::regular, 1, 9), false},
    {"a loop over a loop and the file behind both", kLoopOverLoop, kImage, true},
    {"a loop over a loop and the loop beneath", kLoopOverLoop, kLoop, true},
    {"a loop over a loop and another file", kLoopOverLoop, file(Kind::regular, 1, 8), false},
    {"a file in an image and the image", in_image(12), kImage, true},
    {"a file in an image and the loop device it is mounted from", in_image(12), kLoop, true},
    {"a file in an image and a loop over a loop over it", in_image(12), kLoopOverLoop, true},
    {"two files in one image", in_image(12), in_image(13), false},
    {"a file in an image and a file beside the image", in_image(12), file(Kind::regular, 1, 8),
     false},
    {"a loop over a file in an image, and the image", kLoopOverFileInImage, kImage, true},
    {"a loop over a file in an image, and that file", kLoopOverFileInImage, in_image(12), true},
    {"a loop over a file in an image, and another file there", kLoopOverFileInImage, in_image(13),
     false},
    {"a partition and its disk", partition(0x801), kDisk, true},
    {"two partitions of one disk", partition(0x801), partition(0x802), false},
    {"a file on a partition and the disk", kFileOnPartition, kDisk, true},
    {"a file on a partition and the partition", kFileOnPartition, partition(0x801), true},
    {"a file on a partition and the other partition", kFileOnPartition, partition(0x802), false},
    {"a logical volume and its physical volume", volume(0xfd00), partition(0x802), true},
    {"two logical volumes on one physical volume", volume(0xfd00), volume(0xfd01), false},
    {"a logical volume and the disk", volume(0xfd00), kDisk, true},
    {"a logical volume and a file on another partition", volume(0xfd00), kFileOnPartition, false},
    {"an md mirror and a disk of it", kMirror, file(Kind::block_device, 5, 21, 0x821), true},
    {"a file on an md mirror and a partition under it", kFileOnMirror,
     file(Kind::block_device, 5, 22, 0x811), true},
    {"an md mirror and another disk", kMirror, kDisk, false},
    {"a loop over a disk and a file on a partition of it", kLoopOverDisk, kFileOnPartition, true},
    {"a loop over a disk and a logical volume on it", kLoopOverDisk, volume(0xfd01), true},
    {"an overlay's file and its layer's file", kOverlayFile, kLayerFile, true},
    {"a loop over an overlay's file and the layer's file", kLoopOverOverlayFile, kLayerFile, true},
    {"an overlay's file and a file of its layer's inode number elsewhere", kOverlayFile,
     file(Kind::regular, 5, 9), false},
    {"an overlay's file and another file of the layer", kOverlayFile, file(Kind::regular, 3, 10),
     false},
    {"a FUSE mirror's file and the file beneath", kMirrorFile, kImage, true},
    {"a loop over a FUSE mirror's file and the file beneath", kLoopOverMirrorFile, kImage, true},
    {"a FUSE mirror's file and a snapshot's copy of the file beneath", kMirrorFile, kSnapshotCopy,
     false},
    {"two partitions whose places overlap", placed_partition(0x803, 0, 4096),
     placed_partition(0x804, 2048, 4096), true},
    {"two partitions side by side", placed_partition(0x803, 0, 4096),
     placed_partition(0x804, 4096, 4096), false},
    {"a partition at a known place and one at none", placed_partition(0x803, 0, 4096),
     partition(0x802), false},
};

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, DecidesWhetherWritingWouldChangeTheSource) {
  const SameFileCase& c = GetParam();
  EXPECT_EQ(same_file(c.source, c.destination), c.expected);
  EXPECT_EQ(same_file(c.destination, c.source), c.expected) << "not symmetric";
}

INSTANTIATE_TEST_SUITE_P(Table, SameFile, ::testing::ValuesIn(kSameFileCases), kNamedByCase);

// What the two stacks share.
using SharingCase = PairCase<Sharing>;

// Fail closed: a stack not seen to its end could meet any stored file in
// what was not seen, but not a terminal or a pipe.
const SharingCase kSharingCases[] = {
    {"two files seen to the end, apart", kImage, file(Kind::regular, 1, 8), Sharing::apart},
    {"two files seen to the end, one", kImage, kLoop, Sharing::shared},
    {"a stack not seen to its end and another file", incomplete(kOverlayFile),
     file(Kind::regular, 1, 8), Sharing::unknown},
    {"a stack not seen to its end and a block device", incomplete(kOverlayFile), kDisk,
     Sharing::unknown},
    {"a stack not seen to its end that meets the other where seen", incomplete(kOverlayFile),
     kLayerFile, Sharing::shared},
    {"a block device not seen to its end and another partition", incomplete(partition(0x801)),
     partition(0x802), Sharing::unknown},
    {"a stack not seen to its end and a terminal", incomplete(kOverlayFile),
     file(Kind::character_device, 5, 10, 0x8800), Sharing::apart},
    {"a stack not seen to its end and a FIFO", incomplete(kOverlayFile), file(Kind::fifo, 1, 7),
     Sharing::apart},
};

class StorageSharing : public ::testing::TestWithParam<SharingCase> {};

TEST_P(StorageSharing, IsUnknownWhereAStackWasNotSeenToItsEnd) {
  const SharingCase& c = GetParam();
  EXPECT_EQ(storage_sharing(c.source, c.destination), c.expected);
  EXPECT_EQ(storage_sharing(c.destination, c.source), c.expected) << "not symmetric";
  EXPECT_EQ(same_file(c.source, c.destination), c.expected != Sharing::apart);
}

INSTANTIATE_TEST_SUITE_P(Table, StorageSharing, ::testing::ValuesIn(kSharingCases), kNamedByCase);

// A layer reached twice keeps the closer hold, and what is below it is
// walked again only then; a full table says so.
TEST(StorageAdd, SaysWhetherTheLayerWasAddedKnownOrHadNoRoom) {
  using Added = Storage::Added;
  Storage storage;
  EXPECT_EQ(storage.add(block_layer(1, Held::part)), Added::added);
  EXPECT_EQ(storage.add(block_layer(1, Held::part)), Added::known);
  EXPECT_EQ(storage.add(block_layer(1, Held::whole)), Added::added);
  EXPECT_EQ(storage.layers[0].held, Held::whole);
  EXPECT_EQ(storage.add(block_layer(1, Held::part)), Added::known);
  EXPECT_EQ(storage.layers[0].held, Held::whole);
  EXPECT_EQ(storage.count, 1u);
  // The closer hold decides: a part of another name's whole is shared.
  Storage other;
  (void)other.add(block_layer(1, Held::part));
  EXPECT_TRUE(stacks_meet(storage, other));
  for (std::uint64_t device = 2; storage.count < Storage::kMaxLayers; ++device) {
    EXPECT_EQ(storage.add(block_layer(device, Held::part)), Added::added);
  }
  EXPECT_EQ(storage.add(block_layer(999, Held::part)), Added::full);
  EXPECT_EQ(storage.add(block_layer(2, Held::part)), Added::known);
}

// Two parts of one layer at places of their own: reached again elsewhere,
// the range covers both.
TEST(StorageAdd, WidensThePlaceOfAPartReachedTwice) {
  Storage storage;
  StorageLayer disk = block_layer(0x800, Held::part);
  disk.start = 4096;
  disk.length = 4096;
  (void)storage.add(disk);
  disk.start = 0;
  disk.length = 1024;
  EXPECT_EQ(storage.add(disk), Storage::Added::known);
  EXPECT_EQ(storage.layers[0].start, 0u);
  EXPECT_EQ(storage.layers[0].length, 8192u);
}

// A part reached at a place and again with none known (a partition of a
// disk, and a file system on the disk itself), in either order: the place
// is kept, and another name's part inside it still meets it.
TEST(StorageAdd, KeepsTheKnownPlaceOfAPartReachedTwice) {
  StorageLayer placed = block_layer(0x800, Held::part);
  placed.start = 4096;
  placed.length = 4096;
  const StorageLayer unplaced = block_layer(0x800, Held::part);
  StorageLayer inside = block_layer(0x800, Held::part);
  inside.start = 5000;
  inside.length = 10;
  Storage other;
  (void)other.add(inside);
  for (const bool placed_first : {true, false}) {
    SCOPED_TRACE(placed_first ? "placed first" : "unplaced first");
    Storage storage;
    (void)storage.add(placed_first ? placed : unplaced);
    (void)storage.add(placed_first ? unplaced : placed);
    EXPECT_EQ(storage.layers[0].start, 4096u);
    EXPECT_EQ(storage.layers[0].length, 4096u);
    EXPECT_TRUE(stacks_meet(storage, other));
  }
}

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
                         kNamedByCase);

}  // namespace
}  // namespace relinx
