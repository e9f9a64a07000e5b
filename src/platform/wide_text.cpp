// SPDX-License-Identifier: MIT
#include "platform/wide_text.hpp"

namespace relinx {
namespace {

// High surrogates are 0xD800 to 0xDBFF and low ones 0xDC00 to 0xDFFF.
constexpr char32_t kHighFirst = 0xD800;
constexpr char32_t kLowFirst = 0xDC00;
constexpr char32_t kLowLast = 0xDFFF;

bool is_high(char32_t unit) {
  return unit >= kHighFirst && unit < kLowFirst;
}
bool is_low(char32_t unit) {
  return unit >= kLowFirst && unit <= kLowLast;
}

// Shortest-form UTF-8 for any value up to 0x10FFFF. A lone surrogate takes the three-byte branch,
// which is its WTF-8 form. For example, 0xE9 gives C3 A9.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Both conversions from UTF-16: a pair is one code point, a lone surrogate
// is written as its own code point when `lone_allowed`, else ends the
// conversion.
std::optional<std::string> from_utf16(std::u16string_view units, bool lone_allowed) {
  std::string out;
  // One unit gives at most three bytes, and a pair gives four bytes for its two units.
  out.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    // A pair becomes one code point. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, written as four bytes.
    if (is_high(unit) && i + 1 < units.size() && is_low(units[i + 1])) {
      const char32_t low = units[++i];
      append_code_point(out, 0x10000 + ((unit - kHighFirst) << 10) + (low - kLowFirst));
    } else if (is_high(unit) || is_low(unit)) {
      if (!lone_allowed) return std::nullopt;
      append_code_point(out, unit);
    } else {
      append_code_point(out, unit);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> utf8_from_utf16(std::u16string_view text) {
  return from_utf16(text, false);
}

std::string wtf8_from_utf16(std::u16string_view path) {
  // With lone surrogates allowed, from_utf16 never returns missing, so the dereference always has
  // a value.
  return *from_utf16(path, true);
}

std::optional<std::u16string> utf16_from_wtf8(std::string_view path) {
  std::u16string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    const auto lead = static_cast<unsigned char>(path[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t least = 0;  // the smallest code point of this length: shortest form only
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2;
      cp = lead & 0x1F;
      least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3;
      cp = lead & 0x0F;
      least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4;
      cp = lead & 0x07;
      least = 0x10000;
    } else {
      return std::nullopt;
    }
    // A sequence cut short by the end of the bytes is refused.
    if (path.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(path[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    // `least` refuses overlong forms such as E0 80 80. A three-byte surrogate (ED A0 80 gives
    // 0xD800) passes and becomes one unit, so a lone surrogate comes back as it went.
    if (cp < least || cp > 0x10FFFF) return std::nullopt;
    // For 0x1F600, the value less 0x10000 is 0xF600, which gives high D800 + 0x3D = D83D and low
    // DC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(kHighFirst + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(kLowFirst + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += length;
  }
  return out;
}

ArgumentBytes arguments_from_utf16(const std::vector<std::u16string_view>& arguments) {
  constexpr std::size_t kFullCommandLine = 5;
  constexpr std::size_t kFirstText = 3;
  ArgumentBytes bytes;
  bytes.arguments.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Only arguments 3 and 4 of a five-argument command line are texts. Any other argument is
    // converted as a name and cannot fail.
    const bool text = arguments.size() == kFullCommandLine && i >= kFirstText;
    std::optional<std::string> converted =
        text ? utf8_from_utf16(arguments[i]) : wtf8_from_utf16(arguments[i]);
    // A failed text is kept as an empty string, so each argument keeps its position.
    if (!converted) bytes.text_not_unicode = true;
    bytes.arguments.push_back(converted ? std::move(*converted) : std::string());
  }
  return bytes;
}

}  // namespace relinx
