// SPDX-License-Identifier: MIT
#pragma once

// What a Windows name says before anything is opened: a device where a file
// was meant, a stream of a file, the name a file is opened by and whether
// the system can take it. Kept apart from the Windows API so that the forms
// Wine has no counterpart for (streams, the length limit) are tested
// everywhere.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace relinx {

// Whether `name` is taken by Windows as a device although it looks like a
// file: a last component whose part before its first dot (spaces at its end
// dropped) is CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 (or COM and LPT with
// a superscript 1, 2 or 3), CONIN$ or CONOUT$, in any case: "nul.txt",
// "NUL.LOG", "logs\aux", "com1.txt". The device itself, typed as such, is
// no mistake: the bare name ("NUL", "con", "COM1:") or the "\\.\" form. A
// "\\?\" name is never a device by its last component.
bool names_a_device_by_mistake(std::u16string_view name);

// Where the stream part of `name` starts: the colon in its last component
// ("in.log:side", "in.log::$DATA", "C:in.log:side"), not a drive's
// ("C:in.log") nor the "\\?\" or "\\.\" prefix's. The name before it is the
// file the stream belongs to. Missing for a name with no stream part.
std::optional<std::size_t> stream_part_of(std::u16string_view name);

// Whether `name` stands for a standard stream rather than a file: "-",
// standard input as the source and standard output as the destination,
// since Windows has no name for either that a pipe reaches ("CON" and
// "CONIN$" are the console, not what `type x |` sends). Only the bare
// "-": a file of that name is ".\-", and every other name is a file's.
bool names_a_standard_stream(std::string_view name);

// The longest name the system opens, in UTF-16 units: the name it is given
// ("\\?\C:\..." as "\??\C:\...") has its length counted in bytes, in
// 16 bits. Past it, Windows refuses the name and Wine cuts it to its length
// modulo 32,768, which names another file.
inline constexpr std::size_t kLongestName = 32767;

// The name to open `name` by, given its full name `full` (made absolute by
// the system's rules; empty when the system would not say). A name whose
// full form fits in MAX_PATH (260) is opened as given, so that every name
// that opened before opens as before; a long spelling of a short name by the
// short full name. A longer one is opened in the "\\?\" form of its full
// name ("\\?\UNC\" for a share), which every Windows version takes in the
// wide calls and which needs no manifest. Names already in the "\\?\" or
// "\\.\" form (or the NT "\??\") are the user's exact choice and go
// unchanged. Missing when the name so made is longer than kLongestName:
// nothing by that name may be opened, looked at or made.
std::optional<std::u16string> name_to_open(std::u16string_view name, std::u16string_view full);

}  // namespace relinx
