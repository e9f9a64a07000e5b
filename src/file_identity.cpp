// SPDX-License-Identifier: MIT
#include "file_io.hpp"

namespace relinx {

bool same_file(const FileIdentity& source, const FileIdentity& destination) {
  using Kind = FileIdentity::Kind;
  if (source.kind != destination.kind) return false;
  switch (source.kind) {
    case Kind::block_device:
      // Any node for the same device reads and writes the same blocks.
      return source.names == destination.names;
    case Kind::fifo:
      // Our own write end would keep it open: the read never ends.
      return source.device == destination.device && source.file == destination.file;
    case Kind::regular: {
      if (source.file != destination.file) return false;
      if (source.device == destination.device) return true;
      // An overlay mount shows one file under another device number. The
      // inode number alone is no proof (two file systems reuse numbers), so
      // the size and both times must agree as well.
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
