// SPDX-License-Identifier: MIT
// The built binary end to end: exit status, exact standard output, and what
// happens to both files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_support.hpp"

namespace relinx::cli {
namespace {

TEST_F(Cli, RewritesMatchingLinesAndSaysOnlyTheBanner) {
  write("in", "a ERROR one\nfine\nERROR two ERROR\nlast ERROR");
  const Outcome run = relinx({path("in"), path("out"), "ERROR", "[E]"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, said());
  EXPECT_EQ(read("out"), "a [E] one\n[E] two ERROR\nlast [E]");
  EXPECT_EQ(read("in"), "a ERROR one\nfine\nERROR two ERROR\nlast ERROR");
}

TEST_F(Cli, WrongArgumentCountsPrintUsageAndTouchNothing) {
  write("in", "x\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {path("in")},
                                               {path("in"), path("out"), "x"},
                                               {path("in"), path("out"), "x", "y", "z"}}) {
    const Outcome run = relinx(args);
    EXPECT_EQ(run.exit_status, 1) << args.size() << " arguments";
    EXPECT_EQ(run.out, said(messages::kUsage)) << args.size() << " arguments";
  }
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Cli, ArgumentsAreTakenAsTheyStand) {
  write("-in", "--help me\n%s\n");
  const Outcome run = relinx({path("-in"), path("-out"), "--help", "%s"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read("-out"), "%s me\n");
}

TEST_F(Cli, NoMatchLeavesAnEmptiedDestination) {
  write("in", "nothing here\n");
  write("out", "old content\n");
  EXPECT_EQ(relinx({path("in"), path("out"), "absent", "x"}).exit_status, 0);
  EXPECT_TRUE(exists("out"));
  EXPECT_EQ(read("out"), "");
}

TEST_F(Cli, NewDestinationGetsTheUsualPermissions) {
  write("in", "a\n");
  const mode_t old_mask = umask(027);
  const Outcome run = relinx({path("in"), path("out"), "a", "b"});
  umask(old_mask);
  ASSERT_EQ(run.exit_status, 0);
  struct stat st {};
  ASSERT_EQ(stat(path("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Cli, UnreadableSourcesLeaveTheDestinationAlone) {
  fs::create_directory(path("folder"));
  write("out", "keep me\n");
  for (const std::string& source : {path("missing"), path("folder")}) {
    const Outcome run = relinx({source, path("out"), "a", "b"});
    EXPECT_EQ(run.exit_status, 1) << source;
    EXPECT_EQ(run.out, said(messages::kSourceOpen)) << source;
    EXPECT_EQ(read("out"), "keep me\n");
    const Outcome fresh = relinx({source, path("new"), "a", "b"});
    EXPECT_EQ(fresh.exit_status, 1);
    EXPECT_FALSE(exists("new")) << source;
  }
}

TEST_F(Cli, DestinationThatCannotBeOpened) {
  write("in", "a\n");
  fs::create_directory(path("folder"));
  for (const std::string& destination : {path("folder"), path("missing/out")}) {
    const Outcome run = relinx({path("in"), destination, "a", "b"});
    EXPECT_EQ(run.exit_status, 1) << destination;
    EXPECT_EQ(run.out, said(messages::kDestinationOpen)) << destination;
  }
}

TEST_F(Cli, RefusesTheSourceAsDestinationUnderAnyName) {
  write("in", "a\nb\n");
  fs::create_symlink(path("in"), path("link"));
  fs::create_hard_link(path("in"), path("hard"));
  for (const std::string& destination :
       {path("in"), (dir_ / "." / "in").string(), path("link"), path("hard")}) {
    const Outcome run = relinx({path("in"), destination, "a", "x"});
    EXPECT_EQ(run.exit_status, 1) << destination;
    EXPECT_EQ(run.out, said(messages::kSameFile)) << destination;
    EXPECT_EQ(read("in"), "a\nb\n") << destination;
  }
}

TEST_F(Cli, FullDiskIsAWriteError) {
  write("in", "a\n");
  const Outcome run = relinx({path("in"), "/dev/full", "a", "b"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kDestinationWrite));
}

TEST_F(Cli, ReadFailureIsReported) {
  // Reading a process's own memory from address 0 fails with EIO.
  write("out", "old\n");
  const Outcome run = relinx({"/proc/self/mem", path("out"), "a", "b"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kSourceRead));
  // Opened, so emptied; nothing was read, so nothing written.
  EXPECT_EQ(read("out"), "");
}

// A reader that went away ends the run with status 1 and the fixed line,
// but quietly on standard error, as grep and cat end: the reader chose it.
TEST_F(Cli, DestinationPipeWhoseReaderLeftIsAWriteErrorNotASignal) {
  // Far more output than a pipe holds, so that a write must meet the closed end.
  write("in", testing::numbered_lines(20000));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const Child child = spawn({path("in"), path("fifo"), "hit", "HIT"}, wrapper(), path("stderr"));
  const int reader = open_fifo(path("fifo"), O_RDONLY);
  ASSERT_GE(reader, 0);
  close(reader);
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kDestinationWrite));
  EXPECT_EQ(read("stderr"), "");
}

// The same through standard output, as a pipeline has it: `| head`.
TEST_F(Cli, StandardOutputPipeWhoseReaderLeftSaysNothing) {
  write("in", testing::numbered_lines(20000));
  ASSERT_TRUE(shell("{ " + binary_shell_command() + " '" + path("in") +
                    "' /dev/stdout hit HIT 2>'" + path("stderr") + "'; echo $? >'" +
                    path("status") + "'; } | head -n 1 >/dev/null"));
  EXPECT_EQ(read("status"), "1\n");
  EXPECT_EQ(read("stderr"), "");
}

TEST_F(Cli, BinaryBytesAndLongLinesPassThroughExactly) {
  const std::string line = std::string(3 << 20, '\0') + "\xff hit \r\n";
  write("in", "no\n" + line + "tail hit");
  ASSERT_EQ(relinx({path("in"), path("out"), "hit", "\x01"}).exit_status, 0);
  EXPECT_TRUE(same_bytes(read("out"), std::string(3 << 20, '\0') + "\xff \x01 \r\ntail \x01"));
}

// A new destination inside a file system mounted from the source is refused
// from its folder, before it is made: making it would write the image.
TEST_F(Cli, NewDestinationInsideTheSourcesFileSystemIsNeverMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an image";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  if (!have("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  ASSERT_TRUE(
      shell("truncate -s 16M '" + path("fs.img") + "' && mkfs.ext4 -q '" + path("fs.img") + "'"));
  fs::create_directory(path("m"));
  if (!shell("mount -o loop '" + path("fs.img") + "' '" + path("m") + "' 2>/dev/null")) {
    GTEST_SKIP() << "this kernel cannot mount an image on a loop device here";
  }
  // Unmounted (and its loop device detached) whatever the test did.
  struct Unmount {
    std::string at;
    ~Unmount() { shell("umount '" + at + "'"); }
  } unmount{path("m")};
  fs::create_directory(path("m/sub"));
  ASSERT_TRUE(shell("sync"));
  write("other", "a hit\n");
  // A dangling link whose target would be made inside the mount.
  fs::create_symlink(path("m/sub/linked"), path("link"));
  const std::string image_before = read("fs.img");
  for (const std::string& destination : {path("m/sub/new"), path("link")}) {
    SCOPED_TRACE(destination);
    const Outcome run = relinx({path("fs.img"), destination, "a", "b"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, said(messages::kSameFile));
  }
  EXPECT_FALSE(exists("m/sub/new"));
  EXPECT_FALSE(exists("m/sub/linked"));
  ASSERT_TRUE(shell("sync"));
  EXPECT_TRUE(read("fs.img") == image_before) << "the image changed";
  // Another source may make it.
  const Outcome other = relinx({path("other"), path("m/sub/new"), "hit", "HIT"});
  EXPECT_EQ(other.exit_status, 0);
  EXPECT_EQ(read("m/sub/new"), "a HIT\n");
}

}  // namespace
}  // namespace relinx::cli
