// SPDX-License-Identifier: MIT
// The mount table's reader. It reads into the entry's own buffer, on the
// stack: finding a mount needs no memory, as the rest of the resolver.
#include "platform/posix/mount_table.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_io.hpp"

namespace relinx {
namespace {

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

// Splits `line` at spaces into the entry's fields; false when it is not a
// mount line (too few fields, no "-" before the type).
bool parse_line(char* line, MountEntry& entry) {
  char* fields[64];
  std::size_t count = 0;
  char* rest = nullptr;
  for (char* field = strtok_r(line, " ", &rest); field != nullptr && count < 64;
       field = strtok_r(nullptr, " ", &rest)) {
    fields[count++] = field;
  }
  if (count < 6) return false;
  std::size_t dash = 6;
  while (dash < count && std::strcmp(fields[dash], "-") != 0) ++dash;
  if (dash + 3 >= count) return false;
  unsigned major_number = 0, minor_number = 0;
  if (std::sscanf(fields[2], "%u:%u", &major_number, &minor_number) != 2) return false;
  entry.id = std::strtoull(fields[0], nullptr, 10);
  entry.device = static_cast<std::uint64_t>(makedev(major_number, minor_number));
  for (char* field : {fields[3], fields[4], fields[dash + 1], fields[dash + 2], fields[dash + 3]}) {
    decode_mount_escapes(field);
  }
  entry.root = fields[3];
  entry.point = fields[4];
  entry.type = fields[dash + 1];
  entry.source = fields[dash + 2];
  entry.options = fields[dash + 3];
  return true;
}

// How long a prefix of `path` the mount point `point` is, at a component
// boundary; 0 when it is none.
std::size_t prefix_length(const char* point, const char* path) {
  const std::size_t length = std::strlen(point);
  if (std::strncmp(path, point, length) != 0) return 0;
  if (length == 1 && point[0] == '/') return 1;
  return path[length] == '\0' || path[length] == '/' ? length : 0;
}

}  // namespace

void decode_mount_escapes(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (in[0] == '\\' && is_octal(in[1]) && is_octal(in[2]) && is_octal(in[3])) {
      *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

template <typename Wanted>
MountFound MountTable::find(MountEntry& entry, Wanted wanted) const {
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/self/mountinfo", root_) >= static_cast<int>(sizeof path))
    return MountFound::unreadable;
  const Descriptor fd = open_file(path, O_RDONLY);
  if (!fd.valid()) return MountFound::unreadable;
  char* const buffer = entry.line;
  std::size_t held = 0;
  std::size_t number = 0;
  bool skipping = false;  // the rest of a line longer than the buffer
  for (;;) {
    const ssize_t got = retry_on_eintr(
        [&] { return ::read(fd.get(), buffer + held, kMountLineBuffer - 1 - held); });
    if (got < 0) return MountFound::unreadable;
    if (got == 0) return MountFound::none;
    held += static_cast<std::size_t>(got);
    char* line = buffer;
    for (char* end; (end = static_cast<char*>(std::memchr(
                         line, '\n', held - static_cast<std::size_t>(line - buffer)))) != nullptr;
         line = end + 1) {
      *end = '\0';
      if (!skipping) {
        if (parse_line(line, entry) && wanted(entry, number)) return MountFound::found;
        ++number;
      }
      skipping = false;
    }
    held -= static_cast<std::size_t>(line - buffer);
    std::memmove(buffer, line, held);
    if (held == kMountLineBuffer - 1) {
      skipping = true;
      held = 0;
      ++number;
    }
  }
}

MountFound MountTable::by_id(std::uint64_t id, MountEntry& entry) const {
  return find(entry, [&](const MountEntry& line, std::size_t) { return line.id == id; });
}

MountFound MountTable::by_device(std::uint64_t device, MountEntry& entry) const {
  return find(entry, [&](const MountEntry& line, std::size_t) { return line.device == device; });
}

MountFound MountTable::by_path(const char* absolute, MountEntry& entry) const {
  std::size_t best_length = 0, best_number = 0;
  bool any = false;
  const MountFound read = find(entry, [&](const MountEntry& line, std::size_t number) {
    const std::size_t length = prefix_length(line.point, absolute);
    if (length != 0 && length >= best_length) {
      best_length = length;
      best_number = number;
      any = true;
    }
    return false;
  });
  if (read == MountFound::unreadable) return read;
  if (!any) return MountFound::none;
  return find(entry, [&](const MountEntry&, std::size_t number) { return number == best_number; });
}

void parse_overlay_options(const char* options, OverlayLayers& layers) {
  layers.upper = nullptr;
  layers.lower_count = 0;
  layers.metacopy = false;
  layers.complete = true;
  // Copies each option's value into `names`, escapes undone, NUL-ended;
  // within lowerdir, each layer on its own.
  char* out = layers.names;
  char* const end = layers.names + sizeof layers.names - 1;
  for (const char* at = options; *at != '\0';) {
    const char* const name = at;
    while (*at != '\0' && *at != '=' && *at != ',') ++at;
    const std::size_t name_size = static_cast<std::size_t>(at - name);
    const auto named = [&](const char* wanted) {
      return name_size == std::strlen(wanted) && std::strncmp(name, wanted, name_size) == 0;
    };
    const bool upper = named("upperdir");
    const bool lower = named("lowerdir");
    const bool one_lower = named("lowerdir+") || named("datadir+");
    if (named("metacopy") && std::strncmp(at, "=on", 3) == 0 && (at[3] == ',' || at[3] == '\0')) {
      layers.metacopy = true;
    }
    if (*at == '=') ++at;
    // The value, up to an unescaped comma.
    char* layer = out;
    const auto take_layer = [&] {
      *out++ = '\0';
      if (upper) {
        layers.upper = layer;
      } else if (*layer != '\0') {  // "::" leaves an empty one between
        if (layers.lower_count < OverlayLayers::kMaxLayers) {
          layers.lowers[layers.lower_count++] = layer;
        } else {
          layers.complete = false;
        }
      }
      layer = out;
    };
    const bool kept = upper || lower || one_lower;
    while (*at != '\0' && *at != ',') {
      char c = *at++;
      if (c == '\\' && *at != '\0') {
        c = *at++;
      } else if (c == ':' && lower) {
        if (out < end) take_layer();
        continue;
      }
      if (kept && out < end) *out++ = c;
    }
    if (kept && out < end) take_layer();
    if (kept && out >= end) layers.complete = false;
    if (*at == ',') ++at;
  }
}

}  // namespace relinx
