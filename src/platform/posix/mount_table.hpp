// SPDX-License-Identifier: MIT
// The mount table (/proc/self/mountinfo under a root it is given): one
// mount's line found by its id, its device or the path it is on, its fields
// decoded, and an overlay's layers as overlayfs writes them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace relinx {

// Line by line through a buffer of this size; a longer line (an overlay of
// hundreds of layers) cannot be read, and its mount is not found.
inline constexpr std::size_t kMountLineBuffer = 32768;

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

// An overlay's layers, from its options as overlayfs writes them: commas
// part the options, colons the layers of lowerdir ("::" before the
// data-only ones), and a backslash keeps the character after it (`\\`,
// `\:`, `\,`) in the name. Upper first, then every lower, top to bottom.
struct OverlayLayers {
  static constexpr std::size_t kMaxLayers = 64;
  char names[kMountLineBuffer];  // the names, NUL-separated
  const char* upper = nullptr;
  const char* lowers[kMaxLayers];
  std::size_t lower_count = 0;
  bool metacopy = false;  // metacopy=on: an upper file may hold only metadata
  bool complete = true;   // false: more layers than kMaxLayers
};

// Parses `options` (decoded of the table's octal escapes) into `layers`.
void parse_overlay_options(const char* options, OverlayLayers& layers);

}  // namespace relinx
