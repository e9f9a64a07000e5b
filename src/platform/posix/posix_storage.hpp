// SPDX-License-Identifier: MIT
// Where a name's bytes live: the storage stack beneath a file or a block
// device, found in sysfs, the mount table, the nodes that paths name and
// what loop devices say of their files. A layer it cannot see through
// marks the stack incomplete there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/file_identity.hpp"
#include "platform/posix/mount_table.hpp"

struct stat;
struct statfs;

namespace relinx {

// What stat, statfs and statx tell of one node.
struct NodeStatus {
  FileIdentity::Kind kind = FileIdentity::Kind::other;
  bool folder = false;
  std::uint64_t device = 0;  // st_dev
  std::uint64_t number = 0;  // st_ino
  std::uint64_t names = 0;   // st_rdev
  std::uint64_t size = 0;
  std::int64_t modified = 0;   // nanoseconds
  std::uint64_t mount_id = 0;  // statx's STATX_MNT_ID; 0 where not known
  bool in_memory = false;      // on a tmpfs or ramfs
  bool btrfs = false;          // on a btrfs, which can say which it is itself
};

// The node `st` describes, and what `fs` tells of its file system.
NodeStatus status_of(const struct stat& st);
void add_file_system_status(const struct statfs& fs, NodeStatus& node);

// What the resolver asks of the system. sysfs and proc are read under the
// roots it is given, so that the tests can stand trees of their own in for
// them, with stacks (partitions, device-mapper, md, file systems mounted
// from images) this machine cannot make; the nodes of paths and the loop
// devices' own words are asked through the virtual members.
class StorageQueries {
 public:
  StorageQueries(const char* sysfs_root, const char* proc_root)
      : sysfs_root_(sysfs_root), mounts_(proc_root) {}
  virtual ~StorageQueries() = default;

  // What a look at a path found: `absent` only when nothing is there
  // (ENOENT, ENOTDIR), `failed` when the look itself failed.
  enum class Found { found, absent, failed };
  // The node `path` names, links followed.
  virtual Found look(const char* path, NodeStatus& node) const;
  bool status(const char* path, NodeStatus& node) const { return look(path, node) == Found::found; }
  // `path` made absolute, without links or dots.
  virtual bool canonical(const char* path, char* out, std::size_t capacity) const;
  // The file the loop device numbered `device` reads, as the device itself
  // tells it (LOOP_GET_STATUS64): its file system and inode. False when
  // it cannot be asked (no node for it, no permission, no descriptor).
  virtual bool loop_file(std::uint64_t device, std::uint64_t& file_device,
                         std::uint64_t& inode) const;

  // The UUID of the btrfs the file or folder at `path` is on, as its
  // folder in /sys/fs/btrfs is named; false where it cannot be asked.
  virtual bool btrfs_id(const char* path, char* id, std::size_t capacity) const;
  // How an overlay's upper file at `upper_path` was copied up: whole; as
  // metadata only (metacopy=on), the data still the lower file's at the
  // same place; or as metadata of a file renamed since, the data elsewhere;
  // `unknown` where its attributes could not be read.
  enum class CopyUp { whole, metadata, redirected, unknown };
  virtual CopyUp copied_up(const char* upper_path) const;

  // What a read of sysfs found: `absent` only when the file is not there.
  enum class Read { read, absent, failed };
  // The text of the sysfs file `relative` (to the root), its last line
  // feed dropped.
  Read read_sysfs(const char* relative, char* text, std::size_t capacity) const;
  // The entries of the sysfs folder `relative`, at most `capacity` names
  // of up to 63 bytes each, into `count`; `failed` also when there were
  // more than `capacity` or a name was longer.
  Read list_sysfs(const char* relative, char (*names)[64], std::size_t capacity,
                  std::size_t& count) const;

  const MountTable& mounts() const { return mounts_; }

 private:
  const char* sysfs_root_;
  MountTable mounts_;
};

// Whether `host`, as a FUSE mount's source names it (`user@host:path`),
// is this machine: localhost, a loopback address, this machine's name.
bool names_this_machine(const char* host, std::size_t size);

// The queries of this system: sysfs at /sys, proc at /proc.
const StorageQueries& system_queries();

// The storage stack of the node `node`, which `path` names (null where no
// path is known): the node itself, then every layer beneath it.
Storage storage_of(const NodeStatus& node, const char* path, const StorageQueries& queries);

// The identity of what `path` names now, before it is opened, and of the
// file open as `fd` (`st` its fstat), each with its storage.
FileIdentity identity_of_path(const char* path);
FileIdentity identity_of_descriptor(int fd, const struct stat& st);

// Whether a file made in `folder` would be held in memory: some layer of
// the folder's stack is (a tmpfs or ramfs, a zram or brd RAM disk, an
// overlay's upper layer on a tmpfs, a loop device over a file on one).
// Missing when the folder cannot be looked at or its stack is incomplete.
std::optional<bool> folder_in_memory(const char* folder, const StorageQueries& queries);

}  // namespace relinx
