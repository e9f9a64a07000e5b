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
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix/posix_storage.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

namespace fs = std::filesystem;
using Kind = FileIdentity::Kind;

std::uint64_t device(unsigned major_number, unsigned minor_number) {
  return static_cast<std::uint64_t>(makedev(major_number, minor_number));
}

NodeStatus regular(std::uint64_t on, std::uint64_t inode, bool in_memory = false,
                   std::uint64_t mount = 0) {
  NodeStatus node;
  node.kind = Kind::regular;
  node.device = on;
  node.number = inode;
  node.size = 4096;
  node.modified = 1000;
  node.in_memory = in_memory;
  node.mount_id = mount;
  return node;
}

NodeStatus folder(std::uint64_t on, bool in_memory = false, std::uint64_t mount = 0) {
  NodeStatus node = regular(on, 2, in_memory, mount);
  node.kind = Kind::other;
  node.folder = true;
  return node;
}

NodeStatus block(std::uint64_t names) {
  NodeStatus node;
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
// and the brd disk ram0; dm-2, a crypt device over zram0; loop4 over a
// file whose name sysfs shows as deleted, loop5 over a file its name no
// longer leads to, loop6 that cannot be asked, loop7 the second device of
// the btrfs on loop0, loop8 whose attribute cannot be read, loop9 a disk
// image with three partitions (p3 overlapping p2), loop10 to loop29 a
// chain of loops deeper than the walk goes.
const std::uint64_t kSda = device(8, 0), kSda1 = device(8, 1), kSda2 = device(8, 2);
const std::uint64_t kSdb = device(8, 16), kSdb1 = device(8, 17), kSdc1 = device(8, 33);
const std::uint64_t kDm0 = device(253, 0), kDm1 = device(253, 1), kDm2 = device(253, 2);
const std::uint64_t kMd0 = device(9, 0);
const std::uint64_t kLoop0 = device(7, 0), kLoop1 = device(7, 1), kLoop2 = device(7, 2);
const std::uint64_t kLoop3 = device(7, 3), kLoop4 = device(7, 4), kLoop5 = device(7, 5);
const std::uint64_t kLoop6 = device(7, 6), kLoop7 = device(7, 7), kLoop8 = device(7, 8);
const std::uint64_t kLoop9 = device(7, 9), kLoop9p1 = device(259, 0), kLoop9p2 = device(259, 1);
const std::uint64_t kLoop9p3 = device(259, 2), kLoop10 = device(7, 10);
const std::uint64_t kLoop31 = device(7, 31);
const std::uint64_t kZram0 = device(252, 0), kRam0 = device(1, 0);
const std::uint64_t kTmpfs = device(0, 40);

// The mount table: an ext4 at /, overlays (layers absolute, relative, with
// overlayfs's own escapes, with metacopy, out of this namespace's reach,
// showing a folder of their file system, two over one lower layer), FUSE
// mounts (a bindfs mirror, an image named absolutely and relatively, an
// sshfs), erofs and btrfs, and mounts the fallback lookup by path must
// tell apart.
const char kMountInfo[] =
    "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "30 20 0:60 / /ovl rw - overlay overlay rw,lowerdir=/in-loop0,upperdir=/up,workdir=/wk\n"
    "31 20 0:61 / /rel rw - overlay overlay rw,lowerdir=low,upperdir=up,workdir=wk\n"
    "32 20 0:62 / /esc rw - overlay overlay "
    "rw,lowerdir=/l\\134:c:/l\\134\\134b,upperdir=/u\\134\\054d,workdir=/wk\n"
    "33 20 0:63 / /meta rw - overlay overlay "
    "rw,lowerdir=/in-loop0,upperdir=/up,workdir=/wk,redirect_dir=on,metacopy=on\n"
    "34 20 0:64 / /ctr rw - overlay overlay "
    "rw,lowerdir=/var/lib/x/l,upperdir=/var/lib/x/u,workdir=/var/lib/x/w\n"
    "35 20 0:60 /sub /bound rw - overlay overlay rw,lowerdir=/in-loop0,upperdir=/up,workdir=/wk\n"
    "36 20 0:70 / /mirror rw - fuse /real rw,user_id=0\n"
    "37 20 0:71 / /fimg rw - fuse.ext4 /img rw,user_id=0\n"
    "38 20 0:72 / /sshfs rw - fuse.sshfs user@host:/x rw,user_id=0\n"
    "39 20 0:73 / /frel rw - fuse.ext4 e.img rw,user_id=0\n"
    "40 20 0:74 / /erofs ro - erofs /img ro\n"
    "41 20 0:50 / /btrfs rw - btrfs /dev/loop0 rw\n"
    "42 20 0:40 / /shm rw - tmpfs tmpfs rw\n"
    "43 20 0:75 / /stack rw - tmpfs tmpfs rw\n"
    "44 20 0:76 / /stack rw - erofs /img ro\n"
    "45 20 0:77 / /mnt rw - tmpfs tmpfs rw\n"
    "46 45 0:78 / /mnt/a rw - erofs /img ro\n"
    "47 20 0:65 / /ovl2 rw - overlay overlay rw,lowerdir=/in-loop0,upperdir=/up2,workdir=/wk2\n"
    "48 20 0:66 / /ovt rw - overlay overlay "
    "rw,lowerdir=/in-loop0,upperdir=/shm/up,workdir=/shm/wk\n"
    "49 20 0:51 / /bt2 rw - btrfs /dev/loop2 rw\n"
    "50 20 0:80 / /snap rw - btrfs /dev/loop0 rw\n"
    "51 20 0:81 / /share rw - cifs //server/share rw\n"
    "52 20 0:82 / /ctrbtrfs rw - btrfs /dev/gone rw\n"
    // Layers named relative to the folder above the mount point, as
    // container engines mount them; a relative layer found nowhere before
    // an absolute one; a layer whose look fails.
    "53 20 0:67 / /srv/o/c/merged rw - overlay overlay "
    "rw,lowerdir=l/A:l/B,upperdir=c/diff,workdir=c/work\n"
    "54 20 0:68 / /rl rw - overlay overlay rw,lowerdir=nowhere:/in-loop0\n"
    "55 20 0:69 / /ob rw - overlay overlay rw,lowerdir=/broken:/in-loop0\n"
    // A btrfs on a device no /sys/fs/btrfs entry lists.
    "56 20 0:83 / /bt3 rw - btrfs /dev/loop9 rw\n"
    // FUSE mounts naming a host: another machine, this machine.
    "57 20 0:84 / /remote rw - fuse.sshfs user@build.example.org:/srv rw,user_id=0\n"
    "58 20 0:85 / /self rw - fuse.sshfs user@localhost:/real rw,user_id=0\n"
    "59 20 0:86 / /selfv6 rw - fuse.sshfs [::1]:/real rw,user_id=0\n"
    "60 20 0:87 / /selfhome rw - fuse.sshfs 127.0.0.1: rw,user_id=0\n"
    // Two layers found from two places: which is meant is not known.
    "61 20 0:88 / /twice/m rw - overlay overlay rw,lowerdir=l/A\n"
    "63 20 0:92 / /crypt rw - fuse.gocryptfs gocryptfs rw,user_id=0\n";

// Seventy lower layers, the file in the last.
std::string deep_overlay_line() {
  std::string line = "62 20 0:89 / /deep/m rw - overlay overlay rw,lowerdir=";
  for (int i = 0; i < 70; ++i) line += (i == 0 ? "/deep/" : ":/deep/") + std::to_string(i);
  return line + "\n";
}

// The mount table inside a container: its root an overlay of 500 layers,
// a line longer than the table is first read in, named where this
// namespace does not reach; a volume from the disk.
std::string container_mount_info() {
  std::string line = "1 0 0:90 / / rw - overlay overlay rw,lowerdir=";
  for (int i = 0; i < 500; ++i) {
    line += (i == 0 ? "" : ":") + std::string("/var/lib/containers/storage/overlay/l/LAYER") +
            std::to_string(i) + "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  }
  line +=
      ",upperdir=/var/lib/containers/storage/overlay/top/diff,"
      "workdir=/var/lib/containers/storage/overlay/top/work\n";
  return line + "2 1 8:1 /vol /data rw - ext4 /dev/sda1 rw\n";
}

// The same, its layers named relative to the folder the engine mounted
// them from, as podman and Docker do when the names are long.
std::string relative_container_mount_info() {
  std::string line = "1 0 0:90 / / rw - overlay overlay rw,lowerdir=";
  for (int i = 0; i < 70; ++i) line += (i == 0 ? "l/L" : ":l/L") + std::to_string(i);
  return line + ",upperdir=top/diff,workdir=top/work\n";
}

// The nodes paths name; every other path is named in the tables by its
// node alone.
const std::map<std::string, NodeStatus>& nodes() {
  static const std::map<std::string, NodeStatus> table = [] {
    std::map<std::string, NodeStatus> nodes = {
        {"/img", regular(kSda1, 12)},
        {"/img2", regular(kSda1, 60)},
        {"/disk.img", regular(kSda1, 70)},
        {"/dev/loop0", block(kLoop0)},
        {"/dev/loop2", block(kLoop2)},
        {"/shm/img", regular(kTmpfs, 3, true)},
        {"/in-loop0", folder(kLoop0)},
        {"/in-loop0/file", regular(kLoop0, 14)},
        {"/in-loop0/both", regular(kLoop0, 18)},
        {"/in-loop0/mfile", regular(kLoop0, 16)},
        // Another file, at the place a metacopy file was renamed to.
        {"/in-loop0/renamed", regular(kLoop0, 19)},
        {"/in-loop0/sub/file", regular(kLoop0, 17)},
        {"/in-loop0/dir", folder(kLoop0)},
        {"/up", folder(kSda1)},
        {"/up2", folder(kSda1)},
        {"/up/both", regular(kSda1, 41)},
        {"/up/mfile", regular(kSda1, 40)},
        {"/up/renamed", regular(kSda1, 42)},
        {"/up/new", regular(kSda1, 43)},
        {"/up/mlost", regular(kSda1, 44)},
        {"/up/unread", regular(kSda1, 45)},
        {"/srv/o/l/A", folder(kLoop0)},
        {"/srv/o/l/B", folder(kLoop0)},
        {"/srv/o/l/B/file", regular(kLoop0, 14)},
        {"/srv/o/c/diff", folder(kSda1)},
        {"/srv/o/c/work", folder(kSda1)},
        {"/srv/o/c/work/work", folder(kSda1)},
        {"/twice/l/A", folder(kLoop0)},
        // A look-alike of the overlay's file, where the first place leads.
        {"/twice/l/A/file", regular(kLoop0, 14)},
        {"/l/A", folder(kSda1)},
        {"/dev/loop9", block(kLoop9)},
        {"/other/img", regular(kSdb1, 12)},
        {"/deep/69/file", regular(kLoop0, 14)},
        {"/u,d", folder(kSda1)},
        {"/l:c", folder(kLoop0)},
        {"/l:c/file", regular(kLoop0, 14)},
        {"/l\\b", folder(kLoop0)},
        {"/l\\b/g", regular(kLoop0, 15)},
        {"/real", folder(kSda1)},
        {"/real/f", regular(kSda1, 50)},
        {"/shm/up", folder(kTmpfs, true)},
        {"/shm/up/dir", folder(kTmpfs, true)},
        {"/ovt/dir", folder(device(0, 66), false, 48)},
        {"/ovl/dir", folder(device(0, 60), false, 30)},
        {"/bt2/dir", folder(device(0, 51), false, 49)},
        // Named as sysfs shows loop4's file, which is gone: another file.
        {"/img (deleted)", regular(kSda1, 20)},
    };
    for (unsigned i = 10; i < 30; ++i) {
      nodes["/dev/loop" + std::to_string(i)] = block(device(7, i));
    }
    for (int i = 0; i < 70; ++i) nodes["/deep/" + std::to_string(i)] = folder(kSda1);
    return nodes;
  }();
  return table;
}

// What the loop devices say of their files, by device and inode.
const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>& loop_files() {
  static const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> table = {
      {kLoop0, {kSda1, 12}},  {kLoop1, {device(0, 6), 0x700}}, {kLoop2, {kTmpfs, 3}},
      {kLoop3, {kLoop0, 14}}, {kLoop4, {kSda1, 21}},           {kLoop5, {kSda1, 30}},
      {kLoop7, {kSda1, 60}},  {kLoop9, {kSda1, 70}},           {kLoop31, {kSda1, 12}},
  };
  return table;
}

// An overlay's file over /in-loop0/file, with xino's layer bit, its size
// and times, or with a size of its own (so the layer's file is not it).
NodeStatus overlaid(std::uint64_t size = 4096, std::uint64_t mount = 30,
                    std::uint64_t on = device(0, 60)) {
  NodeStatus node = regular(on, 14 | (std::uint64_t{1} << 63), false, mount);
  node.size = size;
  return node;
}

class FixtureQueries final : public StorageQueries {
 public:
  FixtureQueries(const char* sysfs_root, const char* proc_root)
      : StorageQueries(sysfs_root, proc_root) {}
  // /broken cannot be looked at (a disk error, a FUSE server gone), though
  // nothing is found beneath it.
  Found look(const char* path, NodeStatus& node) const override {
    if (std::string(path) == "/broken") return Found::failed;
    const auto it = nodes().find(path);
    if (it == nodes().end()) return Found::absent;
    node = it->second;
    return Found::found;
  }
  bool canonical(const char* path, char* out, std::size_t capacity) const override {
    if (std::strlen(path) >= capacity) return false;
    std::strcpy(out, path);
    return true;
  }
  // /up/mfile holds only metadata, /up/renamed too and was renamed since.
  // /up/mlost too, with no lower file; /up/unread's attributes cannot be read.
  CopyUp copied_up(const char* upper_path) const override {
    const std::string path = upper_path;
    return path == "/up/mfile" || path == "/up/mlost" ? CopyUp::metadata
           : path == "/up/renamed"                    ? CopyUp::redirected
           : path == "/up/unread"                     ? CopyUp::unknown
                                                      : CopyUp::whole;
  }
  // The btrfs at /ctrbtrfs says it is the one on loop0 and loop7; the
  // others are found by their source's name.
  bool btrfs_id(const char* path, char* id, std::size_t capacity) const override {
    if ((std::string(path).rfind("/ctrbtrfs/", 0) != 0 &&
         std::string(path).rfind("/chroot/", 0) != 0) ||
        capacity < sizeof "0e1d") {
      return false;
    }
    std::strcpy(id, "0e1d");
    return true;
  }
  bool loop_file(std::uint64_t loop, std::uint64_t& file_device,
                 std::uint64_t& inode) const override {
    const auto it = loop_files().find(loop);
    if (it == loop_files().end()) return false;
    file_device = it->second.first;
    inode = it->second.second;
    return true;
  }
};

// A sysfs tree and a proc tree (its mount table) in a folder of the
// test's own, removed when it goes.
class SysfsTree {
 public:
  SysfsTree() {
    std::string pattern = (fs::temp_directory_path() / "relinx-sysfs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: no sysfs tree");
    root_ = pattern;
    root_text_ = (root_ / "sys").string();
    proc_text_ = (root_ / "proc").string();
    text("../proc/self/mountinfo", kMountInfo + deep_overlay_line());
    text("../container/self/mountinfo", container_mount_info());
    text("../relative-container/self/mountinfo", relative_container_mount_info());
    fs::create_directories(root_ / "sys/dev/block");
    disk("sda", kSda);
    partition("sda/sda1", kSda1, 2048, 1 << 20);
    partition("sda/sda2", kSda2, 2048 + (1 << 20), 1 << 20);
    disk("sdb", kSdb);
    partition("sdb/sdb1", kSdb1, 2048, 1 << 20);
    disk("sdc", device(8, 32));
    partition("sdc/sdc1", kSdc1, 2048, 1 << 20);
    disk("dm-0", kDm0, {"sda/sda2"});
    disk("dm-1", kDm1, {"sda/sda2"});
    disk("md0", kMd0, {"sdb/sdb1", "sdc/sdc1"});
    loop("loop0", kLoop0, "/img");
    loop("loop1", kLoop1, "/dev/loop0");
    loop("loop2", kLoop2, "/shm/img");
    loop("loop3", kLoop3, "/in-loop0/file");
    loop("loop4", kLoop4, "/img (deleted)");
    loop("loop5", kLoop5, "/img");
    loop("loop6", kLoop6, "/img");
    loop("loop7", kLoop7, "/img2");
    disk("loop8", kLoop8);
    fs::create_directories(root_ / "sys/devices/loop8/loop/backing_file");
    loop("loop9", kLoop9, "/disk.img");
    // Named after a file with loop0's file's inode number, on another disk.
    loop("loop31", kLoop31, "/other/img");
    partition("loop9/loop9p1", kLoop9p1, 2048, 2048);
    partition("loop9/loop9p2", kLoop9p2, 4096, 2048);
    partition("loop9/loop9p3", kLoop9p3, 5000, 100);
    for (unsigned i = 10; i < 30; ++i) {
      loop("loop" + std::to_string(i), device(7, i),
           i == 29 ? "/img" : "/dev/loop" + std::to_string(i + 1));
    }
    disk("zram0", kZram0);
    disk("ram0", kRam0);
    disk("dm-2", kDm2, {"zram0"});
    // The btrfs on loop0 has loop7 too; the one on loop2 only that.
    btrfs("0e1d", {"loop0", "loop7"});
    btrfs("2f3a", {"loop2"});
    fs::create_directories(root_ / "sys/fs/btrfs/features");
  }
  ~SysfsTree() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  SysfsTree(const SysfsTree&) = delete;
  SysfsTree& operator=(const SysfsTree&) = delete;
  const std::string& root() const { return root_text_; }
  const std::string& proc() const { return proc_text_; }
  std::string container() const { return (root_ / "container").string(); }
  std::string relative_container() const { return (root_ / "relative-container").string(); }

 private:
  void text(const std::string& relative, const std::string& content) {
    fs::create_directories((root_ / "sys" / relative).parent_path());
    std::ofstream(root_ / "sys" / relative, std::ios::binary) << content;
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
    fs::create_directory_symlink("../../" + folder, root_ / "sys/dev/block" / number(dev));
    fs::create_directories(root_ / "sys" / folder / "slaves");
    for (const std::string& slave : slaves) {
      fs::create_directory_symlink("../../" + slave,
                                   root_ / "sys" / folder / "slaves" / fs::path(slave).filename());
    }
  }
  void loop(const std::string& name, std::uint64_t dev, const std::string& backing) {
    disk(name, dev);
    text("devices/" + name + "/loop/backing_file", backing + "\n");
  }
  // A partition, its place on the disk in sectors.
  void partition(const std::string& name, std::uint64_t dev, std::uint64_t start,
                 std::uint64_t sectors) {
    disk(name, dev);
    text("devices/" + name + "/partition", name.substr(name.size() - 1) + "\n");
    text("devices/" + name + "/start", std::to_string(start) + "\n");
    text("devices/" + name + "/size", std::to_string(sectors) + "\n");
  }
  void btrfs(const std::string& id, const std::vector<std::string>& devices) {
    fs::create_directories(root_ / "sys/fs/btrfs" / id / "devices");
    for (const std::string& name : devices) {
      fs::create_directory_symlink("../../../../devices/" + name,
                                   root_ / "sys/fs/btrfs" / id / "devices" / name);
    }
  }

  fs::path root_;
  std::string root_text_;
  std::string proc_text_;
};

// Which of the fixture's trees the resolver is given.
// `container`: the mount table seen inside a container; `relative_container`
// the same with its layers named relatively.
enum class Roots { both, no_sysfs, no_proc, container, relative_container };

struct StackCase {
  const char* name;
  NodeStatus source;
  const char* source_path;  // null: no path known
  NodeStatus destination;
  Sharing sharing;
  const char* destination_path = nullptr;
  Roots roots = Roots::both;
};

constexpr Sharing kApart = Sharing::apart, kShared = Sharing::shared, kUnknown = Sharing::unknown;
const std::uint64_t kMirror = device(0, 70), kFuseImage = device(0, 71), kErofs = device(0, 74);

const StackCase kStackCases[] = {
    {"a file on a partition and its disk", regular(kSda1, 20), nullptr, block(kSda), kShared},
    {"a file on a partition and the partition", regular(kSda1, 20), nullptr, block(kSda1), kShared},
    {"a file on a partition and the other partition", regular(kSda1, 20), nullptr, block(kSda2),
     kApart},
    {"two partitions of one disk", block(kSda1), nullptr, block(kSda2), kApart},
    {"a partition and its disk", block(kSda2), nullptr, block(kSda), kShared},
    {"two files on one partition", regular(kSda1, 20), nullptr, regular(kSda1, 21), kApart},
    {"a logical volume and its physical volume", block(kDm0), nullptr, block(kSda2), kShared},
    {"a logical volume and the disk beneath", block(kDm0), nullptr, block(kSda), kShared},
    {"two logical volumes on one physical volume", block(kDm0), nullptr, block(kDm1), kApart},
    {"a file on a logical volume and the physical volume", regular(kDm0, 5), nullptr, block(kSda2),
     kShared},
    {"a logical volume and a file on the other partition", block(kDm0), nullptr, regular(kSda1, 20),
     kApart},
    {"an md mirror and a disk partition under it", block(kMd0), nullptr, block(kSdc1), kShared},
    {"a file on an md mirror and a disk under it", regular(kMd0, 5), nullptr, block(kSdb), kShared},
    {"an md mirror and a disk outside it", block(kMd0), nullptr, block(kSda), kApart},
    {"a loop device and its file", block(kLoop0), nullptr, regular(kSda1, 12), kShared},
    {"a loop device and the partition its file is on", block(kLoop0), nullptr, block(kSda1),
     kShared},
    {"a loop device and another file beside its file", block(kLoop0), nullptr, regular(kSda1, 20),
     kApart},
    {"a loop over a loop and the file beneath both", block(kLoop1), nullptr, regular(kSda1, 12),
     kShared},
    {"a loop over a loop and the loop beneath", block(kLoop1), nullptr, block(kLoop0), kShared},
    {"a file in an image and the image", regular(kLoop0, 14), nullptr, regular(kSda1, 12), kShared},
    {"a file in an image and the loop over the image's loop", regular(kLoop0, 14), nullptr,
     block(kLoop1), kShared},
    {"a file in an image and the disk", regular(kLoop0, 14), nullptr, block(kSda), kShared},
    {"a file in an image and another file there", regular(kLoop0, 14), nullptr, regular(kLoop0, 15),
     kApart},
    {"a file in an image and a file beside the image", regular(kLoop0, 14), nullptr,
     regular(kSda1, 20), kApart},
    {"a loop over a file in an image and the image", block(kLoop3), nullptr, regular(kSda1, 12),
     kShared},
    {"a loop over a file in an image and another file there", block(kLoop3), nullptr,
     regular(kLoop0, 15), kApart},
    {"two RAM disks", block(kZram0), nullptr, block(kRam0), kApart},
    // A loop device's file is the one the device names by its numbers.
    {"a loop whose file's name is gone and a file named as sysfs shows it", block(kLoop4), nullptr,
     regular(kSda1, 20), kApart},
    {"a loop whose file's name is gone and that file, under another link", block(kLoop4), nullptr,
     regular(kSda1, 21), kShared},
    {"a loop whose file's name now leads elsewhere and the file there", block(kLoop5), nullptr,
     regular(kSda1, 12), kApart},
    {"a loop whose file's name now leads elsewhere and its file", block(kLoop5), nullptr,
     regular(kSda1, 30), kShared},
    {"a loop that cannot be asked, and the file its name leads to", block(kLoop6), nullptr,
     regular(kSda1, 12), kShared},
    // Partitions of a loop disk are parts of the disk, at their places.
    {"two partitions of a loop disk", block(kLoop9p1), nullptr, block(kLoop9p2), kApart},
    {"two overlapping partitions of a loop disk", block(kLoop9p2), nullptr, block(kLoop9p3),
     kShared},
    {"a loop disk and its partition", block(kLoop9), nullptr, block(kLoop9p2), kShared},
    {"a loop disk's image and its partition", regular(kSda1, 70), nullptr, block(kLoop9p2),
     kShared},
    {"a file on a loop disk's partition and another partition", regular(kLoop9p1, 5), nullptr,
     block(kLoop9p3), kApart},
    // Overlays: the layer's file, found in the options, is beneath whole.
    {"an overlay's file over a layer in an image, and the image", overlaid(), "/ovl/file",
     regular(kSda1, 12), kShared},
    {"an overlay's file over a layer in an image, and a loop over that loop", overlaid(),
     "/ovl/file", block(kLoop1), kShared},
    {"an overlay's file and another file of its layer", overlaid(), "/ovl/file",
     regular(kLoop0, 15), kApart},
    {"the files of two overlays over one lower file", overlaid(), "/ovl/file",
     overlaid(4096, 47, device(0, 65)), kShared, "/ovl2/file"},
    {"an overlay's file found in the upper layer first, and that file",
     regular(device(0, 60), 41, false, 30), "/ovl/both", regular(kSda1, 41), kShared},
    {"an overlay's file found in the upper layer first, and the lower",
     regular(device(0, 60), 41, false, 30), "/ovl/both", regular(kLoop0, 18), kApart},
    {"an overlay's file unlike the layer's file, and the image", overlaid(100), "/ovl/file",
     regular(kSda1, 12), kUnknown},
    {"an overlay showing a folder of its file system, and the file there",
     regular(device(0, 60), 17, false, 35), "/bound/file", regular(kLoop0, 17), kShared},
    {"an overlay whose layers are relative, and any file", overlaid(4096, 31, device(0, 61)),
     "/rel/file", regular(kSda1, 20), kUnknown},
    {"an overlay's file in a lower layer named with a colon, and the image",
     overlaid(4096, 32, device(0, 62)), "/esc/file", regular(kSda1, 12), kShared},
    {"an overlay's file in a second lower layer named with a backslash, and the image",
     regular(device(0, 62), 15, false, 32), "/esc/g", regular(kSda1, 12), kShared},
    {"a metacopy overlay's file and the lower file that holds its data",
     regular(device(0, 63), 40, false, 33), "/meta/mfile", regular(kLoop0, 16), kShared},
    {"a metacopy overlay's file renamed since, and any file", regular(device(0, 63), 42, false, 33),
     "/meta/renamed", regular(kSda1, 20), kUnknown},
    {"a metacopy overlay's file copied up whole, and the image",
     regular(device(0, 63), 43, false, 33), "/meta/new", regular(kSda1, 12), kApart},
    {"a metacopy overlay's file copied up whole, and its upper file",
     regular(device(0, 63), 43, false, 33), "/meta/new", regular(kSda1, 43), kShared},
    {"a metacopy overlay's file and the image its data is in",
     regular(device(0, 63), 40, false, 33), "/meta/mfile", regular(kSda1, 12), kShared},
    // Layers that cannot be found make an overlay's file unseen, but at the
    // root of a container, where they are named in another namespace.
    {"an overlay not at this namespace's root whose layers cannot be found, and the image",
     overlaid(4096, 34, device(0, 64)), "/ctr/file", regular(kSda1, 12), kUnknown},
    {"an overlay whose relative layer is found nowhere, before a layer with a look-alike",
     overlaid(4096, 54, device(0, 68)), "/rl/file", regular(kSda1, 20), kUnknown},
    {"an overlay whose first layer cannot be looked at, before a layer with a look-alike",
     overlaid(4096, 55, device(0, 69)), "/ob/file", regular(kSda1, 20), kUnknown},
    {"an overlay whose relative layers two places resolve, and any file",
     overlaid(4096, 61, device(0, 88)), "/twice/m/file", regular(kSda1, 20), kUnknown},
    {"an overlay whose layers are relative to the folder above its mount point, and the image",
     overlaid(4096, 53, device(0, 67)), "/srv/o/c/merged/file", regular(kSda1, 12), kShared},
    {"an overlay whose layers are relative to the folder above its mount point, and a file beside",
     overlaid(4096, 53, device(0, 67)), "/srv/o/c/merged/file", regular(kSda1, 20), kApart},
    {"an overlay of seventy layers whose file is in the last, and the image",
     overlaid(4096, 62, device(0, 89)), "/deep/m/file", regular(kSda1, 12), kShared},
    {"a metacopy overlay's file whose data no lower layer has, and any file",
     regular(device(0, 63), 44, false, 33), "/meta/mlost", regular(kSda1, 20), kUnknown},
    {"a metacopy overlay's file whose attributes cannot be read, and any file",
     regular(device(0, 63), 45, false, 33), "/meta/unread", regular(kSda1, 20), kUnknown},
    {"a file of a container's root overlay of 500 layers, and another file there",
     regular(device(0, 90), 5, false, 1), "/etc/a", regular(device(0, 90), 6, false, 1), kApart,
     "/etc/b", Roots::container},
    {"a file of a container's root overlay of 500 layers, and the same file",
     regular(device(0, 90), 5, false, 1), "/etc/a", regular(device(0, 90), 5, false, 1), kShared,
     "/etc/a", Roots::container},
    {"a file of a container's root overlay of relative layers, and another file there",
     regular(device(0, 90), 5, false, 1), "/etc/a", regular(device(0, 90), 6, false, 1), kApart,
     "/etc/b", Roots::relative_container},
    {"a file of a container's root overlay of 500 layers, and a file on a volume",
     regular(device(0, 90), 5, false, 1), "/etc/a", regular(kSda1, 20, false, 2), kApart,
     "/data/f", Roots::container},
    {"an overlay's file with no path known, and any file", overlaid(), nullptr, regular(kSda1, 20),
     kUnknown},
    // FUSE: a mirror of a folder, an image named by its path, or unknown.
    {"a FUSE mirror's file and the file beneath", regular(kMirror, 50, false, 36), "/mirror/f",
     regular(kSda1, 50), kShared},
    {"the file beneath and a FUSE mirror's file", regular(kSda1, 50), nullptr,
     regular(kMirror, 50, false, 36), kShared, "/mirror/f"},
    {"a FUSE mirror's file and a snapshot's copy of the file beneath",
     regular(kMirror, 50, false, 36), "/mirror/f", regular(device(0, 80), 50, false, 50), kApart,
     "/snap/f"},
    {"a FUSE mirror's file unlike the file beneath", regular(kMirror, 51, false, 36), "/mirror/g",
     regular(kSda1, 20), kUnknown},
    {"a file in a FUSE image mount and the image", regular(kFuseImage, 5, false, 37), "/fimg/f",
     regular(kSda1, 12), kShared},
    {"two files in a FUSE image mount", regular(kFuseImage, 5, false, 37), "/fimg/f",
     regular(kFuseImage, 6, false, 37), kApart, "/fimg/g"},
    {"a file in a FUSE mount of an unknown kind, and any file",
     regular(device(0, 92), 5, false, 63), "/crypt/f", regular(kSda1, 20), kUnknown},
    // sshfs: another machine's files are a network file system's, this
    // machine's are looked through as a mirror of the folder named.
    {"a file on sshfs of a host, and a local file", regular(device(0, 72), 5, false, 38), "/sshfs/f",
     regular(kSda1, 20), kApart},
    {"a file on sshfs of a named host, and a local file", regular(device(0, 84), 5, false, 57),
     "/remote/f", regular(kSda1, 50), kApart},
    {"a file on sshfs of a named host, and itself", regular(device(0, 84), 5, false, 57),
     "/remote/f", regular(device(0, 84), 5, false, 57), kShared, "/remote/f"},
    {"a file on sshfs of localhost, and the file it mirrors", regular(device(0, 85), 50, false, 58),
     "/self/f", regular(kSda1, 50), kShared},
    {"a file on sshfs of the IPv6 loopback, and the file it mirrors",
     regular(device(0, 86), 50, false, 59), "/selfv6/f", regular(kSda1, 50), kShared},
    {"a file on sshfs of this machine's home folder, and any file",
     regular(device(0, 87), 50, false, 60), "/selfhome/f", regular(kSda1, 20), kUnknown},
    {"a FUSE mirror's file shown with an old size, and the file beneath",
     [] {
       NodeStatus node = regular(kMirror, 50, false, 36);
       node.size = 7;
       return node;
     }(),
     "/mirror/f", regular(kSda1, 50), kShared},
    {"a file in a FUSE image named relatively, and any file", regular(device(0, 73), 5, false, 39),
     "/frel/f", regular(kSda1, 20), kUnknown},
    // File systems mounted straight from an image.
    {"a file on an erofs mounted from an image, and the image", regular(kErofs, 5, false, 40),
     "/erofs/f", regular(kSda1, 12), kShared},
    {"a file on a network share, and any file", regular(device(0, 81), 5, false, 51), "/share/f",
     regular(kSda1, 12), kApart},
    {"a file on an erofs mounted from an image, and a file beside it",
     regular(kErofs, 5, false, 40), "/erofs/f", regular(kSda1, 20), kApart},
    // btrfs: the mount table names one device, sysfs all of them. Found by
    // path where statx gives no mount id.
    {"a file on a btrfs in an image and the image", regular(device(0, 50), 256), "/btrfs/f",
     regular(kSda1, 12), kShared},
    {"a file on a btrfs in an image and the image's loop device", regular(device(0, 50), 256),
     "/btrfs/f", block(kLoop0), kShared},
    {"a file on a btrfs in an image and its second device's image", regular(device(0, 50), 256),
     "/btrfs/f", regular(kSda1, 60), kShared},
    {"a file on a btrfs in an image and a file beside the image", regular(device(0, 50), 256),
     "/btrfs/f", regular(kSda1, 20), kApart},
    {"a file on a btrfs whose source's name leads nowhere here, and its second device's image",
     regular(device(0, 82), 256, false, 52), "/ctrbtrfs/f", regular(kSda1, 60), kShared},
    {"a file on a btrfs whose source's name leads nowhere here, and a file beside its images",
     regular(device(0, 82), 256, false, 52), "/ctrbtrfs/f", regular(kSda1, 20), kApart},
    {"a file under the last of two mounts on one point", regular(device(0, 76), 5), "/stack/f",
     regular(kSda1, 12), kShared},
    {"a file under a mount point that is no prefix of it at a component", regular(device(0, 77), 5),
     "/mnt/ab/f", regular(kSda1, 12), kApart},
    // Fail closed: what cannot be seen through is not taken as apart.
    {"a loop named after a file with its file's inode number on another disk, and its file",
     block(kLoop31), nullptr, regular(kSda1, 12), kShared},
    {"a loop named after a file with its file's inode number on another disk, and that file",
     block(kLoop31), nullptr, regular(kSdb1, 12), kApart},
    {"a file on a btrfs whose device no /sys/fs/btrfs entry lists, and any file",
     regular(device(0, 83), 256), "/bt3/f", regular(kSda1, 20), kUnknown},
    {"a file on a btrfs whose mount this root does not reach, and its second device's image",
     [] {
       NodeStatus node = regular(device(0, 91), 256, false, 999);
       node.btrfs = true;
       return node;
     }(),
     "/chroot/f", regular(kSda1, 60), kShared},
    {"a file on a btrfs whose mount this root does not reach, and a file beside its images",
     [] {
       NodeStatus node = regular(device(0, 91), 256, false, 999);
       node.btrfs = true;
       return node;
     }(),
     "/chroot/f", regular(kSda1, 20), kApart},
    {"a file whose mount this root does not reach, and any file",
     regular(device(0, 91), 256, false, 999), "/chroot/f", regular(kSda1, 20), kUnknown},
    {"a loop whose file is gone and cannot be asked", block(kLoop8), nullptr, regular(kSda1, 20),
     kUnknown},
    {"a stack deeper than the walk goes, and the file at its bottom", block(kLoop10), nullptr,
     regular(kSda1, 12), kUnknown},
    // Without sysfs (a chroot) the walk stops at the file system's device:
    // two files there are apart, whatever is beneath it; what else could
    // be beneath it is not.
    {"a file with no sysfs, and another file on its file system", regular(kSda1, 20), nullptr,
     regular(kSda1, 21), kApart, nullptr, Roots::no_sysfs},
    {"a file with no sysfs, and itself", regular(kSda1, 20), nullptr, regular(kSda1, 20), kShared,
     nullptr, Roots::no_sysfs},
    {"a file with no sysfs, and its file system's disk", regular(kSda1, 20), nullptr, block(kSda),
     kUnknown, nullptr, Roots::no_sysfs},
    {"a file with no sysfs, and a file on another device", regular(kSda1, 20), nullptr,
     regular(kLoop0, 14), kUnknown, nullptr, Roots::no_sysfs},
    {"a file with no sysfs, and a file on a tmpfs", regular(kSda1, 20), nullptr,
     regular(kTmpfs, 3, true), kUnknown, nullptr, Roots::no_sysfs},
    {"a file with no sysfs whose overlay data is unseen too, and a file on its device",
     regular(device(0, 63), 44, false, 33), "/meta/mlost", regular(kSda1, 20), kUnknown, nullptr,
     Roots::no_sysfs},
    {"a file on a tmpfs with no sysfs, and another there", regular(kTmpfs, 3, true), nullptr,
     regular(kTmpfs, 4, true), kApart, nullptr, Roots::no_sysfs},
    {"an overlay's file with no mount table, and any file", overlaid(), "/ovl/file",
     regular(kSda1, 20), kUnknown, nullptr, Roots::no_proc},
    {"two files on a partition with no mount table", regular(kSda1, 20), nullptr,
     regular(kSda1, 21), kApart, nullptr, Roots::no_proc},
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

FileIdentity identity(const NodeStatus& node, const char* path, const StorageQueries& queries) {
  FileIdentity identity;
  identity.kind = node.kind;
  identity.device = node.device;
  identity.file = node.number;
  identity.names = node.names;
  identity.storage = storage_of(node, path, queries);
  return identity;
}

TEST_P(StorageStacks, MeetWhereWritingOneChangesTheOther) {
  const StackCase& c = GetParam();
  const std::string missing = tree_->root() + "/missing";
  const std::string proc = c.roots == Roots::no_proc              ? missing
                           : c.roots == Roots::container          ? tree_->container()
                           : c.roots == Roots::relative_container ? tree_->relative_container()
                                                                  : tree_->proc();
  const FixtureQueries queries(c.roots == Roots::no_sysfs ? missing.c_str() : tree_->root().c_str(),
                               proc.c_str());
  const FileIdentity source = identity(c.source, c.source_path, queries);
  const FileIdentity destination = identity(c.destination, c.destination_path, queries);
  EXPECT_EQ(storage_sharing(source, destination), c.sharing);
  EXPECT_EQ(storage_sharing(destination, source), c.sharing) << "not symmetric";
}

INSTANTIATE_TEST_SUITE_P(Fixture, StorageStacks, ::testing::ValuesIn(kStackCases),
                         [](const auto& test) { return testing::as_test_name(test.param.name); });

struct MemoryCase {
  const char* name;
  NodeStatus node;
  bool in_memory;
  const char* path = nullptr;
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
    {"a folder of an overlay whose upper layer is a tmpfs", folder(device(0, 66), false, 48), true,
     "/ovt/dir"},
    {"a folder of an overlay whose upper layer is on disk", folder(device(0, 60), false, 30), false,
     "/ovl/dir"},
    {"a folder of a btrfs on a loop over a file in a tmpfs", folder(device(0, 51), false, 49), true,
     "/bt2/dir"},
};

void PrintTo(const MemoryCase& c, std::ostream* os) {
  *os << c.name;
}

class StorageInMemory : public ::testing::TestWithParam<MemoryCase> {};

// What decides whether a spill beside the destination would fill memory.
TEST_P(StorageInMemory, ReachesARamDiskOrATmpfs) {
  const MemoryCase& c = GetParam();
  SysfsTree tree;
  const FixtureQueries queries(tree.root().c_str(), tree.proc().c_str());
  EXPECT_EQ(storage_of(c.node, c.path, queries).in_memory, c.in_memory);
  if (c.path != nullptr) {
    EXPECT_EQ(folder_in_memory(c.path, queries), c.in_memory);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixture, StorageInMemory, ::testing::ValuesIn(kMemoryCases),
                         [](const auto& test) { return testing::as_test_name(test.param.name); });

struct OverlayOptionsCase {
  const char* name;
  const char* options;  // as the mount table shows them, its octal escapes undone
  const char* upper;    // null: none
  std::vector<std::string> lowers;
  bool metacopy;
};

const OverlayOptionsCase kOverlayOptionsCases[] = {
    {"upper and lowers", "rw,lowerdir=/a:/b,upperdir=/u,workdir=/w", "/u", {"/a", "/b"}, false},
    {"escaped colon, comma and backslash",
     "lowerdir=/l\\:c:/l\\,d:/l\\\\b,upperdir=/u\\,v",
     "/u,v",
     {"/l:c", "/l,d", "/l\\b"},
     false},
    {"data-only layers after a double colon",
     "lowerdir=/a::/d1::/d2",
     nullptr,
     {"/a", "/d1", "/d2"},
     false},
    {"one layer an option",
     "lowerdir+=/a:b,lowerdir+=/c,datadir+=/d",
     nullptr,
     {"/a:b", "/c", "/d"},
     false},
    {"metacopy on", "lowerdir=/a,upperdir=/u,metacopy=on", "/u", {"/a"}, true},
    {"metacopy off, and on only in a layer's name",
     "lowerdir=/metacopy=on,metacopy=off",
     nullptr,
     {"/metacopy=on"},
     false},
};

void PrintTo(const OverlayOptionsCase& c, std::ostream* os) {
  *os << c.name;
}

class OverlayOptions : public ::testing::TestWithParam<OverlayOptionsCase> {};

struct ReadLayers {
  std::string upper = "(none)";
  std::vector<std::string> lowers;
  bool metacopy = false;
  bool fit = true;
};

ReadLayers read_layers(const char* options) {
  OverlayLayerNames names(options);
  ReadLayers read;
  char name[4096];
  const OverlayLayerNames::Name upper = names.upper(name, sizeof name);
  if (upper == OverlayLayerNames::Name::named) read.upper = name;
  for (OverlayLayerNames::Name lower;
       (lower = names.next_lower(name, sizeof name)) != OverlayLayerNames::Name::none;) {
    if (lower == OverlayLayerNames::Name::too_long) {
      read.fit = false;
      break;
    }
    read.lowers.emplace_back(name);
  }
  read.metacopy = names.metacopy();
  return read;
}

// The layers as overlayfs writes them: its own escapes, then its separators.
TEST_P(OverlayOptions, NameEveryLayerAsItIsNamed) {
  const OverlayOptionsCase& c = GetParam();
  const ReadLayers read = read_layers(c.options);
  EXPECT_TRUE(read.fit);
  EXPECT_EQ(read.upper, c.upper != nullptr ? std::string(c.upper) : "(none)");
  EXPECT_EQ(read.lowers, c.lowers);
  EXPECT_EQ(read.metacopy, c.metacopy);
}

INSTANTIATE_TEST_SUITE_P(Table, OverlayOptions, ::testing::ValuesIn(kOverlayOptionsCases),
                         [](const auto& test) { return testing::as_test_name(test.param.name); });

// No count of layers is too many: overlayfs takes 500 lower layers, and
// options given one layer each (lowerdir+) are not bounded by a page.
TEST(OverlayOptionsLimit, FiveHundredLayersAreAllNamed) {
  std::string options = "lowerdir=/l0";
  std::vector<std::string> expected = {"/l0"};
  for (int i = 1; i < 500; ++i) {
    options += ":/l" + std::to_string(i);
    expected.push_back("/l" + std::to_string(i));
  }
  options += ",upperdir=/u";
  const ReadLayers read = read_layers(options.c_str());
  EXPECT_EQ(read.upper, "/u");
  EXPECT_EQ(read.lowers, expected);
}

// A name longer than a path can be is not cut to fit.
TEST(OverlayOptionsLimit, ALayerNameLongerThanAPathIsNotCut) {
  const std::string options = "lowerdir=/" + std::string(5000, 'x') + ":/b";
  EXPECT_FALSE(read_layers(options.c_str()).fit);
}

}  // namespace
}  // namespace relinx
