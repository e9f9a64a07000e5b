// SPDX-License-Identifier: MIT
// The storage resolver's walk and its queries. Everything is read into
// fixed buffers on the stack (realpath's own beyond 1 KiB of path aside):
// looking needs no memory of its own, so a run short of memory still sees
// what it must not write over. Where a look fails, the walk does not guess:
// it marks the stack incomplete, and the guard refuses what could meet there.
#include "platform/posix/posix_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_io.hpp"
#include "platform/posix/posix_looks.hpp"

#if defined(__linux__)
#include <linux/btrfs.h>  // BTRFS_IOC_FS_INFO
#include <linux/loop.h>   // LOOP_GET_STATUS64
#include <linux/magic.h>
#endif

namespace relinx {
namespace {

using Held = StorageLayer::Held;
using Kind = FileIdentity::Kind;
using Read = StorageQueries::Read;
using Found = StorageQueries::Found;

// Why a stack was not seen to its end, as the line on standard error says
// it after "cannot tell `A` apart from `B`: ".
namespace why {
constexpr char kLookFailed[] =
    "a look at its storage failed; write through a pipe or to a local file";
constexpr char kNoSysfs[] =
    "it is on a block device that /sys does not show; mount sysfs at /sys, or write through a "
    "pipe or to a local file";
constexpr char kNoMountTable[] =
    "the mount table cannot be read; mount proc at /proc, or write through a pipe or to a local "
    "file";
constexpr char kNoMount[] =
    "its mount is not in the mount table (mounted outside this root); write through a pipe or to "
    "a local file";
constexpr char kTooDeep[] =
    "its storage is stacked deeper than the guard follows; write through a pipe or to a local file";
constexpr char kLoopFile[] =
    "it is on a loop device whose file cannot be found (its name is gone, and the device cannot be "
    "asked without root); write through a pipe or to a local file";
constexpr char kOverlayLayer[] =
    "it is on an overlay whose layers cannot be found here; write through a pipe or to a local "
    "file";
constexpr char kOverlayFile[] =
    "it is on an overlay whose file is not where its layers' names lead (renamed since, or "
    "changed while looked at); write through a pipe or to a local file";
constexpr char kFuse[] =
    "it is on a FUSE file system that does not say what it mirrors; write through a pipe or to "
    "a local file";
constexpr char kFuseThisMachine[] =
    "it is on a FUSE mount of this machine's own files whose folder cannot be found; write "
    "through a pipe or to a local file";
constexpr char kBtrfs[] =
    "it is on a btrfs whose devices /sys/fs/btrfs does not list; write through a pipe or to a "
    "local file";
constexpr char kDevice[] =
    "it is on a file system whose device cannot be looked at; write through a pipe or to a local "
    "file";
}  // namespace why

// Deeper stacks are not walked, and are incomplete: a guard against a loop
// that the tree could show (a fixture's, or a device that went and came
// back).
constexpr int kMaxDepth = 16;

// The most entries of a sysfs folder read (a device's slaves, the btrfs
// file systems, one's devices); a folder with more cannot be seen through.
constexpr std::size_t kMaxListed = 64;

std::int64_t nanoseconds(const struct timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool ends_with(const char* text, const char* suffix) {
  const std::size_t size = std::strlen(text), suffix_size = std::strlen(suffix);
  return size >= suffix_size && std::strcmp(text + size - suffix_size, suffix) == 0;
}

// The pieces into `out`; false when they do not fit.
bool join(char* out, std::size_t capacity, const char* a, const char* b, const char* c = "") {
  const int size = std::snprintf(out, capacity, "%s%s%s", a, b, c);
  return size >= 0 && static_cast<std::size_t>(size) < capacity;
}

// "8:1" into a device number.
bool parse_device(const char* text, std::uint64_t& device) {
  unsigned major_number = 0, minor_number = 0;
  char end = 0;
  if (std::sscanf(text, "%u:%u%c", &major_number, &minor_number, &end) != 2) return false;
  device = static_cast<std::uint64_t>(makedev(major_number, minor_number));
  return true;
}

bool parse_number(const char* text, std::uint64_t& number) {
  char* end = nullptr;
  errno = 0;
  number = std::strtoull(text, &end, 10);
  return end != text && *end == '\0' && errno == 0;
}

// The sysfs folder of the block device `device`, relative to the root.
bool block_folder(std::uint64_t device, char* out, std::size_t capacity) {
  const int size = std::snprintf(out, capacity, "dev/block/%u:%u",
                                 static_cast<unsigned>(major(static_cast<dev_t>(device))),
                                 static_cast<unsigned>(minor(static_cast<dev_t>(device))));
  return size >= 0 && static_cast<std::size_t>(size) < capacity;
}

// One walk down the stacks beneath a name, adding each layer to `storage`.
class Walk {
 public:
  Walk(Storage& storage, const StorageQueries& queries) : storage_(storage), queries_(queries) {}

  // A regular file (or a folder) that `path` names, null where no path is
  // known.
  void file(const NodeStatus& node, const char* path, Held held, int depth) {
    StorageLayer layer;
    layer.device = node.device;
    layer.number = node.number;
    layer.held = held;
    if (!added(layer, depth)) return;
    // A tmpfs or ramfs holds its files in pages of its own.
    if (node.in_memory) return ends_in_own_storage(Own::memory);
    file_system(node, path, held, depth + 1);
  }

  void block(std::uint64_t device, Held held, int depth, std::uint64_t start = 0,
             std::uint64_t length = 0) {
    StorageLayer layer;
    layer.kind = StorageLayer::Kind::block;
    layer.number = device;
    layer.held = held;
    layer.start = start;
    layer.length = length;
    if (!added(layer, depth)) return;
    char folder[64], path[128], text[PATH_MAX];
    // Every block device has its folder in sysfs: without it (no sysfs
    // mounted, a device that went), nothing beneath is known.
    if (!block_folder(device, folder, sizeof folder) || !join(path, sizeof path, folder, "/dev")) {
      return unseen(why::kTooDeep);
    }
    const Read folder_read = queries_.read_sysfs(path, text, sizeof text);
    if (folder_read == Read::absent) return cut(layer, why::kNoSysfs);
    if (folder_read == Read::failed) return unseen(why::kLookFailed);
    if (ram_disk(folder)) storage_.in_memory = true;

    // A loop device shows its backing file, or the device behind its node,
    // whole.
    const Read loop = join(path, sizeof path, folder, "/loop/backing_file")
                          ? queries_.read_sysfs(path, text, sizeof text)
                          : Read::failed;
    if (loop == Read::failed) return unseen(why::kLookFailed);
    if (loop == Read::read) loop_file(device, text, held_through(held, Held::whole), depth + 1);

    // A partition is a range of its disk, the folder above its own.
    const Read partition = join(path, sizeof path, folder, "/partition")
                               ? queries_.read_sysfs(path, text, sizeof text)
                               : Read::failed;
    if (partition == Read::failed) return unseen(why::kLookFailed);
    if (partition == Read::read) {
      std::uint64_t disk = 0, first = 0, sectors = 0;
      if (!sysfs_value(folder, "/../dev", text, sizeof text) || !parse_device(text, disk) ||
          !sysfs_value(folder, "/start", text, sizeof text) || !parse_number(text, first) ||
          !sysfs_value(folder, "/size", text, sizeof text) || !parse_number(text, sectors)) {
        return unseen(why::kLookFailed);
      }
      // sysfs counts in sectors of 512 bytes, whatever the disk's own. The
      // place is the partition's, not that of a file in it: such a file is
      // a part of the disk of its own.
      if (held == Held::part) first = sectors = 0;
      block(disk, held_through(held, Held::part), depth + 1, first * 512, sectors * 512);
    }

    // A device-mapper or md device is held by its slaves: a logical volume
    // is a part of its physical volume, a mirror is on each of its disks.
    char slaves[kMaxListed][64];
    std::size_t count = 0;
    if (!join(path, sizeof path, folder, "/slaves")) return unseen(why::kTooDeep);
    const Read listed = queries_.list_sysfs(path, slaves, kMaxListed, count);
    if (listed == Read::failed) return unseen(why::kLookFailed);
    for (std::size_t i = 0; i < count; ++i) {
      char slave[160];
      std::uint64_t below = 0;
      if (std::snprintf(slave, sizeof slave, "%s/slaves/%s/dev", folder, slaves[i]) >=
              static_cast<int>(sizeof slave) ||
          queries_.read_sysfs(slave, text, sizeof text) != Read::read ||
          !parse_device(text, below)) {
        unseen(why::kLookFailed);
        continue;
      }
      block(below, held_through(held, Held::part), depth + 1);
    }
  }

 private:
  // Adds `layer`: false when the walk below it is done, is not to be
  // made, or cannot be.
  bool added(const StorageLayer& layer, int depth) {
    // Each layer is walked below only from the call that added it, and
    // never past the bound: the walk ends however the tree loops.
    assert(depth >= 0 && depth <= kMaxDepth);
    const Storage::Added added = storage_.add(layer);
    assert(storage_.count <= Storage::kMaxLayers);
    if (added == Storage::Added::full) unseen(why::kTooDeep);
    if (added != Storage::Added::added) return false;
    if (depth >= kMaxDepth) {
      unseen(why::kTooDeep);
      return false;
    }
    return true;
  }

  // What the walk takes, by its own rule, to be storage of its own that
  // nothing else on this machine reaches, and so looks no further beneath.
  enum class Own {
    memory,           // a tmpfs's or ramfs's pages
    no_device,        // a source that names no device here: a network server
                      // or share (NFS, CIFS, sshfs to another host), "none"
    other_namespace,  // an overlay whose layers lie in another mount
                      // namespace (the root of the container this runs in)
  };
  // The walk ends here not for want of a look but by that rule, and the
  // stack stays complete: these are the places where the guard fails open,
  // trusting what it did not see, each named by this call so that they can
  // be found and weighed together.
  void ends_in_own_storage(Own own) {
    if (own == Own::memory) storage_.in_memory = true;
  }

  // Marks the stack incomplete, for the reason `reason`: the first one is kept.
  void unseen(const char* reason) {
    storage_.incomplete = true;
    storage_.unseen_elsewhere = true;
    if (storage_.why == nullptr) storage_.why = reason;
  }

  static StorageLayer loop_layer(std::uint64_t device) {
    StorageLayer layer;
    layer.kind = StorageLayer::Kind::block;
    layer.number = device;
    return layer;
  }

  // Marks the walk stopped at the layer `layer`, for want of what is beneath it.
  void cut(const StorageLayer& layer, const char* reason) {
    for (std::size_t i = 0; i < storage_.count; ++i) {
      StorageLayer& known = storage_.layers[i];
      if (known.kind == layer.kind && known.device == layer.device &&
          known.number == layer.number) {
        known.cut = true;
        storage_.incomplete = true;
        if (storage_.why == nullptr) storage_.why = reason;
        return;
      }
    }
    unseen(reason);
  }

  bool sysfs_value(const char* folder, const char* name, char* text, std::size_t capacity) {
    char path[128];
    return join(path, sizeof path, folder, name) &&
           queries_.read_sysfs(path, text, capacity) == Read::read;
  }

  // Whether the block device whose sysfs folder is `folder` keeps its
  // blocks in memory: a zram device or a brd RAM disk (ramN).
  bool ram_disk(const char* folder) {
    char uevent[512];
    if (!sysfs_value(folder, "/uevent", uevent, sizeof uevent)) return false;
    for (char* line = uevent; line != nullptr;) {
      char* const next = std::strchr(line, '\n');
      if (next != nullptr) *next = '\0';
      if (starts_with(line, "DEVNAME=")) {
        const char* const name = line + std::strlen("DEVNAME=");
        return starts_with(name, "zram") ||
               (starts_with(name, "ram") && name[3] >= '0' && name[3] <= '9');
      }
      line = next != nullptr ? next + 1 : nullptr;
    }
    return false;
  }

  // The file behind the loop device `device`, which sysfs names `name` (a
  // path in the namespace that set it up, "(deleted)" once it has none).
  // The device's own word, by device and inode, decides which file it is;
  // the name only leads to it, for the walk beneath. Where the device
  // cannot be asked, the name is all there is.
  void loop_file(std::uint64_t device, const char* name, Held held, int depth) {
    NodeStatus named;
    const Found look = ends_with(name, " (deleted)") ? Found::absent : queries_.look(name, named);
    if (look == Found::failed) return unseen(why::kLookFailed);
    const bool reached = look == Found::found;
    std::uint64_t file_device = 0, inode = 0;
    if (!queries_.loop_file(device, file_device, inode)) {
      // Nothing leads to its file (a chroot without /dev, its file's name
      // outside the root): the walk stops at the loop device.
      if (!reached) return cut(loop_layer(device), why::kLoopFile);
      if (named.kind == Kind::block_device) return block(named.names, held, depth);
      if (named.kind == Kind::regular) return file(named, name, held, depth);
      return unseen(why::kLoopFile);
    }
    if (reached && named.device == file_device && named.number == inode) {
      // A loop over a device's node reads the device the node names.
      if (named.kind == Kind::block_device) return block(named.names, held, depth);
      return file(named, name, held, depth);
    }
    // Known by its numbers alone: its file system is found by its device.
    // A node of a device, so known, does not say which device it names.
    StorageLayer layer;
    layer.device = file_device;
    layer.number = inode;
    layer.held = held;
    if (!added(layer, depth)) return;
    NodeStatus unnamed;
    unnamed.kind = Kind::regular;
    unnamed.device = file_device;
    unnamed.number = inode;
    file_system(unnamed, nullptr, held, depth + 1);
  }

  // What holds the file system of `node` (a file or folder at `path`, held
  // as `file_held`): its device or image holds the file as a part, a layer
  // beneath an overlay or a mirror whole.
  void file_system(const NodeStatus& node, const char* path, Held file_held, int depth) {
    const Held held = held_through(file_held, Held::part);
    const Held shown = held_through(file_held, Held::whole);
    // A file system on a block device numbers its files' device after it.
    if (major(static_cast<dev_t>(node.device)) != 0) return block(node.device, held, depth);
    // The others (overlays, FUSE, btrfs, file systems mounted from a file,
    // tmpfs, network file systems) are told apart by the mount table.
    MountEntry entry;
    char absolute[PATH_MAX];
    const bool named = path != nullptr && queries_.canonical(path, absolute, sizeof absolute);
    const MountFound found = node.mount_id != 0 ? queries_.mounts().by_id(node.mount_id, entry)
                             : named            ? queries_.mounts().by_path(absolute, entry)
                                                : queries_.mounts().by_device(node.device, entry);
    if (found != MountFound::found) {
      // Mounted where this root does not reach (a chroot's file system is
      // not in the table it reads), or no table (no /proc): a btrfs still
      // says which it is.
      char id[64];
      if (node.btrfs && named && queries_.btrfs_id(absolute, id, sizeof id)) {
        return btrfs_devices(id, held, depth);
      }
      return unseen(found == MountFound::unreadable ? why::kNoMountTable : why::kNoMount);
    }
    if (std::strcmp(entry.type, "tmpfs") == 0 || std::strcmp(entry.type, "ramfs") == 0) {
      return ends_in_own_storage(Own::memory);
    }
    // Where the file is in the mount's file system: the mount's root, then
    // the path below its mount point.
    char inside[PATH_MAX];
    const bool placed = named && inside_path(entry, absolute, inside, sizeof inside);
    if (std::strcmp(entry.type, "overlay") == 0) {
      if (!placed) return unseen(why::kOverlayFile);
      return overlay(node, inside, entry, shown, depth);
    }
    if (starts_with(entry.type, "fuse"))
      return fuse(node, placed ? inside : nullptr, entry, held, shown, depth);
    if (std::strcmp(entry.type, "devtmpfs") == 0 && path == nullptr) {
      // A loop over a device's node known by its numbers alone.
      return unseen(why::kLoopFile);
    }
    mounted_from(entry, placed ? absolute : nullptr, held, depth);
  }

  // The path of `absolute` inside the file system `entry` shows.
  static bool inside_path(const MountEntry& entry, const char* absolute, char* out,
                          std::size_t capacity) {
    const std::size_t point_size =
        std::strcmp(entry.point, "/") == 0 ? 0 : std::strlen(entry.point);
    if (std::strncmp(absolute, entry.point, point_size) != 0) return false;
    const char* const below = absolute + point_size;
    return join(out, capacity, std::strcmp(entry.root, "/") == 0 ? "" : entry.root, below);
  }

  // A mount held by what its source names: a block device (btrfs, whose
  // files' device is numbered apart, also by every other device of the
  // file system), or a regular file (erofs and squashfs mounted straight
  // from an image). A source that is no path (a network file system's
  // server or share, "none") names storage of the file system's own.
  // `absolute` is the file's path, null where none is known.
  void mounted_from(const MountEntry& entry, const char* absolute, Held held, int depth) {
    // A btrfs says which it is itself: the devices are then found without
    // its source's name, which may lead nowhere here (a container's).
    char id[64];
    if (std::strcmp(entry.type, "btrfs") == 0 && absolute != nullptr &&
        queries_.btrfs_id(absolute, id, sizeof id)) {
      return btrfs_devices(id, held, depth);
    }
    // "//server/share" is a network share's (CIFS), not a path.
    if (entry.source[0] != '/' || entry.source[1] == '/') {
      return ends_in_own_storage(Own::no_device);
    }
    NodeStatus source;
    if (!queries_.status(entry.source, source)) return unseen(why::kDevice);
    if (source.kind == Kind::regular) return file(source, entry.source, held, depth);
    if (source.kind != Kind::block_device) return unseen(why::kDevice);
    block(source.names, held, depth);
    if (std::strcmp(entry.type, "btrfs") == 0) btrfs_devices_with(source.names, held, depth);
  }

  // The devices of one btrfs, from the devices folder of `id` (its file
  // system's UUID) in /sys/fs/btrfs, into `devices`; false where they
  // cannot be read.
  bool btrfs_members(const char* id, std::uint64_t (&devices)[kMaxListed], std::size_t& count) {
    char folder[128], names[kMaxListed][64];
    if (!join(folder, sizeof folder, "fs/btrfs/", id, "/devices") ||
        queries_.list_sysfs(folder, names, kMaxListed, count) != Read::read) {
      return false;
    }
    for (std::size_t j = 0; j < count; ++j) {
      char path[256], text[64];
      if (std::snprintf(path, sizeof path, "%s/%s/dev", folder, names[j]) >=
              static_cast<int>(sizeof path) ||
          queries_.read_sysfs(path, text, sizeof text) != Read::read ||
          !parse_device(text, devices[j])) {
        return false;
      }
    }
    return count != 0;
  }

  void btrfs_devices(const char* id, Held held, int depth) {
    std::uint64_t devices[kMaxListed];
    std::size_t count = 0;
    if (!btrfs_members(id, devices, count)) return unseen(why::kBtrfs);
    for (std::size_t j = 0; j < count; ++j) block(devices[j], held, depth);
  }

  // The other devices of the btrfs that `device` is one of.
  void btrfs_devices_with(std::uint64_t device, Held held, int depth) {
    char systems[kMaxListed][64];
    std::size_t system_count = 0;
    if (queries_.list_sysfs("fs/btrfs", systems, kMaxListed, system_count) != Read::read)
      return unseen(why::kBtrfs);
    for (std::size_t i = 0; i < system_count; ++i) {
      if (std::strcmp(systems[i], "features") == 0) continue;
      std::uint64_t devices[kMaxListed];
      std::size_t count = 0;
      if (!btrfs_members(systems[i], devices, count)) return unseen(why::kBtrfs);
      if (std::find(devices, devices + count, device) == devices + count) continue;
      for (std::size_t j = 0; j < count; ++j) block(devices[j], held, depth);
      return;
    }
    unseen(why::kBtrfs);
  }

  // An overlay's file (or folder) is the file of one of its layers, shown
  // whole: the first layer, upper then each lower, that has it at `inside`.
  // With metacopy=on an upper file may hold only the metadata, its data
  // still read from a lower one: then every layer's file is beneath it.
  // A new file made in a folder of it goes to the upper layer: a folder's
  // stack has the upper layer's folder too.
  void overlay(const NodeStatus& node, const char* inside, const MountEntry& entry, Held held,
               int depth) {
    OverlayLayerNames names(entry.options);
    // Named as typed, relative to the folder `mount` ran in: found from
    // there, once for every layer.
    char base[PATH_MAX] = "";
    bool based = false, base_sought = false;
    // A layer named in another mount namespace (the root of a container,
    // seen from inside) is out of reach: nothing here leads to it but the
    // overlay itself, which is then storage of its own. Only the root of
    // this namespace can be such an overlay; any other layer that cannot be
    // found is not seen.
    const bool namespace_root = std::strcmp(entry.point, "/") == 0;
    bool found = false, out_of_reach = false, data_wanted = false;
    const bool metacopy = names.metacopy();
    enum class Next { go_on, done };
    const auto visit = [&](const char* name, bool upper) {
      char layer_path[PATH_MAX], path[PATH_MAX];
      if (name[0] != '/' && !base_sought) {
        base_sought = true;
        const Found place = layer_base(entry, base, sizeof base);
        if (place == Found::failed) {
          unseen(why::kOverlayLayer);
          return Next::done;
        }
        based = place == Found::found;
        if (!based && !namespace_root) {
          unseen(why::kOverlayLayer);
          return Next::done;
        }
      }
      if (name[0] != '/' && !based) {
        out_of_reach = true;
        return Next::go_on;
      }
      if (!join(layer_path, sizeof layer_path, name[0] == '/' ? "" : base,
                name[0] == '/' ? "" : "/", name)) {
        unseen(why::kOverlayLayer);
        return Next::done;
      }
      NodeStatus layer, under;
      const Found layer_found = queries_.look(layer_path, layer);
      if (layer_found == Found::failed) {
        unseen(why::kLookFailed);
        return Next::done;
      }
      if (layer_found == Found::absent) {
        if (!namespace_root) {
          unseen(why::kOverlayLayer);
          return Next::done;
        }
        out_of_reach = true;
        return Next::go_on;
      }
      if (upper && node.folder) file(layer, layer_path, held, depth + 1);
      if (!join(path, sizeof path, layer_path, inside)) {
        unseen(why::kOverlayLayer);
        return Next::done;
      }
      const Found under_found = queries_.look(path, under);
      if (under_found == Found::failed) {
        unseen(why::kLookFailed);
        return Next::done;
      }
      if (under_found == Found::absent) return Next::go_on;
      if (!found && node.kind == Kind::regular &&
          (under.kind != Kind::regular || under.size != node.size ||
           under.modified != node.modified)) {
        // Not the overlay's file (changed in between, or hidden there by a
        // rename the lookup does not follow).
        unseen(why::kOverlayFile);
        return Next::done;
      }
      file(under, path, held, depth + 1);
      if (!upper || !metacopy) return Next::done;
      found = true;
      // Copied up whole, the upper file holds the data; as metadata only,
      // a lower file at the same place does, unless the file was renamed
      // since (its data then at a place the lookup does not follow).
      const StorageQueries::CopyUp copy = queries_.copied_up(path);
      if (copy == StorageQueries::CopyUp::whole) return Next::done;
      if (copy != StorageQueries::CopyUp::metadata) {
        unseen(copy == StorageQueries::CopyUp::redirected ? why::kOverlayFile : why::kLookFailed);
        return Next::done;
      }
      data_wanted = true;
      return Next::go_on;
    };
    char name[PATH_MAX];
    const OverlayLayerNames::Name upper = names.upper(name, sizeof name);
    if (upper == OverlayLayerNames::Name::too_long) return unseen(why::kOverlayLayer);
    if (upper == OverlayLayerNames::Name::named && visit(name, true) == Next::done) return;
    for (;;) {
      const OverlayLayerNames::Name lower = names.next_lower(name, sizeof name);
      if (lower == OverlayLayerNames::Name::none) break;
      if (lower == OverlayLayerNames::Name::too_long) return unseen(why::kOverlayLayer);
      if (visit(name, false) == Next::done) return;
    }
    // Data wanted from a lower layer that none has, or a file no layer has
    // while every layer was at hand: not seen.
    if (data_wanted) return unseen(why::kOverlayFile);
    if (found) return;
    // Some layer out of reach, and none at hand had the file: the overlay
    // itself is all there is to see.
    if (out_of_reach) return ends_in_own_storage(Own::other_namespace);
    unseen(why::kOverlayFile);
  }

  // Where an overlay's relative layer names are taken from: the folder
  // `mount` ran in, which the kernel does not keep. Tried: this process's
  // own folder, then each folder above the mount point (container engines
  // mount from the folder that holds the layers, above the mount point). A
  // place is taken where every layer resolves to a folder and, where there
  // is an upper layer, its work folder holds the `work` folder overlayfs
  // makes; two places that both fit but lead to other folders are not told
  // apart (failed), and none fitting is `absent`.
  Found layer_base(const MountEntry& entry, char* base, std::size_t capacity) {
    OverlayLayerNames names(entry.options);
    // Whether the relative layers all resolve from the folder `at` ("." for
    // this process's own), the first of them into `first`.
    const auto fits = [&](const char* at, NodeStatus& first) {
      char name[PATH_MAX], path[PATH_MAX];
      bool any = false;
      const auto resolves = [&](const char* layer, const char* below) {
        if (layer[0] == '/') return Found::found;  // looked at where it is visited
        const int size = std::snprintf(path, sizeof path, "%s/%s%s",
                                       std::strcmp(at, "/") == 0 ? "" : at, layer, below);
        if (size < 0 || static_cast<std::size_t>(size) >= sizeof path) return Found::absent;
        NodeStatus node;
        const Found look = queries_.look(path, node);
        if (look != Found::found) return look;
        if (!node.folder) return Found::absent;
        if (!any) first = node;
        any = true;
        return Found::found;
      };
      Found all = Found::found;
      if (names.upper(name, sizeof name) == OverlayLayerNames::Name::named) {
        all = resolves(name, "");
        if (all == Found::found && name[0] != '/') {
          all = names.work(name, sizeof name) == OverlayLayerNames::Name::named
                    ? resolves(name, "/work")
                    : Found::absent;
        }
      }
      names.rewind();
      while (all == Found::found) {
        const OverlayLayerNames::Name lower = names.next_lower(name, sizeof name);
        if (lower == OverlayLayerNames::Name::none) break;
        all = lower == OverlayLayerNames::Name::too_long ? Found::absent : resolves(name, "");
      }
      names.rewind();
      return all == Found::found && !any ? Found::absent : all;
    };
    bool have = false;
    NodeStatus taken;
    // This process's folder first (the names as they are), then the
    // mount point's folders, nearest first.
    char candidate[PATH_MAX] = ".";
    std::size_t length = std::strlen(entry.point);
    for (;;) {
      NodeStatus first;
      const Found found = fits(candidate, first);
      if (found == Found::failed) return found;
      if (found == Found::found) {
        if (have && (first.device != taken.device || first.number != taken.number)) {
          return Found::failed;
        }
        if (!have && !join(base, capacity, std::strcmp(candidate, "/") == 0 ? "" : candidate, "")) {
          return Found::failed;
        }
        taken = first;
        have = true;
      }
      // The next folder up from the mount point.
      while (length > 0 && entry.point[length - 1] != '/') --length;
      if (length == 0) break;
      const std::size_t size = length == 1 ? 1 : length - 1;
      if (size >= sizeof candidate) return Found::failed;
      std::memcpy(candidate, entry.point, size);
      candidate[size] = '\0';
      length = length == 1 ? 0 : length - 1;
    }
    return have ? Found::found : Found::absent;
  }

  // A FUSE file system says nothing of what is beneath; its source may.
  // One named after a folder (bindfs) mirrors that folder: the file at the
  // same place there, with the same inode number, or the same size and
  // modification time, is beneath it, whole (the kernel may show a mirror's
  // size and times from before a write for a moment, never another
  // number). One named after a regular file (fuse2fs, squashfuse given the
  // image's absolute path as fsname) keeps its files in that image. One
  // named after another machine (sshfs's `user@host:path`) is a network
  // file system, storage of its own, as NFS is; one named after this
  // machine mirrors the folder its path names. Any other is not seen
  // through.
  void fuse(const NodeStatus& node, const char* inside, const MountEntry& entry, Held held,
            Held shown, int depth) {
    const char* mirrored = entry.source;
    const char* const colon = remote_path(entry.source);
    if (colon != nullptr) {
      const char* host = entry.source;
      std::size_t host_size = static_cast<std::size_t>(colon - host);
      if (const void* at = std::memchr(host, '@', host_size)) {
        const char* const after = static_cast<const char*>(at) + 1;
        host_size -= static_cast<std::size_t>(after - host);
        host = after;
      }
      if (!names_this_machine(host, host_size)) return ends_in_own_storage(Own::no_device);
      mirrored = colon + 1;
      if (mirrored[0] != '/') return unseen(why::kFuseThisMachine);
    }
    NodeStatus source;
    if (mirrored[0] != '/' || !queries_.status(mirrored, source)) {
      return unseen(colon != nullptr ? why::kFuseThisMachine : why::kFuse);
    }
    if (colon == nullptr && source.kind == Kind::regular) {
      return file(source, mirrored, held, depth);
    }
    if (colon == nullptr && source.kind == Kind::block_device) {
      return block(source.names, held, depth);
    }
    if (!source.folder || inside == nullptr) return unseen(why::kFuse);
    char path[PATH_MAX];
    NodeStatus under;
    if (!join(path, sizeof path, std::strcmp(mirrored, "/") == 0 ? "" : mirrored, inside) ||
        !queries_.status(path, under) || under.folder != node.folder ||
        (node.kind == Kind::regular &&
         (under.kind != Kind::regular ||
          (under.number != node.number &&
           (under.size != node.size || !same_time(node.modified, under.modified)))))) {
      return unseen(why::kFuse);
    }
    file(under, path, shown, depth + 1);
  }

  // Whether a mirror's modification time `shown` is `beneath`'s, to the
  // resolution the mirror shows (sftp's is whole seconds).
  static bool same_time(std::int64_t shown, std::int64_t beneath) {
    constexpr std::int64_t kSecond = 1000000000;
    if (shown == beneath) return true;
    return shown % kSecond == 0 && beneath / kSecond == shown / kSecond;
  }

  // Where `source` is `[user@]host:path`, the colon after the host; null
  // where it is a path or any other word.
  static const char* remote_path(const char* source) {
    const char* at = source;
    if (const char* const sign = std::strchr(source, '@')) at = sign + 1;
    if (*at == '[') {
      const char* const close = std::strchr(at, ']');
      return close != nullptr && close[1] == ':' ? close + 1 : nullptr;
    }
    const char* const colon = std::strchr(at, ':');
    if (colon == nullptr || colon == at) return nullptr;
    for (const char* c = at; c < colon; ++c) {
      const bool host_character = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                                  (*c >= '0' && *c <= '9') || *c == '-' || *c == '.' || *c == '_';
      if (!host_character) return nullptr;
    }
    for (const char* c = source; c < at; ++c) {
      if (*c == '/') return nullptr;
    }
    return colon;
  }

  Storage& storage_;
  const StorageQueries& queries_;
};

// A node for the block device `device`: /dev/block/M:m where udev made it,
// else /dev/ and the name sysfs gives. Checked to name that device.
Descriptor open_block_node(std::uint64_t device, const StorageQueries& queries) {
  char path[PATH_MAX], folder[64], uevent[512];
  const auto opened = [&](const char* node) {
    Descriptor fd(looks::open(node, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (fd.valid() && looks::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_rdev) == device) {
      return fd;
    }
    return Descriptor();
  };
  if (block_folder(device, folder, sizeof folder) && join(path, sizeof path, "/", folder)) {
    Descriptor fd = opened(path);
    if (fd.valid()) return fd;
  }
  char relative[80];
  if (!block_folder(device, folder, sizeof folder) ||
      !join(relative, sizeof relative, folder, "/uevent") ||
      queries.read_sysfs(relative, uevent, sizeof uevent) != Read::read) {
    return Descriptor();
  }
  const char* const name = std::strstr(uevent, "DEVNAME=");
  if (name == nullptr) return Descriptor();
  const char* const start = name + std::strlen("DEVNAME=");
  const std::size_t size = std::strcspn(start, "\n");
  if (size + sizeof "/dev/" > sizeof path) return Descriptor();
  std::memcpy(path, "/dev/", 5);
  std::memcpy(path + 5, start, size);
  path[5 + size] = '\0';
  return opened(path);
}

void fill_mount_id(int at, const char* path, int flags, NodeStatus& node) {
  unsigned long long id = 0;
  if (looks::mount_id(at, path, flags, id) == 0) node.mount_id = id;
}

FileIdentity identity_of(const NodeStatus& node) {
  FileIdentity identity;
  identity.kind = node.kind;
  identity.device = node.device;
  identity.file = node.number;
  identity.names = node.names;
  return identity;
}

}  // namespace

NodeStatus status_of(const struct stat& st) {
  NodeStatus node;
  node.kind = S_ISREG(st.st_mode)    ? Kind::regular
              : S_ISFIFO(st.st_mode) ? Kind::fifo
              : S_ISBLK(st.st_mode)  ? Kind::block_device
              : S_ISCHR(st.st_mode)  ? Kind::character_device
                                     : Kind::other;
  node.folder = S_ISDIR(st.st_mode);
  node.device = static_cast<std::uint64_t>(st.st_dev);
  node.number = static_cast<std::uint64_t>(st.st_ino);
  node.names = static_cast<std::uint64_t>(st.st_rdev);
  node.size = static_cast<std::uint64_t>(st.st_size);
  node.modified = nanoseconds(st.st_mtim);
  return node;
}

void add_file_system_status(const struct statfs& fs, NodeStatus& node) {
#if defined(__linux__)
  node.in_memory = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
  node.btrfs = fs.f_type == BTRFS_SUPER_MAGIC;
#else
  (void)fs;
  (void)node;
#endif
}

StorageQueries::Found StorageQueries::look(const char* path, NodeStatus& node) const {
  struct stat st {};
  if (looks::stat(path, &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Found::absent : Found::failed;
  }
  node = status_of(st);
  struct statfs fs {};
  if (looks::statfs(path, &fs) == 0) add_file_system_status(fs, node);
  fill_mount_id(AT_FDCWD, path, 0, node);
  return Found::found;
}

bool StorageQueries::canonical(const char* path, char* out, std::size_t capacity) const {
  char resolved[PATH_MAX];
  if (looks::realpath(path, resolved) == nullptr) return false;
  return join(out, capacity, resolved, "");
}

bool StorageQueries::loop_file(std::uint64_t device, std::uint64_t& file_device,
                               std::uint64_t& inode) const {
#if defined(__linux__)
  const Descriptor fd = open_block_node(device, *this);
  struct loop_info64 loop {};
  if (!fd.valid() || looks::ioctl(fd.get(), LOOP_GET_STATUS64, &loop) != 0) return false;
  file_device = loop.lo_device;
  inode = loop.lo_inode;
  return true;
#else
  (void)device;
  (void)file_device;
  (void)inode;
  return false;
#endif
}

bool StorageQueries::btrfs_id(const char* path, char* id, std::size_t capacity) const {
#if defined(__linux__) && defined(BTRFS_IOC_FS_INFO)
  const Descriptor fd(looks::open(path, O_RDONLY | O_NONBLOCK));
  struct btrfs_ioctl_fs_info_args info {};
  if (!fd.valid() || looks::ioctl(fd.get(), BTRFS_IOC_FS_INFO, &info) != 0) return false;
  const unsigned char* const u = info.fsid;
  const int size = std::snprintf(
      id, capacity, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
      u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
      u[15]);
  return size > 0 && static_cast<std::size_t>(size) < capacity;
#else
  (void)path;
  (void)id;
  (void)capacity;
  return false;
#endif
}

StorageQueries::CopyUp StorageQueries::copied_up(const char* upper_path) const {
#if defined(__linux__)
  // overlayfs keeps these in the trusted namespace, or in the user one
  // when mounted with userxattr; without the right to read them they look
  // absent (ENODATA), and a copy is then taken as whole. A read that
  // failed otherwise says nothing.
  bool failed = false;
  const auto has = [&](const char* name) {
    if (looks::getxattr(upper_path, name) >= 0 || errno == ERANGE) return true;
    if (errno != ENODATA && errno != ENOTSUP && errno != EPERM && errno != EACCES) failed = true;
    return false;
  };
  const bool metadata = has("trusted.overlay.metacopy") || has("user.overlay.metacopy");
  const bool redirected = has("trusted.overlay.redirect") || has("user.overlay.redirect");
  if (failed) return CopyUp::unknown;
  if (!metadata) return CopyUp::whole;
  return redirected ? CopyUp::redirected : CopyUp::metadata;
#else
  (void)upper_path;
  return CopyUp::whole;
#endif
}

StorageQueries::Read StorageQueries::read_sysfs(const char* relative, char* text,
                                                std::size_t capacity) const {
  char path[PATH_MAX];
  if (capacity == 0 || std::snprintf(path, sizeof path, "%s/%s", sysfs_root_, relative) >=
                           static_cast<int>(sizeof path)) {
    return Read::failed;
  }
  const Descriptor fd(looks::open(path, O_RDONLY));
  if (!fd.valid()) return errno == ENOENT || errno == ENOTDIR ? Read::absent : Read::failed;
  std::size_t size = 0;
  for (;;) {
    const ssize_t got = looks::read(fd.get(), text + size, capacity - 1 - size);
    if (got < 0) return Read::failed;
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    if (size == capacity - 1) return Read::failed;  // longer than any value looked for
  }
  text[size] = '\0';
  if (size != 0 && text[size - 1] == '\n') text[size - 1] = '\0';
  return Read::read;
}

StorageQueries::Read StorageQueries::list_sysfs(const char* relative, char (*names)[64],
                                                std::size_t capacity, std::size_t& count) const {
  count = 0;
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/%s", sysfs_root_, relative) >=
      static_cast<int>(sizeof path)) {
    return Read::failed;
  }
  // getdents64 into a buffer of our own: opendir would allocate one.
  const Descriptor folder(looks::open(path, O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return errno == ENOENT || errno == ENOTDIR ? Read::absent : Read::failed;
  alignas(8) char entries[4096];
  for (;;) {
    const ssize_t got = looks::getdents(folder.get(), entries, sizeof entries);
    if (got < 0) return Read::failed;
    if (got == 0) return Read::read;
    for (ssize_t at = 0; at < got;) {
      const auto* const entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (count == capacity || std::strlen(entry->d_name) >= sizeof names[0]) return Read::failed;
      std::strcpy(names[count++], entry->d_name);
    }
  }
}

bool names_this_machine(const char* host, std::size_t size) {
  char name[256];
  if (size >= sizeof name) return false;
  if (size >= 2 && host[0] == '[' && host[size - 1] == ']') {
    ++host;
    size -= 2;
  }
  std::memcpy(name, host, size);
  name[size] = '\0';
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto is = [&](const char* wanted) { return std::strcmp(name, wanted) == 0; };
  if (is("localhost") || ends_with(name, ".localhost") || is("localhost.localdomain") ||
      is("ip6-localhost") || is("ip6-loopback") || is("::1") || is("0:0:0:0:0:0:0:1") ||
      is("0.0.0.0") || starts_with(name, "127.") || starts_with(name, "::ffff:127.")) {
    return true;
  }
  // This machine's own name, or its first label (`build.example.org` for
  // a machine named `build`).
  char own[256] = "";
  if (::gethostname(own, sizeof own - 1) != 0 || own[0] == '\0') return false;
  for (char& c : own) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::size_t own_label = std::strcspn(own, ".");
  const std::size_t label = std::strcspn(name, ".");
  return is(own) || (label == own_label && std::strncmp(name, own, label) == 0);
}

const StorageQueries& system_queries() {
  static const StorageQueries queries("/sys", "/proc");
  return queries;
}

Storage storage_of(const NodeStatus& node, const char* path, const StorageQueries& queries) {
  Storage storage;
  Walk walk(storage, queries);
  if (node.kind == Kind::block_device) {
    walk.block(node.names, Held::itself, 0);
  } else if (node.kind == Kind::regular || node.folder) {
    walk.file(node, path, Held::itself, 0);
  }
  return storage;
}

FileIdentity identity_of_path(const char* path) {
  NodeStatus node;
  if (!system_queries().status(path, node)) {
    // Nothing can be said of what cannot be looked at.
    FileIdentity unknown;
    unknown.kind = Kind::regular;
    unknown.storage.incomplete = unknown.storage.unseen_elsewhere = true;
    unknown.storage.why = why::kLookFailed;
    return unknown;
  }
  FileIdentity identity = identity_of(node);
  identity.storage = storage_of(node, path, system_queries());
  return identity;
}

FileIdentity identity_of_descriptor(int fd, const struct stat& st) {
  NodeStatus node = status_of(st);
  struct statfs fs {};
  if (looks::fstatfs(fd, &fs) == 0) add_file_system_status(fs, node);
  fill_mount_id(fd, "", AT_EMPTY_PATH, node);
  FileIdentity identity = identity_of(node);
  // The path it was opened by, as the kernel tells it now: what an
  // overlay's layers are searched for. Without /proc there is none, and
  // what only a path finds is not seen.
  char path[PATH_MAX];
  const ssize_t size = looks::readlink(proc_self_fd(fd).c_str(), path, sizeof path - 1);
  const bool named = size > 0 && path[0] == '/';
  if (named) path[size] = '\0';
  identity.storage = storage_of(node, named ? path : nullptr, system_queries());
  return identity;
}

std::optional<bool> folder_in_memory(const char* folder, const StorageQueries& queries) {
  NodeStatus node;
  if (!queries.status(folder, node)) return std::nullopt;
  const Storage storage = storage_of(node, folder, queries);
  if (storage.in_memory) return true;
  if (storage.incomplete) return std::nullopt;
  return false;
}

}  // namespace relinx
