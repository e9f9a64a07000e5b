// SPDX-License-Identifier: MIT
// relinx.exe end to end under Wine: the same banner, messages and exit
// statuses as on Linux, and the Windows text-stream rules on both files.
#include "cli_support.hpp"
#include "test_names.hpp"

namespace relinx::cli {
namespace {

const std::vector<std::string> kWine = {"/usr/lib/wine/wine64"};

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
  return finish(spawn(args, kWine));
}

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

class WineCases : public Cli, public ::testing::WithParamInterface<Case> {};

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

using WineCli = Cli;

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

}  // namespace
}  // namespace relinx::cli
