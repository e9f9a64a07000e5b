// SPDX-License-Identifier: MIT
#pragma once

// Everything the tool says. Scripts match these texts: change none of them.
namespace relinx::messages {

inline constexpr char kBanner[] =
    "RELINX " RELINX_VERSION " - line rewriter - Copyright (c) 2026 The Relinx developers\n\n";
inline constexpr char kUsage[] = "Usage: RELINX sourcefile destfile searchstring replacestring\n";
inline constexpr char kSourceOpen[] = "Source File Open Error.\n";
inline constexpr char kDestinationOpen[] = "Destination File Open Error.\n";
inline constexpr char kSameFile[] = "Source And Destination Are The Same File.\n";
// On standard error: said when standard output is the source, the one
// place the tool may not write.
inline constexpr char kStandardOutputIsSource[] = "Standard Output Is The Source File.\n";
inline constexpr char kSourceRead[] = "Source File Read Error.\n";
inline constexpr char kDestinationWrite[] = "Destination File Write Error.\n";
inline constexpr char kOutOfMemory[] = "Out Of Memory.\n";
// A text that is no Unicode: on Windows one that holds a lone surrogate,
// which no UTF-8 byte string can stand for; anywhere, for a UTF-16 source,
// one that is not well-formed UTF-8.
inline constexpr char kTextNotUnicode[] = "Search Or Replace Text Is Not Valid Unicode.\n";

// On standard error, beside the fixed lines above, which scripts match and
// these never change. After the fixed line, which file and the system's
// reason, terminal or not, so that a script's log says more: the line is
// `before`, the file's name, `after`, ": ", the reason and a line feed.
// The two texts below are for a person alone, said only where standard
// error is a terminal ...
struct AboutAFile {
  const char* before;
  const char* after;
};
inline constexpr AboutAFile kCannotOpenSource = {"relinx: cannot open '", "'"};
inline constexpr AboutAFile kCannotOpenDestination = {"relinx: cannot open '", "' for writing"};
inline constexpr AboutAFile kCannotRead = {"relinx: cannot read '", "'"};
inline constexpr AboutAFile kCannotWrite = {"relinx: cannot write to '", "'"};
// ... and after the usage line what the tool does, for whoever took it for
// a replace-in-file tool: every other line is dropped.
inline constexpr char kWhatItDoes[] =
    "relinx: writes only the lines holding searchstring, replaced once; every other line is "
    "dropped (relinx --help)\n";
// ... and after a run that wrote no line, that none matched (a destination
// left empty looks like a run that did nothing) ...
inline constexpr char kNothingMatched[] =
    "relinx: no line holds searchstring, so no line was written\n";
// ... or, in its place where the source begins as a compressed file does,
// what it is and the command that searches its lines: `before`, the
// source's name, `is`, the format's name, `after`, then that command (the
// decompressor and the arguments as a shell takes them) and a line feed.
struct AboutACompressedSource {
  const char* before;
  const char* is;
  const char* after;
};
inline constexpr AboutACompressedSource kCompressedSource = {
    "relinx: no line was written, and '", "' is ",
    "-compressed: its lines were searched as it stores them. Decompress it into relinx:\n  "};

// What `relinx --help`, alone, prints after the banner, with exit status 0;
// `relinx --version`, alone, prints the banner, which carries the version.
// Four arguments are always the four operands, whatever they look like.
inline constexpr char kHelp[] =
    "Usage: relinx sourcefile destfile searchstring replacestring\n"
    "\n"
    "Writes to destfile every line of sourcefile that holds searchstring, its first\n"
    "occurrence on the line replaced by replacestring. Every other line is dropped:\n"
    "relinx a b X Y && mv b a is no replace-in-file. The texts are bytes as typed,\n"
    "with no patterns, escapes or case folding, and the four arguments are used as\n"
    "they stand: one that starts with '-' is a name or a text like any other.\n"
    "\n"
    "Exit status 0 when every line was written; 1, with one message on standard\n"
    "output, when the run failed.\n"
    "\n"
#ifdef _WIN32
    "More in README.txt, beside relinx.exe.\n";
#else
    "More in the manual page: man relinx once installed, or in a clone\n"
    "man -l build/release/relinx.1 (the build folder of the preset built).\n";
#endif
}  // namespace relinx::messages
