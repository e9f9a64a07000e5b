// SPDX-License-Identifier: MIT
// The binary against the world outside: injected system-call faults, pipes,
// files that change while read, huge offsets, odd names and permissions.
// Each case states the exit status, the message and what becomes of both
// files.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "cli_support.hpp"
#include "memory_io.hpp"
#include "test_names.hpp"

namespace relinx::cli {
namespace {

// This file's own suite, so that a filter or a report names where a test lives.
class World : public Cli {};

enum class Expect { all, nothing, whole_lines, first_write, all_but_first_byte };

struct Injection {
  const char* name;
  bool on_source;  // the fault hits the source's descriptor, else the destination's
  const char* syscall;
  const char* action;  // what strace does instead of the call
  int exit_status;
  const char* message;
  Expect destination;
  // A second fault in the same run, on the destination's descriptor
  // ("syscall:action"): the first failure is the one reported.
  const char* and_then = nullptr;
};

const Injection kInjections[] = {
    {"first read fails", true, "read", "error=EIO:when=1", 1, messages::kSourceRead,
     Expect::nothing},
    // strace counts calls per thread, and reads of a dense file run on the
    // I/O thread after the first: "every read from the second on" fails the
    // source part way whichever thread reads.
    {"later reads fail", true, "read", "error=EIO:when=2+", 1, messages::kSourceRead,
     Expect::whole_lines},
    {"reads interrupted", true, "read", "error=EINTR:when=1..3", 0, "", Expect::all},
    {"every other read interrupted", true, "read", "error=EINTR:when=1+2", 0, "", Expect::all},
    {"first write fails", false, "write", "error=EIO:when=1", 1, messages::kDestinationWrite,
     Expect::nothing},
    {"disk fills on the second write", false, "write", "error=ENOSPC:when=2", 1,
     messages::kDestinationWrite, Expect::first_write},
    {"writes interrupted", false, "write", "error=EINTR:when=1..3", 0, "", Expect::all},
    // strace skips the call and reports one byte written: the rest must follow from there.
    {"short write", false, "write", "retval=1:when=1", 0, "", Expect::all_but_first_byte},
    {"close fails", false, "close", "error=EIO", 1, messages::kDestinationWrite, Expect::all},
    {"a read fails, then the close", true, "read", "error=EIO:when=2+", 1, messages::kSourceRead,
     Expect::whole_lines, "close:error=EIO"},
};

void PrintTo(const Injection& fault, std::ostream* os) {
  *os << fault.name;
}

class Injected : public Cli, public ::testing::WithParamInterface<Injection> {};

TEST_P(Injected, EndsRightWithTheOutputCorrectUpToTheFault) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  // LeakSanitizer cannot run under ptrace; the other checks still do.
  if (kAddressSanitizer) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  const Injection& fault = GetParam();
  const std::string input = many_lines(60000);  // about 900 KiB
  write("in", input);
  const std::string traced = path(fault.on_source ? "in" : "out");
  std::vector<std::string> strace = {"strace", "-f", "-qq", "-o", path("trace"), "-P", traced};
  std::string syscalls = fault.syscall;
  if (fault.and_then != nullptr) {
    const std::string second = fault.and_then;
    strace.insert(strace.end(), {"-P", path("out"), "-e", "inject=" + second});
    syscalls += "," + second.substr(0, second.find(':'));
  }
  strace.insert(strace.end(),
                {"-e", "trace=" + syscalls, "-e", "inject="s + fault.syscall + ":" + fault.action});
  const Outcome run = finish(spawn({path("in"), path("out"), "hit", "HIT"}, strace));
  EXPECT_EQ(run.exit_status, fault.exit_status);
  EXPECT_EQ(run.out, said(fault.message));
  EXPECT_TRUE(same_bytes(read("in"), input));
  const std::string expected = rewritten(input);
  const std::string got = read("out");
  switch (fault.destination) {
    case Expect::all:
      EXPECT_EQ(got, expected);
      break;
    case Expect::nothing:
      EXPECT_EQ(got, "");
      break;
    case Expect::whole_lines:
      EXPECT_FALSE(got.empty());
      EXPECT_LT(got.size(), expected.size());
      EXPECT_TRUE(is_line_prefix(got, expected));
      break;
    case Expect::first_write: {
      // What the first write carried, from the trace's "write(...) = count".
      const std::string trace = read("trace");
      const std::size_t result = trace.find(") = ");
      ASSERT_NE(result, std::string::npos) << trace;
      const std::size_t first_write = std::stoul(trace.substr(result + 4));
      EXPECT_GT(first_write, 0u);
      EXPECT_EQ(got, expected.substr(0, first_write));
      EXPECT_LT(got.size(), expected.size());
      break;
    }
    case Expect::all_but_first_byte:
      EXPECT_EQ(got, expected.substr(1));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Strace, Injected, ::testing::ValuesIn(kInjections), [](const auto& test) {
  return relinx::testing::as_test_name(test.param.name);
});

// The line about which file and why, for a failure the system gave a
// reason for and for one it gave none: a write that took nothing is a
// write error with no reason, and says no "…: Success". A failed close is
// the destination's.
TEST_F(World, TheReasonLineNamesTheFileOnlyWhenThereIsAReason) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  if (kAddressSanitizer) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  write("in", many_lines(1000));
  const struct {
    const char* name;
    const char* injected;
    const char* message;
    std::string reason_line;
  } cases[] = {
      {"a write that takes nothing", "write:retval=0", messages::kDestinationWrite, ""},
      {"a close that fails", "close:error=EIO", messages::kDestinationWrite,
       "relinx: cannot write to '" + path("out") + "': Input/output error\n"},
      {"a write that fails", "write:error=ENOSPC", messages::kDestinationWrite,
       "relinx: cannot write to '" + path("out") + "': No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string syscall =
        std::string(c.injected).substr(0, std::string(c.injected).find(':'));
    const std::vector<std::string> strace = {"strace",
                                             "-f",
                                             "-qq",
                                             "-o",
                                             "/dev/null",
                                             "-P",
                                             path("out"),
                                             "-e",
                                             "trace=" + syscall,
                                             "-e",
                                             "inject="s + c.injected};
    const Outcome run =
        finish(spawn({path("in"), path("out"), "hit", "HIT"}, strace, path("stderr")));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, said(c.message));
    EXPECT_EQ(read("stderr"), c.reason_line);
  }
}

TEST_F(World, PipeAsSource) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const Child child = spawn({path("fifo"), path("out"), "hit", "HIT"});
  const std::string input = many_lines(50000) + std::string(300000, 'z') + " hit at last";
  EXPECT_TRUE(feed_fifo(path("fifo"), input));
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(same_bytes(read("out"), rewritten(input)));
}

TEST_F(World, SourceThatShrinksOrGrowsWhileReadEndsCleanly) {
  const std::string dense = many_lines(2000000);  // about 30 MiB
  // About 40 MiB with a hit in a thousand lines: cut into chunks, each
  // rewritten on a worker's thread.
  const std::string sparse = testing::numbered_lines(2'400'000, 1000, " miss");
  for (const auto& [input, shrink] : {std::pair{&dense, true}, std::pair{&dense, false},
                                      std::pair{&sparse, true}, std::pair{&sparse, false}}) {
    SCOPED_TRACE(std::string(input == &dense ? "dense, " : "sparse, ") +
                 (shrink ? "shrinks" : "grows"));
    write("in", *input);
    const Child child = spawn({path("in"), path("out"), "hit", "HIT"});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (shrink) {
      fs::resize_file(path("in"), input->size() / 3);
    } else {
      std::ofstream(path("in"), std::ios::binary | std::ios::app) << many_lines(1000);
    }
    const Outcome run = finish(child);
    // Whatever moment the change hit: no crash, and what was written is
    // what the rule gives for what was read.
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1);
    EXPECT_TRUE(run.out == said() || run.out == said(messages::kSourceRead)) << run.out;
    const std::string got = read("out");
    EXPECT_TRUE(is_prefix(got, rewritten(*input + many_lines(1000))));
  }
}

TEST_F(World, LongLineAcrossTheFourGigabyteMark) {
  if (wrapped()) GTEST_SKIP() << "too slow under a wrapper";
  // Sparse: a first line, 4 GiB of NUL bytes without a line feed, then a
  // 70 MiB line that starts below 4 GiB and has its hit above it.
  const off_t four_gib = off_t{4} << 30;
  const off_t mib = off_t{1} << 20;
  {
    const int fd = open(path("in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "first hit\n", 10, 0), 10);
    ASSERT_EQ(pwrite(fd, "\n", 1, four_gib - 50 * mib - 1), 1);
    ASSERT_EQ(pwrite(fd, "hit", 3, four_gib + 10 * mib), 3);
    ASSERT_EQ(pwrite(fd, "\n", 1, four_gib + 20 * mib), 1);
    close(fd);
  }
  const Outcome run = relinx({path("in"), path("out"), "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  struct stat st {};
  ASSERT_EQ(stat(path("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10 + 70 * mib + 1);
  const int fd = open(path("out").c_str(), O_RDONLY);
  char head[10];
  char hit[5];
  ASSERT_EQ(pread(fd, head, 10, 0), 10);
  ASSERT_EQ(pread(fd, hit, 5, 10 + 60 * mib - 1), 5);
  close(fd);
  EXPECT_EQ(std::string(head, 10), "first HIT\n");
  EXPECT_EQ(std::string(hit, 5), "\0HIT\0"s);
}

TEST_F(World, OddNamesAndEmptyArguments) {
  for (const std::string& name :
       std::vector<std::string>{"with space", "-dash", "--", "\xff\xfe-latin1-\xe9"}) {
    write(name, "a hit\n");
    const Outcome run = relinx({path(name), path(name + ".out"), "hit", "HIT"});
    EXPECT_EQ(run.exit_status, 0) << name;
    EXPECT_EQ(read(name + ".out"), "a HIT\n") << name;
  }
  write("in", "ab\nb\n");
  EXPECT_EQ(relinx({path("in"), path("out"), "", ""}).exit_status, 0);
  EXPECT_EQ(read("out"), "ab\nb\n");
  EXPECT_EQ(relinx({path("in"), path("out"), "a", ""}).exit_status, 0);
  EXPECT_EQ(read("out"), "b\n");
  EXPECT_EQ(relinx({"", path("out"), "a", "b"}).out, said(messages::kSourceOpen));
  EXPECT_EQ(relinx({path("in"), "", "a", "b"}).out, said(messages::kDestinationOpen));
}

TEST_F(World, HundredKilobyteTexts) {
  const std::string needle(100 * 1024, 'n');
  const std::string replacement(100 * 1024, 'r');
  write("in", "x" + needle + "y\n" + needle.substr(1) + "\n");
  const Outcome run = relinx({path("in"), path("out"), needle, replacement});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read("out"), "x" + replacement + "y\n");
}

// Feeds a FIFO slowly enough that the run lasts past the progress display's
// first second: one matching line, a pause, then more.
void feed_slowly(const std::string& fifo) {
  const int fd = open_fifo(fifo, O_WRONLY);
  if (fd < 0) return;
  write_all(fd, "first hit\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  write_all(fd, "second hit\n");
  close(fd);
}

TEST_F(World, ProgressShowsOnATerminalAndIsErased) {
  if (!have("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // script runs the command on a pseudo-terminal: standard error is a terminal there.
  const std::string command =
      binary_shell_command() + " '" + path("fifo") + "' '" + path("out") + "' hit HIT";
  const Child child = spawn_command({"script", "-q", "-e", "-c", command, "/dev/null"});
  feed_slowly(path("fifo"));
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 0);
  // Shown at the second read (both lines in), erased at the end.
  EXPECT_NE(run.out.find("\rrelinx: 21 B read, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 line written\x1b[K\r\x1b[K"), std::string::npos) << run.out;
  EXPECT_EQ(read("out"), "first HIT\nsecond HIT\n");
}

TEST_F(World, NothingOnStandardErrorWhenItIsNotATerminal) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const Child child = spawn({path("fifo"), path("out"), "hit", "HIT"}, wrapper(), path("stderr"));
  feed_slowly(path("fifo"));
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, said());
  EXPECT_EQ(read("stderr"), "");
}

// The binary with `args`, its standard error a terminal (a pseudo-terminal's
// far side), standard output a pipe as before. `terminal` is the near side,
// where what the terminal was shown is read.
Child spawn_on_terminal(const std::vector<std::string>& args, int& terminal) {
  check_binary_starts();
  int far = -1;
  if (openpty(&terminal, &far, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  try {
    const Child child =
        spawn_arranged(binary_words(args), [&](posix_spawn_file_actions_t& actions, int out) {
          posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
          posix_spawn_file_actions_adddup2(&actions, out, 1);
          posix_spawn_file_actions_adddup2(&actions, far, 2);
          posix_spawn_file_actions_addclose(&actions, far);
          posix_spawn_file_actions_addclose(&actions, terminal);
        });
    close(far);
    return child;
  } catch (...) {
    close(far);
    throw;
  }
}

// What the terminal was shown once the child is done (its far side closed:
// the read then fails with EIO), its CR LF line ends given back as LF.
std::string shown_on(int terminal) {
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = read(terminal, buf, sizeof buf)) > 0;) text.append(buf, got);
  close(terminal);
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// Standard error is told which file and why (the system's words) after the
// fixed line, terminal or not: a script's log is where its failures are
// read. After the usage line, a person at a terminal is told what the tool
// does; a script is not. Standard output is as it always is.
TEST_F(World, StandardErrorIsToldWhichFileAndWhy) {
  write("in", "a hit\n");
  fs::create_directory(path("folder"));
  const std::string about = messages::kWhatItDoes;
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;
    std::string on_terminal;
  } cases[] = {
      {"missing source",
       {path("missing"), path("out"), "a", "b"},
       messages::kSourceOpen,
       "relinx: cannot open '" + path("missing") + "': No such file or directory\n"},
      {"source is a folder",
       {path("folder"), path("out"), "a", "b"},
       messages::kSourceOpen,
       "relinx: cannot open '" + path("folder") + "': Is a directory\n"},
      {"control bytes in a name",
       {path("new\nline\x1b[2J\x7f\xc2\x9b\x9b\xe9"), path("out"), "a", "b"},
       messages::kSourceOpen,
       "relinx: cannot open '" + path("new?line?[2J????") + "': No such file or directory\n"},
      {"destination folder missing",
       {path("in"), path("missing/out"), "a", "b"},
       messages::kDestinationOpen,
       "relinx: cannot open '" + path("missing/out") +
           "' for writing: No such file or directory\n"},
      {"destination is a folder",
       {path("in"), path("folder"), "a", "b"},
       messages::kDestinationOpen,
       "relinx: cannot open '" + path("folder") + "' for writing: Is a directory\n"},
      {"full disk",
       {path("in"), "/dev/full", "hit", "HIT"},
       messages::kDestinationWrite,
       "relinx: cannot write to '/dev/full': No space left on device\n"},
      {"read fails",
       {"/proc/self/mem", path("out"), "a", "b"},
       messages::kSourceRead,
       "relinx: cannot read '/proc/self/mem': Input/output error\n"},
      {"no arguments", {}, messages::kUsage, about},
      {"one argument", {path("in")}, messages::kUsage, about},
      {"an option's look, with three", {"--help", path("in"), "a"}, messages::kUsage, about},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int terminal = -1;
    const Outcome run = finish(spawn_on_terminal(c.args, terminal));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, said(c.message));
    EXPECT_EQ(shown_on(terminal), c.on_terminal);
    const Outcome logged = finish(spawn(c.args, {}, path("stderr")));
    EXPECT_EQ(logged.exit_status, 1);
    EXPECT_EQ(logged.out, said(c.message));
    EXPECT_EQ(read("stderr"), c.on_terminal == about ? "" : c.on_terminal);
  }
}

// A run that wrote no line is a success that looks like one that did
// nothing: a person at a terminal is told that nothing matched, and where
// the source is a compressed file (a rotated log given by mistake), which
// format it is and the command that reads its lines. A script sees the
// status and standard output as ever, and nothing on standard error.
TEST_F(World, APersonIsToldWhenNothingMatched) {
  const std::string none = messages::kNothingMatched;
  // What the note says for `in` in `format`, read with `decompressor`;
  // `texts` are the last two words as shown.
  const auto compressed = [&](const std::string& in, const char* format, const char* decompressor,
                              const std::string& texts) {
    return "relinx: no line was written, and '" + path(in) + "' is " + format +
           "-compressed: its lines were searched as it stores them. Decompress it into relinx:\n"
           "  " +
           decompressor + " " + path(in) + " | relinx /dev/stdin " + path("out") + " " + texts +
           "\n";
  };
  const std::string junk("\x00\x01\xff\x02 no hit here\n\x03", 18);
  const struct {
    const char* name;
    std::string source;
    std::string search;
    std::string replace;
    std::string on_terminal;
  } cases[] = {
      {"no line matches", "one\ntwo\n", "ERROR", "x", none},
      {"an empty source", "", "ERROR", "x", none},
      {"a line matches", "one ERROR\n", "ERROR", "x", ""},
      {"gzip", "\x1f\x8b\x08" + junk, "ERROR", "x", compressed("in", "gzip", "zcat", "ERROR x")},
      {"bzip2", "BZh9" + junk, "ERROR", "x", compressed("in", "bzip2", "bzcat", "ERROR x")},
      {"xz",
       std::string("\xfd"
                   "7zXZ\0",
                   6) +
           junk,
       "ERROR", "x", compressed("in", "xz", "xzcat", "ERROR x")},
      {"zstd", "\x28\xb5\x2f\xfd" + junk, "ERROR", "x",
       compressed("in", "zstd", "zstdcat", "ERROR x")},
      {"texts a shell must have quoted", "\x1f\x8b" + junk, " ERROR ", "it's [x]",
       compressed("in", "gzip", "zcat", "' ERROR ' 'it'\\''s [x]'")},
      {"a text the terminal would act on, and an empty one", "\x1f\x8b" + junk, "\x1b[2J", "",
       compressed("in", "gzip", "zcat", "searchstring ''")},
      {"BZh not followed by a block size", "BZhx" + junk, "ERROR", "x", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("in", c.source);
    const std::vector<std::string> args = {path("in"), path("out"), c.search, c.replace};
    int terminal = -1;
    const Outcome run = finish(spawn_on_terminal(args, terminal));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, said());
    EXPECT_EQ(shown_on(terminal), c.on_terminal);
    const Outcome logged = finish(spawn(args, {}, path("stderr")));
    EXPECT_EQ(logged.exit_status, 0);
    EXPECT_EQ(logged.out, said());
    EXPECT_EQ(read("stderr"), "");
  }
  // From a pipe, whose first bytes cannot be looked at again: that nothing
  // matched, and no more.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  int terminal = -1;
  const Child child = spawn_on_terminal({path("fifo"), path("out"), "ERROR", "x"}, terminal);
  ASSERT_TRUE(feed_fifo(path("fifo"), "\x1f\x8b" + junk));
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(shown_on(terminal), none);
}

// `--help` and `--version` alone are answered as every tool answers them,
// on standard output with status 0; the banner, first as in every run,
// carries the version. In any other count the words are no option: the
// usage line, or with four arguments a name or a text (Cli.ArgumentsAreTakenAsTheyStand).
TEST_F(World, HelpAndVersionAloneAreAnswered) {
  const struct {
    const char* word;
    const char* said;
  } cases[] = {
      {"--help", messages::kHelp},
      {"--version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    int terminal = -1;
    const Outcome run = finish(spawn_on_terminal({c.word}, terminal));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, said(c.said));
    EXPECT_EQ(shown_on(terminal), "");
    EXPECT_EQ(entries(), 0u);
  }
}

// The first `size` bytes of `file`, or fewer where it is shorter.
std::string head_of(const std::string& file, std::size_t size) {
  std::string bytes(size, '\0');
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return "";
  const ssize_t got = pread(fd, bytes.data(), size, 0);
  close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

// Ctrl-C or a kill part way, while a long line is read from a pipe: the
// process ends by the signal (the shell's 130 or 143), the destination holds
// every line completed before it, whole, and nothing of the long line, and
// no temporary file is left behind. The long line has its hit first, so
// that its start is written before its end is read, and must be taken back;
// or its hit last, so that its start is spilled. A long first line is taken
// back whole: no line of the run's ended before it. Through standard
// output, the take-back stops at the banner, where the run's own writes
// began; after `1<>` over a longer file, the bytes past where the run
// stopped writing are the user's and stay, and so does the file's size.
TEST_F(World, InterruptedRunWritesTheLinesCompletedAndNoTemporaryFile) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string lines = many_lines(100000);
  const std::string hit_first = "hit " + std::string(3 << 20, 'z');
  const std::string hit_last = std::string(3 << 20, 'z') + " hit";
  const std::string none;
  const struct {
    const char* name;
    const std::string& lines;  // the whole lines before the long one
    const std::string& long_line;
    int signal;
    const char* redirect;  // standard output on the destination (`/dev/stdout`); null: named
  } cases[] = {
      {"SIGINT, hit first", lines, hit_first, SIGINT, nullptr},
      {"SIGTERM, hit first", lines, hit_first, SIGTERM, nullptr},
      {"SIGINT, hit last", lines, hit_last, SIGINT, nullptr},
      {"SIGTERM, hit last", lines, hit_last, SIGTERM, nullptr},
      {"SIGINT, a long first line", none, hit_first, SIGINT, nullptr},
      {"SIGINT, hit first, through standard output", lines, hit_first, SIGINT, ">"},
      {"SIGINT, a long first line, through standard output", none, hit_first, SIGINT, ">"},
      {"SIGINT, hit first, over a longer file opened 1<>", lines, hit_first, SIGINT, "1<>"},
      {"SIGINT, hit last, over a longer file opened 1<>", lines, hit_last, SIGINT, "1<>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("fifo"));
    fs::remove(path("out"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const bool over = c.redirect != nullptr && c.redirect == std::string("1<>");
    // What the user had in `out`: longer than all the run writes.
    const std::string user(c.lines.size() + c.long_line.size() + (1 << 20), 'u');
    if (over) write("out", user);
    std::vector<std::string> prefix = wrapper();
    if (c.redirect != nullptr) {
      prefix.insert(prefix.begin(),
                    {"/bin/sh", "-c", "exec \"$@\" "s + c.redirect + " \"$0\"", path("out")});
    }
    const Child child = spawn(
        {path("fifo"), c.redirect != nullptr ? "/dev/stdout" : path("out"), "hit", "HIT"}, prefix);
    const int fd = open_fifo(path("fifo"), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Written whole, so every line was read but for at most a pipe's worth
    // of the long last line; the FIFO stays open: that line is in progress.
    // Stopped once the lines are out (and, with its hit first, the long
    // line's start with them), or after five seconds.
    ASSERT_TRUE(write_all(fd, c.lines + c.long_line));
    const std::string whole = (c.redirect != nullptr ? said() : "") + rewritten(c.lines);
    const std::string wanted = whole + (c.long_line[0] == 'h' ? "H" : "");
    for (int i = 0; i < 500 && head_of(path("out"), wanted.size()) != wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(kill(child.pid, c.signal), 0);
    const int status = wait_for_child(child.pid);
    close(fd);
    close(child.out_fd);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const std::string got = read("out");
    if (over) {
      EXPECT_EQ(got.size(), user.size());
      EXPECT_TRUE(same_bytes(got.substr(0, whole.size()), whole));
      // Past the long line's start, however much of it was written.
      const std::size_t past = whole.size() + c.long_line.size();
      EXPECT_TRUE(same_bytes(got.substr(past), user.substr(past)));
    } else {
      EXPECT_TRUE(same_bytes(got, whole));
    }
    EXPECT_EQ(entries(), 2u) << "only the FIFO and the destination";
  }
}

// The process `parent` started, once it has: 0 when none came within
// five seconds.
pid_t child_of(pid_t parent) {
  const std::string children =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(children);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// A signal that comes once the rewrite is done (here while its last write
// returns) ends the run as the signal would, but takes nothing back: the
// run finished, and its final line, without a line feed, is whole.
TEST_F(World, ASignalAfterTheRewriteKeepsAFinalLineWithoutALineFeed) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  if (kAddressSanitizer) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  write("in", "first hit\nlast hit");
  const std::string expected = "first HIT\nlast HIT";
  // The one write of the output is held for two seconds after it is done.
  const Child child = spawn({path("in"), path("out"), "hit", "HIT"},
                            {"strace", "-f", "-qq", "-o", "/dev/null", "-P", path("out"), "-e",
                             "trace=write", "-e", "inject=write:delay_exit=2000000"});
  for (int i = 0; i < 500 && (!exists("out") || fs::file_size(path("out")) < expected.size());
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fs::file_size(path("out")), expected.size()) << "the output was not written";
  // Asked now: strace's own test children have come and gone.
  const pid_t run = child_of(child.pid);
  ASSERT_NE(run, 0) << "strace started nothing";
  ASSERT_EQ(kill(run, SIGINT), 0) << std::strerror(errno);
  const int status = wait_for_child(child.pid);
  close(child.out_fd);
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(read("out"), expected);
}

// Runs the binary from the FIFO `fifo` into `destination` under `prefix`,
// feeds it `first`, and once its threads are up hands back the child with
// the FIFO's write end still open in `*fifo_fd`.
Child spawn_fed(const std::string& fifo, const std::string& destination, const std::string& first,
                const std::vector<std::string>& prefix, int* fifo_fd) {
  const Child child = spawn({fifo, destination, "hit", "HIT"}, prefix);
  *fifo_fd = open_fifo(fifo, O_WRONLY);
  if (*fifo_fd >= 0) write_all(*fifo_fd, first);
  return child;
}

// The threads of `pid` but its first, once there is one: empty when none
// came within five seconds.
std::vector<pid_t> other_threads(pid_t pid) {
  std::vector<pid_t> threads;
  for (int i = 0; i < 500 && threads.empty(); ++i) {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      const pid_t thread = std::stoi(entry.path().filename().string());
      if (thread != pid) threads.push_back(thread);
    }
    if (threads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return threads;
}

// What a signal does to a run that waits for a pipe, by how it arrives: one
// the caller ignores (a script's background job, nohup) stays ignored and
// the run ends as ever; one that lands on a thread other than the one
// waiting still wakes the wait.
TEST_F(World, ASignalTheCallerIgnoresStaysIgnored) {
  if (wrapped()) GTEST_SKIP() << "the wrapper sets its own signals";
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // As `sh -c 'relinx ... &'` starts it: SIGINT ignored, and SIGTERM by trap.
  const std::vector<std::string> ignoring = {"/bin/sh", "-c", "trap '' INT TERM; exec \"$@\"",
                                             "sh"};
  int fd = -1;
  const Child child = spawn_fed(path("fifo"), path("out"), "first hit\n", ignoring, &fd);
  ASSERT_GE(fd, 0);
  // The banner comes just before the signals would be caught, and the
  // run's threads just after.
  std::string banner(said().size(), '\0');
  ASSERT_EQ(::read(child.out_fd, banner.data(), banner.size()),
            static_cast<ssize_t>(banner.size()));
  other_threads(child.pid);
  for (const int signal : {SIGINT, SIGTERM}) ASSERT_EQ(kill(child.pid, signal), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(write_all(fd, "second hit\n"));
  close(fd);
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(banner + run.out, said());
  EXPECT_EQ(read("out"), "first HIT\nsecond HIT\n");
}

TEST_F(World, ASignalOnAnotherThreadWakesAWaitForAPipe) {
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  // ThreadSanitizer's runtime and qemu-user each have a thread of their
  // own that keeps every signal blocked, and the one signalled may be it.
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's own thread may be the one signalled";
  if (emulated()) GTEST_SKIP() << "the emulator's own thread may be the one signalled";
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  int fd = -1;
  // A pipe's output is written behind, on a thread of its own.
  const Child child = spawn_fed(path("fifo"), path("out"), "first hit\n", {}, &fd);
  ASSERT_GE(fd, 0);
  const std::vector<pid_t> threads = other_threads(child.pid);
  if (threads.empty()) {
    close(fd);
    finish(child);
    GTEST_SKIP() << "this build runs on one thread";
  }
  ASSERT_EQ(syscall(SYS_tgkill, child.pid, threads.front(), SIGTERM), 0);
  // The FIFO stays open and quiet: only the signal can end the wait. A
  // run that missed it is killed at the bound, and fails here.
  const int status = wait_for_child(child.pid, std::chrono::seconds(30));
  close(fd);
  close(child.out_fd);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(read("out"), "first HIT\n");
}

// A second Ctrl-C while the lines completed are still being written, to a
// reader that takes nothing, ends the run at once, as its default action.
TEST_F(World, ASecondCtrlCEndsTheRunAtOnce) {
  std::signal(SIGPIPE, SIG_IGN);
  write("in", many_lines(200000));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const Child child = spawn({path("in"), path("fifo"), "hit", "HIT"});
  // Opened and never read: the run's writes fill the pipe and wait.
  const int fd = open_fifo(path("fifo"), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 500; ++i) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= 65536) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  // Still waiting on the pipe, the run ends only by the second signal.
  const int status = wait_for_child(child.pid, std::chrono::seconds(30));
  close(fd);
  close(child.out_fd);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// Ctrl-C pressed at a terminal during a long run, as a person presses it:
// the run is a session of its own on a pseudo-terminal, all three standard
// streams on it, and the key goes through the terminal's line discipline.
// The progress line is erased (nothing follows the erase), no message is
// shown, the status is SIGINT's, and the destination holds every line
// completed before the key, whole, and nothing of the long line then read.
TEST_F(World, CtrlCAtATerminalLeavesACleanScreenAndWholeLines) {
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  check_binary_starts();
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  int terminal = -1, far = -1;
  char far_name[256] = {};
  ASSERT_EQ(openpty(&terminal, &far, far_name, nullptr, nullptr), 0);
  std::vector<std::string> words = binary_words({path("fifo"), path("out"), "hit", "HIT"});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A new session, which the terminal opened first becomes the controlling
  // terminal of, its process group the terminal's foreground one.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, terminal);
  posix_spawn_file_actions_addclose(&actions, far);
  posix_spawn_file_actions_addopen(&actions, 0, far_name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(rc, 0);
  kill_when_late(pid);
  close(far);
  // The screen as it is drawn, read on a thread of its own so that the
  // terminal never fills.
  std::string screen;
  std::mutex screen_lock;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t got; (got = ::read(terminal, buf, sizeof buf)) > 0;) {
      std::lock_guard<std::mutex> lock(screen_lock);
      screen.append(buf, static_cast<std::size_t>(got));
    }
  });
  const std::string lines = many_lines(100000);
  // Nothing below leaves before the reader is joined: the child is ended
  // instead.
  const int fd = open_fifo(path("fifo"), O_WRONLY);
  EXPECT_GE(fd, 0);
  bool fed = fd >= 0 && write_all(fd, lines + std::string(3 << 20, 'z'));
  EXPECT_TRUE(fed);
  // Pressed once the progress line shows, with the long line in progress:
  // it grows a little at a time, so that the run reads past its first
  // quiet second.
  bool shown = false;
  for (int i = 0; fed && i < 1000 && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fed = write_all(fd, std::string(4096, 'z'));
    std::lock_guard<std::mutex> lock(screen_lock);
    shown = screen.find("\rrelinx: ") != std::string::npos;
  }
  EXPECT_TRUE(shown) << "no progress line within 10 s";
  EXPECT_EQ(::write(terminal, "\x03", 1), 1);
  const int status = wait_for_child(pid);
  if (fd >= 0) close(fd);
  reader.join();
  close(terminal);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(same_bytes(read("out"), rewritten(lines)));
  const std::string erase = "\r\x1b[K";
  ASSERT_GE(screen.size(), erase.size());
  EXPECT_EQ(screen.substr(screen.size() - erase.size()), erase) << screen;
  EXPECT_EQ(screen.find("Error"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("relinx: cannot"), std::string::npos) << screen;
}

// A file read (or mapped) into a destination whose reader is slow, stopped
// part way: the lines before the stop, whole, and the signal's status.
TEST_F(World, InterruptedFileRunWritesWholeLines) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string input = many_lines(400000);  // about 6 MiB of output
  write("in", input);
  for (const char* binary : {RELINX_BINARY, RELINX_MAPPED_BINARY}) {
    SCOPED_TRACE(binary);
    fs::remove(path("fifo"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::vector<std::string> words = wrapper();
    for (const std::string& word : emulator()) words.push_back(word);
    words.insert(words.end(), {binary, path("in"), path("fifo"), "hit", "HIT"});
    const Child child = spawn_command(words);
    const int fd = open_fifo(path("fifo"), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[4096];
    bool stopped = false;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
      if (!stopped && got.size() > 1000000) {
        ASSERT_EQ(kill(child.pid, SIGTERM), 0);
        stopped = true;
      }
      if (!stopped) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close(fd);
    const int status = wait_for_child(child.pid);
    close(child.out_fd);
    ASSERT_TRUE(stopped);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const std::string expected = rewritten(input);
    EXPECT_LT(got.size(), expected.size());
    EXPECT_TRUE(is_line_prefix(got, expected));
  }
}

// Root ignores permissions: these run as the unprivileged user `nobody`.
class AsNobody : public Cli {
 public:
  void SetUp() override {
    Cli::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    if (!have("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    fs::permissions(dir_, fs::perms(0755));
  }
  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> prefix = {"setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups"};
    for (const std::string& word : wrapper()) prefix.push_back(word);
    return finish(spawn(args, prefix));
  }
};

TEST_F(AsNobody, ReadOnlyFolderOrFileIsADestinationOpenError) {
  write("in", "a hit\n");
  fs::create_directory(path("ro"));
  fs::permissions(path("ro"), fs::perms(0555));
  write("locked", "keep\n");
  fs::permissions(path("locked"), fs::perms(0444));
  for (const std::string& destination : {path("ro/out"), path("locked")}) {
    const Outcome outcome = run({path("in"), destination, "hit", "HIT"});
    EXPECT_EQ(outcome.exit_status, 1) << destination;
    EXPECT_EQ(outcome.out, said(messages::kDestinationOpen)) << destination;
  }
  EXPECT_FALSE(exists("ro/out"));
  EXPECT_EQ(read("locked"), "keep\n");
}

// A destination that may be written in a folder that may not: the spill of
// a long line from a pipe cannot go beside it and goes to /var/tmp.
TEST_F(AsNobody, SpillFallsBackWhereTheDestinationFolderIsReadOnly) {
  std::signal(SIGPIPE, SIG_IGN);
  fs::create_directory(path("ro"));
  write("ro/out", "keep\n");
  fs::permissions(path("ro/out"), fs::perms(0666));
  fs::permissions(path("ro"), fs::perms(0555));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
  fs::permissions(path("fifo"), fs::perms(0666));
  const std::string line = "first hit\n" + std::string(3 << 20, 'a') + " hit\n";
  std::vector<std::string> prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& word : wrapper()) prefix.push_back(word);
  const Child child = spawn({path("fifo"), path("ro/out"), "hit", "HIT"}, prefix);
  EXPECT_TRUE(feed_fifo(path("fifo"), line));
  const Outcome outcome = finish(child);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, said());
  EXPECT_TRUE(
      testing::same_bytes(read("ro/out"), "first HIT\n" + std::string(3 << 20, 'a') + " HIT\n"));
}

// A destination that may be written and not read (mode 0200, as its
// owner): Ctrl-C while a long line with an early hit is written still takes
// that line's start back, from the run's own count of what it wrote, where
// the file cannot be read back to find the last line feed.
TEST_F(AsNobody, InterruptedRunTakesBackTheLineInProgressFromAWriteOnlyFile) {
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
  fs::permissions(path("fifo"), fs::perms(0666));
  write("out", "");
  ASSERT_EQ(chown(path("out").c_str(), 65534, 65534), 0);
  fs::permissions(path("out"), fs::perms(0200));
  std::vector<std::string> prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& word : wrapper()) prefix.push_back(word);
  const Child child = spawn({path("fifo"), path("out"), "Y", "Y"}, prefix);
  const int fd = open_fifo(path("fifo"), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string whole = "first Y line\n";
  ASSERT_TRUE(write_all(fd, whole + "long Y " + std::string(3 << 20, 'z')));
  // Stopped once the long line's start is out, or after five seconds.
  for (int i = 0; i < 500 && fs::file_size(path("out")) <= whole.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  const int status = wait_for_child(child.pid);
  close(fd);
  close(child.out_fd);
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  fs::permissions(path("out"), fs::perms(0600));
  EXPECT_TRUE(same_bytes(read("out"), whole));
}

// As root, opening a read-only source for writing succeeds and the check
// after opening catches it; as anyone else only the look before opening
// can tell the user what is wrong.
TEST_F(AsNobody, ReadOnlySourceNamedAsTheDestinationIsTheSameFile) {
  write("in", "a hit\n");
  fs::permissions(path("in"), fs::perms(0444));
  fs::create_symlink(path("in"), path("link"));
  for (const std::string& destination : {path("in"), (dir_ / "." / "in").string(), path("link")}) {
    const Outcome outcome = run({path("in"), destination, "hit", "HIT"});
    EXPECT_EQ(outcome.exit_status, 1) << destination;
    EXPECT_EQ(outcome.out, said(messages::kSameFile)) << destination;
  }
  EXPECT_EQ(read("in"), "a hit\n");
}

}  // namespace
}  // namespace relinx::cli
