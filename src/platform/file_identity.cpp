// SPDX-License-Identifier: MIT
#include "platform/file_io.hpp"

namespace relinx {
namespace {

using Kind = FileIdentity::Kind;
using Held = StorageLayer::Held;

bool same_node(const StorageLayer& a, const StorageLayer& b) {
  return a.kind == b.kind && a.device == b.device && a.number == b.number;
}

// Whether `a` and `b` are one file seen through two mounts. An overlay or
// FUSE mount shows a file of another file system under its own device,
// with that file's inode number (an overlay with xino puts its layer's
// number in the high bits), size and times. The inode number alone is no
// proof (two file systems reuse numbers, a btrfs snapshot keeps them for
// its own copies), so one of the two must be seen through such a mount,
// and the size and both times to the nanosecond agree.
bool seen_as_one(const StorageLayer& a, const StorageLayer& b) {
  if (a.kind != StorageLayer::Kind::file || b.kind != StorageLayer::Kind::file) return false;
  if (!a.seen_through && !b.seen_through) return false;
  if (((a.number ^ b.number) & 0xffffffffu) != 0) return false;
  const bool all_known = a.size && a.modified && a.changed && b.size && b.modified && b.changed;
  return all_known && a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// The stack of a name the platform did not look beneath: the file itself.
Storage itself(const FileIdentity& identity) {
  Storage storage;
  StorageLayer layer;
  if (identity.kind == Kind::block_device) {
    layer.kind = StorageLayer::Kind::block;
    layer.number = identity.names;
  } else {
    layer.device = identity.device;
    layer.number = identity.file;
  }
  storage.add(layer);
  return storage;
}

}  // namespace

bool Storage::add(const StorageLayer& layer) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!same_node(layers[i], layer)) continue;
    // Held more closely than before: what lies below is held so too, and
    // is walked again.
    if (layer.held >= layers[i].held) return false;
    layers[i].held = layer.held;
    return true;
  }
  if (count == kMaxLayers) return false;
  layers[count++] = layer;
  return true;
}

Held held_through(Held above, Held below) {
  if (above == Held::itself) return below;
  return above == Held::part || below == Held::part ? Held::part : Held::whole;
}

bool stacks_meet(const Storage& source, const Storage& destination) {
  for (std::size_t i = 0; i < source.count; ++i) {
    const StorageLayer& a = source.layers[i];
    for (std::size_t j = 0; j < destination.count; ++j) {
      const StorageLayer& b = destination.layers[j];
      if (!same_node(a, b) && !seen_as_one(a, b)) continue;
      if (a.held != Held::part || b.held != Held::part) return true;
    }
  }
  return false;
}

bool same_file(const FileIdentity& source, const FileIdentity& destination) {
  const auto stored = [](Kind kind) { return kind == Kind::regular || kind == Kind::block_device; };
  if (stored(source.kind) && stored(destination.kind)) {
    return stacks_meet(source.storage.count != 0 ? source.storage : itself(source),
                       destination.storage.count != 0 ? destination.storage : itself(destination));
  }
  // Our own write end would keep a FIFO open: the read never ends.
  if (source.kind == Kind::fifo && destination.kind == Kind::fifo) {
    return source.device == destination.device && source.file == destination.file;
  }
  // A character device such as a terminal: writing it destroys nothing
  // that is read.
  return false;
}

bool one_file(const FileIdentity& a, const FileIdentity& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Kind::block_device || a.kind == Kind::character_device) return a.names == b.names;
  if (a.kind != Kind::regular) return a.device == b.device && a.file == b.file;
  // A layer each holds itself or whole: the same bytes, not a part of them.
  const Storage& in_a = a.storage.count != 0 ? a.storage : itself(a);
  const Storage& in_b = b.storage.count != 0 ? b.storage : itself(b);
  for (std::size_t i = 0; i < in_a.count; ++i) {
    for (std::size_t j = 0; j < in_b.count; ++j) {
      const StorageLayer& x = in_a.layers[i];
      const StorageLayer& y = in_b.layers[j];
      if (x.held != Held::part && y.held != Held::part && (same_node(x, y) || seen_as_one(x, y))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace relinx
