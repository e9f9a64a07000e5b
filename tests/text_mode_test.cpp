// SPDX-License-Identifier: MIT
#include "platform/text_mode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relinx {
namespace {

using namespace std::string_literals;

// Decodes `raw` in pieces of `piece` bytes, as reads would deliver it.
std::string decode(const std::string& raw, std::size_t piece, bool ctrl_z_ends = true) {
  // A fresh decoder per call means the only state carried between pieces is what the decoder
  // itself holds.
  TextModeDecoder decoder(ctrl_z_ends);
  std::string out;
  char buf[64];
  // Stops feeding once ended() reports the end-of-file byte, so later bytes are never passed in;
  // piece sizes from 1 to 4 split "\r\n" pairs across calls.
  for (std::size_t at = 0; at < raw.size() && !decoder.ended(); at += piece) {
    const std::size_t size = std::min(piece, raw.size() - at);
    out.append(buf, decoder.decode(raw.data() + at, size, buf));
  }
  // finish emits whatever the decoder still holds, such as a final '\r' that could not be known to
  // precede '\n' until input ended.
  out.append(buf, decoder.finish(buf));
  return out;
}

TEST(TextMode, DecodesLikeTheWindowsRuntimeWhateverThePieces) {
  struct Case {
    std::string raw, decoded;
  };
  // "\r\r\n" gives "\r\n" because only the carriage return directly before a line feed is dropped;
  // the s suffix keeps the leading NUL.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r", "a\rb\r"},
      {"\r\r\n", "\r\n"},
      {"a\nb", "a\nb"},
      {"ab\x1a"
       "cd",
       "ab"},
      {"a\r\x1a", "a\r"},
      {"\0\r\n"s, "\0\n"s},
      {"", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t piece = 1; piece <= 4; ++piece) {
      EXPECT_EQ(decode(c.raw, piece), c.decoded) << "piece " << piece;
    }
  }
  EXPECT_EQ(decode("a\x1a"
                   "b",
                   2, false),
            "a\x1a"
            "b");  // Ctrl-Z is data outside disk files
}

TEST(TextMode, EncodesEveryLineFeed) {
  const std::string data = "a\nb\r\n\n";
  // Twice the input is the most output possible; here 6 bytes grow to 9, since each of the three
  // line feeds gains a '\r', even the one already after '\r'.
  std::string out(2 * data.size(), '?');
  out.resize(encode_text_mode(data.data(), data.size(), out.data()));
  EXPECT_EQ(out, "a\r\nb\r\r\n\r\n");
}

}  // namespace
}  // namespace relinx
