// SPDX-License-Identifier: MIT
// The destination as another name for the source, or for standard output,
// or for the terminal: devices, FIFOs, overlay mounts. The source must come
// through untouched, and the output whole.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "cli_support.hpp"
#include "platform/file_io.hpp"

namespace relinx::cli {
namespace {

// What `command` prints, its last line feed dropped.
std::string output_of(const std::string& command) {
  std::string text;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buf[256];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, got);
    pclose(pipe);
  }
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
  EXPECT_EQ(read("image"), text);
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
  bool out_of_memory = false;
  const auto source = open_source_file(device.path().c_str(), out_of_memory);
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->can_reread());
  EXPECT_EQ(source->size(), 16 * mib);
  const Outcome run = relinx({device.path(), path("out"), "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read("out"), "first HIT\n" + std::string(12 * mib, 'z') + "HIT\n");
}

TEST_F(Cli, SameFifoAsSourceAndDestinationIsRefused) {
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // Without the guard the run would wait for ever on its own write end.
  std::vector<std::string> prefix = {"timeout", "20"};
  for (const std::string& word : wrapper()) prefix.push_back(word);
  const Child child = spawn({path("fifo"), path("fifo"), "hit", "HIT"}, prefix);
  const int fd = open(path("fifo").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  (void)::write(fd, "a hit\n", 6);
  close(fd);
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kSameFile));
}

// An overlay mount over folders of the test's own, unmounted when it goes.
class OverlayMount {
 public:
  explicit OverlayMount(const fs::path& root) : merged_(root / "merged") {
    for (const char* part : {"lower", "upper", "work", "merged"}) fs::create_directory(root / part);
    const std::string options = "lowerdir=" + (root / "lower").string() +
                                ",upperdir=" + (root / "upper").string() +
                                ",workdir=" + (root / "work").string();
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
  EXPECT_EQ(read("image"), text);
  EXPECT_EQ(read("out").substr(0, 13), "key 12345678\n");
}

// A btrfs file system on a loop device, mounted in the test's folder;
// unmounted and detached when it goes.
class BtrfsMount {
 public:
  explicit BtrfsMount(const fs::path& root) : image_(root / "btrfs.img"), mount_(root / "fs") {
    if (!have("mkfs.btrfs")) {
      why_ = "mkfs.btrfs (btrfs-progs) is not installed";
      return;
    }
    fs::create_directory(mount_);
    if (!shell("truncate -s 128M '" + image_.string() + "' && mkfs.btrfs -q '" + image_.string() +
               "' >/dev/null 2>&1") ||
        !shell("mount -o loop '" + image_.string() + "' '" + mount_.string() + "' 2>/dev/null")) {
      why_ = "this kernel cannot mount a btrfs image here";
      return;
    }
    mounted_ = true;
  }
  ~BtrfsMount() {
    // Lazily, so that a test that failed with a file open still lets go;
    // the loop device goes with the last user of the mount.
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  }
  BtrfsMount(const BtrfsMount&) = delete;
  BtrfsMount& operator=(const BtrfsMount&) = delete;
  const std::string& why_not() const { return why_; }
  bool mounted() const { return mounted_; }
  std::string path(const std::string& name) const { return (mount_ / name).string(); }

 private:
  fs::path image_;
  fs::path mount_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(AsRoot, CopyInABtrfsSnapshotIsAnotherFile) {
  BtrfsMount btrfs(dir_);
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

TEST_F(Cli, DestinationThatIsStandardOutputKeepsTheMessageAfterTheOutput) {
  const std::string input = many_lines(60000);  // several reads and writes
  write("in", input);
  const std::string expected = rewritten(input);

  // Success: the output alone (the banner was emptied away with the file).
  Outcome run = relinx_to_file(path("out"), wrapper(), {path("in"), "/dev/stdout", "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read("out"), expected);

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
  EXPECT_TRUE(is_line_prefix(output, expected));
}

TEST_F(Cli, StandardOutputOpenedToAppendIsAppendedTo) {
  const std::string input = many_lines(3000);  // more than one write
  write("in", input);
  const std::string expected = rewritten(input);
  write("log", "kept\n");
  const std::vector<std::string> args = {path("in"), "/dev/stdout", "hit", "HIT"};
  Outcome run = relinx_to_file(path("log"), wrapper(), args, true);
  EXPECT_EQ(run.exit_status, 0);
  // What the file held, then the banner the shell's append put there, then the output.
  EXPECT_EQ(read("log"), "kept\n" + said() + expected);
  // The destination named by its own path while the shell appends to it.
  write("log", "kept\n");
  run = relinx_to_file(path("log"), wrapper(), {path("in"), path("log"), "hit", "HIT"}, true);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read("log"), "kept\n" + said() + expected);
  // `>` is as before: the shell emptied the file, the run empties it again.
  write("log", "kept\n");
  run = relinx_to_file(path("log"), wrapper(), args);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read("log"), expected);
  // A message goes after the appended output.
  write("log", "kept\n");
  run =
      relinx_to_file(path("log"), wrapper(), {path("missing"), "/dev/stdout", "hit", "HIT"}, true);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(read("log"), "kept\n" + said(messages::kSourceOpen));
}

TEST_F(Cli, NoProgressOverADestinationThatIsTheTerminal) {
  if (!have("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // Standard error and the destination are the same pseudo-terminal.
  const std::string command = binary_shell_command() + " '" + path("fifo") + "' /dev/tty hit HIT";
  const Child child = spawn_command({"script", "-q", "-e", "-c", command, "/dev/null"});
  {
    std::ofstream out(path("fifo"), std::ios::binary);
    out << "first hit\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    out << "second hit\n" << std::flush;
  }
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.out.find("second HIT"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("relinx: "), std::string::npos) << run.out;
}

}  // namespace
}  // namespace relinx::cli
