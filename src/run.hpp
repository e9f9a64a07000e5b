// SPDX-License-Identifier: MIT
#pragma once

#include "engine/plan.hpp"
#include "platform/file_io.hpp"

namespace relinx {

// What the platform's entry found wrong with the arguments while it made
// them bytes (Windows, from its UTF-16 command line).
enum class ArgumentFault { none, text_not_unicode, out_of_memory };

// What the entry sets: a test binary's choices, and a fault in the arguments.
struct RunSettings {
  MappingChoice mapping = MappingChoice::measure;
  Way way = Way::chosen;            // a test binary's: the way a source that can be mapped is taken
  RunObserver* observer = nullptr;  // told the plan and every fallback
  // With four arguments and a fault, the run says so and ends before any
  // file is touched; `argv` is then not read.
  ArgumentFault argument_fault = ArgumentFault::none;
};

// The whole run, from the argument vector to the exit status (0 or 1).
// Standard output gets the banner and at most one fixed message, the lines
// scripts match (or, for `--help` or `--version` alone, the help or the
// banner, with status 0). Standard error gets, after a message about a file
// the system gave a reason for, the line naming the file and the reason,
// terminal or not, but for a pipe's reader that went away; and only where
// it is a terminal, what a person alone needs: the progress display, what
// the tool does (after the usage line), that a run wrote no line (and why,
// for a UTF-16 or a compressed source). A standard stream open on the source
// takes nothing: with standard output there, the banner and the message go
// to standard error, and with both there, nothing is said anywhere. A
// destination that is standard output's own file is written through it, and
// a message then follows the output. The paths are handed to the
// platform's file layer as they are; the texts are searched for and written
// byte for byte.
int run(int argc, const char* const* argv, const RunSettings& settings = {});

}  // namespace relinx
