// SPDX-License-Identifier: MIT
#pragma once

// What a Windows name says before anything is opened: a device where a file
// was meant, a stream of a file. Kept apart from the Windows API so that
// the forms Wine has no counterpart for (streams) are tested everywhere.
#include <optional>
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

}  // namespace relinx
