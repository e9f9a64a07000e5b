// SPDX-License-Identifier: MIT
// The binary under the limits a system sets: a capped address space, a
// capped data segment, a file-size limit. Each ends with its message and
// exit status 1, or succeeds, and never dies by a signal or an abort.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_support.hpp"

namespace relinx::cli {
namespace {

// This file's own suite, so that a filter or a report names where a test lives.
class Limits : public Cli {};

// The caps below are far smaller than what the sanitizers reserve.
// qemu-user cannot start under them at all: it reserves 128 MiB for its
// translated code, with no option to shrink that.
bool can_cap_memory() {
  return !kAddressSanitizer && !kThreadSanitizer && !wrapped() && !emulated();
}

const std::string kAddressSpace64MiB = "--as=67108864";

// A gigabyte line under a cap of 64 MiB, read and through mapped windows
// (the test binary that always maps): neither grows with the line.
TEST_F(Limits, GigabyteLineUnderAMemoryCap) {
  if (!can_cap_memory()) GTEST_SKIP() << "sanitizers, valgrind, qemu need more address space";
  // A sparse gigabyte of NUL bytes, then the hit: it costs no disk to make.
  const off_t gigabyte = off_t{1} << 30;
  {
    const int fd = open(path("in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "hit tail\n", 9, gigabyte), 9);
    close(fd);
  }
  const std::vector<std::string> args = {path("in"), path("out"), "hit", "HIT!"};
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    std::vector<std::string> words = {"prlimit", kAddressSpace64MiB, "--", RELINX_MAPPED_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    const Outcome run =
        finish(mapped ? spawn_command(words) : spawn_limited({kAddressSpace64MiB}, args));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, said());
    struct stat st {};
    ASSERT_EQ(stat(path("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, gigabyte + 10);
    char tail[12] = {};
    const int fd = open(path("out").c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, tail, 11, gigabyte - 1), 11);
    close(fd);
    EXPECT_EQ(std::string(tail, 11), "\0HIT! tail\n"s);
    fs::remove(path("out"));
  }
}

// Writes `chunks` blocks of 64 KiB of 'a' to `fd`, or until the reader goes.
void write_a_bytes(int fd, std::size_t chunks) {
  const std::string block(1 << 16, 'a');
  for (std::size_t i = 0; i < chunks; ++i) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return;
  }
}

TEST_F(Limits, LongLineFromAPipeNeedsNoMoreMemoryThanOneFromAFile) {
  if (!can_cap_memory()) GTEST_SKIP() << "sanitizers, valgrind, qemu need more address space";
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const Child child =
      spawn_limited({kAddressSpace64MiB}, {path("fifo"), path("out"), "hit", "HIT"});
  const int fd = open_fifo(path("fifo"), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::size_t chunks = 4096;  // a 256 MiB line, four times the cap
  ASSERT_EQ(::write(fd, "first hit\n", 10), 10);
  write_a_bytes(fd, chunks);
  ASSERT_EQ(::write(fd, " hit end\nlast hit\n", 18), 18);
  close(fd);
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, said());
  const std::size_t line = chunks << 16;
  struct stat st {};
  ASSERT_EQ(stat(path("out").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), 10 + line + 9 + 9);
  const int out = open(path("out").c_str(), O_RDONLY);
  char head[12] = {}, tail[20] = {};
  ASSERT_EQ(pread(out, head, 11, 0), 11);
  ASSERT_EQ(pread(out, tail, 19, static_cast<off_t>(10 + line - 1)), 19);
  close(out);
  EXPECT_EQ(std::string(head), "first HIT\na");
  EXPECT_EQ(std::string(tail), "a HIT end\nlast HIT\n");
  // The spill had no name and is gone: only the FIFO and the output are left.
  EXPECT_EQ(entries(), 2u);
  fs::remove(path("out"));
}

TEST_F(Limits, EndlessLineFromAPipeEndsOutOfMemoryWhenTheSpillIsFull) {
  if (!can_cap_memory()) GTEST_SKIP() << "sanitizers, valgrind, qemu need more address space";
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // The file-size limit stands for a full disk under the spill.
  const Child child = spawn_limited({kAddressSpace64MiB, "--fsize=33554432"},
                                    {path("fifo"), path("out"), "x", "y"});
  const int fd = open_fifo(path("fifo"), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string first = "x complete\nno\n";
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  write_a_bytes(fd, std::size_t{1} << 20);  // 64 GiB: far more than it will take
  close(fd);
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kOutOfMemory));
  EXPECT_EQ(read("out"), "y complete\n");
}

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folders a traced run made its unnamed files in, from strace's log of
// openat(..., O_TMPFILE) calls, each with whether it succeeded.
std::vector<std::pair<std::string, bool>> unnamed_files(const std::string& trace) {
  std::vector<std::pair<std::string, bool>> folders;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find("O_TMPFILE") == std::string::npos) continue;
    const std::size_t open_quote = line.find('"');
    const std::size_t close_quote = line.find('"', open_quote + 1);
    const std::size_t equals = line.rfind("= ");
    if (open_quote == std::string::npos || close_quote == std::string::npos) continue;
    folders.emplace_back(line.substr(open_quote + 1, close_quote - open_quote - 1),
                         equals != std::string::npos && line[equals + 2] != '-');
  }
  return folders;
}

// A 3 MiB line from a FIFO spills: where to depends on the destination.
class Spill : public Cli {
 public:
  void SetUp() override {
    Cli::SetUp();
    if (!have("strace")) GTEST_SKIP() << "strace is not installed";
    if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
    if (kAddressSanitizer) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::signal(SIGPIPE, SIG_IGN);
  }

  const std::string line = "first hit\n" + std::string(3 << 20, 'a') + " hit\n";
  const std::string expected = "first HIT\n" + std::string(3 << 20, 'a') + " HIT\n";

  // Runs the binary from a FIFO that carries `line` to `destination`, with
  // standard output sent to `standard_output` as `>` does when one is
  // given; the folders of its unnamed files, the first one first.
  std::vector<std::pair<std::string, bool>> spill_into(const std::string& destination,
                                                       const std::string& standard_output = "") {
    fs::remove(path("fifo"));
    EXPECT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::vector<std::string> prefix;
    if (!standard_output.empty())
      prefix = {"/bin/sh", "-c", "exec \"$@\" > \"$0\"", standard_output};
    for (const char* word : {"strace", "-f", "-qq", "-o"}) prefix.push_back(word);
    for (const std::string& word :
         {path("trace"), std::string("-e"), std::string("trace=openat")}) {
      prefix.push_back(word);
    }
    const Child child = spawn({path("fifo"), destination, "hit", "HIT"}, prefix);
    EXPECT_TRUE(feed_fifo(path("fifo"), line));
    const Outcome run = finish(child);
    EXPECT_EQ(run.exit_status, 0);
    return unnamed_files(path("trace"));
  }
};

TEST_F(Spill, OnDiskWhateverTheDestination) {
  // A tmpfs destination; /dev/shm is one on Linux.
  std::string shm = "/dev/shm/relinx-spill-XXXXXX";
  ASSERT_NE(mkdtemp(shm.data()), nullptr);
  struct Case {
    const char* name;
    std::string destination;
    std::string standard_output;  // where `>` sends it; empty: a pipe
    std::string first_folder;
  };
  std::vector<Case> cases = {
      {"a file on disk", path("out"), "", dir_.string()},
      {"standard output's device", "/dev/null", "", "/var/tmp"},
      {"a file on a tmpfs", shm + "/out", "", "/var/tmp"},
      // Beside the file standard output has open, not in /dev, a devtmpfs.
      {"standard output on a file on disk", "/dev/stdout", path("out"), dir_.string()},
      {"standard output on a file on a tmpfs", "/dev/stdout", shm + "/out", "/var/tmp"},
  };
  // A ramfs is memory too; only root can mount one.
  fs::create_directory(path("ramfs"));
  const bool ramfs = geteuid() == 0 && mount("ramfs", path("ramfs").c_str(), "ramfs", 0, "") == 0;
  struct Unmount {
    bool mounted;
    std::string at;
    ~Unmount() {
      if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{ramfs, path("ramfs")};
  if (ramfs) {
    cases.push_back({"a file on a ramfs", path("ramfs/out"), "", "/var/tmp"});
  } else {
    std::printf("[   NOTE   ] no ramfs case: needs root to mount one\n");
  }
  // A file in `/` itself, whose folder is the one name without a slash
  // before it; where `/` is the kind of storage the test's folder is on.
  const std::string in_root = "/relinx-spill-" + std::to_string(getpid());
  struct Remove {
    std::string file;
    ~Remove() { unlink(file.c_str()); }
  } remove{in_root};
  struct statfs root_fs {
  }, test_fs{};
  // Not under qemu-user, whose sysroot prefix stands for `/`.
  if (geteuid() == 0 && !emulated() && statfs("/", &root_fs) == 0 &&
      statfs(dir_.c_str(), &test_fs) == 0 && root_fs.f_type == test_fs.f_type) {
    cases.push_back({"a file in /", in_root, "", "/"});
  } else {
    std::printf(
        "[   NOTE   ] no case in /: needs root, no emulator, and / on the test folder's kind of "
        "storage\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folders = spill_into(c.destination, c.standard_output);
    // One spill, in the first folder, which can take it: no other is tried.
    ASSERT_EQ(folders.size(), 1u) << "no spill, or more than one folder tried";
    EXPECT_EQ(folders.front().first, c.first_folder);
    EXPECT_TRUE(folders.front().second);
    const std::string written = c.standard_output.empty() ? c.destination : c.standard_output;
    if (written != "/dev/null") {
      const std::string got = contents(written);
      // Through standard output the banner may come first.
      EXPECT_TRUE(got.size() >= expected.size() &&
                  got.compare(got.size() - expected.size(), expected.size(), expected) == 0)
          << got.size() << " bytes";
    }
  }
  fs::remove_all(shm);
}

// A FIFO as the destination, or standard output on one (`> fifo`): its
// folder was not made for output, so the spill goes to /var/tmp and,
// where /var/tmp cannot take it (here a read-only mount in a namespace of
// the run's own), nowhere else: the run ends "Out Of Memory." with the
// lines before the long one written.
TEST_F(Spill, NeverBesideAFifo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (!have("unshare")) GTEST_SKIP() << "unshare (util-linux) is not installed";
  for (const bool through_standard_output : {false, true}) {
    SCOPED_TRACE(through_standard_output ? "/dev/stdout > fifo" : "a FIFO named");
    fs::remove(path("fifo"));
    fs::remove(path("dest"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(path("dest").c_str(), 0600), 0);
    // The FIFO's reader, to its end.
    std::string got;
    std::thread reader([&] {
      const int fd = open_fifo(path("dest"), O_RDONLY);
      if (fd < 0) return;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
      close(fd);
    });
    std::vector<std::string> prefix = {"unshare",
                                       "-m",
                                       "/bin/sh",
                                       "-c",
                                       "mount -t tmpfs -o ro tmpfs /var/tmp && exec \"$@\"" +
                                           std::string(through_standard_output ? " > \"$0\"" : ""),
                                       path("dest")};
    for (const std::string& word :
         {"strace"s, "-f"s, "-qq"s, "-o"s, path("trace"), "-e"s, "trace=openat"s}) {
      prefix.push_back(word);
    }
    const Child child =
        spawn({path("fifo"), through_standard_output ? "/dev/stdout" : path("dest"), "hit", "HIT"},
              prefix);
    // Cut short: the run ends before the long line is all read.
    (void)feed_fifo(path("fifo"), line);
    const Outcome run = finish(child);
    reader.join();
    EXPECT_EQ(run.exit_status, 1);
    const std::vector<std::pair<std::string, bool>> tried = {{"/var/tmp", false}};
    EXPECT_EQ(unnamed_files(path("trace")), tried);
    EXPECT_EQ(through_standard_output ? got : run.out + got,
              through_standard_output ? said() + "first HIT\n" + messages::kOutOfMemory
                                      : said(messages::kOutOfMemory) + "first HIT\n");
  }
}

// A file system on a zram RAM disk is held in memory as a tmpfs is: the
// spill goes to /var/tmp first.
TEST_F(Spill, NotBesideADestinationOnARamDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a zram device and a mount";
  if (!have("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  // A device of our own: one added for the test, else the first that is
  // not set up, taken by setting its size (which fails on one in use).
  int number = -1;
  bool added = false;
  if (std::ifstream add("/sys/class/zram-control/hot_add"); add >> number) added = true;
  for (int candidate = 0; !added && number < 0 && candidate < 16; ++candidate) {
    const std::string folder = "/sys/block/zram" + std::to_string(candidate);
    if (fs::exists(folder) && shell("echo 64M 2>/dev/null > " + folder + "/disksize")) {
      number = candidate;
    }
  }
  if (number < 0) GTEST_SKIP() << "this kernel has no zram device free for the test";
  // Emptied (and removed when added), after the mount below is gone.
  struct Zram {
    int number;
    bool added;
    ~Zram() {
      std::ofstream("/sys/block/zram" + std::to_string(number) + "/reset") << 1;
      if (added) std::ofstream("/sys/class/zram-control/hot_remove") << number;
    }
  } zram{number, added};
  if (added) {
    ASSERT_TRUE(shell("echo 64M > /sys/block/zram" + std::to_string(number) + "/disksize"));
  }
  const std::string device = "/dev/zram" + std::to_string(number);
  ASSERT_TRUE(shell("mkfs.ext4 -q " + device + " >/dev/null 2>&1"));
  fs::create_directory(path("ram"));
  ASSERT_EQ(mount(device.c_str(), path("ram").c_str(), "ext4", 0, nullptr), 0);
  struct Unmount {
    std::string point;
    ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{path("ram")};
  for (const bool through_standard_output : {false, true}) {
    SCOPED_TRACE(through_standard_output ? "/dev/stdout" : "named");
    const auto folders = through_standard_output ? spill_into("/dev/stdout", path("ram/out"))
                                                 : spill_into(path("ram/out"));
    ASSERT_FALSE(folders.empty()) << "no spill was made";
    EXPECT_EQ(folders.front().first, "/var/tmp");
    EXPECT_TRUE(folders.front().second);
  }
}

// Held in memory further down: an overlay whose upper layer (where a file
// made in the overlay goes) is a tmpfs, and a btrfs on a loop device over a
// file in a tmpfs. Every layer of the folder's stack is asked.
TEST_F(Spill, NotBesideADestinationHeldInMemoryBelow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the mounts";
  fs::create_directory(path("ram"));
  if (mount("tmpfs", path("ram").c_str(), "tmpfs", 0, "size=200m") != 0) {
    GTEST_SKIP() << "this kernel cannot mount a tmpfs here";
  }
  struct Unmount {
    std::vector<std::string> points;  // the last mounted first
    ~Unmount() {
      for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }
  } unmount{{path("ram")}};
  struct Case {
    const char* name;
    std::string destination;
  };
  std::vector<Case> cases;
  for (const char* folder : {"lower", "merged", "ram/upper", "ram/work"}) {
    fs::create_directories(path(folder));
  }
  const std::string options = "lowerdir=" + path("lower") + ",upperdir=" + path("ram/upper") +
                              ",workdir=" + path("ram/work");
  if (mount("overlay", path("merged").c_str(), "overlay", 0, options.c_str()) == 0) {
    unmount.points.push_back(path("merged"));
    cases.push_back({"an overlay whose upper layer is a tmpfs", path("merged/out")});
  } else {
    std::printf("[   NOTE   ] no overlay case: this kernel cannot mount one here\n");
  }
  fs::create_directory(path("btrfs"));
  if (have("mkfs.btrfs") &&
      shell("truncate -s 128M '" + path("ram/btrfs.img") + "' && mkfs.btrfs -q '" +
            path("ram/btrfs.img") + "' >/dev/null 2>&1 && mount -o loop '" + path("ram/btrfs.img") +
            "' '" + path("btrfs") + "' 2>/dev/null")) {
    unmount.points.push_back(path("btrfs"));
    cases.push_back({"a btrfs on a loop over a file in a tmpfs", path("btrfs/out")});
  } else {
    std::printf("[   NOTE   ] no btrfs case: mkfs.btrfs or its mount is missing here\n");
  }
  if (cases.empty()) GTEST_SKIP() << "neither an overlay nor a btrfs can be mounted here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folders = spill_into(c.destination);
    ASSERT_FALSE(folders.empty()) << "no spill was made";
    EXPECT_EQ(folders.front().first, "/var/tmp");
    EXPECT_TRUE(folders.front().second);
  }
}

// A cgroup v1 CPU quota and memory limit, set on a cgroup of the test's
// own that the run is moved into: the plan counts one CPU under a quota
// of one (no worker, no thread at all), and keeps its workers within half
// the memory limit, where the system would kill the run, not tell it.
TEST_F(Limits, ACgroupV1QuotaAndMemoryLimitBoundTheWorkers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a cgroup";
  if (wrapped() || emulated()) GTEST_SKIP() << "a wrapper's own memory would count";
  // About 72 MiB, a hit in a thousand lines: many chunks.
  write("in", testing::numbered_lines(4'000'000, 1000, " miss"));
  struct Case {
    const char* name;
    const char* controller;
    std::vector<std::pair<const char*, const char*>> files;
    const char* measured;  // in the relinx-measured line
    const char* workers;   // in the relinx-plan line
  };
  const Case cases[] = {
      {"a quota of one CPU",
       "cpu",
       {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "100000"}},
       " cores=1 ",
       " workers=0 "},
      {"a memory limit of 6 MiB",
       "memory",
       {{"memory.limit_in_bytes", "6291456"}},
       " memory=6291456 ",
       " workers=1 "},
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sanitizer's shadow memory alone passes a few MiB: the limit would
    // kill the run before it planned anything.
    if (c.controller == "memory"s && (kAddressSanitizer || kThreadSanitizer)) {
      std::printf("[   NOTE   ] no %s case: a sanitizer's own memory would count\n", c.name);
      continue;
    }
    const std::string hierarchy = "/sys/fs/cgroup/"s + c.controller;
    if (!fs::exists(hierarchy + "/cgroup.procs") || fs::exists(hierarchy + "/cgroup.controllers")) {
      std::printf("[   NOTE   ] no %s case: no cgroup v1 %s hierarchy here\n", c.name,
                  c.controller);
      continue;
    }
    const std::string group = hierarchy + "/relinx-test-" + std::to_string(getpid());
    if (!fs::create_directory(group)) {
      std::printf("[   NOTE   ] no %s case: cannot make a cgroup here\n", c.name);
      continue;
    }
    // Removed once the run in it is gone, whatever the test found.
    struct Remove {
      std::string group;
      ~Remove() { rmdir(group.c_str()); }
    } remove{group};
    for (const auto& [file, value] : c.files) {
      std::ofstream(group + "/" + file) << value;
    }
    ++tried;
    const Child child =
        spawn_command({"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", group,
                       RELINX_TRACED_BINARY, path("in"), path("out"), "hit", "HIT"},
                      path("stderr"));
    const Outcome run = finish(child);
    EXPECT_EQ(run.exit_status, 0);
    const std::string said = contents(path("stderr"));
    const std::size_t measured = said.find("relinx-measured:");
    const std::size_t plan = said.find("relinx-plan:");
    ASSERT_NE(measured, std::string::npos) << said;
    ASSERT_NE(plan, std::string::npos) << said;
    EXPECT_NE(said.substr(measured, said.find('\n', measured) - measured).find(c.measured),
              std::string::npos)
        << said;
    EXPECT_NE(said.substr(plan, said.find('\n', plan) - plan).find(c.workers), std::string::npos)
        << said;
  }
  if (tried == 0) GTEST_SKIP() << "no cgroup v1 cpu or memory hierarchy to try";
}

// Too few descriptors (`ulimit -n 4`: one beside the standard three) for
// the looks and opens a run makes: one message, the source's open error
// with the system's reason, before anything is opened or made; to a file
// or through standard output's own file.
TEST_F(Limits, TooFewDescriptorsSayOneThing) {
  if (wrapped()) GTEST_SKIP() << "a wrapper needs descriptors of its own";
  // UndefinedBehaviorSanitizer tells readable memory by a pipe: with no
  // descriptor to spare it reports a valid object as a bad one.
  if (kAddressSanitizer || kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
  }
  write("in", "a hit\n");
  const std::string reason = "relinx: cannot open '" + path("in") + "': Too many open files\n";
  for (const bool through_standard_output : {false, true}) {
    SCOPED_TRACE(through_standard_output ? "/dev/stdout > out" : "a file");
    fs::remove(path("out"));
    // Only the standard three open (a test runner may hand down more).
    const std::string closed = "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ";
    const std::vector<std::string> prefix = {
        "/bin/sh", "-c",
        closed + "exec prlimit --nofile=4 -- \"$@\"" + (through_standard_output ? " > \"$0\"" : ""),
        path("out")};
    const Outcome run = finish(
        spawn({path("in"), through_standard_output ? "/dev/stdout" : path("out"), "hit", "HIT"},
              prefix, path("stderr")));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(through_standard_output ? contents(path("out")) : run.out,
              said(messages::kSourceOpen));
    EXPECT_EQ(contents(path("stderr")), reason);
    if (!through_standard_output) {
      EXPECT_FALSE(exists("out"));
    }
    EXPECT_EQ(contents(path("in")), "a hit\n");
  }
}

TEST_F(Limits, FileSizeLimitIsAWriteError) {
  const std::string input = many_lines(60000);  // about 900 KiB of output
  write("in", input);
  const Outcome run = finish(
      spawn_limited({"--fsize=100000"}, {path("in"), path("out"), "hit", "HIT"}, path("stderr")));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kDestinationWrite));
  EXPECT_EQ(read("out"), rewritten(input).substr(0, 100000));
  EXPECT_EQ(read("stderr"), "relinx: cannot write to '" + path("out") + "': File too large\n");
}

// From the first allocation on, every one that fails ends in "Out Of
// Memory." and exit status 1, with nothing on standard error and the
// destination untouched: swept over data-segment limits from where the
// program cannot even be loaded to where it runs.
TEST_F(Limits, EveryAllocationFailureIsOutOfMemory) {
  if (!can_cap_memory()) GTEST_SKIP() << "sanitizers, valgrind, qemu need more memory";
  write("in", "a hit\nb\n");
  int out_of_memory = 0;
  int succeeded = 0;
  for (std::size_t limit = 64 * 1024; limit <= 8 * 1024 * 1024; limit += limit / 8) {
    SCOPED_TRACE("data limit " + std::to_string(limit));
    write("out", "keep\n");
    const std::string cap = std::to_string(limit);
    const Outcome run = finish(spawn_limited(
        {"--data=" + cap + ":" + cap}, {path("in"), path("out"), "hit", "HIT"}, path("stderr")));
    if (run.exit_status == 127 && run.out.empty()) continue;  // the loader gave up first
    EXPECT_EQ(read("stderr"), "");
    if (run.exit_status == 1) {
      ++out_of_memory;
      EXPECT_EQ(run.out, said(messages::kOutOfMemory));
      EXPECT_EQ(read("out"), "keep\n");
    } else {
      ++succeeded;
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.out, said());
      EXPECT_EQ(read("out"), "a HIT\n");
    }
  }
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(succeeded, 0);
}

}  // namespace
}  // namespace relinx::cli
