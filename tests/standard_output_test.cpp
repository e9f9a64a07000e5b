// SPDX-License-Identifier: MIT
// Standard output as the shell opened it: a destination that is the file
// standard output has open is written through it, after what the script
// wrote before and before what it writes after; standard output open on
// the source takes nothing.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

  // Runs each of `scripts` with `in` holding `input` and `link` leading to
  // it: each, its standard output open on the source, must fail, leave the
  // source as it was, make no `out`, and tell standard error `error`.
  void expect_source_untouched(const std::string& input, std::initializer_list<const char*> scripts,
                               const std::string& error) const {
    for (const char* script : scripts) {
      SCOPED_TRACE(script);
      write("in", input);
      fs::remove(path("link"));
      fs::create_symlink("in", path("link"));
      const Outcome run = sh(script);
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(read("in"), input);
      EXPECT_FALSE(exists("out"));
      EXPECT_EQ(read("err"), error);
    }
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
    std::string expected;    // what `out` holds after it
    std::string error = "";  // what standard error is told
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
      // A message follows the banner, and the next command the message;
      // the reason goes to standard error.
      {"> out, a message", "stale\n", "{ relinx missing /dev/stdout hit HIT; echo next; } > out",
       said(messages::kSourceOpen) + "next\n",
       "relinx: cannot open 'missing': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("out", c.before);
    const Outcome run = sh(c.script);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(same_bytes(read("out"), c.expected));
    EXPECT_EQ(read("err"), c.error);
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

// A message after `1<>` over a longer file goes where the output ended,
// through standard output's own offset, not to the file's end: the bytes
// after it stay the user's. Standard output open on the destination only
// to read (`1< dest`) is no way to write it: the destination is opened on
// its own and emptied as ever, and the run succeeds.
TEST_F(StandardOutput, AMessageFollowsTheOutputAndAReadOnlyStandardOutputIsNotWritten) {
  const std::string user(100000, 'u');
  write("out", user);
  // The source's first read fails: nothing but the banner is output.
  Outcome run = sh("relinx /proc/self/mem /dev/stdout a b 1<> out");
  EXPECT_EQ(run.exit_status, 1);
  const std::string message = said(messages::kSourceRead);
  EXPECT_TRUE(same_bytes(read("out"), message + user.substr(message.size())));

  write("in", kInput);
  write("dest", "old content that must go\n");
  run = sh("relinx in dest hit HIT 1< dest");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(same_bytes(read("dest"), rewritten(kInput)));
}

// Standard output open on the source: not a byte goes there, neither the
// banner nor a message nor the output, and no destination is made. Standard
// error says why.
TEST_F(StandardOutput, StandardOutputThatIsTheSourceTakesNothing) {
  expect_source_untouched("a hit\nmiss\nhit again\n",
                          {"relinx in /dev/stdout hit HIT >> in", "relinx in out hit HIT >> in",
                           "relinx in out hit HIT 1<> in", "relinx in in hit HIT 1<> in",
                           "relinx in out hit HIT >> link", "relinx link out hit HIT >> in"},
                          said(messages::kStandardOutputIsSource));
}

// A wrong argument count with standard output open on the file the first
// argument names: not a byte goes there either. The usage line goes to
// standard error, with the banner, as any message does then.
TEST_F(StandardOutput, WrongArgumentCountWritesNothingToAStandardOutputOnTheSource) {
  const std::string input = "a hit\nmiss\n";
  expect_source_untouched(input,
                          {"relinx in >> in", "relinx in out >> in", "relinx in out hit 1<> in",
                           "relinx in out hit HIT extra >> in", "relinx link out >> in"},
                          said(messages::kUsage));
  // Nothing names the source: standard output takes the usage as ever.
  write("in", input);
  const Outcome bare = sh("relinx >> in");
  EXPECT_EQ(bare.exit_status, 1);
  EXPECT_EQ(read("in"), input + said(messages::kUsage));
}

// A FIFO named as the source with a wrong argument count is looked at, not
// opened: its open would wait for a writer that never comes.
TEST_F(StandardOutput, WrongArgumentCountNeverOpensTheSource) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{path("fifo")}, {path("fifo"), path("out"), "a", "b", "c"}}) {
    const Outcome run = finish(spawn(args), std::chrono::seconds(20));
    EXPECT_EQ(run.exit_status, 1) << args.size() << " arguments";
    EXPECT_EQ(run.out, said(messages::kUsage)) << args.size() << " arguments";
  }
}

// Standard error open on the source (the cron idiom `>> log 2>&1`, or
// `2>> in` alone) takes nothing either: neither the banner and message it
// would carry for a standard output on the source, nor the line naming the
// file and why. With both on the source the run says nothing anywhere.
TEST_F(StandardOutput, StandardErrorThatIsTheSourceTakesNothing) {
  const std::string input = "a hit\nmiss\n";
  const struct {
    const char* script;
    std::string standard_output;  // what the pipe got
  } cases[] = {
      {"relinx in out hit HIT >> in 2>&1", ""},
      {"relinx in out hit HIT 1<> in 2>&1", ""},
      {"relinx in in hit HIT >> in 2>&1", ""},
      {"relinx in missing/out hit HIT 2>> in", said(messages::kDestinationOpen)},
      {"relinx in /dev/full hit HIT 2>> in", said(messages::kDestinationWrite)},
      {"relinx in 2>> in", said(messages::kUsage)},
      {"relinx in >> in 2>&1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    write("in", input);
    const Outcome run = sh(c.script);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, c.standard_output);
    EXPECT_EQ(read("in"), input);
    EXPECT_FALSE(exists("out"));
    EXPECT_EQ(read("err"), "");
  }
}

// Standard output's own file named through another mount (a bindfs
// mirror, an overlay) is still standard output's file: written through its
// descriptor, after the header and before the footer, never emptied.
TEST_F(StandardOutput, StandardOutputsFileThroughAnotherMountIsWrittenWhereTheShellIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (wrapped()) GTEST_SKIP() << "already running under a wrapper";
  write("in", kInput);
  const std::string expected = "header\n" + said() + rewritten(kInput) + "footer\n";
  struct Unmount {
    std::vector<std::string> points;
    ~Unmount() {
      for (const std::string& point : points) umount2(point.c_str(), MNT_DETACH);
    }
  } unmount;
  std::vector<std::pair<std::string, std::string>> names;  // `> first`, destination second
  fs::create_directory(path("real"));
  fs::create_directory(path("mirror"));
  if (have("bindfs") &&
      shell("bindfs '" + path("real") + "' '" + path("mirror") + "' 2>/dev/null")) {
    unmount.points.push_back(path("mirror"));
    names.push_back({"real/out", "mirror/out"});
    names.push_back({"mirror/out", "real/out"});
  }
  for (const char* part : {"lower", "upper", "work", "merged"}) fs::create_directory(path(part));
  const std::string options =
      "lowerdir=" + path("lower") + ",upperdir=" + path("upper") + ",workdir=" + path("work");
  if (mount("overlay", path("merged").c_str(), "overlay", 0, options.c_str()) == 0) {
    unmount.points.insert(unmount.points.begin(), path("merged"));
    // Opened for writing through the overlay, the file is copied up first.
    names.push_back({"merged/out", "upper/out"});
    names.push_back({"upper/out", "merged/out"});
  }
  if (names.empty()) GTEST_SKIP() << "neither bindfs nor an overlay can be mounted here";
  for (const auto& [standard_output, destination] : names) {
    SCOPED_TRACE("> " + standard_output + ", destination " + destination);
    write(standard_output, "stale\n");
    const Outcome run = sh("{ echo header; relinx in " + destination +
                           " hit HIT; echo footer; } > " + standard_output);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(same_bytes(read(standard_output), expected));
    EXPECT_EQ(read("err"), "");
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

// The binary with `args`, each standard descriptor in `closed` (0, 1, 2)
// closed; the others: standard input from `in`, standard output a pipe,
// standard error to `err`.
Outcome run_with_closed(const std::vector<std::string>& args, const std::vector<int>& closed,
                        const std::string& in, const std::string& err) {
  const auto is_closed = [&](int fd) {
    return std::find(closed.begin(), closed.end(), fd) != closed.end();
  };
  return finish(
      spawn_arranged(binary_words(args), [&](posix_spawn_file_actions_t& actions, int out) {
        if (is_closed(0)) {
          posix_spawn_file_actions_addclose(&actions, 0);
        } else {
          posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        }
        if (is_closed(1)) {
          posix_spawn_file_actions_addclose(&actions, 1);
        } else {
          posix_spawn_file_actions_adddup2(&actions, out, 1);
        }
        if (is_closed(2)) {
          posix_spawn_file_actions_addclose(&actions, 2);
        } else {
          posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0644);
        }
      }));
}

// A standard descriptor the caller closed (`>&-`, `<&-`, `2>&-`) is not
// taken by a file the run opens: the source does not become standard output
// (and so refused), nor the destination standard output (and so given the
// banner). Every combination of closed descriptors, with the files named
// and with the streams named as files.
TEST_F(StandardOutput, ClosedStandardDescriptorsAreTakenByNoFile) {
  const std::string input = "a hit\nmiss\nhit again\n";
  write("in", input);
  for (const std::vector<int>& closed :
       std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}}) {
    std::string name = "closed";
    for (const int fd : closed) name += " " + std::to_string(fd);
    SCOPED_TRACE(name);
    const bool out_open = closed.end() == std::find(closed.begin(), closed.end(), 1);
    const bool in_open = closed.end() == std::find(closed.begin(), closed.end(), 0);
    const struct {
      const char* name;
      std::vector<std::string> args;
      std::string destination;  // the file the output goes to; empty: standard output
      std::string output;       // what it then holds
    } cases[] = {
        {"files", {path("in"), path("out"), "hit", "HIT"}, "out", rewritten(input)},
        {"standard input as the source",
         {"/dev/stdin", path("out"), "hit", "HIT"},
         "out",
         in_open ? rewritten(input) : ""},
        {"standard output as the destination",
         {path("in"), "/dev/stdout", "hit", "HIT"},
         "",
         rewritten(input)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove(path("out"));
      fs::remove(path("err"));
      const Outcome run = run_with_closed(c.args, closed, path("in"), path("err"));
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(read("in"), input);
      if (!c.destination.empty()) {
        EXPECT_EQ(read(c.destination), c.output);
        if (out_open) {
          EXPECT_EQ(run.out, said());
        }
      } else {
        EXPECT_FALSE(exists("out"));
        if (out_open) {
          EXPECT_EQ(run.out, said() + c.output);
        }
      }
      EXPECT_EQ(read("err"), "");
    }
    // A failure: its line where standard output is, its reason where
    // standard error is.
    fs::remove(path("err"));
    const Outcome missing = run_with_closed({path("missing"), path("out"), "hit", "HIT"}, closed,
                                            path("in"), path("err"));
    EXPECT_EQ(missing.exit_status, 1);
    if (out_open) {
      EXPECT_EQ(missing.out, said(messages::kSourceOpen));
    }
    const bool error_open = closed.end() == std::find(closed.begin(), closed.end(), 2);
    EXPECT_EQ(read("err"), error_open ? "relinx: cannot open '" + path("missing") +
                                            "': No such file or directory\n"
                                      : "");
  }
}

}  // namespace
}  // namespace relinx::cli
