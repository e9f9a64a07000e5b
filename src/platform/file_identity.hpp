// SPDX-License-Identifier: MIT
#pragma once

// What the same-file guard knows of a file, and its rule: the layers of
// storage a name's bytes live on, and whether writing one name could change
// another. Each platform fills these in its own way; the rule is one for
// all (file_identity.cpp).
#include <cstddef>
#include <cstdint>

namespace relinx {

// One place where a name's bytes live: a file on a file system (its device
// and inode) or a block device (its device number). A name lives on a
// stack of them: a file on its file system's device, a loop device on the
// file behind it, a partition on its disk, a device-mapper or md device on
// its slaves, an overlay's or a FUSE mirror's file on the file beneath, a
// file system mounted from an image on that image.
struct StorageLayer {
  enum class Kind { file, block };
  // How the name's bytes are held by this layer: it is the layer itself;
  // they may be anywhere in it (a loop device shows its file whole, an
  // overlay a layer's file); or they are a part of it that is the name's
  // alone (a file system gives each file blocks of its own, a partition
  // and a logical volume ranges of their own).
  enum class Held { itself, whole, part };
  Kind kind = Kind::file;
  std::uint64_t device = 0;  // a file's file system (st_dev); 0 for a block device
  std::uint64_t number = 0;  // a file's inode, a block device's number (st_rdev)
  Held held = Held::itself;
  // For a part of a block device known by its place (a partition of its
  // disk): its bytes there, from `start`, `length` of them; 0 where that
  // is not known, and the part is then the name's alone.
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  // Whether the walk stopped at this layer, for want of what lies beneath
  // it (a block device without sysfs, in a chroot): two names whose stacks
  // stop only there, at the same layer, which each holds as a part of its
  // own, are apart whatever is beneath, since that is beneath both alike.
  bool cut = false;
};

// The layers one name's bytes live on, the name's own first. Fixed in size,
// so that looking needs no memory.
struct Storage {
  static constexpr std::size_t kMaxLayers = 32;
  StorageLayer layers[kMaxLayers];
  std::size_t count = 0;
  // Whether some layer could not be seen through (a look that failed, a
  // bound reached, a file system that does not say what it is on): what
  // lies beneath it is not known, and may be anything.
  bool incomplete = false;
  // Whether the stack is incomplete anywhere but at the cut layers.
  bool unseen_elsewhere = false;
  // Why, for a person: the first layer not seen through and what to do,
  // as "it is on ...; write through a pipe or to a local file". Null where
  // all was seen.
  const char* why = nullptr;
  // Whether some layer is held in memory (a tmpfs or ramfs file, a zram or
  // brd RAM disk): a spill there would fill memory.
  bool in_memory = false;

  // What add() did: `added` (or held more closely than before: walk what
  // is beneath it), `known` (already there as closely: the walk below it is
  // done), `full` (no room: the stack is then incomplete, which the caller
  // must mark).
  enum class Added { added, known, full };
  // Adds `layer`; one already there keeps the closest of the two holds
  // (and, for two parts at known places, the range that covers both).
  Added add(const StorageLayer& layer);
};

// How a layer holds a name that another layer holds as `below` holds it:
// a part of a part is a part, the whole of a whole is a whole.
StorageLayer::Held held_through(StorageLayer::Held above, StorageLayer::Held below);

// Whether writing one of the two changes the other: their stacks meet in
// a layer that is one of the two itself, or that holds either one whole,
// or that holds both as parts whose known places overlap. A layer that
// holds both as parts of their own (one file system, one disk under two
// partitions that do not overlap) gives each bytes of its own.
bool stacks_meet(const Storage& source, const Storage& destination);

// Whether two names share storage: `unknown` where they do not meet in
// what was seen, but a stack was not seen to its end, so that they could
// meet in what was not; the guard takes that as the same file.
enum class Sharing { apart, shared, unknown };

// Why the guard could not tell two names apart: the reason of the one
// whose stack is incomplete (the destination's first), and which one.
struct Unseen {
  const char* why = nullptr;  // null: nothing was unseen, or no reason known
  bool in_source = false;
};

// What the same-file guard knows of an open file or of a path.
struct FileIdentity {
  enum class Kind { regular, fifo, block_device, character_device, other };
  Kind kind = Kind::other;
  std::uint64_t device = 0;  // the file system it lives on (POSIX st_dev, a volume serial)
  std::uint64_t file = 0;    // its number there (an inode, a file index)
  std::uint64_t names = 0;   // for a device node, the device it names (st_rdev)
  // Where a regular file's or a block device's bytes live. Empty where the
  // platform does not look (Windows): the file itself is then its only layer.
  Storage storage;
};

// Whether writing to `destination` could change `source`. The same FIFO is
// shared; files and block devices share where their storage stacks meet
// (see stacks_meet): the same file under any name, a block device under
// any node, a loop device and the file behind it, a file system and the
// image or device it is on, one file seen through an overlay or FUSE
// mirror. Where either stack is incomplete and they do not meet in what
// was seen, `unknown`. A character device such as a terminal shares
// nothing: writing it destroys nothing that is read.
Sharing storage_sharing(const FileIdentity& source, const FileIdentity& destination);

// Whether the guard refuses writing `destination` while `source` is read:
// shared, or not known to be apart (the guard fails closed).
bool same_file(const FileIdentity& source, const FileIdentity& destination);

// Why storage_sharing() found `unknown`: the reason of the stack not seen to
// its end.
Unseen unseen_between(const FileIdentity& source, const FileIdentity& destination);

// Whether `a` and `b` are one file under two names, so that writing one is
// writing the other byte for byte: the same node (a device by the device
// it names), or one file seen through an overlay or FUSE mount. Narrower
// than same_file: a file inside an image is not the image.
bool one_file(const FileIdentity& a, const FileIdentity& b);

}  // namespace relinx
