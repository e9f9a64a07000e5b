// SPDX-License-Identifier: MIT
// The mount table (/proc/self/mountinfo under a root it is given): one
// mount's line found by its id, its device or the path it is on, its fields
// decoded, and an overlay's layers as overlayfs writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace relinx {

// Line by line through a buffer of this size on the stack; a longer line (an
// overlay of hundreds of layers) is read into one from the heap, as large as
// it needs, up to kMountLineLimit. Only where that memory cannot be had is
// the table unreadable.
inline constexpr std::size_t kMountLineBuffer = 32768;
inline constexpr std::size_t kMountLineLimit = std::size_t{64} << 20;

// One mount, its fields decoded in place (the table's octal escapes, \040
// for a space, undone); each points into `line`.
struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t device = 0;  // the st_dev of the files it shows
  const char* root = "";     // the folder of its file system that it shows
  const char* point = "";    // where it is mounted
  const char* type = "";     // "ext4", "overlay", "fuse.sshfs"
  const char* source = "";   // a device, an image, a folder, or any word
  const char* options = "";  // the file system's own, still escaped as it writes them
  char line[kMountLineBuffer];
  std::unique_ptr<char[]> long_line;  // a longer line's buffer, where one was needed
};

// What a search of the table found: `unreadable` when the table could not
// be read at all (no /proc, no descriptor free), which is not the same as
// no mount being there.
enum class MountFound { found, none, unreadable };

class MountTable {
 public:
  // `proc_root`: where proc is mounted ("/proc"), or a fixture tree with a
  // file self/mountinfo.
  explicit MountTable(const char* proc_root) : root_(proc_root) {}

  // The mount with the id statx gives (STATX_MNT_ID).
  MountFound by_id(std::uint64_t id, MountEntry& entry) const;
  // The first mount of the file system numbered `device` (st_dev).
  MountFound by_device(std::uint64_t device, MountEntry& entry) const;
  // The mount `absolute` (no links, no dots) is on: the one whose mount
  // point is its longest prefix at a component boundary, the last of
  // equals, since a later mount over the same point hides those before.
  MountFound by_path(const char* absolute, MountEntry& entry) const;

 private:
  // Calls `wanted(entry, number)` on each line in turn until it returns
  // true; the line it took is left in `entry`.
  template <typename Wanted>
  MountFound find(MountEntry& entry, Wanted wanted) const;

  const char* root_;
};

// Undoes the mount table's octal escapes (\ooo) in place.
void decode_mount_escapes(char* text);

// An overlay's layers, from its options (decoded of the table's octal
// escapes) as overlayfs writes them: commas part the options, colons the
// layers of lowerdir ("::" before the data-only ones), and a backslash
// keeps the character after it (`\\`, `\:`, `\,`) in the name. Read one at a
// time, so that no count of layers is too many: the upper, the work folder,
// then every lower, top to bottom.
class OverlayLayerNames {
 public:
  explicit OverlayLayerNames(const char* options) : options_(options), at_(options) {}

  enum class Name { named, none, too_long };
  Name upper(char* name, std::size_t capacity) const {
    return value_of("upperdir", name, capacity);
  }
  Name work(char* name, std::size_t capacity) const { return value_of("workdir", name, capacity); }
  // The next lower layer; `none` after the last.
  Name next_lower(char* name, std::size_t capacity);
  // metacopy=on: an upper file may hold only metadata.
  bool metacopy() const;
  // Back to the first lower layer.
  void rewind() {
    at_ = options_;
    in_lowerdir_ = false;
  }

 private:
  Name value_of(const char* option, char* name, std::size_t capacity) const;

  const char* options_;
  const char* at_;
  bool in_lowerdir_ = false;  // `at_` is inside lowerdir's value
};

}  // namespace relinx
