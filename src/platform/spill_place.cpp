// SPDX-License-Identifier: MIT
#include "platform/spill_place.hpp"

namespace relinx {

SpillOrder spill_order(const DestinationPlace& destination) {
  using Folder = SpillFolder;
  // A device, a pipe or a terminal has no folder of its own that was made
  // for output: /dev/stdout's folder is a devtmpfs, held in memory.
  if (!destination.regular_file) return {Folder::system_temporary, Folder::none};
  // A file on disk: its folder is where the user made room for big output.
  if (destination.in_memory == false) return {Folder::destination_folder, Folder::system_temporary};
  // On a tmpfs (or where nobody could tell), memory only as the last resort.
  return {Folder::system_temporary, Folder::destination_folder};
}

}  // namespace relinx
