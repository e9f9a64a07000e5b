// SPDX-License-Identifier: MIT
// The same-file guard's decision over two storage stacks, whichever
// platform found them.
#include "platform/file_identity.hpp"

#include <algorithm>

namespace relinx {
namespace {

using Kind = FileIdentity::Kind;
using Held = StorageLayer::Held;

bool same_node(const StorageLayer& a, const StorageLayer& b) {
  return a.kind == b.kind && a.device == b.device && a.number == b.number;
}

bool placed(const StorageLayer& layer) {
  return layer.length != 0;
}

// Whether two parts of one layer share bytes: only where both places are
// known and overlap.
bool overlap(const StorageLayer& a, const StorageLayer& b) {
  return placed(a) && placed(b) && a.start < b.start + b.length && b.start < a.start + a.length;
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
  (void)storage.add(layer);
  return storage;
}

// Whether every layer of `stack` that holds a part stops there (is cut),
// at a layer that `other` stops at too and also holds as a part: then
// nothing beneath `stack` but what is beneath both alike was not seen, and
// that holds each of them as a part of what the two cut layers hold apart.
bool cut_only_where(const Storage& stack, const Storage& other) {
  bool any = false;
  for (std::size_t i = 0; i < stack.count; ++i) {
    const StorageLayer& layer = stack.layers[i];
    if (layer.held != Held::part) {
      if (layer.cut) return false;
      continue;
    }
    if (!layer.cut) return false;  // a part walked below: more than the cut could hide
    const StorageLayer* const end = other.layers + other.count;
    if (std::find_if(other.layers, end, [&](const StorageLayer& there) {
          return there.cut && there.held == Held::part && same_node(there, layer);
        }) == end) {
      return false;
    }
    any = true;
  }
  return any;
}

// Whether two stacks that do not meet, one of them incomplete, are apart
// all the same: both stop only at the same cut layers (two files of one
// file system whose device sysfs does not show).
bool apart_though_cut(const Storage& a, const Storage& b) {
  return !a.unseen_elsewhere && !b.unseen_elsewhere && cut_only_where(a, b) && cut_only_where(b, a);
}

}  // namespace

Storage::Added Storage::add(const StorageLayer& layer) {
  for (std::size_t i = 0; i < count; ++i) {
    StorageLayer& known = layers[i];
    if (!same_node(known, layer)) continue;
    // Held more closely than before: what lies below is held so too, and
    // is walked again.
    if (layer.held < known.held) {
      known.held = layer.held;
      known.start = layer.start;
      known.length = layer.length;
      return Added::added;
    }
    // Two parts at places of their own: the range over both. A part whose
    // place is not known is the name's alone and overlaps no other: the
    // place known is kept, never given up for none (which would overlap
    // nothing, though the bytes there are the name's).
    if (layer.held == Held::part && known.held == Held::part &&
        (layer.start != known.start || layer.length != known.length)) {
      if (!placed(layer)) {
        // The known place stays.
      } else if (!placed(known)) {
        known.start = layer.start;
        known.length = layer.length;
      } else {
        const std::uint64_t end = std::max(known.start + known.length, layer.start + layer.length);
        known.start = std::min(known.start, layer.start);
        known.length = end - known.start;
      }
    }
    return Added::known;
  }
  if (count == kMaxLayers) return Added::full;
  layers[count++] = layer;
  return Added::added;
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
      if (!same_node(a, b)) continue;
      if (a.held != Held::part || b.held != Held::part || overlap(a, b)) return true;
    }
  }
  return false;
}

Sharing storage_sharing(const FileIdentity& source, const FileIdentity& destination) {
  const auto stored = [](Kind kind) { return kind == Kind::regular || kind == Kind::block_device; };
  if (stored(source.kind) && stored(destination.kind)) {
    const Storage& from = source.storage.count != 0 ? source.storage : itself(source);
    const Storage& to = destination.storage.count != 0 ? destination.storage : itself(destination);
    if (stacks_meet(from, to)) return Sharing::shared;
    if (!from.incomplete && !to.incomplete) return Sharing::apart;
    return apart_though_cut(from, to) ? Sharing::apart : Sharing::unknown;
  }
  // Our own write end would keep a FIFO open: the read never ends.
  if (source.kind == Kind::fifo && destination.kind == Kind::fifo) {
    return source.device == destination.device && source.file == destination.file ? Sharing::shared
                                                                                  : Sharing::apart;
  }
  // A character device such as a terminal: writing it destroys nothing
  // that is read.
  return Sharing::apart;
}

bool same_file(const FileIdentity& source, const FileIdentity& destination) {
  return storage_sharing(source, destination) != Sharing::apart;
}

Unseen unseen_between(const FileIdentity& source, const FileIdentity& destination) {
  Unseen unseen;
  if (destination.storage.incomplete) {
    unseen.why = destination.storage.why;
  } else if (source.storage.incomplete) {
    unseen.why = source.storage.why;
    unseen.in_source = true;
  }
  return unseen;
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
      if (x.held != Held::part && y.held != Held::part && same_node(x, y)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace relinx
