// SPDX-License-Identifier: MIT
// The storage resolver on a sysfs tree of our own: partitions, device-mapper,
// md and RAM disks, which this machine's kernel may not make, beside loops
// over loops and file systems in images.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/posix/posix_storage.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

namespace fs = std::filesystem;
using Kind = FileIdentity::Kind;

std::uint64_t device(unsigned major_number, unsigned minor_number) {
  return static_cast<std::uint64_t>(makedev(major_number, minor_number));
}

NodeLook regular(std::uint64_t on, std::uint64_t inode, bool in_memory = false) {
  NodeLook node;
  node.kind = Kind::regular;
  node.device = on;
  node.number = inode;
  node.size = 4096;
  node.modified = 1000;
  node.changed = 2000;
  node.in_memory = in_memory;
  return node;
}

NodeLook block(std::uint64_t names) {
  NodeLook node;
  node.kind = Kind::block_device;
  node.device = device(0, 6);  // a devtmpfs
  node.number = names & 0xffff;
  node.names = names;
  return node;
}

// The block devices of the tree, as sysfs shows them: disk sda with
// partitions sda1 (an ext4 holding /img and /data) and sda2 (a physical
// volume under two logical volumes, dm-0 and dm-1); sdb1 and sdc1 under
// the md mirror md0; loop0 over /img, loop1 over loop0's node, loop2
// over a file on a tmpfs, loop3 over a file in the ext4 on loop0; zram0
// and the brd disk ram0; dm-2, a crypt device over zram0.
const std::uint64_t kSda = device(8, 0), kSda1 = device(8, 1), kSda2 = device(8, 2);
const std::uint64_t kSdb = device(8, 16), kSdb1 = device(8, 17), kSdc1 = device(8, 33);
const std::uint64_t kDm0 = device(253, 0), kDm1 = device(253, 1), kDm2 = device(253, 2);
const std::uint64_t kMd0 = device(9, 0);
const std::uint64_t kLoop0 = device(7, 0), kLoop1 = device(7, 1), kLoop2 = device(7, 2);
const std::uint64_t kLoop3 = device(7, 3);
const std::uint64_t kZram0 = device(252, 0), kRam0 = device(1, 0);
const std::uint64_t kTmpfs = device(0, 40);

// The nodes paths name, for the backing files sysfs shows; every other
// path is named in the table by its node alone.
const std::map<std::string, NodeLook>& nodes() {
  static const std::map<std::string, NodeLook> table = {
      {"/img", regular(kSda1, 12)},
      {"/dev/loop0", block(kLoop0)},
      {"/shm/img", regular(kTmpfs, 3, true)},
      {"/in-loop0/file", regular(kLoop0, 14)},
      // Named as sysfs shows loop4's file, which is gone: another file.
      {"/img (deleted)", regular(kSda1, 20)},
  };
  return table;
}

// The overlay's file over /in-loop0/file, with xino's layer bit, its size
// and times, or with a size of its own (so the layer's file is not it).
NodeLook overlaid(std::uint64_t size = 4096) {
  NodeLook node = regular(device(0, 60), 14 | (std::uint64_t{1} << 63));
  node.overlay = true;
  node.size = size;
  return node;
}

class FixtureLooks final : public StorageLooks {
 public:
  explicit FixtureLooks(const char* root) : StorageLooks(root) {}
  bool look(const char* path, NodeLook& node) const override {
    const auto it = nodes().find(path);
    if (it == nodes().end()) return false;
    node = it->second;
    return true;
  }
  // An overlay whose lower layer is the ext4 on loop0.
  bool beneath_overlay(const char* path, char* beneath, std::size_t capacity) const override {
    if (std::string(path).rfind("/ovl/", 0) != 0 || capacity < sizeof "/in-loop0/file")
      return false;
    std::strcpy(beneath, "/in-loop0/file");
    return true;
  }
  // A btrfs on loop0 numbers its files' device apart (0:50).
  bool mounted_from(const char* path, char* source, std::size_t capacity) const override {
    if (std::string(path).rfind("/btrfs/", 0) != 0 || capacity < sizeof "/dev/loop0") return false;
    std::strcpy(source, "/dev/loop0");
    return true;
  }
};

// A sysfs tree in a folder of the test's own, removed when it goes.
class SysfsTree {
 public:
  SysfsTree() {
    std::string pattern = (fs::temp_directory_path() / "relinx-sysfs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: no sysfs tree");
    root_ = pattern;
    root_text_ = root_.string();
    fs::create_directories(root_ / "dev/block");
    disk("sda", kSda);
    partition("sda/sda1", kSda1);
    partition("sda/sda2", kSda2);
    disk("sdb", kSdb);
    partition("sdb/sdb1", kSdb1);
    disk("sdc", device(8, 32));
    partition("sdc/sdc1", kSdc1);
    disk("dm-0", kDm0, {"sda/sda2"});
    disk("dm-1", kDm1, {"sda/sda2"});
    disk("md0", kMd0, {"sdb/sdb1", "sdc/sdc1"});
    disk("loop0", kLoop0);
    text("devices/loop0/loop/backing_file", "/img\n");
    disk("loop1", kLoop1);
    text("devices/loop1/loop/backing_file", "/dev/loop0\n");
    disk("loop2", kLoop2);
    text("devices/loop2/loop/backing_file", "/shm/img\n");
    disk("loop3", kLoop3);
    text("devices/loop3/loop/backing_file", "/in-loop0/file\n");
    disk("loop4", device(7, 4));
    text("devices/loop4/loop/backing_file", "/img (deleted)\n");
    disk("zram0", kZram0);
    disk("ram0", kRam0);
    disk("dm-2", kDm2, {"zram0"});
  }
  ~SysfsTree() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  SysfsTree(const SysfsTree&) = delete;
  SysfsTree& operator=(const SysfsTree&) = delete;
  const std::string& root() const { return root_text_; }

 private:
  void text(const std::string& relative, const std::string& content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }
  static std::string number(std::uint64_t dev) {
    return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  }
  // A device's folder under devices/, with dev/block/M:m linking to it and
  // its slaves linking to theirs, as the kernel lays them out.
  void disk(const std::string& name, std::uint64_t dev, std::vector<std::string> slaves = {}) {
    const std::string folder = "devices/" + name;
    text(folder + "/dev", number(dev) + "\n");
    text(folder + "/uevent",
         "MAJOR=" + std::to_string(major(dev)) + "\nMINOR=" + std::to_string(minor(dev)) +
             "\nDEVNAME=" + fs::path(name).filename().string() + "\nDEVTYPE=disk\n");
    fs::create_directory_symlink("../../" + folder, root_ / "dev/block" / number(dev));
    fs::create_directories(root_ / folder / "slaves");
    for (const std::string& slave : slaves) {
      fs::create_directory_symlink("../../" + slave,
                                   root_ / folder / "slaves" / fs::path(slave).filename());
    }
  }
  void partition(const std::string& name, std::uint64_t dev) {
    disk(name, dev);
    text("devices/" + name + "/partition", name.substr(name.size() - 1) + "\n");
  }

  fs::path root_;
  std::string root_text_;
};

struct StackCase {
  const char* name;
  NodeLook source;
  const char* source_path;  // null: no path known
  NodeLook destination;
  bool same;
};

const StackCase kStackCases[] = {
    {"a file on a partition and its disk", regular(kSda1, 20), nullptr, block(kSda), true},
    {"a file on a partition and the partition", regular(kSda1, 20), nullptr, block(kSda1), true},
    {"a file on a partition and the other partition", regular(kSda1, 20), nullptr, block(kSda2),
     false},
    {"two partitions of one disk", block(kSda1), nullptr, block(kSda2), false},
    {"a partition and its disk", block(kSda2), nullptr, block(kSda), true},
    {"two files on one partition", regular(kSda1, 20), nullptr, regular(kSda1, 21), false},
    {"a logical volume and its physical volume", block(kDm0), nullptr, block(kSda2), true},
    {"a logical volume and the disk beneath", block(kDm0), nullptr, block(kSda), true},
    {"two logical volumes on one physical volume", block(kDm0), nullptr, block(kDm1), false},
    {"a file on a logical volume and the physical volume", regular(kDm0, 5), nullptr, block(kSda2),
     true},
    {"a logical volume and a file on the other partition", block(kDm0), nullptr, regular(kSda1, 20),
     false},
    {"an md mirror and a disk partition under it", block(kMd0), nullptr, block(kSdc1), true},
    {"a file on an md mirror and a disk under it", regular(kMd0, 5), nullptr, block(kSdb), true},
    {"an md mirror and a disk outside it", block(kMd0), nullptr, block(kSda), false},
    {"a loop device and its file", block(kLoop0), nullptr, regular(kSda1, 12), true},
    {"a loop device and the partition its file is on", block(kLoop0), nullptr, block(kSda1), true},
    {"a loop device and another file beside its file", block(kLoop0), nullptr, regular(kSda1, 20),
     false},
    {"a loop over a loop and the file beneath both", block(kLoop1), nullptr, regular(kSda1, 12),
     true},
    {"a loop over a loop and the loop beneath", block(kLoop1), nullptr, block(kLoop0), true},
    {"a file in an image and the image", regular(kLoop0, 14), nullptr, regular(kSda1, 12), true},
    {"a file in an image and the loop over the image's loop", regular(kLoop0, 14), nullptr,
     block(kLoop1), true},
    {"a file in an image and the disk", regular(kLoop0, 14), nullptr, block(kSda), true},
    {"a file in an image and another file there", regular(kLoop0, 14), nullptr, regular(kLoop0, 15),
     false},
    {"a file in an image and a file beside the image", regular(kLoop0, 14), nullptr,
     regular(kSda1, 20), false},
    {"a loop over a file in an image and the image", block(kLoop3), nullptr, regular(kSda1, 12),
     true},
    {"a loop over a file in an image and another file there", block(kLoop3), nullptr,
     regular(kLoop0, 15), false},
    {"a loop whose file is gone and a file named as sysfs shows it", block(device(7, 4)), nullptr,
     regular(kSda1, 20), false},
    {"two RAM disks", block(kZram0), nullptr, block(kRam0), false},
    {"an overlay's file over a layer in an image, and the image", overlaid(), "/ovl/f",
     regular(kSda1, 12), true},
    {"an overlay's file over a layer in an image, and a loop over that loop", overlaid(), "/ovl/f",
     block(kLoop1), true},
    {"an overlay's file and another file of its layer", overlaid(), "/ovl/f", regular(kLoop0, 15),
     false},
    {"an overlay's file unlike the layer's file, and the image", overlaid(100), "/ovl/f",
     regular(kSda1, 12), false},
    {"a file on a btrfs in an image and the image", regular(device(0, 50), 256), "/btrfs/f",
     regular(kSda1, 12), true},
    {"a file on a btrfs in an image and the image's loop device", regular(device(0, 50), 256),
     "/btrfs/f", block(kLoop0), true},
    {"a file on a btrfs in an image and a file beside the image", regular(device(0, 50), 256),
     "/btrfs/f", regular(kSda1, 20), false},
};

void PrintTo(const StackCase& c, std::ostream* os) {
  *os << c.name;
}

class StorageStacks : public ::testing::TestWithParam<StackCase> {
 protected:
  static void SetUpTestSuite() { tree_ = new SysfsTree; }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static SysfsTree* tree_;
};
SysfsTree* StorageStacks::tree_ = nullptr;

TEST_P(StorageStacks, MeetWhereWritingOneChangesTheOther) {
  const StackCase& c = GetParam();
  const FixtureLooks looks(tree_->root().c_str());
  const Storage source = storage_of(c.source, c.source_path, looks);
  const Storage destination = storage_of(c.destination, nullptr, looks);
  EXPECT_EQ(stacks_meet(source, destination), c.same);
  EXPECT_EQ(stacks_meet(destination, source), c.same) << "not symmetric";
}

INSTANTIATE_TEST_SUITE_P(Fixture, StorageStacks, ::testing::ValuesIn(kStackCases),
                         [](const auto& test) { return testing::as_test_name(test.param.name); });

struct MemoryCase {
  const char* name;
  NodeLook node;
  bool in_memory;
};

const MemoryCase kMemoryCases[] = {
    {"a file on a disk partition", regular(kSda1, 20), false},
    {"a file on a tmpfs", regular(kTmpfs, 3, true), true},
    {"a file on a zram device", regular(kZram0, 5), true},
    {"a file on a brd RAM disk", regular(kRam0, 5), true},
    {"a file on a crypt device over zram", regular(kDm2, 5), true},
    {"a file on a loop over a file on a tmpfs", regular(kLoop2, 5), true},
    {"a file on a logical volume on disk", regular(kDm0, 5), false},
    {"a file in an image on disk", regular(kLoop0, 14), false},
};

void PrintTo(const MemoryCase& c, std::ostream* os) {
  *os << c.name;
}

class StorageInMemory : public ::testing::TestWithParam<MemoryCase> {};

// What decides whether a spill beside the destination would fill memory.
TEST_P(StorageInMemory, ReachesARamDiskOrATmpfs) {
  const MemoryCase& c = GetParam();
  SysfsTree tree;
  const FixtureLooks looks(tree.root().c_str());
  EXPECT_EQ(storage_of(c.node, nullptr, looks).in_memory, c.in_memory);
}

INSTANTIATE_TEST_SUITE_P(Fixture, StorageInMemory, ::testing::ValuesIn(kMemoryCases),
                         [](const auto& test) { return testing::as_test_name(test.param.name); });

}  // namespace
}  // namespace relinx
