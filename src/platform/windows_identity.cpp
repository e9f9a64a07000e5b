// SPDX-License-Identifier: MIT
#include "platform/windows_identity.hpp"

#include <algorithm>

namespace relinx {
namespace {

std::uint64_t little_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (std::size_t byte = 8; byte-- != 0;) value = (value << 8) | bytes[byte];
  return value;
}

// FNV-1a over the path's units.
std::uint64_t path_number(const std::u16string& path) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char16_t unit : path) {
    hash = (hash ^ (unit & 0xFFu)) * 0x100000001b3u;
    hash = (hash ^ (static_cast<unsigned>(unit) >> 8)) * 0x100000001b3u;
  }
  return hash;
}

}  // namespace

std::optional<FileIdentity> identity_of_windows_file(const WindowsFileId& id) {
  FileIdentity identity;
  identity.kind = FileIdentity::Kind::regular;
  StorageLayer layer;
  layer.kind = StorageLayer::Kind::file;
  layer.held = StorageLayer::Held::itself;
  const bool has_id =
      std::any_of(id.file.begin(), id.file.end(), [](std::uint8_t byte) { return byte != 0; });
  if (id.volume != 0 && has_id) {
    const std::uint64_t high = little_endian(id.file.data() + 8);
    // Its own number when the upper half is zero; else mixed in, rotated so
    // that a high half never cancels a low one bit for bit.
    const std::uint64_t mixed = high * 0x9e3779b97f4a7c15u;
    layer.device = id.volume;
    layer.number = little_endian(id.file.data()) ^ ((mixed << 29) | (mixed >> 35));
    identity.device = layer.device;
    identity.file = layer.number;
    identity.storage.add(layer);
  }
  if (!id.final_path.empty()) {
    // Device 0, which no layer with an ID has: a path never meets an ID.
    layer.device = 0;
    layer.number = path_number(id.final_path);
    identity.storage.add(layer);
  }
  if (identity.storage.count == 0) return std::nullopt;
  return identity;
}

}  // namespace relinx
