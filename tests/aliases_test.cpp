// SPDX-License-Identifier: MIT
// The destination as another name for the source, or for standard output,
// or for the terminal: devices, FIFOs, overlay mounts. The source must come
// through untouched, and the output whole.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "cli_support.hpp"
#include "platform/file_io.hpp"
#include "platform/posix/posix_storage.hpp"

namespace relinx::cli {
namespace {

// This file's own suite, so that a filter or a report names where a test lives.
class Aliases : public Cli {};

// What `command` prints, its last line feed dropped; waited for within the
// bound every child has.
std::string output_of(const std::string& command) {
  std::string text = finish(spawn_command({"/bin/sh", "-c", command})).out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Loop devices and mounts need root; these tests say so and skip without it.
class AsRoot : public Cli {
 public:
  void SetUp() override {
    Cli::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
    if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  }
};

// A loop device over `image`, detached when it goes, whatever the test did.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image)
      : path_(output_of("losetup -f --show '" + image + "'")) {}
  ~LoopDevice() { detach(); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }
  void detach() {
    if (!path_.empty()) shell("losetup -d '" + path_ + "'");
    path_.clear();
  }

 private:
  std::string path_;
};

std::string image_text(std::size_t size) {
  std::string text;
  while (text.size() + 13 <= size) text += "KEY 12345678\n";
  text.resize(size, '\n');
  return text;
}

// Whether `got` is `expected`, told by sizes and the first byte that
// differs: a diff of two megabytes of lines would take the machine's memory.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected, first difference at byte " << at;
}

// Each pair run as source and destination must be refused with the source
// left as it was.
void expect_refused(const std::vector<std::pair<std::string, std::string>>& aliases) {
  for (const auto& [source, destination] : aliases) {
    const Outcome run = relinx({source, destination, "KEY", "YYYYYYYYYYYYYYYYYYYY"});
    EXPECT_EQ(run.exit_status, 1) << source << " -> " << destination;
    EXPECT_EQ(run.out, said(messages::kSameFile)) << source << " -> " << destination;
  }
}

// A mount in the test's folder, taken down when it goes (lazily, so that a
// test that failed with a file open still lets go).
class Mounted {
 public:
  Mounted() = default;
  explicit Mounted(std::string point) : point_(std::move(point)) {}
  ~Mounted() {
    if (!point_.empty()) umount2(point_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  std::string point_;
};

// A file system that a test makes in an image in its folder and mounts by a
// loop device: what it is, which tool makes it, how large, and under which
// names.
struct ImageKind {
  const char* type;     // its name to mount(2)
  const char* mkfs;     // the tool that makes it
  const char* package;  // the Debian package that holds that tool
  const char* named;    // the file system with its article, for the skip message
  const char* size;     // the image's size, as truncate takes it
  const char* image;    // the image's name in the test's folder
  const char* mount;    // the mount point's name in the test's folder
  const char* options;  // mkfs's options beside -q
};

constexpr ImageKind kBtrfs{"btrfs", "mkfs.btrfs", "btrfs-progs", "a btrfs",
                           "128M",  "btrfs.img",  "fs",          ""};
// The image is the one thing a run must never write while it reads a file in it,
// so nothing else may: its inode tables and journal are made whole by mkfs,
// not later by the kernel's lazy init, which would change the image's bytes
// under a test that compares them.
constexpr ImageKind kExt4{
    "ext4", "mkfs.ext4", "e2fsprogs", "an ext4",
    "16M",  "fs.img",    "m",         "-E lazy_itable_init=0,lazy_journal_init=0"};

// Makes an empty file system of `kind` in the file `image`, at the kind's size.
bool make_image(const ImageKind& kind, const std::string& image) {
  return shell("truncate -s " + std::string(kind.size) + " '" + image + "' && " + kind.mkfs +
               " -q " + kind.options + " '" + image + "' >/dev/null 2>&1");
}

// A loop device over `image` with its file system of `kind` mounted at
// `point`, a folder it makes; for a test that needs the device's name.
class LoopMount {
 public:
  LoopMount(const ImageKind& kind, const std::string& image, const std::string& point)
      : device_(image) {
    if (device_.path().empty()) return;
    fs::create_directory(point);
    // No access times: a read that updated one would write the image.
    if (mount(device_.path().c_str(), point.c_str(), kind.type, MS_NOATIME, nullptr) == 0) {
      mounted_.emplace(point);
    }
  }
  const LoopDevice& device() const { return device_; }
  bool mounted() const { return mounted_.has_value(); }

 private:
  LoopDevice device_;
  std::optional<Mounted> mounted_;  // after device_: unmounted before the device is detached
};

TEST_F(AsRoot, BlockDeviceIsTheSameFileUnderAnyNode) {
  const std::string text = image_text(1 << 20);
  write("image", text);
  write("other", std::string(1 << 20, '\0'));
  LoopDevice device(path("image"));
  LoopDevice other(path("other"));
  ASSERT_FALSE(device.path().empty()) << "losetup found no free loop device";
  ASSERT_FALSE(other.path().empty()) << "losetup found no free loop device";
  struct stat st {};
  ASSERT_EQ(stat(device.path().c_str(), &st), 0);
  // A second node for the same device, under a name of our own.
  ASSERT_EQ(mknod(path("node").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  const std::pair<std::string, std::string> aliases[] = {
      {device.path(), device.path()}, {device.path(), path("node")}, {path("node"), device.path()}};
  for (const auto& [source, destination] : aliases) {
    const Outcome run = relinx({source, destination, "KEY", "LONGERKEY"});
    EXPECT_EQ(run.exit_status, 1) << source << " -> " << destination;
    EXPECT_EQ(run.out, said(messages::kSameFile)) << source << " -> " << destination;
  }
  // Another device is just a destination.
  const Outcome run = relinx({device.path(), other.path(), "KEY", "key"});
  EXPECT_EQ(run.exit_status, 0);
  device.detach();
  other.detach();
  EXPECT_TRUE(same_bytes(read("image"), text));
  EXPECT_EQ(read("other").substr(0, 13), "key 12345678\n");
}

TEST_F(AsRoot, BlockDeviceSourceIsReadAgainLikeAFile) {
  // A line of 12 MiB with its hit at the end: a source that is read again
  // holds none of it; one that is not would keep it (or spill it).
  const std::size_t mib = 1 << 20;
  std::string text = "first hit\n" + std::string(12 * mib, 'z') + "hit\n";
  text.resize(16 * mib, '\0');
  write("image", text);
  LoopDevice device(path("image"));
  ASSERT_FALSE(device.path().empty()) << "losetup found no free loop device";
  const auto source = open_source_file(device.path().c_str()).file;
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->can_reread());
  EXPECT_EQ(source->size(), 16 * mib);
  const Outcome run = relinx({device.path(), path("out"), "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(same_bytes(read("out"), "first HIT\n" + std::string(12 * mib, 'z') + "HIT\n"));
}

TEST_F(Aliases, SameFifoAsSourceAndDestinationIsRefused) {
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // Without the guard the run would wait for ever on its own write end.
  std::vector<std::string> prefix = {"timeout", "20"};
  for (const std::string& word : wrapper()) prefix.push_back(word);
  const Child child = spawn({path("fifo"), path("fifo"), "hit", "HIT"}, prefix);
  const int fd = open_fifo(path("fifo"), O_WRONLY);
  ASSERT_GE(fd, 0);
  (void)::write(fd, "a hit\n", 6);
  close(fd);
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kSameFile));
}

// A block device whose writes cannot all be written back: a loop device over
// a 64 MiB sparse file on a tmpfs of 4 MiB. Each write() lands in the page
// cache and succeeds; the failure shows only when the pages go to the file,
// which the sync before close waits for. Exit status 0 would say every byte
// arrived when most never did.
TEST_F(AsRoot, BlockDeviceThatCannotWriteBackIsAWriteError) {
  fs::create_directory(path("small"));
  if (mount("tmpfs", path("small").c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "this kernel cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{path("small")};
  ASSERT_TRUE(shell("truncate -s 64M '" + path("small/image") + "'"));
  LoopDevice device(path("small/image"));
  ASSERT_FALSE(device.path().empty()) << "losetup found no free loop device";
  const std::string input = many_lines(1200000);  // about 18 MiB, every line rewritten
  write("in", input);
  const Outcome run = relinx({path("in"), device.path(), "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kDestinationWrite));
}

// An overlay mount over folders of the test's own, unmounted when it goes.
class OverlayMount {
 public:
  // Over `root`'s lower (or `lower`), upper and work folders, with `extra`
  // options.
  explicit OverlayMount(const fs::path& root, const fs::path& lower = {},
                        const std::string& extra = "")
      : merged_(root / "merged") {
    for (const char* part : {"lower", "upper", "work", "merged"}) fs::create_directory(root / part);
    const std::string options = "lowerdir=" + (lower.empty() ? root / "lower" : lower).string() +
                                ",upperdir=" + (root / "upper").string() +
                                ",workdir=" + (root / "work").string() + extra;
    mounted_ = mount("overlay", merged_.c_str(), "overlay", 0, options.c_str()) == 0;
  }
  ~OverlayMount() {
    if (mounted_) umount2(merged_.c_str(), MNT_DETACH);
  }
  OverlayMount(const OverlayMount&) = delete;
  OverlayMount& operator=(const OverlayMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path merged_;
  bool mounted_ = false;
};

TEST_F(AsRoot, OverlayAliasIsTheSameFile) {
  OverlayMount overlay(dir_);
  if (!overlay.mounted()) GTEST_SKIP() << "this kernel cannot mount an overlay here";
  write("upper/f", "a hit\nmiss\n");
  struct stat upper {
  }, merged{};
  ASSERT_EQ(stat(path("upper/f").c_str(), &upper), 0);
  ASSERT_EQ(stat(path("merged/f").c_str(), &merged), 0);
  ASSERT_EQ(upper.st_ino, merged.st_ino);
  ASSERT_NE(upper.st_dev, merged.st_dev);
  for (const auto& [source, destination] :
       {std::pair{"upper/f", "merged/f"}, std::pair{"merged/f", "upper/f"}}) {
    const Outcome run = relinx({path(source), path(destination), "hit", "HIT"});
    EXPECT_EQ(run.exit_status, 1) << source << " -> " << destination;
    EXPECT_EQ(run.out, said(messages::kSameFile)) << source << " -> " << destination;
    EXPECT_EQ(read("upper/f"), "a hit\nmiss\n");
  }
}

// The lower layer on a tmpfs, the upper on disk: with xino the overlay
// shows the lower file under its layer's number in the inode's high bits;
// a loop device over the overlay's file has the overlay's inode behind it.
TEST_F(AsRoot, OverlayFileIsTheSameFileAsTheLayersWhateverTheInodes) {
  fs::create_directory(path("tmpfs"));
  if (mount("tmpfs", path("tmpfs").c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "this kernel cannot mount a tmpfs here";
  }
  Mounted tmpfs(path("tmpfs"));
  fs::create_directory(path("tmpfs/low er"));
  const std::string text = image_text(1 << 20);
  std::ofstream(path("tmpfs/low er/f"), std::ios::binary) << text;
  for (const char* xino : {",xino=on", ",xino=off"}) {
    SCOPED_TRACE(xino);
    fs::remove_all(path("upper"));
    fs::remove_all(path("work"));
    OverlayMount overlay(dir_, path("tmpfs/low er"), xino);
    if (!overlay.mounted()) GTEST_SKIP() << "this kernel cannot mount an overlay here";
    const std::string over_file = output_of("losetup -r -f --show '" + path("merged/f") + "'");
    ASSERT_FALSE(over_file.empty()) << "losetup found no free loop device";
    expect_refused({{path("merged/f"), path("tmpfs/low er/f")},
                    {path("tmpfs/low er/f"), path("merged/f")},
                    {over_file, path("tmpfs/low er/f")}});
    shell("losetup -d '" + over_file + "'");
    // A file of the upper layer is another file.
    const Outcome run = relinx({path("merged/f"), path("merged/g"), "KEY 1", "key 1"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read("merged/g").substr(0, 13), "key 12345678\n");
  }
  std::ifstream in(path("tmpfs/low er/f"), std::ios::binary);
  EXPECT_TRUE(same_bytes(std::string(std::istreambuf_iterator<char>(in), {}), text));
}

// bindfs shows a folder's files under a FUSE mount, with their inode
// numbers, sizes and times: the kernel tells nothing of the file beneath.
TEST_F(AsRoot, FuseMirrorIsTheSameFileAsTheFileBeneath) {
  if (!have("bindfs")) GTEST_SKIP() << "bindfs is not installed";
  fs::create_directory(path("real"));
  fs::create_directory(path("mirror"));
  const std::string text = image_text(1 << 20);
  write("real/f", text);
  if (!shell("bindfs '" + path("real") + "' '" + path("mirror") + "' 2>/dev/null")) {
    GTEST_SKIP() << "bindfs cannot mount here (no /dev/fuse?)";
  }
  Mounted mirror(path("mirror"));
  expect_refused({{path("mirror/f"), path("real/f")}, {path("real/f"), path("mirror/f")}});
  // Another file, through the mirror or not, is just a destination.
  Outcome run = relinx({path("real/f"), path("mirror/g"), "KEY 1", "key 1"});
  EXPECT_EQ(run.exit_status, 0);
  run = relinx({path("mirror/f"), path("real/h"), "KEY 1", "key 1"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read("real/g").substr(0, 13), "key 12345678\n");
  EXPECT_EQ(read("real/h").substr(0, 13), "key 12345678\n");
  EXPECT_TRUE(same_bytes(read("real/f"), text));
}

TEST_F(AsRoot, LoopDeviceIsTheSameFileAsTheFileBehindIt) {
  const std::string text = image_text(1 << 20);
  write("image", text);
  LoopDevice device(path("image"));
  LoopDevice second(path("image"));
  ASSERT_FALSE(device.path().empty()) << "losetup found no free loop device";
  ASSERT_FALSE(second.path().empty()) << "losetup found no free loop device";
  // Each way round the source would be emptied or overwritten as it is read.
  const std::pair<std::string, std::string> aliases[] = {{device.path(), path("image")},
                                                         {path("image"), device.path()},
                                                         {device.path(), second.path()},
                                                         {second.path(), device.path()}};
  for (const auto& [source, destination] : aliases) {
    const Outcome run = relinx({source, destination, "KEY", "YYYYYYYYYYYYYYYYYYYY"});
    EXPECT_EQ(run.exit_status, 1) << source << " -> " << destination;
    EXPECT_EQ(run.out, said(messages::kSameFile)) << source << " -> " << destination;
  }
  // The device's bytes are still a source like any other.
  const Outcome run = relinx({device.path(), path("out"), "KEY 1", "key 1"});
  EXPECT_EQ(run.exit_status, 0);
  device.detach();
  second.detach();
  EXPECT_TRUE(same_bytes(read("image"), text));
  EXPECT_EQ(read("out").substr(0, 13), "key 12345678\n");
}

TEST_F(AsRoot, LoopOverALoopIsTheSameFileAsTheFileBeneath) {
  const std::string text = image_text(1 << 20);
  write("image", text);
  LoopDevice lower(path("image"));
  ASSERT_FALSE(lower.path().empty()) << "losetup found no free loop device";
  // The upper device's backing file is the lower device's node, not the image.
  LoopDevice upper(lower.path());
  ASSERT_FALSE(upper.path().empty()) << "losetup found no free loop device";
  expect_refused({{lower.path(), upper.path()},
                  {upper.path(), lower.path()},
                  {path("image"), upper.path()},
                  {upper.path(), path("image")}});
  // Read through both, the image is a source like any other.
  const Outcome run = relinx({upper.path(), path("out"), "KEY 1", "key 1"});
  EXPECT_EQ(run.exit_status, 0);
  upper.detach();
  lower.detach();
  EXPECT_TRUE(same_bytes(read("image"), text));
  EXPECT_EQ(read("out").substr(0, 13), "key 12345678\n");
}

// The source in an ext4 file system whose image is on a loop device: the
// image and the device hold the source's blocks.
TEST_F(AsRoot, ImageOfTheFileSystemThatHoldsTheSourceIsTheSameFile) {
  if (!have("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  ASSERT_TRUE(make_image(kExt4, path("fs.img")));
  LoopMount ext4(kExt4, path("fs.img"), path("m"));
  ASSERT_FALSE(ext4.device().path().empty()) << "losetup found no free loop device";
  if (!ext4.mounted()) GTEST_SKIP() << "this kernel cannot mount an ext4 image here";
  const std::string text = image_text(1 << 20);
  write("m/F", text);
  // A read-only loop device over the file in the image.
  const std::string over_file = output_of("losetup -r -f --show '" + path("m/F") + "'");
  ASSERT_FALSE(over_file.empty()) << "losetup found no free loop device";
  expect_refused({{path("m/F"), path("fs.img")},
                  {path("m/F"), ext4.device().path()},
                  {over_file, path("fs.img")},
                  {over_file, ext4.device().path()},
                  {path("fs.img"), path("m/F")}});
  shell("losetup -d '" + over_file + "'");
  // Another file in the same file system is just a destination.
  const Outcome run = relinx({path("m/F"), path("m/G"), "KEY 1", "key 1"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read("m/G").substr(0, 13), "key 12345678\n");
  EXPECT_TRUE(same_bytes(read("m/F"), text));
  EXPECT_EQ(fs::file_size(path("fs.img")), 16u << 20);
}

// An image of `kind` made and mounted in the test's folder; unmounted, and so
// detached, when it goes.
class ImageMount {
 public:
  ImageMount(const fs::path& root, const ImageKind& kind)
      : image_(root / kind.image), mount_(root / kind.mount) {
    if (!have(kind.mkfs)) {
      why_ = std::string(kind.mkfs) + " (" + kind.package + ") is not installed";
      return;
    }
    fs::create_directory(mount_);
    if (!make_image(kind, image_.string()) || !shell("mount -o loop,noatime '" + image_.string() +
                                                     "' '" + mount_.string() + "' 2>/dev/null")) {
      why_ = std::string("this kernel cannot mount ") + kind.named + " image here";
      return;
    }
    mounted_ = true;
  }
  ~ImageMount() {
    // Lazily, so that a test that failed with a file open still lets go;
    // the loop device goes with the last user of the mount.
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  }
  ImageMount(const ImageMount&) = delete;
  ImageMount& operator=(const ImageMount&) = delete;
  const std::string& why_not() const { return why_; }
  bool mounted() const { return mounted_; }
  std::string image() const { return image_.string(); }
  std::string path(const std::string& name) const { return (mount_ / name).string(); }

 private:
  fs::path image_;
  fs::path mount_;
  bool mounted_ = false;  // true once the mount is made; only then is there one to take down
  std::string why_;       // why there is no mount, when there is none
};

TEST_F(AsRoot, CopyInABtrfsSnapshotIsAnotherFile) {
  ImageMount btrfs(dir_, kBtrfs);
  if (!btrfs.mounted()) GTEST_SKIP() << btrfs.why_not();
  ASSERT_TRUE(shell("btrfs -q subvolume create '" + btrfs.path("live") + "' >/dev/null"));
  std::ofstream(btrfs.path("live/f"), std::ios::binary) << "a hit\nmiss\n";
  ASSERT_TRUE(shell("sync && btrfs -q subvolume snapshot '" + btrfs.path("live") + "' '" +
                    btrfs.path("snap") + "' >/dev/null"));
  struct stat live {
  }, snap{};
  ASSERT_EQ(stat(btrfs.path("live/f").c_str(), &live), 0);
  ASSERT_EQ(stat(btrfs.path("snap/f").c_str(), &snap), 0);
  // What makes it look like an overlay alias: one inode number on two devices.
  ASSERT_EQ(live.st_ino, snap.st_ino);
  ASSERT_NE(live.st_dev, snap.st_dev);
  // Restoring from the snapshot writes a copy of its own.
  const Outcome run = relinx({btrfs.path("snap/f"), btrfs.path("live/f"), "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, said());
  std::ifstream restored(btrfs.path("live/f"), std::ios::binary), kept(btrfs.path("snap/f"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "a HIT\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "a hit\nmiss\n");
}

// The snapshot's copy against its live file seen through a bindfs mirror or
// an overlay: the file beneath is found, and it is another file than the
// copy, though both have one inode number, size and times.
TEST_F(AsRoot, CopyInABtrfsSnapshotIsAnotherFileThroughAMirror) {
  ImageMount btrfs(dir_, kBtrfs);
  if (!btrfs.mounted()) GTEST_SKIP() << btrfs.why_not();
  if (!have("bindfs")) GTEST_SKIP() << "bindfs is not installed";
  ASSERT_TRUE(shell("btrfs -q subvolume create '" + btrfs.path("live") + "' >/dev/null"));
  std::ofstream(btrfs.path("live/f"), std::ios::binary) << "a hit\nmiss\n";
  ASSERT_TRUE(shell("sync && btrfs -q subvolume snapshot '" + btrfs.path("live") + "' '" +
                    btrfs.path("snap") + "' >/dev/null"));
  fs::create_directory(path("mirror"));
  if (!shell("bindfs '" + btrfs.path("live") + "' '" + path("mirror") + "' 2>/dev/null")) {
    GTEST_SKIP() << "bindfs cannot mount here (no /dev/fuse?)";
  }
  Mounted mirror(path("mirror"));
  const Outcome run = relinx({btrfs.path("snap/f"), path("mirror/f"), "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, said());
  std::ifstream restored(btrfs.path("live/f"), std::ios::binary), kept(btrfs.path("snap/f"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "a HIT\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "a hit\nmiss\n");
  // The live file itself, through the mirror, is still refused.
  expect_refused(
      {{btrfs.path("live/f"), path("mirror/f")}, {path("mirror/f"), btrfs.path("live/f")}});
}

// btrfs numbers its files' device apart from the loop device it is on: the
// mount table names that.
TEST_F(AsRoot, ImageOfABtrfsThatHoldsTheSourceIsTheSameFile) {
  ImageMount btrfs(dir_, kBtrfs);
  if (!btrfs.mounted()) GTEST_SKIP() << btrfs.why_not();
  ASSERT_TRUE(shell("btrfs -q subvolume create '" + btrfs.path("live") + "' >/dev/null"));
  const std::string text = image_text(1 << 20);
  for (const char* name : {"f", "live/f"})
    std::ofstream(btrfs.path(name), std::ios::binary) << text;
  expect_refused({{btrfs.path("f"), path("btrfs.img")}, {btrfs.path("live/f"), path("btrfs.img")}});
  EXPECT_EQ(fs::file_size(path("btrfs.img")), 128u << 20);
  std::ifstream in(btrfs.path("live/f"), std::ios::binary);
  EXPECT_TRUE(same_bytes(std::string(std::istreambuf_iterator<char>(in), {}), text));
}

// Overlays the layer lookup must read as overlayfs writes them: lower layers
// in an ext4 image whose names hold a backslash, a colon or a comma; layers
// given relative to the folder the mount was made in; metacopy=on, where the
// upper file holds only the metadata and the data is still the lower one's.
// Each way the overlay's file read, the image must not be written.
TEST_F(AsRoot, OverlayWhoseLayersAreNamedHardIsTheSameFileAsItsImage) {
  ImageMount image(dir_, kExt4);
  if (!image.mounted()) GTEST_SKIP() << image.why_not();
  const std::string text = image_text(1 << 20);
  const std::string size = std::to_string(fs::file_size(image.image()));
  struct Layout {
    const char* lower;    // in the image
    const char* options;  // lowerdir's value as given to mount
    const char* extra;
  };
  const Layout layouts[] = {
      {"l\\b", "LOW/l\\\\b", ""},
      {"l:c", "LOW/l\\:c", ""},
      {"l,d", "LOW/l\\,d", ""},
      {"low", "low", ""},  // relative: mounted from the image's folder
      {"meta", "LOW/meta", ",metacopy=on,redirect_dir=on"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.lower);
    fs::create_directory(image.path(layout.lower));
    std::ofstream(image.path(std::string(layout.lower) + "/f"), std::ios::binary) << text;
    for (const char* part : {"upper", "work", "merged"}) {
      fs::remove_all(path(part));
      fs::create_directory(path(part));
    }
    std::string lower = layout.options;
    if (lower.rfind("LOW/", 0) == 0) lower = image.path(lower.substr(4));
    const bool relative = std::string(layout.options) == "low";
    const std::string options = "lowerdir=" + lower +
                                ",upperdir=" + (relative ? path("upper") : path("upper")) +
                                ",workdir=" + path("work") + layout.extra;
    // A relative layer is resolved against the mounting process's folder.
    const std::string command = std::string("cd '") + image.path("") +
                                "' && mount -t overlay overlay -o '" + options + "' '" +
                                path("merged") + "' 2>/dev/null";
    if (!shell(command)) {
      GTEST_SKIP() << "this kernel cannot mount an overlay with " << layout.options << layout.extra;
    }
    Mounted overlay(path("merged"));
    if (std::string(layout.extra).find("metacopy") != std::string::npos) {
      // A change of owner copies up the metadata only.
      ASSERT_EQ(chown(path("merged/f").c_str(), 1, 1), 0);
    }
    expect_refused({{path("merged/f"), image.image()}, {image.image(), path("merged/f")}});
    if (std::string(layout.extra).find("metacopy") != std::string::npos) {
      // Renamed, the upper file names its data's place in an attribute.
      ASSERT_EQ(rename(path("merged/f").c_str(), path("merged/g").c_str()), 0);
      expect_refused({{path("merged/g"), image.image()}});
    }
    EXPECT_EQ(std::to_string(fs::file_size(image.image())), size);
    std::ifstream in(image.path(std::string(layout.lower) + "/f"), std::ios::binary);
    EXPECT_TRUE(same_bytes(std::string(std::istreambuf_iterator<char>(in), {}), text));
  }
}

// File systems mounted straight from an image, with no loop device: erofs
// from a file (Linux 6.12), fuse2fs and squashfuse. The mount table names
// the image, or nothing the tool can follow: either way a run between a
// file inside and the image is refused.
TEST_F(AsRoot, FileSystemMountedFromAFileIsHeldByThatFile) {
  const std::string text = image_text(1 << 16);
  fs::create_directory(path("tree"));
  write("tree/f", text);
  struct Maker {
    const char* name;
    const char* tool;
    std::string make;   // makes path("img") from path("tree")
    std::string mount;  // mounts it at path("m")
    // Whether the mount table names the image so that it can be found:
    // where not, the file system is not seen through, and no stored file
    // is a destination for a file inside.
    bool named;
  };
  const std::string img = path("img"), m = path("m"), tree = path("tree");
  const Maker makers[] = {
      {"erofs", "mkfs.erofs", "mkfs.erofs '" + img + "' '" + tree + "'", "", true},
      {"fuse2fs", "fuse2fs",
       "truncate -s 8M '" + img + "' && mkfs.ext4 -q -d '" + tree + "' '" + img + "'",
       "fuse2fs '" + img + "' '" + m + "' -o ro,fakeroot", true},
      {"fuse2fs, image named relatively", "fuse2fs",
       "truncate -s 8M '" + img + "' && mkfs.ext4 -q -d '" + tree + "' '" + img + "'",
       "cd '" + dir_.string() + "' && fuse2fs img '" + m + "' -o ro,fakeroot", false},
      {"squashfuse", "squashfuse", "mksquashfs '" + tree + "' '" + img + "' -quiet -noappend",
       "squashfuse '" + img + "' '" + m + "'", false},
      {"squashfuse, image named as fsname", "squashfuse",
       "mksquashfs '" + tree + "' '" + img + "' -quiet -noappend",
       "squashfuse -o fsname='" + img + "' '" + img + "' '" + m + "'", true},
  };
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.name);
    if (!have(maker.tool)) {
      std::printf("skipped %s: %s is not installed\n", maker.name, maker.tool);
      continue;
    }
    fs::remove(img);
    fs::create_directories(m);
    ASSERT_TRUE(shell(maker.make + " >/dev/null 2>&1"));
    bool mounted = false;
    if (maker.mount.empty()) {
      mounted = mount(img.c_str(), m.c_str(), "erofs", MS_RDONLY, nullptr) == 0;
    } else {
      mounted = shell(maker.mount + " >/dev/null 2>&1");
    }
    if (!mounted) {
      std::printf("skipped %s: this kernel cannot mount it here\n", maker.name);
      continue;
    }
    Mounted taken_down(m);
    const std::string before = read("img");
    expect_refused({{path("m/f"), img}});
    EXPECT_TRUE(same_bytes(read("img"), before));
    write("out", "kept\n");
    if (maker.named) {
      // Another file is just a destination.
      const Outcome run = relinx({path("m/f"), path("out"), "KEY 1", "key 1"});
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(read("out").substr(0, 13), "key 12345678\n");
    } else {
      expect_refused({{path("m/f"), path("out")}});
      EXPECT_EQ(read("out"), "kept\n");
    }
  }
}

// A loop device's file known by a name that no longer leads to it: its name
// removed while another link remains, or another file mounted over its
// folder. The device's own word (device and inode) decides, for the device
// and for a file system on it.
TEST_F(AsRoot, LoopDeviceIsTheFileItReadsWhateverItsNameNowLeadsTo) {
  if (!have("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  fs::create_directory(path("d"));
  ASSERT_TRUE(make_image(kExt4, path("d/fs.img")));
  ASSERT_EQ(link(path("d/fs.img").c_str(), path("other-link").c_str()), 0);
  LoopMount ext4(kExt4, path("d/fs.img"), path("m"));
  ASSERT_FALSE(ext4.device().path().empty()) << "losetup found no free loop device";
  if (!ext4.mounted()) GTEST_SKIP() << "this kernel cannot mount an ext4 image here";
  const std::string text = image_text(1 << 20);
  write("m/F", text);
  ASSERT_TRUE(shell("sync"));
  ASSERT_EQ(unlink(path("d/fs.img").c_str()), 0);
  const std::string before = read("other-link");
  expect_refused({{path("m/F"), path("other-link")},
                  {ext4.device().path(), path("other-link")},
                  {path("other-link"), ext4.device().path()}});
  EXPECT_TRUE(same_bytes(read("other-link"), before));
  EXPECT_TRUE(same_bytes(read("m/F"), text));

  // A tmpfs over the folder of another loop's file: the file now at the
  // old name is another, and a destination like any.
  fs::create_directory(path("e"));
  write("e/image", text);
  LoopDevice hidden(path("e/image"));
  ASSERT_FALSE(hidden.path().empty()) << "losetup found no free loop device";
  if (mount("tmpfs", path("e").c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "this kernel cannot mount a tmpfs here";
  }
  Mounted over(path("e"));
  write("e/image", "old name\n");
  const Outcome run = relinx({hidden.path(), path("e/image"), "KEY 1", "key 1"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(read("e/image").substr(0, 13), "key 12345678\n");
}

// No descriptor left for the looks at standard output (`1<>` on the image
// the source lives in, descriptors limited to 4, none inherited beyond the
// three): sysfs cannot be read, and the run must not take that for "apart"
// and write its banner there.
TEST_F(AsRoot, NoDescriptorForTheLooksIsNotApart) {
  if (!have("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  ImageMount image(dir_, kExt4);
  if (!image.mounted()) GTEST_SKIP() << image.why_not();
  std::ofstream(image.path("F"), std::ios::binary) << image_text(1 << 20);
  ASSERT_TRUE(shell("sync"));
  const std::string before = read("fs.img");
  std::vector<std::string> words = {"/bin/sh", "-c",
                                    "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done; "
                                    "exec prlimit --nofile=4 \"$@\" 1<>\"$0\"",
                                    image.image()};
  for (const std::string& word : binary_command()) words.push_back(word);
  for (const std::string& arg :
       {image.path("F"), path("out"), std::string("KEY"), std::string("YYYYYYYYYYYYYYYYYYYY")}) {
    words.push_back(arg);
  }
  const Outcome run = finish(spawn_command(words));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(same_bytes(read("fs.img"), before));
}

// Without /sys (a chroot, a bare container) the loop device beneath the
// source's file system cannot be seen, and without /proc neither can the
// mount table that names an overlay's layers: refused, not taken as apart.
TEST_F(AsRoot, WithoutSysOrProcTheGuardRefusesWhatItCannotSee) {
  if (!have("unshare")) GTEST_SKIP() << "unshare (util-linux) is not installed";
  ImageMount image(dir_, kExt4);
  if (!image.mounted()) GTEST_SKIP() << image.why_not();
  const std::string text = image_text(1 << 20);
  std::ofstream(image.path("F"), std::ios::binary) << text;
  fs::create_directory(image.path("lower"));
  std::ofstream(image.path("lower/f"), std::ios::binary) << text;
  OverlayMount overlay(dir_, image.path("lower"));
  if (!overlay.mounted()) GTEST_SKIP() << "this kernel cannot mount an overlay here";
  ASSERT_TRUE(shell("sync"));
  const std::string before = read("fs.img");
  struct Case {
    const char* hidden;  // unmounted in a mount namespace of the run's own
    std::string source;
  };
  const Case cases[] = {{"/sys", image.path("F")}, {"/proc", path("merged/f")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden);
    const std::string command = std::string("unshare -m --propagation private sh -c 'umount -l ") +
                                c.hidden + " && exec " + binary_shell_command() +
                                " \"$0\" \"$1\" " + "KEY YYYYYYYYYYYYYYYYYYYY' '" + c.source +
                                "' '" + image.image() + "'";
    const std::string said_there = output_of(command + " 2>&1; echo \" status $?\"");
    if (said_there.find("umount") != std::string::npos) {
      GTEST_SKIP() << "cannot unmount " << c.hidden << " in a namespace here: " << said_there;
    }
    EXPECT_NE(said_there.find(messages::kSameFile), std::string::npos) << said_there;
    EXPECT_NE(said_there.find(" status 1"), std::string::npos) << said_there;
    EXPECT_TRUE(same_bytes(read("fs.img"), before));
  }
}

// A stack of loops deeper than the resolver walks: the image at the bottom
// is not seen from the top, and the pair is refused rather than taken as
// apart.
TEST_F(AsRoot, LoopsDeeperThanTheWalkAreRefused) {
  const std::string text = image_text(1 << 16);
  write("image", text);
  std::vector<std::unique_ptr<LoopDevice>> loops;
  std::string below = path("image");
  for (int i = 0; i < 18; ++i) {
    loops.push_back(std::make_unique<LoopDevice>(below));
    if (loops.back()->path().empty()) GTEST_SKIP() << "losetup found no free loop device";
    below = loops.back()->path();
  }
  expect_refused({{below, path("image")}, {path("image"), below}});
  // Detached top first: each holds the one beneath.
  while (!loops.empty()) loops.pop_back();
  EXPECT_TRUE(same_bytes(read("image"), text));
}

// A btrfs over two loop devices, its data mirrored on both: the mount
// table names one, /sys/fs/btrfs lists both.
TEST_F(AsRoot, EveryDeviceOfABtrfsHoldsItsFiles) {
  if (!have("mkfs.btrfs")) GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is not installed";
  ASSERT_TRUE(shell("truncate -s 128M '" + path("a.img") + "' '" + path("b.img") + "'"));
  LoopDevice first(path("a.img"));
  LoopDevice second(path("b.img"));
  ASSERT_FALSE(first.path().empty()) << "losetup found no free loop device";
  ASSERT_FALSE(second.path().empty()) << "losetup found no free loop device";
  fs::create_directory(path("fs"));
  if (!shell("mkfs.btrfs -q -f -d raid1 -m raid1 '" + first.path() + "' '" + second.path() +
             "' >/dev/null 2>&1 && btrfs device scan >/dev/null 2>&1; mount '" + first.path() +
             "' '" + path("fs") + "' 2>/dev/null")) {
    GTEST_SKIP() << "this kernel cannot mount a btrfs over two devices here";
  }
  Mounted mounted(path("fs"));
  const std::string text = image_text(1 << 20);
  write("fs/f", text);
  ASSERT_TRUE(shell("sync"));
  expect_refused({{path("fs/f"), path("b.img")},
                  {path("fs/f"), second.path()},
                  {path("fs/f"), path("a.img")}});
  EXPECT_TRUE(same_bytes(read("fs/f"), text));
}

// Partitions of a loop disk are parts of the disk, not of each other.
TEST_F(AsRoot, PartitionsOfALoopDiskAreApart) {
  if (!have("sfdisk")) GTEST_SKIP() << "sfdisk (fdisk) is not installed";
  ASSERT_TRUE(shell("truncate -s 16M '" + path("disk.img") +
                    "' && printf '1M,4M\\n,4M\\n,4M\\n' "
                    "| sfdisk -q '" +
                    path("disk.img") + "' >/dev/null 2>&1"));
  const std::string disk = output_of("losetup -P -f --show '" + path("disk.img") + "'");
  ASSERT_FALSE(disk.empty()) << "losetup found no free loop device";
  struct Detach {
    std::string device;
    ~Detach() { shell("losetup -d '" + device + "'"); }
  } detach{disk};
  if (have("partx")) shell("partx -a '" + disk + "' >/dev/null 2>&1");
  // Nodes of our own for the partitions, from sysfs: without udev there
  // are none in /dev.
  const std::string name = fs::path(disk).filename().string();
  const std::string p1 = path("p1"), p2 = path("p2"), p3 = path("p3");
  for (const auto& [node, part] : {std::pair{p1, "p1"}, std::pair{p2, "p2"}, std::pair{p3, "p3"}}) {
    const std::string numbers =
        output_of("cat /sys/class/block/" + name + part + "/dev 2>/dev/null");
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) {
      GTEST_SKIP() << "the kernel made no partitions of " << disk;
    }
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)), 0);
  }
  ASSERT_TRUE(shell("printf 'KEY 1\\n' | dd of='" + p2 + "' conv=notrunc status=none"));
  const Outcome run = relinx({p2, p3, "KEY 1", "key 1"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  // The disk holds each partition.
  expect_refused({{p2, disk}, {disk, p3}, {p2, path("disk.img")}});
  // A file on the first partition's file system is apart from the third.
  if (!have("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  fs::create_directory(path("m"));
  if (!shell("mkfs.ext4 -q '" + p1 + "' >/dev/null 2>&1") ||
      mount(p1.c_str(), path("m").c_str(), "ext4", 0, nullptr) != 0) {
    GTEST_SKIP() << "this kernel cannot mount an ext4 on a partition of a loop disk here";
  }
  Mounted mounted(path("m"));
  write("m/f", "KEY 1\n");
  const Outcome across = relinx({path("m/f"), p3, "KEY 1", "key 1"});
  EXPECT_EQ(across.exit_status, 0) << across.out;
  expect_refused({{path("m/f"), p1}, {path("m/f"), disk}});
}

// Runs the binary with standard output sent to the file `out`, as a shell's
// `> out` does (or `>> out` with `append`), under `prefix` (a tracer), with `args`.
Outcome relinx_to_file(const std::string& out, const std::vector<std::string>& prefix,
                       const std::vector<std::string>& args, bool append = false) {
  std::vector<std::string> words = {"/bin/sh", "-c",
                                    append ? "exec \"$@\" >> \"$0\"" : "exec \"$@\" > \"$0\"", out};
  words.insert(words.end(), prefix.begin(), prefix.end());
  for (const std::string& word : binary_command()) words.push_back(word);
  words.insert(words.end(), args.begin(), args.end());
  return finish(spawn_command(words));
}

TEST_F(Aliases, DestinationThatIsStandardOutputKeepsTheMessageAfterTheOutput) {
  const std::string input = many_lines(60000);  // several reads and writes
  write("in", input);
  const std::string expected = rewritten(input);

  // Success: the banner the shell's file took first, then the output.
  Outcome run = relinx_to_file(path("out"), wrapper(), {path("in"), "/dev/stdout", "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(same_bytes(read("out"), said() + expected));

  // A read error part way: whole lines, then the message after them.
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  if (kAddressSanitizer) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  run = relinx_to_file(path("out"),
                       {"strace", "-f", "-qq", "-o", path("trace"), "-P", path("in"), "-e",
                        "trace=read", "-e", "inject=read:error=EIO:when=2+"},
                       {path("in"), "/dev/stdout", "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 1);
  const std::string got = read("out");
  const std::string message = messages::kSourceRead;
  ASSERT_GT(got.size(), message.size());
  EXPECT_EQ(got.substr(got.size() - message.size()), message);
  const std::string output = got.substr(0, got.size() - message.size());
  EXPECT_GT(output.size(), 1000u);
  EXPECT_TRUE(is_line_prefix(output, said() + expected));
}

TEST_F(Aliases, StandardOutputOpenedToAppendIsAppendedTo) {
  const std::string input = many_lines(3000);  // more than one write
  write("in", input);
  const std::string expected = rewritten(input);
  write("log", "kept\n");
  const std::vector<std::string> args = {path("in"), "/dev/stdout", "hit", "HIT"};
  Outcome run = relinx_to_file(path("log"), wrapper(), args, true);
  EXPECT_EQ(run.exit_status, 0);
  // What the file held, then the banner the shell's append put there, then the output.
  EXPECT_TRUE(same_bytes(read("log"), "kept\n" + said() + expected));
  // The destination named by its own path while the shell appends to it.
  write("log", "kept\n");
  run = relinx_to_file(path("log"), wrapper(), {path("in"), path("log"), "hit", "HIT"}, true);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(same_bytes(read("log"), "kept\n" + said() + expected));
  // `>`: the shell emptied the file, and the run does not empty it again.
  write("log", "kept\n");
  run = relinx_to_file(path("log"), wrapper(), args);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(same_bytes(read("log"), said() + expected));
  // A message goes after the appended output.
  write("log", "kept\n");
  run =
      relinx_to_file(path("log"), wrapper(), {path("missing"), "/dev/stdout", "hit", "HIT"}, true);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(read("log"), "kept\n" + said(messages::kSourceOpen));
}

TEST_F(Aliases, NoProgressOverADestinationThatIsTheTerminal) {
  if (!have("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // Standard error and the destination are the same pseudo-terminal.
  const std::string command = binary_shell_command() + " '" + path("fifo") + "' /dev/tty hit HIT";
  const Child child = spawn_command({"script", "-q", "-e", "-c", command, "/dev/null"});
  {
    const int fd = open_fifo(path("fifo"), O_WRONLY);
    ASSERT_GE(fd, 0);
    write_all(fd, "first hit\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    write_all(fd, "second hit\n");
    close(fd);
  }
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.out.find("second HIT"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("relinx: "), std::string::npos) << run.out;
}

// The tool whose Nth look fails, with `args`, standard output sent to
// `output` (appended to, as `>>` does; the test's pipe where empty) and
// standard error to `error`.
Outcome relinx_with_failing_look(unsigned long failing, const std::string& output,
                                 const std::vector<std::string>& args, const std::string& error) {
  std::vector<std::string> words = {"/usr/bin/env", "RELINX_FAIL_LOOK=" + std::to_string(failing)};
  if (!output.empty()) {
    words.insert(words.end(), {"/bin/sh", "-c", "exec \"$@\" >> \"$0\"", output});
  }
  for (const std::string& word : words_of("RELINX_TEST_EMULATOR")) words.push_back(word);
  words.push_back(RELINX_FAULTY_LOOKS_BINARY);
  words.insert(words.end(), args.begin(), args.end());
  return finish(spawn_command(words, error));
}

// `text` without the lines about a file ("relinx: ...") and the count of looks.
std::string fixed_lines(const std::string& text) {
  std::string kept;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("relinx: ", 0) == 0 || line.rfind("relinx-looks: ", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

// Whether a refused run said one thing: the banner and one message, on
// standard output or on standard error, nothing fixed on the other; or,
// where `may_be_silent` (standard output on the source, and standard error
// could not be looked at either, so that neither can be vouched for),
// nothing.
::testing::AssertionResult said_one_thing(const std::string& out, const std::string& err,
                                          bool may_be_silent = false) {
  const std::string fixed_out = fixed_lines(out), fixed_err = fixed_lines(err);
  if (may_be_silent && fixed_out.empty() && fixed_err.empty()) {
    return ::testing::AssertionSuccess();
  }
  const std::string& spoken = fixed_out.empty() ? fixed_err : fixed_out;
  if (!fixed_out.empty() && !fixed_err.empty()) {
    return ::testing::AssertionFailure() << "said on both streams: [" << out << "] [" << err << "]";
  }
  for (const char* message : {messages::kSameFile, messages::kStandardOutputIsSource,
                              messages::kSourceOpen, messages::kDestinationOpen}) {
    if (spoken == said(message)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "said [" << out << "] and [" << err << "]";
}

// The ways the destination can be the source that a failed look is tried on.
enum class FailedLookLayout { standard_output, hard_link, bind_mount, overlay, loop_image };

class FailedLooks : public AsRoot, public ::testing::WithParamInterface<FailedLookLayout> {};

// Each look the guard makes, made to fail in turn (EIO), for each way the
// destination can be the source: the run is refused every time, the source
// keeps its bytes, and it says one thing. A standard output that could not
// be looked at takes nothing: the banner and message go to standard error.
TEST_P(FailedLooks, AFailedLookIsNeverTakenForApart) {
  if (!have("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  const std::string text = image_text(64 << 10);
  fs::create_directory(path("folder"));
  write("folder/src", text);
  ASSERT_EQ(link(path("folder/src").c_str(), path("link").c_str()), 0);
  fs::create_directory(path("bound"));
  if (mount(path("folder").c_str(), path("bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "this kernel cannot make a bind mount here";
  }
  Mounted bound(path("bound"));
  fs::create_directories(path("ov/lower"));
  write("ov/lower/f", text);
  OverlayMount overlay(path("ov"));
  if (!overlay.mounted()) GTEST_SKIP() << "this kernel cannot mount an overlay here";
  ImageMount image(dir_, kExt4);
  if (!image.mounted()) GTEST_SKIP() << image.why_not();
  std::ofstream(image.path("F"), std::ios::binary) << text;
  // Without access times, and with F read once, the image changes only if
  // a run writes it: a run reads the source before it refuses, and the
  // kernel would otherwise note that read in the image.
  ASSERT_TRUE(shell("mount -o remount,noatime '" + image.path("") + "' && cat '" + image.path("F") +
                    "' >/dev/null && sync"));
  const std::string image_before = read("fs.img");

  struct Layout {
    const char* name;
    std::string source, destination;
    std::string output;   // standard output appended to; the test's pipe where empty
    std::string guarded;  // the file that must keep its bytes
  };
  const Layout layouts[] = {
      {"standard output on the source", path("folder/src"), "/dev/stdout", path("folder/src"),
       path("folder/src")},
      {"the destination a hard link", path("folder/src"), path("link"), "", path("folder/src")},
      {"the destination through a bind mount", path("folder/src"), path("bound/src"), "",
       path("folder/src")},
      {"the destination the overlay's lower file", path("ov/merged/f"), path("ov/lower/f"), "",
       path("ov/lower/f")},
      {"the destination the source's image", image.path("F"), image.image(), "", image.image()},
  };
  {
    const Layout& layout = layouts[static_cast<int>(GetParam())];
    SCOPED_TRACE(layout.name);
    const std::string before = layout.guarded == image.image() ? image_before : text;
    const std::vector<std::string> args = {layout.source, layout.destination, "KEY", "K"};
    // Unfailed, to count the looks.
    Outcome run = relinx_with_failing_look(0, layout.output, args, path("err"));
    const std::string counted = read("err");
    const std::size_t at = counted.find("relinx-looks: ");
    ASSERT_NE(at, std::string::npos) << counted;
    const unsigned long looks = std::stoul(counted.substr(at + 14));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(said_one_thing(run.out, counted));
    ASSERT_GT(looks, 3u);
    for (unsigned long failing = 1; failing <= looks; ++failing) {
      SCOPED_TRACE("look " + std::to_string(failing) + " of " + std::to_string(looks));
      run = relinx_with_failing_look(failing, layout.output, args, path("err"));
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_TRUE(said_one_thing(run.out, read("err"), !layout.output.empty()));
      ASSERT_TRUE(same_bytes(read(layout.guarded), before));
    }
  }
}

std::string layout_name(const ::testing::TestParamInfo<FailedLookLayout>& test) {
  const char* const names[] = {"StandardOutputOnTheSource", "HardLink", "BindMount", "Overlay",
                               "LoopImage"};
  return names[static_cast<int>(test.param)];
}

INSTANTIATE_TEST_SUITE_P(EachLayout, FailedLooks,
                         ::testing::Values(FailedLookLayout::standard_output,
                                           FailedLookLayout::hard_link,
                                           FailedLookLayout::bind_mount, FailedLookLayout::overlay,
                                           FailedLookLayout::loop_image),
                         layout_name);

// Runs `script` with sh in a mount namespace of its own, so that whatever it
// mounts goes with it; what it printed, standard error too.
std::string in_own_namespace(const std::string& folder, const std::string& script) {
  const std::string file = folder + "/script.sh";
  std::ofstream(file, std::ios::binary) << script;
  return output_of("unshare -m --propagation private sh '" + file + "' 2>&1");
}

// Lines that make `root` a root the binary runs in: the host's /usr bound
// there, /bin, /lib, /lib64 and /sbin as the host has them (links into
// /usr, or bound), /dev/stdout leading to descriptor 1, the binary at
// /relinx.
std::string root_for_the_binary(const std::string& root) {
  return "mkdir -p '" + root + "/usr' '" + root + "/proc' '" + root + "/dev' '" + root +
         "/old'\n"
         "mount --rbind /usr '" +
         root +
         "/usr'\n"
         "for x in bin lib lib64 sbin; do\n"
         "  if [ -L /$x ]; then ln -sfn \"$(readlink /$x)\" '" +
         root +
         "/'$x;\n"
         "  elif [ -d /$x ]; then mkdir -p '" +
         root + "/'$x && mount --rbind /$x '" + root +
         "/'$x; fi\n"
         "done\n"
         "ln -sfn /proc/self/fd/1 '" +
         root +
         "/dev/stdout'\n"
         "cp '" RELINX_BINARY "' '" +
         root + "/relinx'\n";
}

// The runs each root below must let through, and the one it must refuse.
const char kRunsInsideARoot[] =
    "printf 'KEY 1\\nmiss\\nKEY 2\\n' > /in\n"
    "/relinx /in /out KEY K; echo \"into a new file $?\"\n"
    "/relinx /in /dev/stdout KEY K > /log; echo \"onto standard output $?\"\n"
    "/relinx /in /in KEY K > /dev/null; echo \"onto itself $?\"\n"
    "cat /out /log\n";

void expect_runs_inside_a_root(const std::string& said_there) {
  EXPECT_NE(said_there.find("into a new file 0"), std::string::npos) << said_there;
  EXPECT_NE(said_there.find("onto standard output 0"), std::string::npos) << said_there;
  EXPECT_NE(said_there.find("onto itself 1"), std::string::npos) << said_there;
  // The last line feed is not kept.
  EXPECT_NE(said_there.find("K 1\nK 2\n" + said() + "K 1\nK 2"), std::string::npos) << said_there;
}

// A container's root: an overlay of 70 layers whose names lead nowhere in
// its mount namespace once it has pivoted into it. Its files are its own
// storage, whatever the count of layers.
TEST_F(AsRoot, ContainerRootOfSeventyLayersIsItsOwnStorage) {
  if (!have("unshare")) GTEST_SKIP() << "unshare (util-linux) is not installed";
  if (!words_of("RELINX_TEST_EMULATOR").empty()) GTEST_SKIP() << "the binary needs an emulator";
  const std::string c = path("c");
  std::string layers;
  for (int i = 0; i < 70; ++i) {
    fs::create_directories(c + "/l" + std::to_string(i));
    layers += (i == 0 ? "" : ":") + c + "/l" + std::to_string(i);
  }
  for (const char* part : {"up", "wk", "root"}) fs::create_directories(c + "/" + part);
  const std::string said_there = in_own_namespace(
      dir_.string(),
      "set -e\nmount -t overlay overlay -o 'lowerdir=" + layers + ",upperdir=" + c +
          "/up,workdir=" + c + "/wk' '" + c + "/root' || { echo 'no overlay'; exit 0; }\n" +
          root_for_the_binary(c + "/root") + "cd '" + c +
          "/root'\npivot_root . old\nmount -t proc proc /proc\numount -l /old\nset +e\n" +
          kRunsInsideARoot);
  if (said_there.find("no overlay") != std::string::npos) {
    GTEST_SKIP() << "this kernel cannot mount an overlay of 70 layers here: " << said_there;
  }
  expect_runs_inside_a_root(said_there);
}

// A chroot on a btrfs, /proc and /sys mounted in it: the btrfs's mount is
// outside the root and not in the table there, but the btrfs says which it
// is. A chroot on an ext4 without /sys (how build tools run): the walk
// stops at the file system's device, and two files on it are apart.
TEST_F(AsRoot, ChrootFilesAreSeenThrough) {
  if (!have("unshare") || !have("chroot")) GTEST_SKIP() << "unshare or chroot is not installed";
  if (!words_of("RELINX_TEST_EMULATOR").empty()) GTEST_SKIP() << "the binary needs an emulator";
  struct Root {
    const ImageKind& kind;
    bool sysfs;
  };
  for (const Root& root : {Root{kBtrfs, true}, Root{kExt4, false}}) {
    SCOPED_TRACE(root.kind.type);
    ImageMount image(dir_, root.kind);
    if (!image.mounted()) {
      std::printf("skipped %s: %s\n", root.kind.type, image.why_not().c_str());
      continue;
    }
    const std::string r = image.path("chroot");
    fs::create_directories(r + "/sys");
    const std::string said_there = in_own_namespace(
        dir_.string(),
        "set -e\n" + root_for_the_binary(r) + "mount -t proc proc '" + r + "/proc'\n" +
            (root.sysfs ? "mount -t sysfs sysfs '" + r + "/sys'\n" : "") + "set +e\nchroot '" + r +
            "' /bin/sh -s <<'END'\n" + kRunsInsideARoot + "END\n");
    expect_runs_inside_a_root(said_there);
  }
}

// sshfs, its ssh a program that serves the folder here over SFTP: the
// mount table names a host, and the files are that machine's, storage of
// its own as NFS is. Named after this machine, the mount mirrors the
// folder its path names, and is seen through.
TEST_F(AsRoot, SshfsOfAnotherMachineIsANetworkFileSystem) {
  if (!have("sshfs")) GTEST_SKIP() << "sshfs is not installed";
  const std::string server = "/usr/lib/openssh/sftp-server";
  if (!fs::exists(server)) GTEST_SKIP() << "no " << server << " (openssh-sftp-server)";
  write("ssh", "#!/bin/sh\nexec " + server + "\n");
  fs::permissions(path("ssh"), fs::perms::owner_all);
  fs::create_directories(path("real"));
  const std::string text = "KEY 1\nmiss\nKEY 2\n";
  write("real/in", text);
  write("local", text);
  const auto mount_sshfs = [&](const std::string& host, const std::string& point) {
    fs::create_directories(path(point));
    return shell("sshfs -o ssh_command='" + path("ssh") + "' '" + host + ":" + path("real") +
                 "' '" + path(point) + "' 2>/dev/null");
  };
  if (!mount_sshfs("user@remote.example.org", "remote")) {
    GTEST_SKIP() << "sshfs cannot mount here (no /dev/fuse?)";
  }
  Mounted remote(path("remote"));
  Outcome run = relinx({path("remote/in"), path("out"), "KEY", "K"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(read("out"), "K 1\nK 2\n");
  run = relinx({path("local"), path("remote/new"), "KEY", "K"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(read("real/new"), "K 1\nK 2\n");
  // Standard output and standard error on it.
  EXPECT_EQ(relinx_to_file(path("remote/log"), {}, {path("local"), "/dev/stdout", "KEY", "K"})
                .exit_status,
            0);
  EXPECT_EQ(read("real/log"), said() + "K 1\nK 2\n");
  const Outcome to_error =
      finish(spawn({path("local"), path("out2"), "KEY", "K"}, {}, path("remote/err")));
  EXPECT_EQ(to_error.exit_status, 0) << to_error.out;

  if (!mount_sshfs("localhost", "self")) GTEST_SKIP() << "sshfs cannot mount localhost here";
  Mounted self(path("self"));
  run = relinx({path("real/in"), path("self/in"), "KEY", "K"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kSameFile));
  EXPECT_EQ(read("real/in"), text);
  run = relinx({path("self/in"), path("out3"), "KEY", "K"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
}

// bindfs, standard output's own file written through the mirror: the
// mirror may show the file's size from before the shell's first write for
// a moment; its inode number says which file it shows.
TEST_F(AsRoot, StandardOutputsFileThroughAMirrorIsWrittenThere) {
  if (!have("bindfs")) GTEST_SKIP() << "bindfs is not installed";
  fs::create_directories(path("real"));
  fs::create_directories(path("mirror"));
  write("in", "X 1\nmiss\n");
  write("real/out", "");
  if (!shell("bindfs '" + path("real") + "' '" + path("mirror") + "' 2>/dev/null")) {
    GTEST_SKIP() << "bindfs cannot mount here (no /dev/fuse?)";
  }
  Mounted mirror(path("mirror"));
  // The mirror's view of the empty file, before the shell writes to it.
  ASSERT_EQ(fs::file_size(path("mirror/out")), 0u);
  const std::string command = "{ echo header; " + binary_shell_command() + " '" + path("in") +
                              "' '" + path("mirror/out") + "' X Y; } > '" + path("real/out") +
                              "'; echo \" status $?\"";
  const std::string said_there = output_of(command);
  EXPECT_EQ(said_there, " status 0");
  EXPECT_EQ(read("real/out"), "header\n" + said() + "Y 1\n");
}

// An overlay mounted with its layers named relative to the folder `mount`
// ran in: they are found from the folder above the mount point.
TEST_F(AsRoot, OverlayWithRelativeLayersIsSeenThrough) {
  for (const char* part : {"o/lower", "o/upper", "o/work", "o/merged"}) {
    fs::create_directories(path(part));
  }
  write("o/lower/f", "KEY 1\nmiss\n");
  write("local", "KEY 1\nmiss\n");
  if (!shell("cd '" + path("o") +
             "' && mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged "
             "2>/dev/null")) {
    GTEST_SKIP() << "this kernel cannot mount an overlay here";
  }
  Mounted overlay(path("o/merged"));
  Outcome run = relinx({path("local"), path("o/merged/new"), "KEY", "K"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(read("o/upper/new"), "K 1\n");
  run = relinx({path("o/merged/f"), path("out"), "KEY", "K"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  expect_refused({{path("o/merged/f"), path("o/lower/f")}});
  EXPECT_EQ(read("o/lower/f"), "KEY 1\nmiss\n");
}

// What cannot be seen through is refused with a line on standard error
// that names the file, the layer and what to do.
TEST_F(AsRoot, ARefusalForWantOfALookSaysWhy) {
  if (!have("fuse2fs")) GTEST_SKIP() << "fuse2fs is not installed";
  fs::create_directories(path("tree"));
  write("tree/f", "KEY 1\n");
  fs::create_directories(path("m"));
  ASSERT_TRUE(shell("truncate -s 8M '" + path("img") + "' && mkfs.ext4 -q -d '" + path("tree") +
                    "' '" + path("img") + "' >/dev/null 2>&1"));
  if (!shell("cd '" + dir_.string() + "' && fuse2fs img '" + path("m") +
             "' -o ro,fakeroot >/dev/null 2>&1")) {
    GTEST_SKIP() << "fuse2fs cannot mount here (no /dev/fuse?)";
  }
  Mounted m(path("m"));
  // Standard error a pipe: a stored file could be the source, which is not
  // seen to its end, and would be told nothing.
  const std::string said_there = output_of(binary_shell_command() + " '" + path("m/f") + "' '" +
                                           path("out") + "' KEY K 2>&1; echo \" status $?\"");
  EXPECT_EQ(said_there, said(messages::kSameFile) + "relinx: cannot tell `" + path("m/f") +
                            "` apart from `" + path("out") +
                            "`: it is on a FUSE file system that does not say what it mirrors; "
                            "write through a pipe or to a local file\n status 1");
}

// The destination's folder with the file system mounted from the source
// (an image) bound over it and taken off again, as fast as a thread can,
// while runs make new files there: each is made in the folder that was
// looked at, so none is ever made inside the source's file system,
// whichever way the race goes.
TEST_F(AsRoot, ANewFileIsMadeInTheFolderThatWasLookedAt) {
  ImageMount image(dir_, kExt4);
  if (!image.mounted()) GTEST_SKIP() << image.why_not();
  std::ofstream(image.path("F"), std::ios::binary) << image_text(64 << 10);
  fs::create_directories(path("d"));
  if (mount(image.path("").c_str(), path("d").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "this kernel cannot make a bind mount here";
  }
  umount2(path("d").c_str(), MNT_DETACH);
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> binds{0};
  std::thread racer([&] {
    while (!stop.load()) {
      if (mount(image.path("").c_str(), path("d").c_str(), nullptr, MS_BIND, nullptr) == 0) {
        binds.fetch_add(1);
        umount2(path("d").c_str(), MNT_DETACH);
      }
    }
  });
  int made = 0;
  for (int run = 0; run < 200; ++run) {
    const Outcome outcome =
        relinx({image.image(), path("d/new-" + std::to_string(run)), "KEY", "K"});
    EXPECT_TRUE(outcome.exit_status == 0 || outcome.out == said(messages::kSameFile))
        << outcome.out;
    made += outcome.exit_status == 0;
  }
  stop.store(true);
  racer.join();
  umount2(path("d").c_str(), MNT_DETACH);
  std::printf("%lu binds raced 200 runs, %d of which made their file\n", binds.load(), made);
  std::vector<std::string> made_inside;
  for (const auto& entry : fs::directory_iterator(image.path(""))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("new-", 0) == 0) made_inside.push_back(name);
  }
  EXPECT_TRUE(made_inside.empty())
      << made_inside.size() << " made inside the image, the first " << made_inside.front();
}

}  // namespace
}  // namespace relinx::cli
