// SPDX-License-Identifier: MIT
// The storage resolver's walk and its looks. Everything is read into fixed
// buffers on the stack (realpath's own beyond 1 KiB of path aside): looking
// needs no memory of its own, so a run short of memory still sees what it
// must not write over.
#include "platform/posix/posix_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_io.hpp"

#if defined(__linux__)
#include <linux/magic.h>
#endif

namespace relinx {
namespace {

using Held = StorageLayer::Held;
using Kind = FileIdentity::Kind;

// Deeper stacks are not walked: a guard against a loop that the tree
// could show (a fixture's, or a device that went and came back).
constexpr int kMaxDepth = 16;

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

// `a` then `b` into `out`; false when it does not fit.
bool join(char* out, std::size_t capacity, const char* a, const char* b) {
  const int size = std::snprintf(out, capacity, "%s%s", a, b);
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

// The sysfs folder of the block device `device`, relative to the root.
bool block_folder(std::uint64_t device, char* out, std::size_t capacity) {
  const int size = std::snprintf(out, capacity, "dev/block/%u:%u",
                                 static_cast<unsigned>(major(static_cast<dev_t>(device))),
                                 static_cast<unsigned>(minor(static_cast<dev_t>(device))));
  return size >= 0 && static_cast<std::size_t>(size) < capacity;
}

// Whether the block device whose sysfs folder is `folder` keeps its blocks
// in memory: a zram device or a brd RAM disk (ramN).
bool ram_disk(const char* folder, const StorageLooks& looks) {
  char path[128], uevent[512];
  if (!join(path, sizeof path, folder, "/uevent") ||
      !looks.read_sysfs(path, uevent, sizeof uevent)) {
    return false;
  }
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

void add_file(const NodeLook& node, const char* path, Held held, Storage& storage,
              const StorageLooks& looks, int depth);

void add_block(std::uint64_t device, Held held, Storage& storage, const StorageLooks& looks,
               int depth) {
  StorageLayer layer;
  layer.kind = StorageLayer::Kind::block;
  layer.number = device;
  layer.held = held;
  if (!storage.add(layer) || depth >= kMaxDepth) return;
  char folder[64];
  if (!block_folder(device, folder, sizeof folder)) return;
  if (ram_disk(folder, looks)) storage.in_memory = true;

  char path[128];
  // A loop device shows its backing file, or the device behind its node,
  // whole. sysfs names it by its path now, "(deleted)" once it has none.
  char backing[PATH_MAX];
  NodeLook node;
  if (join(path, sizeof path, folder, "/loop/backing_file") &&
      looks.read_sysfs(path, backing, sizeof backing) && !ends_with(backing, " (deleted)") &&
      looks.look(backing, node)) {
    const Held whole = held_through(held, Held::whole);
    if (node.kind == Kind::regular) add_file(node, backing, whole, storage, looks, depth + 1);
    if (node.kind == Kind::block_device) add_block(node.names, whole, storage, looks, depth + 1);
  }

  // A partition is a range of its disk, the folder above its own.
  char text[64];
  std::uint64_t below = 0;
  if (join(path, sizeof path, folder, "/partition") && looks.read_sysfs(path, text, sizeof text) &&
      join(path, sizeof path, folder, "/../dev") && looks.read_sysfs(path, text, sizeof text) &&
      parse_device(text, below)) {
    add_block(below, held_through(held, Held::part), storage, looks, depth + 1);
  }

  // A device-mapper or md device is held by its slaves: a logical volume
  // is a part of its physical volume, a mirror is on each of its disks.
  char slaves[16][64];
  if (!join(path, sizeof path, folder, "/slaves")) return;
  const std::size_t count = looks.list_sysfs(path, slaves, 16);
  for (std::size_t i = 0; i < count; ++i) {
    char slave[128];
    if (std::snprintf(slave, sizeof slave, "%s/slaves/%s/dev", folder, slaves[i]) <
            static_cast<int>(sizeof slave) &&
        looks.read_sysfs(slave, text, sizeof text) && parse_device(text, below)) {
      add_block(below, held_through(held, Held::part), storage, looks, depth + 1);
    }
  }
}

void add_file(const NodeLook& node, const char* path, Held held, Storage& storage,
              const StorageLooks& looks, int depth) {
  StorageLayer layer;
  layer.device = node.device;
  layer.number = node.number;
  layer.held = held;
  layer.size = node.size;
  layer.modified = node.modified;
  layer.changed = node.changed;
  layer.seen_through = node.overlay || node.fuse;
  if (!storage.add(layer) || depth >= kMaxDepth) return;
  if (node.in_memory) storage.in_memory = true;
  // An overlay's file is the file of one of its layers, shown whole: the
  // mount's options name the layers, and the file beneath has the overlay
  // file's size and times. FUSE tells nothing of what is beneath; there
  // the same inode number, size and times decide (see same_file).
  char beneath[PATH_MAX];
  NodeLook under;
  if (node.overlay && path != nullptr && looks.beneath_overlay(path, beneath, sizeof beneath) &&
      looks.look(beneath, under) && under.kind == Kind::regular && under.size == node.size &&
      under.modified == node.modified && under.changed == node.changed) {
    add_file(under, beneath, held_through(held, Held::whole), storage, looks, depth + 1);
  }
  // The file system gives the file blocks of its own on its device. Some
  // (btrfs) number their files' devices apart from the block device they
  // are on, which the mount table then names.
  const Held part = held_through(held, Held::part);
  add_block(node.device, part, storage, looks, depth + 1);
  char folder[64], attribute[80], text[64], source[PATH_MAX];
  NodeLook device;
  if (path != nullptr && block_folder(node.device, folder, sizeof folder) &&
      join(attribute, sizeof attribute, folder, "/dev") &&
      !looks.read_sysfs(attribute, text, sizeof text) &&
      looks.mounted_from(path, source, sizeof source) && source[0] == '/' &&
      looks.look(source, device) && device.kind == Kind::block_device) {
    add_block(device.names, part, storage, looks, depth + 1);
  }
}

// Drops the octal escapes (\040 for a space) that the mount table puts in
// paths, in place.
void unescape(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (in[0] == '\\' && in[1] >= '0' && in[1] <= '7' && in[2] >= '0' && in[2] <= '7' &&
        in[3] >= '0' && in[3] <= '7') {
      *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Splits `line` at spaces into at most `capacity` fields; how many.
std::size_t split_fields(char* line, char** fields, std::size_t capacity) {
  std::size_t count = 0;
  char* rest = nullptr;
  for (char* field = strtok_r(line, " ", &rest); field != nullptr && count < capacity;
       field = strtok_r(nullptr, " ", &rest)) {
    fields[count++] = field;
  }
  return count;
}

struct OverlayQuery {
  const char* path;  // absolute, no links
  char* beneath;
  std::size_t capacity;
};

// Whether `layer` + the mount's `root` + `relative` names a file: then it
// is the one beneath.
bool try_layer(const char* layer, const char* root, const char* relative,
               const OverlayQuery& query) {
  char path[PATH_MAX];
  const int size = std::snprintf(path, sizeof path, "%s%s%s", layer,
                                 std::strcmp(root, "/") == 0 ? "" : root, relative);
  if (size < 0 || static_cast<std::size_t>(size) >= sizeof path) return false;
  struct stat st {};
  if (::lstat(path, &st) != 0) return false;
  if (static_cast<std::size_t>(size) >= query.capacity) return false;
  std::memcpy(query.beneath, path, static_cast<std::size_t>(size) + 1);
  return true;
}

// The mount table's line for the mount `query.path` is on: the file
// beneath when it is an overlay.
bool beneath_in_line(char* line, const OverlayQuery& query) {
  char* fields[64];
  const std::size_t count = split_fields(line, fields, 64);
  if (count < 6) return false;
  std::size_t dash = 6;
  while (dash < count && std::strcmp(fields[dash], "-") != 0) ++dash;
  if (dash + 3 >= count || std::strcmp(fields[dash + 1], "overlay") != 0) return false;
  char* const root = fields[3];
  char* const mount_point = fields[4];
  unescape(root);
  unescape(mount_point);
  const std::size_t point_size = std::strcmp(mount_point, "/") == 0 ? 0 : std::strlen(mount_point);
  if (std::strncmp(query.path, mount_point, point_size) != 0 ||
      (query.path[point_size] != '/' && query.path[point_size] != '\0')) {
    return false;
  }
  const char* const relative = query.path + point_size;
  // The layers, topmost first: upperdir, then lowerdir's, left to right
  // (separated by ':', "::" before the data-only ones), or one lowerdir+
  // or datadir+ option each.
  char* const options = fields[dash + 3];
  const char* upper = nullptr;
  char* lowers[64];
  std::size_t lower_count = 0;
  char* rest = nullptr;
  for (char* option = strtok_r(options, ",", &rest); option != nullptr;
       option = strtok_r(nullptr, ",", &rest)) {
    if (starts_with(option, "upperdir=")) {
      upper = option + std::strlen("upperdir=");
    } else if (starts_with(option, "lowerdir=")) {
      char* layer = option + std::strlen("lowerdir=");
      for (char* colon; lower_count < 64 && layer != nullptr; layer = colon) {
        colon = std::strchr(layer, ':');
        if (colon != nullptr) *colon++ = '\0';
        if (*layer != '\0') lowers[lower_count++] = layer;
      }
    } else if ((starts_with(option, "lowerdir+=") || starts_with(option, "datadir+=")) &&
               lower_count < 64) {
      lowers[lower_count++] = std::strchr(option, '=') + 1;
    }
  }
  if (upper != nullptr) {
    char layer[PATH_MAX];
    if (std::strlen(upper) < sizeof layer) {
      std::strcpy(layer, upper);
      unescape(layer);
      if (try_layer(layer, root, relative, query)) return true;
    }
  }
  for (std::size_t i = 0; i < lower_count; ++i) {
    unescape(lowers[i]);
    if (try_layer(lowers[i], root, relative, query)) return true;
  }
  return false;
}

// Line by line through a buffer of this size; a longer line (an overlay of
// hundreds of layers) is passed over.
constexpr std::size_t kMountLineBuffer = 32768;

// Calls `each(line, number)` on every line of the mount table, in order,
// each NUL-terminated inside `buffer` (kMountLineBuffer bytes), until it
// returns true; that line is then left in `buffer` and returned. A line
// longer than the buffer is passed over. Null when none was taken.
template <typename Each>
char* each_mount_line(char* buffer, Each each) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::size_t held = 0;
  std::size_t number = 0;
  char* found = nullptr;
  bool skipping = false;
  while (found == nullptr) {
    const ssize_t got =
        retry_on_eintr([&] { return ::read(fd, buffer + held, kMountLineBuffer - 1 - held); });
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
    char* line = buffer;
    for (char* end;
         (end = static_cast<char*>(std::memchr(line, '\n', held - (line - buffer)))) != nullptr;
         line = end + 1) {
      *end = '\0';
      if (!skipping && each(line, number++)) {
        found = line;
        break;
      }
      skipping = false;
    }
    if (found != nullptr) break;
    held -= static_cast<std::size_t>(line - buffer);
    std::memmove(buffer, line, held);
    if (held == kMountLineBuffer - 1) {
      skipping = true;
      held = 0;
    }
  }
  ::close(fd);
  return found;
}

// How long a prefix of `path` the mount point in mount-table `line` is, at
// a component boundary; 0 when it is none.
std::size_t mount_point_prefix(const char* line, const char* path) {
  // The mount point is the fifth field, octal-escaped.
  const char* at = line;
  for (int field = 0; field < 4 && at != nullptr; ++field) {
    at = std::strchr(at, ' ');
    if (at != nullptr) ++at;
  }
  if (at == nullptr) return 0;
  const char* const end = std::strchr(at, ' ');
  char point[PATH_MAX];
  const std::size_t size = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
  if (size >= sizeof point) return 0;
  std::memcpy(point, at, size);
  point[size] = '\0';
  unescape(point);
  const std::size_t length = std::strlen(point);
  if (std::strncmp(path, point, length) != 0) return 0;
  if (length == 1 && point[0] == '/') return 1;
  return path[length] == '\0' || path[length] == '/' ? length : 0;
}

// The mount table's line for the mount `path` is on, read into `buffer`
// (kMountLineBuffer bytes), with `path` made absolute in `absolute`
// (PATH_MAX bytes); null where there is none.
char* line_of_mount(const char* path, char* absolute, char* buffer) {
#if defined(__linux__)
  if (::realpath(path, absolute) == nullptr) return nullptr;
#if defined(STATX_MNT_ID)
  // By the mount's id where statx gives it.
  struct statx stx {};
  if (::statx(AT_FDCWD, absolute, 0, STATX_MNT_ID, &stx) == 0 &&
      (stx.stx_mask & STATX_MNT_ID) != 0 && stx.stx_mnt_id != 0) {
    return each_mount_line(buffer, [&](const char* line, std::size_t) {
      return std::strtoull(line, nullptr, 10) == stx.stx_mnt_id;
    });
  }
#endif
  // Else (older kernels, and qemu-user, which does not pass the id on) the
  // mount whose mount point is the longest prefix of the path, the last of
  // equals: a later mount over the same point hides the ones before.
  std::size_t best_length = 0;
  std::size_t best_number = 0;
  bool any = false;
  (void)each_mount_line(buffer, [&](const char* line, std::size_t number) {
    const std::size_t length = mount_point_prefix(line, absolute);
    if (length != 0 && length >= best_length) {
      best_length = length;
      best_number = number;
      any = true;
    }
    return false;
  });
  if (!any) return nullptr;
  return each_mount_line(buffer,
                         [&](const char*, std::size_t number) { return number == best_number; });
#else
  (void)path;
  (void)absolute;
  (void)buffer;
  return nullptr;
#endif
}

}  // namespace

NodeLook look_of(const struct stat& st) {
  NodeLook node;
  node.kind = S_ISREG(st.st_mode)    ? Kind::regular
              : S_ISFIFO(st.st_mode) ? Kind::fifo
              : S_ISBLK(st.st_mode)  ? Kind::block_device
              : S_ISCHR(st.st_mode)  ? Kind::character_device
                                     : Kind::other;
  node.device = static_cast<std::uint64_t>(st.st_dev);
  node.number = static_cast<std::uint64_t>(st.st_ino);
  node.names = static_cast<std::uint64_t>(st.st_rdev);
  node.size = static_cast<std::uint64_t>(st.st_size);
  node.modified = nanoseconds(st.st_mtim);
  node.changed = nanoseconds(st.st_ctim);
  return node;
}

void look_at_file_system(const struct statfs& fs, NodeLook& node) {
#if defined(__linux__)
  node.in_memory = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
  node.overlay = fs.f_type == OVERLAYFS_SUPER_MAGIC;
  node.fuse = fs.f_type == FUSE_SUPER_MAGIC;
#else
  (void)fs;
  (void)node;
#endif
}

bool StorageLooks::look(const char* path, NodeLook& node) const {
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  node = look_of(st);
  struct statfs fs {};
  if (::statfs(path, &fs) == 0) look_at_file_system(fs, node);
  return true;
}

bool StorageLooks::beneath_overlay(const char* path, char* beneath, std::size_t capacity) const {
  char absolute[PATH_MAX], buffer[kMountLineBuffer];
  char* const line = line_of_mount(path, absolute, buffer);
  return line != nullptr && beneath_in_line(line, OverlayQuery{absolute, beneath, capacity});
}

bool StorageLooks::mounted_from(const char* path, char* source, std::size_t capacity) const {
  char absolute[PATH_MAX], buffer[kMountLineBuffer];
  char* const line = line_of_mount(path, absolute, buffer);
  if (line == nullptr) return false;
  char* fields[64];
  const std::size_t count = split_fields(line, fields, 64);
  std::size_t dash = 6;
  while (dash < count && std::strcmp(fields[dash], "-") != 0) ++dash;
  if (dash + 2 >= count) return false;
  unescape(fields[dash + 2]);
  if (std::strlen(fields[dash + 2]) >= capacity) return false;
  std::strcpy(source, fields[dash + 2]);
  return true;
}

bool StorageLooks::read_sysfs(const char* relative, char* text, std::size_t capacity) const {
  char path[PATH_MAX];
  if (capacity == 0 ||
      std::snprintf(path, sizeof path, "%s/%s", root_, relative) >= static_cast<int>(sizeof path)) {
    return false;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t size = 0;
  for (;;) {
    const ssize_t got =
        retry_on_eintr([&] { return ::read(fd, text + size, capacity - 1 - size); });
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
    if (size == capacity - 1) break;
  }
  ::close(fd);
  text[size] = '\0';
  if (size != 0 && text[size - 1] == '\n') text[size - 1] = '\0';
  return true;
}

std::size_t StorageLooks::list_sysfs(const char* relative, char (*names)[64],
                                     std::size_t capacity) const {
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/%s", root_, relative) >= static_cast<int>(sizeof path)) {
    return 0;
  }
  // getdents64 into a buffer of our own: opendir would allocate one.
  const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  std::size_t count = 0;
  alignas(8) char entries[4096];
  for (ssize_t got;
       count < capacity && (got = ::getdents64(folder, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < got && count < capacity;) {
      const auto* const entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.' || std::strlen(entry->d_name) >= sizeof names[0]) continue;
      std::strcpy(names[count++], entry->d_name);
    }
  }
  ::close(folder);
  return count;
}

const StorageLooks& system_looks() {
  static const StorageLooks looks("/sys");
  return looks;
}

Storage storage_of(const NodeLook& node, const char* path, const StorageLooks& looks) {
  Storage storage;
  if (node.kind == Kind::block_device) {
    add_block(node.names, Held::itself, storage, looks, 0);
  } else if (node.kind == Kind::regular) {
    add_file(node, path, Held::itself, storage, looks, 0);
  }
  return storage;
}

void add_block_storage(std::uint64_t device, StorageLayer::Held held, Storage& storage,
                       const StorageLooks& looks) {
  add_block(device, held, storage, looks, 1);
}

std::optional<bool> folder_in_memory(const char* folder, const StorageLooks& looks) {
  NodeLook node;
  if (!looks.look(folder, node)) return std::nullopt;
  if (node.in_memory) return true;
  Storage storage;
  add_block(node.device, Held::part, storage, looks, 0);
  return storage.in_memory;
}

}  // namespace relinx
