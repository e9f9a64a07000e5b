// SPDX-License-Identifier: MIT
// Standard output as the shell opened it: a destination that is the file
// standard output has open is written through it, after what the script
// wrote before and before what it writes after; standard output open on
// the source takes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include "cli_support.hpp"

namespace relinx::cli {
namespace {

class StandardOutput : public Cli {
 public:
  // Runs `script` with /bin/sh in the test's folder, where `relinx` runs
  // the binary (under the wrapper, if any); standard error goes to `err`.
  Outcome sh(const std::string& script) const {
    std::string binary;
    for (const std::string& word : wrapper()) binary += "'" + word + "' ";
    binary += binary_shell_command();
    const std::string command =
        "cd '" + dir_.string() + "' && relinx() { " + binary + " \"$@\"; } && " + script;
    return finish(spawn_command({"/bin/sh", "-c", command}, path("err")));
  }
};

// Every line matches: the output is several writes.
const std::string kInput = many_lines(30000);

TEST_F(StandardOutput, DestinationThatIsStandardOutputIsWrittenWhereTheShellIs) {
  write("in", kInput);
  const std::string lines = said() + rewritten(kInput);
  const std::string old_bytes(lines.size() + 1000, 'o');
  struct Case {
    const char* name;
    std::string before;  // what `out` held before the script
    std::string script;
    std::string expected;  // what `out` holds after it
  };
  const Case cases[] = {
      {"> out, /dev/stdout", "stale\n",
       "{ echo header; relinx in /dev/stdout hit HIT; echo footer; } > out",
       "header\n" + lines + "footer\n"},
      {"> out, its own path", "stale\n",
       "{ echo header; relinx in out hit HIT; echo footer; } > out",
       "header\n" + lines + "footer\n"},
      {"> out, /dev/fd/1", "stale\n",
       "{ echo header; relinx in /dev/fd/1 hit HIT; echo footer; } > out",
       "header\n" + lines + "footer\n"},
      {">> out, /dev/stdout", "kept\n",
       "{ echo header; relinx in /dev/stdout hit HIT; echo footer; } >> out",
       "kept\nheader\n" + lines + "footer\n"},
      {">> out, its own path", "kept\n",
       "{ echo header; relinx in out hit HIT; echo footer; } >> out",
       "kept\nheader\n" + lines + "footer\n"},
      // Opened to read and write, not emptied: written over from the start,
      // what lies beyond the output left as it was.
      {"1<> out, /dev/stdout", old_bytes,
       "{ echo header; relinx in /dev/stdout hit HIT; echo footer; } 1<> out",
       "header\n" + lines + "footer\n" +
           old_bytes.substr(("header\n" + lines + "footer\n").size())},
      {"1<> out, its own path", old_bytes,
       "{ echo header; relinx in out hit HIT; echo footer; } 1<> out",
       "header\n" + lines + "footer\n" +
           old_bytes.substr(("header\n" + lines + "footer\n").size())},
      // A message follows the banner, and the next command the message.
      {"> out, a message", "stale\n", "{ relinx missing /dev/stdout hit HIT; echo next; } > out",
       said(messages::kSourceOpen) + "next\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("out", c.before);
    const Outcome run = sh(c.script);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(same_bytes(read("out"), c.expected));
    EXPECT_EQ(read("err"), "");
  }
}

// Standard output open for appending to one file, the destination another:
// the destination is emptied as ever; only standard output's own file is
// written as the shell opened it.
TEST_F(StandardOutput, DestinationElsewhereIsEmptiedWhileStandardOutputAppends) {
  write("in", kInput);
  write("log", "kept\n");
  write("dest", "old content that must go\n");
  const Outcome run = sh("relinx in dest hit HIT >> log");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(same_bytes(read("dest"), rewritten(kInput)));
  EXPECT_TRUE(same_bytes(read("log"), "kept\n" + said()));
}

// Standard output open on the source: not a byte goes there, neither the
// banner nor a message nor the output, and no destination is made. Standard
// error says why.
TEST_F(StandardOutput, StandardOutputThatIsTheSourceTakesNothing) {
  const std::string input = "a hit\nmiss\nhit again\n";
  for (const char* script : {"relinx in /dev/stdout hit HIT >> in", "relinx in out hit HIT >> in",
                             "relinx in out hit HIT 1<> in", "relinx in in hit HIT 1<> in",
                             "relinx in out hit HIT >> link", "relinx link out hit HIT >> in"}) {
    SCOPED_TRACE(script);
    write("in", input);
    fs::remove(path("link"));
    fs::create_symlink("in", path("link"));
    const Outcome run = sh(script);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(read("in"), input);
    EXPECT_FALSE(exists("out"));
    EXPECT_EQ(read("err"), said(messages::kStandardOutputIsSource));
  }
}

// An append-only file (chattr +a) can be opened for writing only to append:
// the shell's `>>` can, and the run writes through it.
TEST_F(StandardOutput, AppendOnlyFileIsAppendedToThroughStandardOutput) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file append-only";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  if (!have("chattr")) GTEST_SKIP() << "chattr (e2fsprogs) is not installed";
  write("in", kInput);
  write("log", "kept\n");
  if (!shell("chattr +a '" + path("log") + "' 2>/dev/null")) {
    GTEST_SKIP() << "this file system cannot make a file append-only";
  }
  // Taken off whatever the test did, or the folder could not be removed.
  struct Writable {
    std::string file;
    ~Writable() { shell("chattr -a '" + file + "'"); }
  } writable{path("log")};
  const std::string lines = said() + rewritten(kInput);
  for (const char* script :
       {"relinx in /dev/stdout hit HIT >> log", "relinx in log hit HIT >> log"}) {
    SCOPED_TRACE(script);
    const std::string before = read("log");
    const Outcome run = sh(script);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(same_bytes(read("log"), before + lines));
  }
}

}  // namespace
}  // namespace relinx::cli
