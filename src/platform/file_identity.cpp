// SPDX-License-Identifier: MIT
#include "platform/file_io.hpp"

namespace relinx {
namespace {

using Kind = FileIdentity::Kind;

// Whether `device` is a loop device that shows the bytes of `file`.
bool shows(const FileIdentity& device, const FileIdentity& file) {
  return device.kind == Kind::block_device && device.backing && file.kind == Kind::regular &&
         device.backing->device == file.device && device.backing->file == file.file;
}

}  // namespace

bool same_file(const FileIdentity& source, const FileIdentity& destination) {
  if (shows(source, destination) || shows(destination, source)) return true;
  if (source.kind != destination.kind) return false;
  switch (source.kind) {
    case Kind::block_device:
      // Any node for the same device reads and writes the same blocks, and
      // two loop devices over one file write each other's bytes, whatever
      // part of it each shows.
      return source.names == destination.names ||
             (source.backing && destination.backing && *source.backing == *destination.backing);
    case Kind::fifo:
      // Our own write end would keep it open: the read never ends.
      return source.device == destination.device && source.file == destination.file;
    case Kind::regular: {
      if (source.file != destination.file) return false;
      if (source.device == destination.device) return true;
      // An overlay mount shows a file of a lower layer under another device
      // number. The inode number alone is no proof (two file systems reuse
      // numbers, a btrfs snapshot keeps them for its own copies), so one of
      // the two must be on the overlay, and the size and both times agree.
      if (!source.through_overlay && !destination.through_overlay) return false;
      const bool all_known = source.size && source.modified && source.changed && destination.size &&
                             destination.modified && destination.changed;
      return all_known && source.size == destination.size &&
             source.modified == destination.modified && source.changed == destination.changed;
    }
    case Kind::character_device:
    case Kind::other:
      return false;
  }
  return false;
}

}  // namespace relinx
