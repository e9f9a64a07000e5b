// SPDX-License-Identifier: MIT
#pragma once

// What the same-file guard compares for a Windows file, made from what the
// system said of it; kept apart from the Windows API so that the cases Wine
// cannot show (ReFS and Dev Drive IDs, shares that report no ID, cloned
// volumes) are tested everywhere.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_identity.hpp"

namespace relinx {

struct WindowsFileId {
  // The volume's serial number: FILE_ID_INFO's 64 bits, else
  // BY_HANDLE_FILE_INFORMATION's 32. 0 when the system gave none (a share,
  // a RAM disk, Wine on tmpfs).
  std::uint64_t volume = 0;
  // The file's ID on that volume: FILE_ID_INFO's 128 bits (ReFS and Dev
  // Drive use them all), else the 64-bit file index in the low bytes. All
  // zero when the system gave none.
  std::array<std::uint8_t, 16> file{};
  // GetFinalPathNameByHandleW's name ("\\?\C:\logs\a.log",
  // "\\?\UNC\server\share\a.log"), upper-cased as the volume compares
  // names; empty when the system gave none.
  std::u16string final_path;
};

// The identity same_file() and one_file() compare for a Windows file: one
// layer for its volume and ID, where both are there and neither is zero (a
// zero matches every other zero and says nothing), and one for its final
// path, where the system gave one. Two files are one when either layer
// matches: equal IDs under two final paths are a hard link, or a share's
// name for a local file; one final path is one file whatever the IDs say.
// So two files with no usable ID are told apart by their paths (a second
// hard link to such a file is then not seen), and two files on a cloned
// volume that kept its serial are refused as one (the side that loses
// nothing). Missing when there is neither: nothing tells.
//
// A 128-bit ID and a final path are each folded into a layer's 64-bit
// number: an ID whose upper half is zero (NTFS) is its number exactly, and
// a fold can only make two files look like one, never one like two.
std::optional<FileIdentity> identity_of_windows_file(const WindowsFileId& id);

}  // namespace relinx
