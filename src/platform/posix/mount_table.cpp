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
#include <new>

#include "platform/posix/posix_io.hpp"
#include "platform/posix/posix_looks.hpp"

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
  const Descriptor fd(looks::open(path, O_RDONLY));
  if (!fd.valid()) return MountFound::unreadable;
  char* buffer = entry.line;
  std::size_t capacity = kMountLineBuffer;
  std::size_t held = 0;
  std::size_t number = 0;
  for (;;) {
    const ssize_t got = looks::read(fd.get(), buffer + held, capacity - 1 - held);
    if (got < 0) return MountFound::unreadable;
    if (got == 0) return MountFound::none;
    held += static_cast<std::size_t>(got);
    char* line = buffer;
    for (char* end; (end = static_cast<char*>(std::memchr(
                         line, '\n', held - static_cast<std::size_t>(line - buffer)))) != nullptr;
         line = end + 1) {
      *end = '\0';
      if (parse_line(line, entry) && wanted(entry, number)) return MountFound::found;
      ++number;
    }
    held -= static_cast<std::size_t>(line - buffer);
    std::memmove(buffer, line, held);
    if (held == capacity - 1) {
      // A line longer than the buffer: one twice as large, from the heap.
      if (capacity * 2 > kMountLineLimit) return MountFound::unreadable;
      std::unique_ptr<char[]> larger(new (std::nothrow) char[capacity * 2]);
      if (!larger) return MountFound::unreadable;
      std::memcpy(larger.get(), buffer, held);
      entry.long_line = std::move(larger);
      buffer = entry.long_line.get();
      capacity *= 2;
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

namespace {

// Copies an option's value from `at` (escapes undone) into `name`, up to an
// unescaped comma, or also a colon where `colons` part it; `at` is left on
// that separator or the end.
OverlayLayerNames::Name copy_value(const char*& at, bool colons, char* name, std::size_t capacity) {
  std::size_t size = 0;
  bool fits = capacity != 0;
  while (*at != '\0' && *at != ',' && !(colons && *at == ':')) {
    char c = *at++;
    if (c == '\\' && *at != '\0') c = *at++;
    if (size + 1 < capacity) {
      name[size++] = c;
    } else {
      fits = false;
    }
  }
  if (capacity != 0) name[size] = '\0';
  return fits ? OverlayLayerNames::Name::named : OverlayLayerNames::Name::too_long;
}

// Skips a value, escapes and all, to the comma after it or the end.
void skip_value(const char*& at) {
  while (*at != '\0' && *at != ',') {
    if (*at++ == '\\' && *at != '\0') ++at;
  }
}

// Reads the option's name at `at`, leaving `at` past its '=' (or on the
// comma or end after a name with no value); whether it is `wanted` is then
// asked of `named`.
struct OptionName {
  const char* start;
  std::size_t size;
  bool is(const char* wanted) const {
    return size == std::strlen(wanted) && std::strncmp(start, wanted, size) == 0;
  }
};
OptionName read_option_name(const char*& at) {
  const char* const start = at;
  while (*at != '\0' && *at != '=' && *at != ',') ++at;
  const OptionName name{start, static_cast<std::size_t>(at - start)};
  if (*at == '=') ++at;
  return name;
}

}  // namespace

OverlayLayerNames::Name OverlayLayerNames::value_of(const char* option, char* name,
                                                    std::size_t capacity) const {
  // The last of equals, as the file system takes them.
  Name found = Name::none;
  for (const char* at = options_; *at != '\0';) {
    if (read_option_name(at).is(option)) {
      found = copy_value(at, false, name, capacity);
      if (found == Name::too_long) return found;
    } else {
      skip_value(at);
    }
    if (*at == ',') ++at;
  }
  return found;
}

OverlayLayerNames::Name OverlayLayerNames::next_lower(char* name, std::size_t capacity) {
  for (;;) {
    if (in_lowerdir_) {
      const Name copied = copy_value(at_, true, name, capacity);
      if (*at_ == ':') {
        ++at_;
      } else {
        in_lowerdir_ = false;
        if (*at_ == ',') ++at_;
      }
      if (copied == Name::too_long) return copied;
      if (name[0] == '\0') continue;  // "::" leaves an empty one between
      return Name::named;
    }
    if (*at_ == '\0') return Name::none;
    const OptionName option = read_option_name(at_);
    if (option.is("lowerdir")) {
      in_lowerdir_ = true;
      continue;
    }
    if (option.is("lowerdir+") || option.is("datadir+")) {
      const Name copied = copy_value(at_, false, name, capacity);
      if (*at_ == ',') ++at_;
      if (copied == Name::too_long) return copied;
      if (name[0] == '\0') continue;
      return Name::named;
    }
    skip_value(at_);
    if (*at_ == ',') ++at_;
  }
}

bool OverlayLayerNames::metacopy() const {
  char value[8];
  return value_of("metacopy", value, sizeof value) == Name::named && std::strcmp(value, "on") == 0;
}

}  // namespace relinx
