// SPDX-License-Identifier: MIT
#pragma once

// Where a long line's start may be spilled: the folders tried, first to
// last, chosen from where the destination lives, the same on every
// platform (spill_place.cpp).
#include <optional>

namespace relinx {

// What decides where a spill may go: only a file on disk has a folder where
// the user made room for big output.
struct DestinationPlace {
  bool regular_file = false;  // not a device, a pipe or a terminal
  // Whether that file's file system is held in memory (tmpfs, ramfs, a RAM
  // disk); missing when the platform could not tell.
  std::optional<bool> in_memory;
};

// Folders a spill is tried in, first to last.
enum class SpillFolder { none, destination_folder, system_temporary };
struct SpillOrder {
  SpillFolder first = SpillFolder::none;
  SpillFolder then = SpillFolder::none;
};

// The destination's folder when the destination is a file on disk; else the
// system's temporary folder (/var/tmp, the Windows folder's Temp), so that a
// spill never fills memory because the output went to /dev/stdout or to a
// tmpfs. The other folder is the fallback where the first cannot take it.
SpillOrder spill_order(const DestinationPlace& destination);

}  // namespace relinx
