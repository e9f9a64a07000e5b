// SPDX-License-Identifier: MIT
#include "platform/windows_names.hpp"

#include <array>

namespace relinx {
namespace {

// The two prefixes have the same length, four units, and stream_part_of skips either one by the
// size of kFileNamespace, which relies on that.
constexpr std::u16string_view kFileNamespace = u"\\\\?\\";
constexpr std::u16string_view kDeviceNamespace = u"\\\\.\\";

bool starts_with(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Only ASCII letters are raised; every other unit, accented or not, comes back unchanged, so
// same_letters compares case-insensitively for ASCII alone.
char16_t upper(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// upper_word must already be in upper case, since only `text` is raised before comparing.
bool same_letters(std::u16string_view text, std::u16string_view upper_word) {
  if (text.size() != upper_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upper_word[i]) return false;
  }
  return true;
}

// Where the last component of `name` starts: after its last separator, and
// after a drive ("C:") that begins the name.
std::size_t last_component_start(std::u16string_view name) {
  std::size_t start = 0;
  if (name.size() >= 2 && name[1] == u':' &&
      ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'))) {
    // "C:nul.txt" starts its last component at 2, after the drive.
    start = 2;
  }
  const std::size_t separator = name.find_last_of(u"\\/");
  // A separator after the drive wins: in "C:\logs\nul" the separator at 7 gives a start of 8.
  if (separator != std::u16string_view::npos && separator + 1 > start) start = separator + 1;
  return start;
}

// Whether `base` (a component's part before its first dot or colon, spaces
// at its end dropped) is a device's name.
bool is_device_word(std::u16string_view base) {
  static constexpr std::array<std::u16string_view, 6> kWords = {u"CON", u"PRN",    u"AUX",
                                                                u"NUL", u"CONIN$", u"CONOUT$"};
  for (const std::u16string_view word : kWords) {
    if (same_letters(base, word)) return true;
  }
  if (base.size() != 4) return false;
  // Past the word list, only a four-unit base can still be a device: COM or LPT and one more unit.
  if (!same_letters(base.substr(0, 3), u"COM") && !same_letters(base.substr(0, 3), u"LPT")) {
    return false;
  }
  const char16_t digit = base[3];
  return (digit >= u'0' && digit <= u'9') || digit == u'\u00b9' || digit == u'\u00b2' ||
         digit == u'\u00b3';
}

}  // namespace

bool names_a_device_by_mistake(std::u16string_view name) {
  if (starts_with(name, kFileNamespace) || starts_with(name, kDeviceNamespace)) return false;
  const std::u16string_view component = name.substr(last_component_start(name));
  // "aux .txt" gives the base "aux ", and the loop below trims it to "aux".
  std::u16string_view base = component.substr(0, component.find_first_of(u".:"));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  if (!is_device_word(base)) return false;
  // The device itself: the whole name is its word, a colon after it at most.
  std::u16string_view whole = name;
  // Only one trailing colon is dropped, so "COM1:" becomes "COM1" and counts as the device itself,
  // while "logs\aux" is not a device word as a whole and so is a mistake.
  if (!whole.empty() && whole.back() == u':') whole.remove_suffix(1);
  return !is_device_word(whole);
}

std::optional<std::size_t> stream_part_of(std::u16string_view name) {
  std::size_t from = 0;
  if (starts_with(name, kFileNamespace) || starts_with(name, kDeviceNamespace)) {
    // Skipping the prefix lets a drive right after it be treated as a drive: in "\\?\C:\a:s" the
    // stream colon is found at 8.
    from = kFileNamespace.size();
  }
  const std::u16string_view rest = name.substr(from);
  const std::size_t start = from + last_component_start(rest);
  const std::size_t colon = name.find(u':', start);
  if (colon == std::u16string_view::npos) return std::nullopt;
  // The offset counts from the start of `name`, prefix included, not from `rest`.
  return colon;
}

bool names_a_standard_stream(std::string_view name) {
  return name == "-";
}

std::optional<std::u16string> name_to_open(std::u16string_view name, std::u16string_view full) {
  constexpr std::size_t kMaxPath = 260;
  const auto within_limit = [](std::u16string_view chosen) -> std::optional<std::u16string> {
    if (chosen.size() > kLongestName) return std::nullopt;
    return std::u16string(chosen);
  };
  if (starts_with(name, kFileNamespace) || starts_with(name, kDeviceNamespace) ||
      starts_with(name, u"\\??\\")) {
    return within_limit(name);
  }
  // Where `full` is empty, its size of 0 is under the limit, so the name is used as given.
  if (full.size() < kMaxPath)
    return within_limit(name.size() < kMaxPath || full.empty() ? name : full);
  if (starts_with(full, kFileNamespace) || starts_with(full, kDeviceNamespace)) {
    return within_limit(full);
  }
  if (starts_with(full, u"\\\\")) {
    // The two leading backslashes of "\\server\share\a" are dropped, giving
    // "\\?\UNC\server\share\a".
    return within_limit(std::u16string(u"\\\\?\\UNC\\").append(full.substr(2)));
  }
  // Only a drive-absolute name ("C:\...") takes the plain "\\?\" prefix; a relative drive form
  // such as "C:a" falls through to the name as given.
  if (full.size() >= 3 && full[1] == u':' && full[2] == u'\\') {
    return within_limit(std::u16string(kFileNamespace).append(full));
  }
  // A full name of no form the long one takes: as given, where it fits.
  return within_limit(name);
}

}  // namespace relinx
