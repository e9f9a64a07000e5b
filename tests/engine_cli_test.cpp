// SPDX-License-Identifier: MIT
// The engine's promises seen from outside: every buffer a run may need is
// had before the destination is emptied, and a mapped source cut short
// under the tool ends the run cleanly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "cli_support.hpp"
#include "platform/cores.hpp"

namespace relinx::cli {
namespace {

// This file's own suite, so that a filter or a report names where a test lives.
class Engine : public Cli {};

// qemu-user cannot start under them at all: it reserves 128 MiB for its
// translated code, with no option to shrink that.
bool can_cap_memory() {
  return !kAddressSanitizer && !kThreadSanitizer && !wrapped() && !emulated();
}

// A short hit, a 3 MiB line whose only hit is at its end (its start must be
// copied back, or for a pipe held and spilled), and another short hit.
std::string long_line_input() {
  return "short X\n" + std::string(3 << 20, 'a') + "X tail\nshort2 X\n";
}

std::string long_line_output() {
  return "short Y\n" + std::string(3 << 20, 'a') + "Y tail\nshort2 Y\n";
}

// Swept over caps (prlimit's `limit`: --as, --data) from where the program
// cannot start to where it runs: each run succeeds or says "Out Of Memory."
// with the destination as it was, never a destination emptied by a run that
// then ran out. The input is `copies` of the long-line input in a row.
void sweep_memory_caps(Cli& cli, const std::string& binary, const std::string& limit,
                       bool from_pipe, int copies = 1) {
  std::string input;
  std::string expected;
  for (int i = 0; i < copies; ++i) {
    input += long_line_input();
    expected += long_line_output();
  }
  cli.write("in", input);
  int out_of_memory = 0;
  int succeeded = 0;
  // A data segment of 64 KiB is too little for the runtime; an address space
  // of 2 MiB too little for the loader.
  for (std::size_t kib = limit == "--data" ? 64 : 2048; kib <= 12288; kib += 80) {
    SCOPED_TRACE(limit + " " + std::to_string(kib) + " KiB" + (from_pipe ? ", pipe" : ""));
    cli.write("out", "KEEP\n");
    const std::string command = (from_pipe ? "cat '" + cli.path("in") + "' | " : "") + "prlimit " +
                                limit + "=" + std::to_string(kib * 1024) + " -- '" + binary + "' " +
                                (from_pipe ? "/dev/stdin" : "'" + cli.path("in") + "'") + " '" +
                                cli.path("out") + "' X Y";
    const Outcome run = finish(spawn_command({"sh", "-c", command}, cli.path("stderr")));
    if (run.out.empty()) continue;  // the loader or the runtime gave up before main
    if (run.exit_status == 1 && run.out == said(messages::kOutOfMemory)) {
      ++out_of_memory;
      EXPECT_EQ(cli.read("out"), "KEEP\n");
    } else {
      ++succeeded;
      EXPECT_EQ(run.exit_status, 0) << run.out;
      EXPECT_EQ(run.out, said());
      EXPECT_TRUE(testing::same_bytes(cli.read("out"), expected))
          << "output of " << cli.read("out").size() << " bytes";
    }
  }
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(succeeded, 0);
}

TEST_F(Engine, LongLineFromAFileHasItsMemoryBeforeTheDestinationIsEmptied) {
  if (!can_cap_memory()) GTEST_SKIP() << "sanitizers, valgrind, qemu need more address space";
  sweep_memory_caps(*this, RELINX_BINARY, "--as", false);
}

TEST_F(Engine, LongLineFromAPipeHasItsMemoryBeforeTheDestinationIsEmptied) {
  if (!can_cap_memory()) GTEST_SKIP() << "sanitizers, valgrind, qemu need more address space";
  sweep_memory_caps(*this, RELINX_BINARY, "--as", true);
}

// The same for a file scanned through mapped windows: the windows, the
// one mapped ahead and its populating thread take address space after the
// destination is opened, and a window that cannot be mapped is read
// instead. Two copies make two windows, so that the second is mapped ahead.
TEST_F(Engine, LongLineFromAMappedFileHasItsMemoryBeforeTheDestinationIsEmptied) {
  if (!can_cap_memory()) GTEST_SKIP() << "sanitizers, valgrind, qemu need more address space";
  sweep_memory_caps(*this, RELINX_MAPPED_BINARY, "--as", false, 2);
  sweep_memory_caps(*this, RELINX_MAPPED_BINARY, "--data", false, 2);
}

// The mapped binary with `args`, as the tests run the tool (under the
// wrapper and the emulator, if any).
Child spawn_mapped(const std::vector<std::string>& args) {
  std::vector<std::string> words = wrapper();
  for (const std::string& word : emulator()) words.push_back(word);
  words.push_back(RELINX_MAPPED_BINARY);
  words.insert(words.end(), args.begin(), args.end());
  return spawn_command(words);
}

// The plan each kind of run gets, as the traced build says it on standard
// error, with what it was decided from.
TEST_F(Engine, TracedBinarySaysThePlanOfEachRun) {
  if (wrapped() || emulated()) GTEST_SKIP() << "the traced binary runs as built, unwrapped";
  std::string sparse;
  for (std::size_t i = 0; sparse.size() < (std::size_t{40} << 20); ++i) {
    sparse += i % 2000 == 0 ? "a line with a hit\n" : "a line without one, of some length\n";
  }
  write("sparse", sparse);
  write("dense", std::string(std::size_t{33} << 20, 'x') + "\n");
  shell("mkfifo '" + path("fifo") + "'");
  struct Case {
    const char* name;
    std::string command;   // a shell line, TRACED standing for the traced binary
    std::string measured;  // what the plan was decided from
    std::string plan;
    std::string fallback;  // empty: none
  };
  const std::string out = "'" + path("out") + "'";
  // A file of many chunks, a worker a core but the writer's; one core, no
  // thread at all.
  const std::size_t cores = usable_cores();
  const std::string chunked =
      cores == 1 ? "helper=none workers=0"
                 : "helper=chunks workers=" + std::to_string(std::min<std::size_t>(cores - 1, 15)) +
                       " chunk=1048576";
  const std::string behind = cores == 1 ? "helper=none workers=0" : "helper=write-behind workers=0";
  const Case cases[] = {
      {"a big sparse file is read in chunks", "TRACED '" + path("sparse") + "' " + out + " hit HIT",
       "offsets=readable probe=none", "strategy=read why=only-way " + chunked, ""},
      {"a big file of one long line is read in chunks too",
       "TRACED '" + path("dense") + "' " + out + " x y", "offsets=readable probe=none",
       "strategy=read why=only-way " + chunked, ""},
      {"an empty needle is never cut", "TRACED '" + path("sparse") + "' " + out + " '' '> '",
       "offsets=unknown", "needle=every-line strategy=read why=only-way " + behind, ""},
      {"told to map, a file is mapped whatever its size",
       "RELINX_WAY=mapped TRACED '" + path("sparse") + "' " + out + " hit HIT", "probe=none",
       "strategy=mapped why=told " + behind, ""},
      {"told to read, a file too small to map is read anyway",
       "RELINX_WAY=read TRACED '" + path("sparse") + "' " + out + " hit HIT", "probe=none",
       "strategy=read why=only-way " + chunked, ""},
      {"a pipe is a stream written behind",
       "TRACED '" + path("fifo") + "' " + out + " hit HIT & printf 'hit\\n' > '" + path("fifo") +
           "'; wait",
       "size=0", "strategy=stream why=only-way " + behind + " chunk=0 keep=2097152", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = c.command;
    command.replace(command.find("TRACED"), 6, "'" RELINX_TRACED_BINARY "'");
    ASSERT_TRUE(shell("{ " + command + "; } >/dev/null 2>'" + path("said") + "'"));
    const std::string said = read("said");
    EXPECT_NE(said.find("relinx-plan: "), std::string::npos) << said;
    EXPECT_NE(said.find("relinx-measured: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.measured), std::string::npos) << said;
    EXPECT_NE(said.find(c.plan), std::string::npos) << said;
    if (c.fallback.empty()) {
      EXPECT_EQ(said.find("relinx-fallback: "), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("relinx-fallback: " + c.fallback), std::string::npos) << said;
    }
  }
}

// A file of several 4 MiB windows scanned in place: each window after the
// first is mapped and populated ahead while the one before is scanned, and
// reaches back into it for the line the engine keeps. Lines cross every
// window's edge; one line is longer than a window, its hit at its end (its
// start is read again); the long needle's tail is kept across the edges.
TEST_F(Engine, MappedFileOfManyWindowsIsRewrittenWhole) {
  std::string input;
  for (std::size_t i = 0; input.size() < (std::size_t{7} << 20); ++i) {
    input += "line " + std::to_string(i) + (i % 997 == 0 ? " hit\n" : " miss\n");
  }
  input += std::string(std::size_t{5} << 20, 'x') + " hit at the end of a long line\n";
  const std::string long_needle = std::string(40000, 'y') + "!";
  for (std::size_t i = 0; input.size() < (std::size_t{14} << 20); ++i) {
    input += i % 5 == 0 ? std::string(45000, 'y') + "! a long hit\n"
                        : "line " + std::to_string(i) + " hit\n";
  }
  input += "last line hit, no line feed";
  write("in", input);
  struct Case {
    const char* name;
    std::string search;
    std::string replace;
  };
  const Case cases[] = {
      {"few hits, then every line", "hit", "HIT!"},
      {"every line but the long one, in place", "line", "LINE"},
      {"a needle longer than a page", long_needle, "<y>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = finish(spawn_mapped({path("in"), path("out"), c.search, c.replace}));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, said());
    const std::string expected = testing::reference_rewrite(input, c.search, c.replace);
    const std::string out = read("out");
    EXPECT_TRUE(testing::same_bytes(out, expected));
  }
}

// A window populated ahead that the kernel could not populate: strace fails
// the populating thread's second madvise (its first is let through, as is
// the engine's own, the first window's), which covers the third window of
// a 10 MiB file. What the error says is what populating in line would
// have said: the file cut short is a read error, no memory falls back to
// reading, a kernel without MADV_POPULATE_READ faults the pages in. The
// failure is also held for a second, so that the engine reaches that
// window while it is still being populated: it must wait for the outcome.
TEST_F(Engine, WindowThatCannotBePopulatedAheadEndsAsInLine) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (wrapped()) GTEST_SKIP() << "already run under a wrapper";
  if (emulated()) GTEST_SKIP() << "strace would fail the emulator's own madvise";
  if (kAddressSanitizer || kThreadSanitizer) GTEST_SKIP() << "the sanitizers call madvise too";
  const std::string input = many_lines(600000);
  write("in", input);
  const std::string expected = rewritten(input);
  struct Case {
    const char* injected;
    bool read_error;
  };
  for (const Case c : {Case{"error=EFAULT", true}, Case{"error=EFAULT:delay_exit=1000000", true},
                       Case{"error=ENOMEM", false}, Case{"error=EINVAL", false}}) {
    SCOPED_TRACE(c.injected);
    const Outcome run =
        finish(spawn_command({"strace", "-f", "-o", "/dev/null", "-e", "trace=madvise", "-e",
                              "inject=madvise:" + std::string(c.injected) + ":when=2+",
                              RELINX_MAPPED_BINARY, path("in"), path("out"), "hit", "HIT"}));
    const std::string out = read("out");
    if (c.read_error) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.out, said(messages::kSourceRead));
      EXPECT_TRUE(is_line_prefix(out, expected) && out.size() < expected.size())
          << out.size() << " bytes written";
    } else {
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.out, said());
      EXPECT_TRUE(testing::same_bytes(out, expected));
    }
  }
}

// The mapped binary with `args` under strace, its first madvise (the
// engine's populate of the first window) held for two seconds after it
// returns: long enough to change the file under the run.
Child spawn_mapped_held(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"strace",
                                    "-f",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "trace=madvise",
                                    "-e",
                                    "inject=madvise:delay_exit=2000000:when=1",
                                    RELINX_MAPPED_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return spawn_command(words);
}

// Whether the mapped binary can be held under strace here.
std::string why_mapped_cannot_be_held() {
  if (!have("strace")) return "strace is not installed";
  if (wrapped()) return "already run under a wrapper";
  if (emulated()) return "strace would delay the emulator's own first madvise";
  // Their runtimes call madvise themselves, so the delay would land there.
  if (kAddressSanitizer || kThreadSanitizer) return "the sanitizers call madvise too";
  return "";
}

// The rewrite of the lines of `input` that end before byte `cut`.
std::string lines_before(const std::string& input, std::size_t cut, const std::string& search) {
  return testing::reference_rewrite(input.substr(0, input.rfind('\n', cut - 1) + 1), search, "HIT");
}

// The file cut short while the tool has it mapped: the next access to the
// vanished bytes raises SIGBUS, which must end the run as a read error,
// with every line completed before the cut written and nothing the file
// did not hold. Cut in the window being scanned (the run then reaches the
// cut), or in the one after it, which is being populated ahead on the
// mapping's own thread: its populating fails, yet the lines in it before
// the cut are the file's all the same and are written.
TEST_F(Engine, MappedFileCutShortUnderTheToolIsAReadError) {
  if (const std::string why = why_mapped_cannot_be_held(); !why.empty()) GTEST_SKIP() << why;
  const std::string input = many_lines(600000);  // about 10 MiB: three windows
  write("in", input);
  for (const std::size_t cut : {(std::size_t{1} << 20) + 123, (std::size_t{5} << 20) + 123}) {
    for (const char* search : {"hit", "line 4"}) {  // every line rewritten, a few
      SCOPED_TRACE(std::string(search) + ", cut at " + std::to_string(cut));
      ASSERT_EQ(truncate(path("in").c_str(), 0), 0);
      write("in", input);
      const Child child = spawn_mapped_held({path("in"), path("out"), search, "HIT"});
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      ASSERT_EQ(truncate(path("in").c_str(), static_cast<off_t>(cut)), 0);
      const Outcome run = finish(child);
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.out, said(messages::kSourceRead));
      const std::string out = read("out");
      EXPECT_TRUE(same_bytes(out, lines_before(input, cut, search)))
          << out.size() << " bytes written";
    }
  }
}

// The same with lines longer than the output buffer, each written as it is
// read: a cut in the window populated ahead still keeps every line that
// ended before it, the one just before the cut included; of the line the
// cut falls in, what was streamed before the fault may stay.
TEST_F(Engine, MappedFileOfLongLinesCutShortKeepsTheLinesBeforeTheCut) {
  if (const std::string why = why_mapped_cannot_be_held(); !why.empty()) GTEST_SKIP() << why;
  const std::size_t line = std::size_t{3} << 20;  // longer than the 2 MiB output buffer
  std::string input;
  for (const char fill : {'a', 'b', 'c', 'd'})
    input += " hit " + std::string(line - 6, fill) + "\n";
  const std::string expected = testing::reference_rewrite(input, "hit", "HIT");
  // In the second window, just past the end of the second line.
  const std::size_t cut = 2 * line + 100;
  write("in", input);
  const Child child = spawn_mapped_held({path("in"), path("out"), "hit", "HIT"});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(truncate(path("in").c_str(), static_cast<off_t>(cut)), 0);
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kSourceRead));
  const std::string out = read("out");
  EXPECT_TRUE(is_prefix(out, expected.substr(0, cut))) << out.size() << " bytes written";
  EXPECT_GE(out.size(), lines_before(input, cut, "hit").size()) << out.size() << " bytes written";
}

// The same with SIGBUS blocked by the parent, as a blocked signal stays
// blocked across exec: the fault must still end in the message, not kill
// the run with signal 7.
TEST_F(Engine, MappedFileCutShortWithSigbusBlockedByTheParentIsAReadError) {
  if (const std::string why = why_mapped_cannot_be_held(); !why.empty()) GTEST_SKIP() << why;
  const std::string input = many_lines(600000);
  write("in", input);
  const std::size_t cut = (std::size_t{1} << 20) + 123;
  sigset_t bus, before;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &bus, &before), 0);
  const Child child = spawn_mapped_held({path("in"), path("out"), "hit", "HIT"});
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(truncate(path("in").c_str(), static_cast<off_t>(cut)), 0);
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kSourceRead));
  EXPECT_TRUE(same_bytes(read("out"), lines_before(input, cut, "hit")));
}

// A log that grows while the tool has it mapped: its last line, without a
// line feed when the run began, is completed, and lines are added after it.
// A read would see them; the mapped run must too, measuring the file again
// when it reaches the size it had, rather than cutting that line.
TEST_F(Engine, MappedFileThatGrowsUnderTheToolIsReadToItsNewEnd) {
  if (const std::string why = why_mapped_cannot_be_held(); !why.empty()) GTEST_SKIP() << why;
  const std::string before = many_lines(400000) + "last hit, still being";
  const std::string more = " written\nand one more hit\n";
  write("in", before);
  const Child child = spawn_mapped_held({path("in"), path("out"), "hit", "HIT"});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  {
    std::ofstream log(path("in"), std::ios::binary | std::ios::app);
    log << more;
  }
  const Outcome run = finish(child);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, said());
  EXPECT_TRUE(same_bytes(read("out"), testing::reference_rewrite(before + more, "hit", "HIT")));
}

std::string utf16_le(std::u16string_view units) {
  return "\xff\xfe" + testing::bytes_of(units, true);
}
std::string utf16_be(std::u16string_view units) {
  return "\xfe\xff" + testing::bytes_of(units, false);
}

// A source that begins with a UTF-16 mark, from a file and from a pipe
// (`cat in | relinx /dev/stdin`, whose first bytes are the mark): the
// texts typed as UTF-8 are matched as its units, and the destination is
// UTF-16 of its byte order, its mark first, or empty when no line matched.
TEST_F(Engine, Utf16SourceIsRewrittenInItsOwnEncoding) {
  const std::u16string long_line = std::u16string(std::size_t{3} << 20, u'\x010a');
  const struct {
    const char* name;
    std::string input;
    std::string search;
    std::string replace;
    std::string expected;
  } cases[] = {
      {"little-endian, CR LF kept", utf16_le(u"a hit\r\nb\r\nhit c\r\n"), "hit", "HIT",
       utf16_le(u"a HIT\r\nHIT c\r\n")},
      {"big-endian", utf16_be(u"a hit\nb\n"), "hit", "HIT", utf16_be(u"a HIT\n")},
      {"surrogate pairs", utf16_le(u"😀 hit\nno\n"), "😀", "𝄞", utf16_le(u"𝄞 hit\n")},
      {"an unpaired surrogate", utf16_be(u"\xD83D hit\n"), "hit", "!", utf16_be(u"\xD83D !\n")},
      {"only the mark", "\xff\xfe", "hit", "HIT", ""},
      {"no line matched", utf16_le(u"a\nb\n"), "hit", "HIT", ""},
      {"an odd byte count", utf16_le(u"x\nlast hit") + "\x41", "hit", "HIT",
       utf16_le(u"last HIT") + "\x41"},
      {"every line", utf16_le(u"a\nb"), "", "> ", utf16_le(u"> a\n> b")},
      // Each unit of the 3 MiB line holds a 0x0A byte, none a line end.
      {"a long line, its hit at its end", utf16_le(u"hit 1\n" + long_line + u"hit\nhit 2\n"), "hit",
       "HIT", utf16_le(u"HIT 1\n" + long_line + u"HIT\nHIT 2\n")},
  };
  write("KEEP", "");
  for (const auto& c : cases) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pipe ? ", from a pipe" : ", from a file"));
      write("in", c.input);
      const Outcome run =
          pipe ? finish(spawn_command(
                     {"sh", "-c",
                      "cat \"$1\" | " + binary_shell_command() + " /dev/stdin \"$2\" \"$3\" \"$4\"",
                      "sh", path("in"), path("out"), c.search, c.replace}))
               : relinx({path("in"), path("out"), c.search, c.replace});
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.out, said());
      EXPECT_TRUE(same_bytes(read("out"), c.expected));
    }
  }
}

// Texts that are not UTF-8 (a Latin-1 é) cannot be matched as UTF-16: a
// file's run is refused before the destination is made; a pipe shows its
// mark only once read, after the destination was emptied.
TEST_F(Engine, Utf16SourceRefusesTextsThatAreNotUtf8) {
  write("in", utf16_le(u"café\n"));
  write("out", "KEEP\n");
  Outcome run = relinx({path("in"), path("out"), "caf\xe9", "x"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kTextNotUnicode));
  EXPECT_EQ(read("out"), "KEEP\n");
  run = finish(spawn_command(
      {"sh", "-c", "cat \"$1\" | " + binary_shell_command() + " /dev/stdin \"$2\" x \"$3\"", "sh",
       path("in"), path("out"), "\xff"}));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, said(messages::kTextNotUnicode));
  EXPECT_EQ(read("out"), "");
}

// Stopped while a long UTF-16 line with an early hit is written as it is
// read: the destination keeps its lines whole, found by their U+000A
// units. The long line's units each hold a 0x0A byte: taken back to the
// last such byte, the output would end in half a unit of that line.
TEST_F(Engine, InterruptedUtf16RunKeepsWholeLines) {
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const Child child = spawn({path("fifo"), path("out"), "hit", "HIT"});
  const int fd = open_fifo(path("fifo"), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string whole = utf16_le(u"hit 1\nhit 2\n");
  ASSERT_TRUE(
      write_all(fd, whole + testing::bytes_of(u"hit " + std::u16string(1 << 20, u'\x010a'), true)));
  const std::string rewritten_lines = utf16_le(u"HIT 1\nHIT 2\n");
  for (int i = 0; i < 500 && (!exists("out") ||
                              fs::file_size(path("out")) < rewritten_lines.size() + (1 << 20));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  const int status = wait_for_child(child.pid);
  close(fd);
  close(child.out_fd);
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << status;
  EXPECT_TRUE(same_bytes(read("out"), rewritten_lines));
}

}  // namespace
}  // namespace relinx::cli
