// SPDX-License-Identifier: MIT
// Where a name's bytes live: the storage stack beneath a file or a block
// device, found in sysfs, the nodes that paths name and the mount table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/file_io.hpp"

struct stat;
struct statfs;

namespace relinx {

// What stat and statfs tell of one node.
struct NodeLook {
  FileIdentity::Kind kind = FileIdentity::Kind::other;
  std::uint64_t device = 0;  // st_dev
  std::uint64_t number = 0;  // st_ino
  std::uint64_t names = 0;   // st_rdev
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;
  // The file system it is on.
  bool in_memory = false;  // tmpfs, ramfs
  bool overlay = false;
  bool fuse = false;
};

// The node `st` describes, and what `fs` tells of its file system.
NodeLook look_of(const struct stat& st);
void look_at_file_system(const struct statfs& fs, NodeLook& node);

// What the resolver asks of the system. sysfs is read under the root it is
// given, so that the tests can stand a tree of their own in for it, with
// stacks (partitions, device-mapper, md) this machine cannot make.
class StorageLooks {
 public:
  explicit StorageLooks(const char* sysfs_root) : root_(sysfs_root) {}
  virtual ~StorageLooks() = default;

  // The node `path` names, links followed.
  virtual bool look(const char* path, NodeLook& node) const;
  // The path of the file beneath the overlay's file at `path`: the first
  // layer (upper, then each lower) that has it, from the mount's options.
  virtual bool beneath_overlay(const char* path, char* beneath, std::size_t capacity) const;
  // What the mount table names as the source of the mount `path` is on.
  virtual bool mounted_from(const char* path, char* source, std::size_t capacity) const;

  // The text of the sysfs file `relative` (to the root), its last line
  // feed dropped.
  bool read_sysfs(const char* relative, char* text, std::size_t capacity) const;
  // The entries of the sysfs folder `relative`, at most `capacity` names
  // of up to 63 bytes each; how many there were.
  std::size_t list_sysfs(const char* relative, char (*names)[64], std::size_t capacity) const;

 private:
  const char* root_;
};

// The looks of this system, sysfs at /sys.
const StorageLooks& system_looks();

// The storage stack of the node `node`, which `path` names (null where no
// path is known): the node itself, then every layer beneath it.
Storage storage_of(const NodeLook& node, const char* path, const StorageLooks& looks);

// Adds the stack beneath the block device numbered `device`, held as `held`.
void add_block_storage(std::uint64_t device, StorageLayer::Held held, Storage& storage,
                       const StorageLooks& looks);

// Whether a file made in `folder` would be held in memory: a tmpfs or
// ramfs, or a file system on storage that is (a zram or brd RAM disk, a
// loop device over a file on a tmpfs). Missing when the folder cannot be
// looked at.
std::optional<bool> folder_in_memory(const char* folder, const StorageLooks& looks);

}  // namespace relinx
