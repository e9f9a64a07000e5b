// SPDX-License-Identifier: MIT
// relinx.exe end to end under Wine: the same banner, messages and exit
// statuses as on Linux, the Windows text-stream rules on both files, and
// the arguments as the wide command line holds them: names in any script
// and past MAX_PATH, texts as the UTF-8 of what was typed, the C runtime's
// splitting rules. Then Windows as its users meet it: the same-file guard
// where an identity says nothing, standard output's own file after cmd's
// redirection, named pipes and their ends, a long line's spill in a long
// folder, device names and streams, and what the console shows.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "cli_support.hpp"
#include "test_names.hpp"

namespace relinx::cli {
namespace {

const std::vector<std::string> kWine = {RELINX_WINE};

// Wine takes its Unix character set and the ANSI code page from the locale.
// C.UTF-8, always installed, gives UTF-8 on the Unix side, so that the
// arguments reach Windows as the UTF-16 of what the test typed, and code
// page 1252, as on a Western Windows, where the ANSI copy of the command
// line has no room for most of the world's letters.
const bool kLocaleSet = setenv("LC_ALL", "C.UTF-8", 1) == 0;

// Standard output is a text stream on Windows too.
std::string crlf(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

Outcome exe(const std::vector<std::string>& args) {
  EXPECT_TRUE(kLocaleSet);
  return finish(spawn(args, kWine));
}

// relinx.exe with `args`, its standard error written to `error_path`, all
// within `bound`.
Outcome exe_telling(const std::vector<std::string>& args, const std::string& error_path,
                    std::chrono::seconds bound = kChildBound) {
  EXPECT_TRUE(kLocaleSet);
  return finish(spawn(args, kWine, error_path), bound);
}

// relinx.exe with the command line `tail` after its name, exactly as a user
// types it at a prompt; `{U+XXXX}` in it is that one UTF-16 unit.
Outcome typed(const std::string& tail) {
  EXPECT_TRUE(kLocaleSet);
  return finish(spawn_command({kWine[0], RELINX_WINE_SPAWN, RELINX_BINARY, tail}));
}

// relinx.exe with the command line `tail`, where `{PIPE}` names a Windows
// named pipe that serves `file`'s bytes and then ends as `end` says
// (`close` or `disconnect`; see wine_spawn.cpp).
Outcome piped(const std::string& end, const std::string& file, const std::string& tail) {
  EXPECT_TRUE(kLocaleSet);
  return finish(
      spawn_command({kWine[0], RELINX_WINE_SPAWN, "--pipe", end, file, RELINX_BINARY, tail}));
}

// Why Wine's loader cannot run here, or nothing when it can. A kernel that
// runs no 32-bit programs (built or booted without IA32 emulation, or a
// guest of a hypervisor that cannot enter 32-bit mode) refuses wine32's
// i386 loader with "Exec format error"; every test would then throw.
std::string loader_fault() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {kWine[0].c_str(), "--version", nullptr};
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOEXEC) {
    return "Wine's loader " + kWine[0] +
           " cannot run on this machine: Exec format error (its kernel runs no 32-bit i386 "
           "programs)";
  }
  if (rc != 0) return "Wine's loader " + kWine[0] + " cannot be started: " + std::strerror(rc);
  const int status = wait_for_child(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "Wine's loader " + kWine[0] + " --version failed here";
  }
  return "";
}

// Every Wine case: skipped, saying why, where the loader cannot run.
class WineTest : public Cli {
 public:
  void SetUp() override {
    Cli::SetUp();
    static const std::string fault = loader_fault();
    if (!fault.empty()) GTEST_SKIP() << fault;
  }
};

struct Case {
  const char* name;
  std::string input;
  std::string expected;  // the destination's bytes
};

const std::string kBlock(256 * 1024, 'x');

const Case kCases[] = {
    {"crlf in gives crlf out", "a hit\r\nb\r\nhit c\r\n", "a HIT\r\nHIT c\r\n"},
    {"lf alone gives crlf out", "a hit\nb\nlast hit", "a HIT\r\nlast HIT"},
    {"ctrl z ends the input",
     "a hit\n\x1a"
     "b hit\n",
     "a HIT\r\n"},
    {"a lone carriage return stays", "a\rhit\n", "a\rHIT\r\n"},
    // The carriage return ends the first 256 KiB read, its line feed starts the next.
    {"crlf split across a block boundary", "hit" + kBlock.substr(4) + "\r\nnext\r\n",
     "HIT" + kBlock.substr(4) + "\r\n"},
    {"long line read again through the text rules",
     "y\r\n" + kBlock + kBlock + kBlock + "\r" + kBlock + "hit\r\n",
     kBlock + kBlock + kBlock + "\r" + kBlock + "HIT\r\n"},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class WineCases : public WineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(WineCases, TextModeOnBothFiles) {
  const Case& c = GetParam();
  write("in", c.input);
  const Outcome run = exe({path("in"), path("out"), "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, crlf(messages::kBanner));
  EXPECT_EQ(read("out"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Wine, WineCases, ::testing::ValuesIn(kCases), [](const auto& test) {
  return relinx::testing::as_test_name(test.param.name);
});

using WineCli = WineTest;

TEST_F(WineCli, MessagesAndExitStatuses) {
  write("in", "a hit\n");
  write("out", "keep\n");
  fs::create_directory(path("folder"));
  struct Run {
    std::vector<std::string> args;
    const char* message;
  };
  const Run runs[] = {
      {{path("in"), path("out"), "x"}, messages::kUsage},
      {{path("missing"), path("out"), "a", "b"}, messages::kSourceOpen},
      {{path("folder"), path("out"), "a", "b"}, messages::kSourceOpen},
      {{path("in"), path("in"), "a", "b"}, messages::kSameFile},
      {{path("in"), path("folder"), "a", "b"}, messages::kDestinationOpen},
  };
  for (const Run& r : runs) {
    const Outcome run = exe(r.args);
    EXPECT_EQ(run.exit_status, 1) << r.message;
    EXPECT_EQ(run.out, crlf(messages::kBanner + std::string(r.message)));
  }
  EXPECT_EQ(read("out"), "keep\n");
  EXPECT_EQ(read("in"), "a hit\n");
}

// Runs in the test's folder, where relative names are looked up (Wine's
// current folder is the Unix one, on drive Z:).
class WineInFolder : public WineTest {
 public:
  void SetUp() override {
    WineTest::SetUp();
    if (IsSkipped()) return;
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    if (!previous_.empty()) fs::current_path(previous_);
    WineTest::TearDown();
  }

  // `relative` ('/' between folders) as Windows spells a full name.
  std::string windows_full(const std::string& relative) const {
    return "Z:" + backslashed(path(relative));
  }
  static std::string backslashed(std::string name) {
    for (char& ch : name) {
      if (ch == '/') ch = '\\';
    }
    return name;
  }

 private:
  fs::path previous_;
};

struct TextCase {
  const char* name;
  std::string input, search, replace, expected;
};

// Texts outside code page 1252, and one inside it against a UTF-8 file: the
// ANSI copy of these arguments matched the wrong lines, or none, or wrote
// bytes nobody typed.
const TextCase kTextCases[] = {
    {"arrow", "a \u2192 b\nplain ? line\n", "\u2192", "ARROW", "a ARROW b\r\n"},
    {"letter with a look alike", "has L here\nhas \u0141 there\n", "\u0141", "<hit>",
     "has <hit> there\r\n"},
    {"replacement outside the code page", "plain\nother\n", "plain",
     "\u00fcn\u00efc\u00f8d\u00e9 \u2713", "\u00fcn\u00efc\u00f8d\u00e9 \u2713\r\n"},
    {"e acute in a utf 8 file", "caf\u00e9\ncafe\n", "\u00e9", "e", "cafe\r\n"},
    {"cyrillic", "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440\nhello\n",
     "\u043c\u0438\u0440", "world", "\u041f\u0440\u0438\u0432\u0435\u0442 world\r\n"},
    {"cjk and emoji", "\u65e5\u672c \U0001F600\n\u65e5\u672c\n", "\U0001F600", "\U0001F642",
     "\u65e5\u672c \U0001F642\r\n"},
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class WineTexts : public WineTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(WineTexts, AreTheUtf8BytesOfWhatWasTyped) {
  const TextCase& c = GetParam();
  write("in", c.input);
  const Outcome run = exe({path("in"), path("out"), c.search, c.replace});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, crlf(messages::kBanner));
  EXPECT_EQ(read("out"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Wine, WineTexts, ::testing::ValuesIn(kTextCases), [](const auto& test) {
  return relinx::testing::as_test_name(test.param.name);
});

struct NameCase {
  const char* name;
  std::string source, destination;
};

const NameCase kNameCases[] = {
    {"cjk", "\u65e5\u672c.log", "\u7d50\u679c.txt"},
    {"cyrillic", "\u0436\u0443\u0440\u043d\u0430\u043b.log", "\u0432\u044b\u0432\u043e\u0434.txt"},
    {"emoji", "\U0001F4C4.log", "\u2705\U0001F600.txt"},
    {"polish", "\u0141\u00f3d\u017a.log", "\u017b\u00f3\u0142w.txt"},
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

class WineNames : public WineTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(WineNames, OpenInAnyScript) {
  const NameCase& c = GetParam();
  write(c.source, "a hit\nb\n");
  const Outcome run = exe({path(c.source), path(c.destination), "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, crlf(messages::kBanner));
  EXPECT_EQ(read(c.destination), "a HIT\r\n");
  EXPECT_EQ(entries(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Wine, WineNames, ::testing::ValuesIn(kNameCases), [](const auto& test) {
  return relinx::testing::as_test_name(test.param.name);
});

// Three folders deep: 269 characters from the test's folder, past MAX_PATH
// (260) as a relative name already.
const std::string kLongFolder = std::string(100, 'd') + "/" + std::string(100, 'e');
std::string long_name(const std::string& file) {
  return kLongFolder + "/" + std::string(60, 'f') + file;
}

// The spellings of a name that open as they did with the ANSI calls, each
// for a file relative to the test's folder ('/' between folders).
struct NameForm {
  const char* name;
  std::string (*spell)(const WineInFolder& test, const std::string& relative);
  // Whether a name past MAX_PATH opens in this spelling on every Windows:
  // a "\\\\.\\" name is the user's own and goes to the system unchanged,
  // where its length is the system's affair.
  bool long_too = true;
};

const NameForm kNameForms[] = {
    {"relative", [](const WineInFolder&,
                    const std::string& relative) { return WineInFolder::backslashed(relative); }},
    {"relative forward slashes",
     [](const WineInFolder&, const std::string& relative) { return relative; }},
    {"relative through dot dot",
     [](const WineInFolder&, const std::string& relative) {
       return WineInFolder::backslashed(".\\" + std::string(100, 'd') + "\\..\\" + relative);
     }},
    {"drive relative",
     [](const WineInFolder&, const std::string& relative) {
       return "Z:" + WineInFolder::backslashed(relative);
     }},
    {"absolute", [](const WineInFolder& test,
                    const std::string& relative) { return test.windows_full(relative); }},
    {"absolute forward slashes",
     [](const WineInFolder& test, const std::string& relative) { return test.path(relative); }},
    {"win32 file namespace",
     [](const WineInFolder& test, const std::string& relative) {
       return "\\\\?\\" + test.windows_full(relative);
     }},
    {"win32 device namespace",
     [](const WineInFolder& test, const std::string& relative) {
       return "\\\\.\\" + test.windows_full(relative);
     },
     false},
};

void PrintTo(const NameForm& c, std::ostream* os) {
  *os << c.name;
}

class WineNameForms : public WineInFolder, public ::testing::WithParamInterface<NameForm> {};

// Each spelling, of a short name, of one outside the code page and of one
// past MAX_PATH, as the source and as the destination.
TEST_P(WineNameForms, OpenInAnyScriptAndAnyLength) {
  const NameForm& form = GetParam();
  fs::create_directories(path(kLongFolder));
  write("plain-in", "a hit\nb\n");
  struct Names {
    const char* kind;
    std::string source, destination;
  };
  std::vector<Names> names = {{"short", "in", "out"},
                              {"outside the code page", "\u65e5\u672c-in", "\u65e5\u672c-out"}};
  if (form.long_too) names.push_back({"long", long_name("-in"), long_name("-out")});
  for (const Names& n : names) {
    SCOPED_TRACE(n.kind);
    write(n.source, "c hit\nd\n");
    const Outcome from = exe({form.spell(*this, n.source), path("plain-out"), "hit", "HIT"});
    EXPECT_EQ(from.exit_status, 0);
    EXPECT_EQ(from.out, crlf(messages::kBanner));
    EXPECT_EQ(read("plain-out"), "c HIT\r\n");
    const Outcome to = exe({path("plain-in"), form.spell(*this, n.destination), "hit", "HIT"});
    EXPECT_EQ(to.exit_status, 0);
    EXPECT_EQ(to.out, crlf(messages::kBanner));
    EXPECT_EQ(read(n.destination), "a HIT\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Wine, WineNameForms, ::testing::ValuesIn(kNameForms),
                         [](const auto& test) {
                           return relinx::testing::as_test_name(test.param.name);
                         });

using WineGuard = WineInFolder;

// The same file under two names that the ANSI calls could not open: refused
// by volume serial and file index, both left as they were.
TEST_F(WineGuard, SeesThroughNamesInAnyScriptAndAnyLength) {
  fs::create_directories(path(kLongFolder));
  const std::string japanese = "\u65e5\u672c.log";
  const std::string polish = "\u0141\u00f3d\u017a.log";
  const std::string long_file = long_name(".log");
  for (const std::string& name : {japanese, polish, long_file}) write(name, "a hit\n");
  const std::vector<std::string> pairs[] = {
      {japanese, ".\\" + japanese},
      {polish, windows_full(polish)},
      {long_file, windows_full(long_file)},
      {backslashed(long_file), "\\\\?\\" + windows_full(long_file)},
  };
  for (const std::vector<std::string>& names : pairs) {
    SCOPED_TRACE(names[1]);
    const Outcome run = exe({names[0], names[1], "hit", "HIT"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, crlf(messages::kBanner + std::string(messages::kSameFile)));
  }
  for (const std::string& name : {japanese, polish, long_file}) EXPECT_EQ(read(name), "a hit\n");
}

// Mounted for one test and unmounted whatever it finds.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& where) : where_(where) {
    fs::create_directories(where);
    mounted_ = shell("mount -t tmpfs -o size=1m relinx-test '" + where + "' 2>/dev/null");
  }
  ~TmpfsMount() {
    if (mounted_) shell("umount '" + where_ + "'");
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// Two files on two file systems with one inode number: Wine reports no
// volume serial for either, so serial and number matched, and two files
// were one. Where the identity says nothing, the final paths decide.
TEST_F(WineGuard, TwoFilesWithOneInodeOnTwoMountsAreTwo) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const TmpfsMount first(path("m1"));
  const TmpfsMount second(path("m2"));
  if (!first.mounted() || !second.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  write("m1/f", "a hit\n");
  write("m2/f", "keep\n");
  struct stat one {
  }, two{};
  ASSERT_EQ(stat(path("m1/f").c_str(), &one), 0);
  ASSERT_EQ(stat(path("m2/f").c_str(), &two), 0);
  if (one.st_ino != two.st_ino) GTEST_SKIP() << "this kernel's tmpfs numbers files across mounts";
  const Outcome run = exe({path("m1/f"), path("m2/f"), "hit", "HIT"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, crlf(messages::kBanner));
  EXPECT_EQ(read("m2/f"), "a HIT\r\n");
  // Still one file under two spellings there.
  const Outcome same = exe({path("m1/f"), windows_full("m1/f"), "hit", "HIT"});
  EXPECT_EQ(same.exit_status, 1);
  EXPECT_EQ(same.out, crlf(messages::kBanner + std::string(messages::kSameFile)));
  EXPECT_EQ(read("m1/f"), "a hit\n");
}

// A missing file, named by what was typed and not by its look-alike in the
// code page: "\u0141\u00f3d\u017a" is not "L\u00f3dz", which is there.
TEST_F(WineGuard, MissingFilesAreMissing) {
  fs::create_directories(path(kLongFolder));
  write("L\u00f3dz.log", "a hit\n");
  write("out", "keep\n");
  for (const std::string& name : {"\u0141\u00f3d\u017a.log"s, "\u65e5\u672c.log"s,
                                  long_name(".log"), windows_full(long_name(".log"))}) {
    SCOPED_TRACE(name);
    const Outcome run = exe({name, "out", "hit", "HIT"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, crlf(messages::kBanner + std::string(messages::kSourceOpen)));
  }
  EXPECT_EQ(read("out"), "keep\n");
}

struct SplitCase {
  const char* name;
  std::string tail;  // after "in out ", as typed
  std::string search, replace;
};

// The C runtime's rules for splitting a command line, which the wide entry
// keeps: quotes group and are dropped, backslashes are literal except before
// a quote, where each pair is one backslash and an odd one quotes the quote.
const SplitCase kSplitCases[] = {
    {"quotes keep a space", "\"\u65e5 \u672c\" X", "\u65e5 \u672c", "X"},
    {"empty quotes are an empty text", "\"\" \u2192", "", "\u2192"},
    {"escaped quote", "\\\"\u2192 Q", "\"\u2192", "Q"},
    {"backslash before a closing quote", "\"\u2192\\\\\" Q", "\u2192\\", "Q"},
    {"three backslashes before a quote", "\u2192\\\\\\\"x Q", "\u2192\\\"x", "Q"},
    {"lone backslashes are literal", "\u2192\\b\\\\c Q", "\u2192\\b\\\\c", "Q"},
    {"quotes inside a word join it", "a\"\u2192 \"b Q", "a\u2192 b", "Q"},
    {"a tab separates", "\u2192\tQ", "\u2192", "Q"},
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class WineSplits : public WineInFolder, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(WineSplits, AsTheCRuntimeSplits) {
  const SplitCase& c = GetParam();
  const std::string input = "[" + c.search + "]\ndecoy\n";
  write("in", input);
  const Outcome run = typed("in out " + c.tail);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, crlf(messages::kBanner));
  EXPECT_EQ(read("out"), crlf(relinx::testing::reference_rewrite(input, c.search, c.replace)));
}

INSTANTIATE_TEST_SUITE_P(Wine, WineSplits, ::testing::ValuesIn(kSplitCases), [](const auto& test) {
  return relinx::testing::as_test_name(test.param.name);
});

// A lone surrogate has no UTF-8 form: a text holding one is refused before
// any file is touched, rather than searched for as bytes no file holds or
// as a '?'.
TEST_F(WineGuard, ALoneSurrogateInATextIsRefused) {
  write("in", "a ? b\n");
  write("out", "keep\n");
  struct Run {
    std::string tail;
    const char* message;
  };
  const Run runs[] = {
      {"in out {U+D800} X", messages::kTextNotUnicode},
      {"in out a b{U+DC00}", messages::kTextNotUnicode},
      {"in out {U+DBFF}{U+DBFF}{U+DC00} X", messages::kTextNotUnicode},
      {"in out {U+D800}", messages::kUsage},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.tail);
    const Outcome run = typed(r.tail);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, crlf(messages::kBanner + std::string(r.message)));
  }
  EXPECT_EQ(read("out"), "keep\n");
  // A pair is a character like any other.
  write("in", "a \U0001F600 b\n");
  const Outcome pair = typed("in out {U+D83D}{U+DE00} X");
  EXPECT_EQ(pair.exit_status, 0);
  EXPECT_EQ(read("out"), "a X b\r\n");
}

// relinx.exe run by Wine's cmd with `words` after its name, each a word of
// cmd's command line (">" and ">>" among them): cmd's redirections open the
// file as on Windows, by a Windows name, sharing it for reading and writing.
Outcome by_cmd(const std::vector<std::string>& words) {
  EXPECT_TRUE(kLocaleSet);
  std::vector<std::string> command = {kWine[0], "cmd", "/c", "Z:" RELINX_BINARY};
  for (char& ch : command.back()) {
    if (ch == '/') ch = '\\';
  }
  command.insert(command.end(), words.begin(), words.end());
  return finish(spawn_command(command));
}

// The destination that is standard output's own file (`> out`, `>> out`) is
// written through standard output's handle, at its position, as the shell
// opened it: opened apart it was refused for sharing, and the refusal was
// written into the file.
TEST_F(WineInFolder, TheDestinationThatIsStandardOutputsFileIsWrittenThroughIt) {
  write("in", "a hit\nb\nhit c\n");
  const std::string output = "a HIT\r\nHIT c\r\n";
  EXPECT_EQ(by_cmd({"in", "out", "hit", "HIT", ">", "out"}).exit_status, 0);
  EXPECT_EQ(read("out"), crlf(messages::kBanner) + output);
  write("out", "before\r\n");
  EXPECT_EQ(by_cmd({"in", "out", "hit", "HIT", ">>", "out"}).exit_status, 0);
  EXPECT_EQ(read("out"), "before\r\n" + crlf(messages::kBanner) + output);
  // Under another spelling too.
  EXPECT_EQ(by_cmd({"in", windows_full("out"), "hit", "HIT", ">", "out"}).exit_status, 0);
  EXPECT_EQ(read("out"), crlf(messages::kBanner) + output);
}

// Wine's cmd running `words`, one word of its command line each ("|", "<"
// and ">" among them), where kRelinx stands for relinx.exe's Windows name.
const std::string kRelinx = "RELINX";
Outcome in_cmd(const std::vector<std::string>& words) {
  EXPECT_TRUE(kLocaleSet);
  std::vector<std::string> command = {kWine[0], "cmd", "/c"};
  for (const std::string& word : words) {
    if (word != kRelinx) {
      command.push_back(word);
      continue;
    }
    command.push_back("Z:" RELINX_BINARY);
    for (char& ch : command.back()) {
      if (ch == '/') ch = '\\';
    }
  }
  return finish(spawn_command(command));
}

// "-" is standard input as the source and standard output as the
// destination: Windows has no name a pipe reaches ("CON" and "CONIN$" are
// the console). Typed at cmd, in a pipeline, from a redirected file, and
// from a pipe as such (a Linux pipe is one under Wine); a file really named
// "-" is ".\-".
TEST_F(WineInFolder, StandardInputAndOutputAreNamedByADash) {
  write("in", "a hit\nb\nhit c\n");
  const std::string output = "a HIT\r\nHIT c\r\n";
  const std::string banner = crlf(messages::kBanner);
  struct Run {
    const char* name;
    std::vector<std::string> words;
  };
  const Run runs[] = {
      {"type in |", {"type", "in", "|", kRelinx, "-", "out", "hit", "HIT"}},
      {"< in", {kRelinx, "-", "out", "hit", "HIT", "<", "in"}},
      {"into standard output", {kRelinx, "in", "-", "hit", "HIT", ">", "out"}},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    fs::remove(path("out"));
    const Outcome run = in_cmd(r.words);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read("out"),
              std::string(r.name) == "into standard output" ? banner + output : output);
  }
  // Two runs in one pipeline: the first's banner matches nothing in the second.
  const Outcome chained = in_cmd({"type", "in", "|", kRelinx, "-", "-", "hit", "HIT", "|", kRelinx,
                                  "-", "out", "HIT", "done"});
  EXPECT_EQ(chained.exit_status, 0);
  EXPECT_EQ(chained.out, banner);
  EXPECT_EQ(read("out"), "a done\r\ndone c\r\n");
  // A pipe handle, read to its end.
  fs::remove(path("out"));
  const Outcome piped_in = finish(
      spawn_command({"sh", "-c", "cat in | '" + kWine[0] + "' '" RELINX_BINARY "' - out hit HIT"}));
  EXPECT_EQ(piped_in.exit_status, 0);
  EXPECT_EQ(read("out"), output);
  // Standard input's file is the source: not written into.
  const Outcome same = in_cmd({kRelinx, "-", "in", "hit", "HIT", "<", "in"});
  EXPECT_EQ(same.exit_status, 1);
  EXPECT_EQ(same.out, crlf(messages::kBanner + std::string(messages::kSameFile)));
  EXPECT_EQ(read("in"), "a hit\nb\nhit c\n");
  // A file named "-", by another spelling, as either file.
  write("-", "x hit\n");
  EXPECT_EQ(exe({".\\-", "out", "hit", "HIT"}).exit_status, 0);
  EXPECT_EQ(read("out"), "x HIT\r\n");
  EXPECT_EQ(exe({"in", ".\\-", "hit", "HIT"}).exit_status, 0);
  EXPECT_EQ(read("-"), output);
}

// Wine's loader running `words` (msiexec, reg, cmd) in the current folder.
Outcome in_wine(const std::vector<std::string>& words) {
  EXPECT_TRUE(kLocaleSet);
  std::vector<std::string> command = kWine;
  command.insert(command.end(), words.begin(), words.end());
  return finish(spawn_command(command));
}

// The installer: a per-user install that a new cmd finds by name, the
// manual beside it, and an uninstall that leaves no file, no folder and
// no PATH entry behind.
TEST_F(WineInFolder, TheInstallerPutsRelinxOnTheUsersPathAndTakesItAllAway) {
#ifndef RELINX_WINE_MSI
  GTEST_SKIP() << "no installer: the Windows build makes relinx.msi where wixl, msibuild and "
                  "faketime are (tools/deps test)";
#else
  const std::string msi = "Z:" + backslashed(RELINX_WINE_MSI);
  ASSERT_TRUE(fs::exists(RELINX_WINE_MSI)) << RELINX_WINE_MSI;
  const std::string folder = "%LOCALAPPDATA%\\Programs\\Relinx";
  const auto path_entry = [] {
    return in_wine({"reg", "query", "HKCU\\Environment", "/v", "PATH"})
               .out.find("\\Programs\\Relinx") != std::string::npos;
  };
  // Nothing an earlier run left, and nothing this one leaves, whatever fails.
  (void)in_wine({"msiexec", "/x", msi, "/qn"});
  const std::shared_ptr<void> uninstall(nullptr, [&](void*) {
    (void)in_wine({"msiexec", "/x", msi, "/qn"});
  });
  ASSERT_FALSE(path_entry());
  ASSERT_EQ(in_wine({"msiexec", "/i", msi, "/qn"}).exit_status, 0);
  EXPECT_TRUE(path_entry());
  write("in", "a hit\nb\n");
  const Outcome by_name = in_wine({"cmd", "/c", "relinx", "in", "out", "hit", "HIT"});
  EXPECT_EQ(by_name.exit_status, 0);
  EXPECT_EQ(by_name.out, crlf(messages::kBanner));
  EXPECT_EQ(read("out"), "a HIT\r\n");
  EXPECT_NE(in_wine({"cmd", "/c", "type", folder + "\\README.txt"}).out.find("Relinx for Windows"),
            std::string::npos);
  ASSERT_EQ(in_wine({"msiexec", "/x", msi, "/qn"}).exit_status, 0);
  EXPECT_FALSE(path_entry());
  EXPECT_EQ(
      in_wine({"cmd", "/c", "if", "exist", folder, "(echo", "left)", "else", "(echo", "gone)"}).out,
      "gone\r\n");
  const Outcome gone = in_wine({"cmd", "/c", "relinx"});
  EXPECT_NE(gone.exit_status, 1);
  EXPECT_EQ(gone.out.find("RELINX"), std::string::npos);
#endif
}

// What relinx.exe with `args` shows on a console, as one line without the
// cursor codes Wine's console draws with (it moves the cursor over spaces
// instead of writing them, so spaces go too). Wine gives a program a
// console when it starts on a terminal, which `script` makes; bounded by
// `timeout`.
std::string on_console(const std::vector<std::string>& args) {
  EXPECT_TRUE(kLocaleSet);
  std::string command = "'" + kWine[0] + "' '" RELINX_BINARY "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  const Outcome run = finish(
      spawn_command({"timeout", "60", "script", "-qec", command + " </dev/null", "/dev/null"}));
  std::string shown;
  for (std::size_t at = 0; at < run.out.size(); ++at) {
    if (run.out[at] == '\x1b') {
      // CSI: ESC [ parameters, then a final letter.
      at += 1;
      while (at + 1 < run.out.size() &&
             !std::isalpha(static_cast<unsigned char>(run.out[at + 1]))) {
        ++at;
      }
      ++at;
    } else if (run.out[at] != '\r' && run.out[at] != '\n' && run.out[at] != ' ') {
      shown += run.out[at];
    }
  }
  return shown;
}

// On a console the line that says which file and why is written in
// UTF-16: a name outside the console's code page is shown as typed, not as
// its UTF-8 bytes read in that page ("\u00e6\u2014\u00a5" for "\u65e5").
TEST_F(WineInFolder, AConsoleShowsANameAsTyped) {
  if (!have("script") || !have("timeout")) GTEST_SKIP() << "needs script and timeout (util-linux)";
  const std::string shown = on_console({"\u65e5\u672c-missing.log", "out", "hit", "HIT"});
  EXPECT_NE(shown.find("SourceFileOpenError."), std::string::npos) << shown;
  EXPECT_NE(shown.find("cannotopen'\u65e5\u672c-missing.log'"), std::string::npos) << shown;
}

// Windows PowerShell 5.1 and Notepad write UTF-16 with a byte-order mark:
// such a file, or a named pipe that serves it, is rewritten in UTF-16, its
// text-mode rules on units (U+000D U+000A read as a line end, every line
// end written U+000D U+000A), never on bytes: a 0x0A or 0x1A byte inside a
// unit (U+010A, U+1A1A) is no line end and no end of the file.
TEST_F(WineInFolder, AUtf16SourceIsRewrittenInUtf16WithCrLf) {
  const auto le = [](std::u16string_view units) {
    return "\xff\xfe" + testing::bytes_of(units, true);
  };
  const auto be = [](std::u16string_view units) {
    return "\xfe\xff" + testing::bytes_of(units, false);
  };
  const struct {
    const char* name;
    std::string input;
    std::string search;
    std::string expected;
    std::string typed = "";  // the search as typed at a prompt, where not ASCII
  } cases[] = {
      {"little-endian, CR LF", le(u"a hit\r\nb\r\nhit c\r\n"), "hit", le(u"a HIT\r\nHIT c\r\n")},
      {"big-endian, LF alone written CR LF", be(u"a hit\nb\nlast hit"), "hit",
       be(u"a HIT\r\nlast HIT")},
      {"0x0A and 0x1A bytes inside units", le(u"\x010a\x1a1a hit\r\n\x001a\x010a hit\r\n"), "hit",
       le(u"\x010a\x1a1a HIT\r\n\x001a\x010a HIT\r\n")},
      {"a text typed outside the code page", le(u"\u65e5\u672c hit\r\nno\r\n"), "\u65e5\u672c",
       le(u"HIT hit\r\n"), "{U+65E5}{U+672C}"},
      {"only the mark", "\xff\xfe", "hit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("in", c.input);
    const Outcome run = exe({"in", "out", c.search, "HIT"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, crlf(messages::kBanner));
    EXPECT_TRUE(same_bytes(read("out"), c.expected));
    const Outcome piped_run =
        piped("close", path("in"), "{PIPE} out " + (c.typed.empty() ? c.search : c.typed) + " HIT");
    EXPECT_EQ(piped_run.exit_status, 0);
    EXPECT_TRUE(same_bytes(read("out"), c.expected)) << "from a named pipe";
  }
}

// A run that wrote no line is told so at the console, a UTF-16 source's
// (which is searched in UTF-16 now) as a UTF-8 one's.
TEST_F(WineInFolder, ASourceThatMatchedNothingIsToldSo) {
  if (!have("script") || !have("timeout")) GTEST_SKIP() << "needs script and timeout (util-linux)";
  for (const std::string& input : {"plain\n"s, "\xff\xfeh\0i\0t\0\r\0\n\0"s}) {
    write("in", input);
    const std::string said = on_console({"in", "out", "miss", "HIT"});
    EXPECT_NE(said.find("relinx:nolineholdssearchstring"), std::string::npos) << said;
  }
}

// A device's name where a file was meant ran with exit 0 and wrote nothing
// anywhere; the device itself, typed as such, is still a destination.
TEST_F(WineInFolder, ADeviceNameWithAnExtensionIsRefused) {
  write("in", "a hit\n");
  for (const std::string name : {"nul.txt", "aux.txt", "NUL.LOG", "com1.txt", "con.tar.gz"}) {
    SCOPED_TRACE(name);
    const Outcome run = exe({"in", name, "hit", "HIT"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, crlf(messages::kBanner + std::string(messages::kDestinationOpen)));
  }
  EXPECT_EQ(entries(), 1u);
  for (const std::string name : {"NUL", "nul", "\\\\.\\NUL"}) {
    SCOPED_TRACE(name);
    const Outcome run = exe({"in", name, "hit", "HIT"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, crlf(messages::kBanner));
  }
}

// As the source too: "nul.txt" read as the device gave an empty
// destination and exit 0, and "aux.log" waited on the serial line that
// Wine maps AUX to. Refused before it is opened, saying why.
TEST_F(WineInFolder, ADeviceNameAsTheSourceIsRefused) {
  fs::create_directory(path("sub"));
  for (const std::string name : {"nul.txt", "NUL.LOG", "sub/NUL.csv", "nul .txt", "aux.log"}) {
    write(name, "a hit\n");
  }
  for (const std::string name : {"nul.txt", "NUL.LOG", "sub\\NUL.csv", "nul .txt", "aux.log"}) {
    SCOPED_TRACE(name);
    // Bounded: a wait on the line ends the run as a failure, not the suite's wait.
    const Outcome run =
        exe_telling({name, "out", "hit", "HIT"}, path("err"), std::chrono::seconds(60));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, crlf(messages::kBanner + std::string(messages::kSourceOpen)));
    EXPECT_NE(read("err").find("the name is a device's"), std::string::npos) << read("err");
    EXPECT_FALSE(exists("out"));
  }
}

// A full name past the longest the system takes (32,767 UTF-16 units with
// its "\\?\" prefix) is refused before anything is opened. Wine cuts such
// a name to its length modulo 32,768: the run read or overwrote the file
// the cut named, here "a" 50 times beside the current folder.
TEST_F(WineInFolder, ANamePastTheLongestTheSystemTakesIsRefused) {
  const std::string folder(200, 'a');
  std::string relative = "victim";
  while (relative.size() + 2 <= 32617) relative += "\\d";
  if (relative.size() < 32617) relative += "e";
  // The command line holds the name whole, beside the program's.
  if (std::string(RELINX_BINARY).size() > 100)
    GTEST_SKIP() << "the build folder's name is too long";
  fs::create_directory(path(folder));
  const std::string nt = "\\??\\" + windows_full(folder) + "\\" + relative;
  ASSERT_GT(nt.size(), 32767u);
  const std::string cut = backslashed(path(std::string(50, 'a')));
  ASSERT_EQ(nt.substr(0, nt.size() % 32768), "\\??\\Z:" + cut);
  write(std::string(50, 'a'), "victim hit\n");
  write(folder + "/in", "a hit\n");
  fs::current_path(path(folder));
  const Outcome from = exe_telling({relative, "out", "hit", "HIT"}, path("err"));
  EXPECT_EQ(from.exit_status, 1);
  EXPECT_EQ(from.out, crlf(messages::kBanner + std::string(messages::kSourceOpen)));
  EXPECT_FALSE(exists(folder + "/out"));
  const Outcome to = exe_telling({"in", relative, "hit", "HIT"}, path("err"));
  EXPECT_EQ(to.exit_status, 1);
  EXPECT_EQ(to.out, crlf(messages::kBanner + std::string(messages::kDestinationOpen)));
  EXPECT_NE(read("err").find("too long"), std::string::npos);
  EXPECT_EQ(read(std::string(50, 'a')), "victim hit\n");
  EXPECT_EQ(entries(), 3u);  // the folder, the victim, the error's file
}

// An existing destination longer than the output keeps none of its old bytes.
TEST_F(WineInFolder, ALongerDestinationKeepsNoneOfItsOldBytes) {
  write("in", "a hit\nb\n");
  for (const std::string& old : {std::string(100, 'o'), std::string(300 * 1024, 'o') + "\n"}) {
    SCOPED_TRACE(old.size());
    write("out", old);
    const Outcome run = exe({"in", "out", "hit", "HIT"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read("out"), "a HIT\r\n");
  }
}

// A stream of the source is the source: "in::$DATA" is its data, and
// "in:side" a stream of it, refused before anything is opened (Wine has no
// streams; the name forms are a table in windows_rules_test.cpp).
TEST_F(WineInFolder, AStreamOfTheSourceIsTheSource) {
  write("in", "a hit\n");
  for (const std::string& name :
       {"in::$DATA"s, "in:side"s, "IN:side:$DATA"s, windows_full("in") + ":s"}) {
    SCOPED_TRACE(name);
    const Outcome run = exe({"in", name, "hit", "HIT"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, crlf(messages::kBanner + std::string(messages::kSameFile)));
  }
  EXPECT_EQ(read("in"), "a hit\n");
  EXPECT_EQ(entries(), 1u);
}

// A named pipe's writer ends the data by closing its handle (the client
// then reads a broken pipe) or by disconnecting the client first, as
// Microsoft's samples do (the client then reads "pipe not connected"):
// both are the end of the source, not a read error.
TEST_F(WineInFolder, ANamedPipeEndsWhenItsWriterClosesOrDisconnects) {
  const std::string input = "a hit\nb\n" + kBlock + "\nlast hit";
  write("in", input);
  for (const char* end : {"close", "disconnect"}) {
    SCOPED_TRACE(end);
    const Outcome run = piped(end, path("in"), "{PIPE} out hit HIT");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, crlf(messages::kBanner));
    EXPECT_EQ(read("out"), "a HIT\r\nlast HIT");
  }
}

// A line longer than the tool holds in memory, from a pipe, spills to a
// file beside the destination. A folder whose name leaves no room for a
// temporary file's name in MAX_PATH (relative, or only as a full name) must
// still take the spill, or the spill go to the other folder: never a name
// written past the end of a buffer.
TEST_F(WineInFolder, ALongLineFromAPipeSpillsBesideADestinationInALongFolder) {
  const std::string folder =
      std::string(90, 'p') + "/" + std::string(90, 'q') + "/" + std::string(91, 'r');
  fs::create_directories(path(folder));
  // Its text at its end: the start must be kept until the line is known to match.
  const std::string line = std::string(3 * 1024 * 1024, 'x') + " hit";
  write("in", "b\n" + line + "\nc hit\n");
  const std::string destinations[] = {backslashed(folder + "/out"), windows_full(folder + "/out")};
  for (const std::string& destination : destinations) {
    SCOPED_TRACE(destination.size());
    fs::remove(path(folder + "/out"));
    const Outcome run = piped("close", path("in"), "{PIPE} " + destination + " hit HIT");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, crlf(messages::kBanner));
    EXPECT_TRUE(read(folder + "/out") == line.substr(0, line.size() - 3) + "HIT\r\nc HIT\r\n");
    // The spill went with the process.
    EXPECT_EQ(std::distance(fs::directory_iterator(path(folder)), {}), 1);
  }
}

}  // namespace
}  // namespace relinx::cli
