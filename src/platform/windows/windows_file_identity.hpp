// SPDX-License-Identifier: MIT
#pragma once

// What the same-file guard knows of an open Windows file, asked of the
// system: its volume and file ID and its final path, made one identity by
// the rule in windows_identity.hpp.
#include <windows.h>

#include <optional>

#include "platform/file_identity.hpp"

namespace relinx {

// The identity of a disk file open as `handle` (see windows_identity.hpp);
// missing for anything else (a pipe, a console, a device), and for a disk
// file the system says nothing of.
std::optional<FileIdentity> disk_identity(HANDLE handle);

}  // namespace relinx
