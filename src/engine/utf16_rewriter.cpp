// SPDX-License-Identifier: MIT
// The UTF-16 rewriter: a window over the source's bytes, searched for the
// needle's code units with the byte kernels and an even-offset check, the
// line around a hit found by its U+000A units, a long line's start read
// again (or from a stream, spilled) as the byte engine does it. Offsets
// are the source's, the mark included, so a unit starts at an even one.
#include "engine/utf16_rewriter.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "bytes.hpp"
#include "engine/plan.hpp"

namespace relinx {
namespace {

constexpr std::uint16_t kUnitLineFeed = 0x000A;
constexpr std::uint16_t kUnitCarriageReturn = 0x000D;

void put_unit(std::string& out, std::uint32_t unit, bool little_endian) {
  const char low = static_cast<char>(unit & 0xFF);
  const char high = static_cast<char>((unit >> 8) & 0xFF);
  out += little_endian ? low : high;
  out += little_endian ? high : low;
}

// The code point of the well-formed UTF-8 sequence at `utf8[at]`, its
// length in `size`; missing where there is none.
std::optional<std::uint32_t> code_point_at(std::string_view utf8, std::size_t at,
                                           std::size_t& size) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
  const unsigned char lead = byte(at);
  std::uint32_t code = 0;
  if (lead < 0x80) {
    size = 1;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    code = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  if (utf8.size() - at < size) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(at + i) & 0x3Fu);
  }
  const bool overlong = (size == 3 && code < 0x800) || (size == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return code;
}

// How a candidate found by the kernel is confirmed, by the needle's end.
enum class Confirm {
  none,           // every aligned occurrence is a match
  not_before_lf,  // text streams, a needle ending in U+000D: not the CR of a CR LF
  line_end,       // text streams, a needle ending in U+000A: its body, then LF or CR LF
  only_line_end,  // text streams, the needle U+000A alone: each line's end, LF or CR LF
};

// What a look at the window found.
enum class Look { found, none, more };

class Utf16Rewriter {
 public:
  Utf16Rewriter(Input& source, OutputBuffer& out, const Utf16Config& config, ByteBuffer& window,
                ByteBuffer& scratch)
      : in_(source),
        out_(out),
        little_endian_(config.form == TextForm::utf16_le),
        low_(little_endian_ ? 0 : 1),
        crlf_(config.crlf),
        block_size_(std::max<std::size_t>(config.block_size, 1)),
        min_read_(std::max<std::size_t>(block_size_ / 2, 1)),
        keep_limit_(config.keep_limit),
        streams_(config.streams),
        open_spill_(config.open_spill),
        window_(window),
        scratch_(scratch) {
    assert(scratch_.size() >= 1);
    put_unit(line_end_, kUnitCarriageReturn, little_endian_);
    put_unit(line_end_, kUnitLineFeed, little_endian_);
  }

  // Reads the mark; false (with `flow` set) where the run ends already.
  bool start(Flow& flow) {
    while (len_ < 2 && !ended_) {
      flow = refill(base_);
      if (flow != Flow::next) return false;
    }
    // A file cut short since its mark was seen holds no line.
    flow = Flow::end;
    if (len_ < 2) return false;
    std::memcpy(mark_, window_.data(), sizeof mark_);
    line_start_ = scan_ = 2;
    return true;
  }

  // An empty needle: every line, `prefix` in front of it.
  Flow every_line(std::string_view prefix) {
    for (;;) {
      if (scan_ >= end()) {
        if (ended_) return Flow::end;
        in_.release_before(scan_);
        if (const Flow flow = refill(scan_); flow != Flow::next) return flow;
        continue;
      }
      start_line();
      out_.append(prefix);
      if (const Flow flow = copy_rest(scan_); flow != Flow::next) return flow;
    }
  }

  // A needle with U+000A before its end: no line holds it, but the source
  // is read to its end, so that a read error shows.
  Flow read_to_end() {
    for (;;) {
      if (ended_) return Flow::end;
      in_.release_before(end());
      if (const Flow flow = refill(end() & ~std::uint64_t{1}); flow != Flow::next) return flow;
    }
  }

  // The general case: `search` (units, the needle's U+000A dropped where
  // the end of a text stream's line is confirmed instead) and `replace`.
  Flow searched(const std::string& search, bool ends_line, Confirm confirm,
                std::string_view replace, FindKernel find) {
    core_ = search;
    confirm_ = confirm;
    ends_line_ = ends_line;
    core_ends_cr_ =
        core_.size() >= 2 && unit_of(core_.data() + core_.size() - 2) == kUnitCarriageReturn;
    const Needle needle = needle_of(core_);
    for (;;) {
      std::uint64_t hit = 0;
      std::uint64_t span = 0;
      const Look look = look_for_hit(needle, find, hit, span);
      if (look == Look::found) {
        if (const Flow flow = write_hit(hit, span, replace); flow != Flow::next) return flow;
        continue;
      }
      if (look == Look::none && ended_) return Flow::end;
      if (const Flow flow = refill_keeping_line(); flow != Flow::next) return flow;
    }
  }

 private:
  std::uint64_t end() const { return base_ + len_; }
  const char* at(std::uint64_t offset) const {
    return window_.data() + static_cast<std::size_t>(offset - base_);
  }
  std::uint16_t unit_of(const char* bytes) const {
    const auto* const b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<std::uint16_t>(little_endian_ ? b[0] | (b[1] << 8) : (b[0] << 8) | b[1]);
  }
  std::uint16_t unit(std::uint64_t offset) const { return unit_of(at(offset)); }

  // The needle for the byte kernels. A unit's low byte is what varies;
  // its high byte hardly does (0 for ASCII, one value for a script), and a
  // kernel that scanned for a 0 byte would stop at every other byte of
  // text. So the two rarest low bytes are scanned for, or both bytes of a
  // needle of one unit.
  Needle needle_of(std::string_view units) const {
    Needle needle(units);
    if (units.size() < 2) return needle;
    const auto rank = [&](std::size_t i) {
      return byte_rank(static_cast<unsigned char>(units[i]));
    };
    std::size_t rare1 = low_;
    for (std::size_t i = low_; i < units.size(); i += 2) {
      if (rank(i) < rank(rare1)) rare1 = i;
    }
    std::size_t rare2 = 1 - low_;
    if (units.size() > 2) {
      rare2 = rare1 == low_ ? low_ + 2 : low_;
      for (std::size_t i = low_; i < units.size(); i += 2) {
        if (i != rare1 && rank(i) < rank(rare2)) rare2 = i;
      }
    }
    needle.rare1 = rare1;
    needle.rare2 = rare2;
    return needle;
  }

  // The first `unit` at an even offset in [from, to), from even.
  std::optional<std::uint64_t> find_unit(std::uint64_t from, std::uint64_t to,
                                         std::uint16_t unit) const {
    if (to < from + 2) return std::nullopt;
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    const char* const data = window_.data();
    const char* scan = at(from) + low_;
    const char* const stop = at(to) - 2 + low_ + 1;  // one past the last low byte's place
    while (scan < stop) {
      const char* const found = find_byte(scan, stop, low);
      if (found == nullptr) return std::nullopt;
      // The window's base is even: a pointer's parity in it is its offset's.
      const auto in_window = static_cast<std::size_t>(found - data);
      if ((in_window & 1) == low_ && found[low_ != 0 ? -1 : 1] == high) {
        return base_ + in_window - low_;
      }
      scan = found + 1;
    }
    return std::nullopt;
  }

  // The last `unit` at an even offset in [from, to), from even.
  std::optional<std::uint64_t> find_last_unit(std::uint64_t from, std::uint64_t to,
                                              std::uint16_t unit) const {
    if (to < from + 2) return std::nullopt;
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    const char* const data = window_.data();
    const char* const first = at(from) + low_;
    const char* stop = at(to) - 2 + low_ + 1;
    while (stop > first) {
      const char* const found = find_last_byte(first, stop, low);
      if (found == nullptr) return std::nullopt;
      const auto in_window = static_cast<std::size_t>(found - data);
      if ((in_window & 1) == low_ && found[low_ != 0 ? -1 : 1] == high) {
        return base_ + in_window - low_;
      }
      stop = found;
    }
    return std::nullopt;
  }

  // Keeps the window's bytes from `keep_from` (even) on and reads more
  // after them; at the source's end sets ended_. `next`, else the failure.
  Flow refill(std::uint64_t keep_from) {
    assert(keep_from % 2 == 0 && keep_from >= base_ && keep_from <= end());
    const auto kept = static_cast<std::size_t>(end() - keep_from);
    std::memmove(window_.data(), at(keep_from), kept);
    base_ = keep_from;
    len_ = kept;
    if (ended_) return Flow::next;
    // Only a stream with nowhere to spill makes the window grow: it holds
    // a line whole until its hit shows up.
    if (window_.size() - len_ < min_read_ &&
        !window_.resize(std::max(window_.size() * 2, len_ + block_size_), len_)) {
      return Flow::out_of_memory;
    }
    const std::ptrdiff_t got = in_.read(window_.data() + len_, window_.size() - len_);
    if (got < 0) return Flow::read_error;
    if (got == 0) ended_ = true;
    len_ += static_cast<std::size_t>(std::max<std::ptrdiff_t>(got, 0));
    return Flow::next;
  }

  // The window holds no decided hit from scan_ on: keep the line being
  // scanned (or, past the keep limit, the bytes a hit can still start in
  // and the unit before them) and read more.
  Flow refill_keeping_line() {
    const bool keep_line = line_start_ >= base_ && end() - line_start_ <= keep_limit_;
    const std::uint64_t keep_from =
        keep_line ? line_start_ : std::max(line_start_, scan_ >= 2 ? scan_ - 2 : 0);
    if (!keep_line) {
      if (const Flow flow = spill_start(keep_from); flow != Flow::next) return flow;
    }
    in_.release_before(line_start_);
    return refill(keep_from);
  }

  // A stream's line bytes [line_start_, keep_from) leave the window: the
  // spill keeps them, for a hit later in the line.
  Flow spill_start(std::uint64_t keep_from) {
    const std::uint64_t from = std::max(line_start_, base_);
    if (!streams_ || from >= keep_from) return Flow::next;
    if (!spill_) {
      if (open_spill_ == nullptr || !*open_spill_) return Flow::out_of_memory;
      spill_ = (*open_spill_)();
      if (!spill_) return Flow::out_of_memory;
    }
    if (from == line_start_) spill_->clear();  // a new line: what it held is stale
    if (!spill_->write_at(from - line_start_, at(from),
                          static_cast<std::size_t>(keep_from - from))) {
      return Flow::out_of_memory;
    }
    return Flow::next;
  }

  // Whether the aligned candidate at `offset` is a match, and where the
  // bytes it replaces begin and how many they are.
  Look confirm(std::uint64_t offset, std::uint64_t& hit, std::uint64_t& span) const {
    const std::uint64_t next = offset + core_.size();
    hit = offset;
    span = core_.size();
    const auto unit_after = [&](std::uint64_t at_offset) -> std::optional<std::uint16_t> {
      if (at_offset + 2 > end()) return std::nullopt;
      return unit(at_offset);
    };
    switch (confirm_) {
      case Confirm::none:
        return Look::found;
      case Confirm::not_before_lf: {
        const std::optional<std::uint16_t> after = unit_after(next);
        if (!after) return ended_ ? Look::found : Look::more;
        return *after == kUnitLineFeed ? Look::none : Look::found;
      }
      case Confirm::line_end: {
        const std::optional<std::uint16_t> after = unit_after(next);
        if (!after) return ended_ ? Look::none : Look::more;
        if (*after == kUnitLineFeed) {
          span += 2;
          return core_ends_cr_ ? Look::none : Look::found;
        }
        if (*after != kUnitCarriageReturn) return Look::none;
        const std::optional<std::uint16_t> then = unit_after(next + 2);
        if (!then) return ended_ ? Look::none : Look::more;
        span += 4;
        return *then == kUnitLineFeed ? Look::found : Look::none;
      }
      case Confirm::only_line_end:
        // The line feed of a line that has more than it: its CR goes too.
        if (offset >= line_start_ + 2 && unit(offset - 2) == kUnitCarriageReturn) {
          hit -= 2;
          span += 2;
        }
        return Look::found;
    }
    return Look::found;
  }

  // The next match from scan_ on: found (hit and span set), none (scan_
  // and line_start_ moved on), or more, when the bytes after a candidate
  // decide it (scan_ at the candidate).
  Look look_for_hit(const Needle& needle, FindKernel find, std::uint64_t& hit,
                    std::uint64_t& span) {
    const char* const data = window_.data();
    const char* const stop = data + len_;
    for (const char* from = at(scan_);;) {
      const char* const found = find(needle, from, stop);
      if (found == nullptr) break;
      const std::uint64_t offset = base_ + static_cast<std::uint64_t>(found - data);
      if (offset % 2 != 0) {
        from = found + 1;
        continue;
      }
      const Look look = confirm(offset, hit, span);
      if (look == Look::found) return look;
      if (look == Look::more) {
        // Looked at again once the bytes after it are read.
        if (const std::optional<std::uint64_t> lf = find_last_unit(scan_, offset, kUnitLineFeed)) {
          line_start_ = *lf + 2;
        }
        scan_ = offset;
        return look;
      }
      from = found + 2;
    }
    if (const std::optional<std::uint64_t> lf = find_last_unit(scan_, end(), kUnitLineFeed)) {
      line_start_ = *lf + 2;
    }
    // A needle that ends in the next read starts at most its size − 1 bytes back.
    const std::uint64_t tail = end() - std::min<std::uint64_t>(end(), core_.size() - 1);
    scan_ = std::max({scan_, line_start_, (tail + 1) & ~std::uint64_t{1}});
    return Look::none;
  }

  void start_line() {
    if (!mark_written_) {
      out_.append(mark_, sizeof mark_);
      mark_written_ = true;
    }
    ++in_.counters().lines_written;
  }

  void emit(std::uint64_t from, std::uint64_t to) {
    if (to > from) out_.append(at(from), static_cast<std::size_t>(to - from));
  }

  // Writes the line around the match [hit, hit + span).
  Flow write_hit(std::uint64_t hit, std::uint64_t span, std::string_view replace) {
    if (hit > scan_) {
      if (const std::optional<std::uint64_t> lf = find_last_unit(scan_, hit, kUnitLineFeed)) {
        line_start_ = *lf + 2;
      }
    }
    start_line();
    if (line_start_ < base_) {
      if (const Flow flow = copy_dropped_start(); flow != Flow::next) return flow;
      emit(base_, hit);
    } else {
      emit(line_start_, hit);
    }
    out_.append(replace);
    const std::uint64_t rest = hit + span;
    if (ends_line_) {
      line_start_ = scan_ = rest;
      return out_.failed() ? Flow::write_error : Flow::next;
    }
    return copy_rest(rest);
  }

  // Copies the start of the line, [line_start_, base_), which has left the
  // window: from the source again, or from the spill.
  Flow copy_dropped_start() {
    for (std::uint64_t from = line_start_; from < base_ && !out_.failed();) {
      const auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(base_ - from, scratch_.size()));
      if (!streams_) {
        if (!in_.read_at(from, scratch_.data(), size)) return Flow::read_error;
      } else if (!spill_ || !spill_->read_at(from - line_start_, scratch_.data(), size)) {
        return Flow::out_of_memory;
      }
      out_.append(scratch_.data(), size);
      from += size;
    }
    return Flow::next;
  }

  // Writes the line from `from` (even) to its end, reading on as far as it
  // goes; a text stream's line ends in CR LF whatever it ended in. `next`
  // with scan_ at the next line, `end` where the source ended first.
  Flow copy_rest(std::uint64_t from) {
    for (;;) {
      if (const std::optional<std::uint64_t> lf = find_unit(from, end(), kUnitLineFeed)) {
        if (crlf_) {
          const bool cr = *lf >= from + 2 && unit(*lf - 2) == kUnitCarriageReturn;
          emit(from, cr ? *lf - 2 : *lf);
          out_.append(line_end_);
        } else {
          emit(from, *lf + 2);
        }
        line_start_ = scan_ = *lf + 2;
        return out_.failed() ? Flow::write_error : Flow::next;
      }
      if (ended_) {
        // The last line, without a line end; an odd byte is its last.
        emit(from, end());
        line_start_ = scan_ = end();
        return out_.failed() ? Flow::write_error : Flow::end;
      }
      // Held back: an odd byte, the start of a unit, and in a text stream
      // a CR that may be a line end's.
      std::uint64_t hold = end() & ~std::uint64_t{1};
      if (crlf_ && hold >= from + 2 && unit(hold - 2) == kUnitCarriageReturn) hold -= 2;
      emit(from, hold);
      if (out_.failed()) return Flow::write_error;
      from = line_start_ = scan_ = hold;
      in_.release_before(hold);
      if (const Flow flow = refill(hold); flow != Flow::next) return flow;
    }
  }

  Input& in_;
  OutputBuffer& out_;
  const bool little_endian_;
  // Where a unit's low byte is in its two: 0 little-endian, 1 big-endian.
  const std::size_t low_;
  const bool crlf_;
  const std::size_t block_size_;
  const std::size_t min_read_;  // a read asks for at least this much: below it, the window grows
  const std::size_t keep_limit_;
  const bool streams_;
  const std::function<std::unique_ptr<SpillStore>()>* const open_spill_;
  ByteBuffer& window_;
  ByteBuffer& scratch_;
  std::unique_ptr<SpillStore> spill_;  // opened at the first line that needs it
  std::string line_end_;               // U+000D U+000A, for a text stream's lines
  std::string core_;                   // the units searched for
  Confirm confirm_ = Confirm::none;
  bool ends_line_ = false;  // a match ends its line: no line end to look for after it
  bool core_ends_cr_ = false;
  char mark_[2] = {};
  bool mark_written_ = false;
  // The window holds the source's bytes [base_, base_ + len_); base_ is
  // even, so a unit never straddles it. ended_: a read found the end.
  std::uint64_t base_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
  // Where the line being scanned begins: in the window, or before it once
  // the line grew past the keep limit (then read again, or for a stream
  // spilled, the spill holding [line_start_, base_)). [line_start_, scan_)
  // holds no line end and no match; base_ <= max(line_start_, scan_ - 2),
  // so the unit before scan_ is at hand.
  std::uint64_t line_start_ = 0;
  std::uint64_t scan_ = 0;
};

}  // namespace

TextForm text_form_of(std::string_view first_bytes) {
  if (first_bytes.size() < 2) return TextForm::bytes;
  const auto first = static_cast<unsigned char>(first_bytes[0]);
  const auto second = static_cast<unsigned char>(first_bytes[1]);
  if (first == 0xFF && second == 0xFE) return TextForm::utf16_le;
  if (first == 0xFE && second == 0xFF) return TextForm::utf16_be;
  return TextForm::bytes;
}

bool well_formed_utf8(std::string_view utf8) {
  for (std::size_t at = 0, size = 0; at < utf8.size(); at += size) {
    if (!code_point_at(utf8, at, size)) return false;
  }
  return true;
}

std::optional<std::string> utf16_of_utf8(std::string_view utf8, TextForm form, bool crlf) {
  const bool little_endian = form == TextForm::utf16_le;
  std::string units;
  for (std::size_t at = 0; at < utf8.size();) {
    std::size_t size = 0;
    const std::optional<std::uint32_t> code = code_point_at(utf8, at, size);
    if (!code) return std::nullopt;
    at += size;
    if (*code == kUnitLineFeed && crlf) put_unit(units, kUnitCarriageReturn, little_endian);
    if (*code < 0x10000) {
      put_unit(units, *code, little_endian);
    } else {
      const std::uint32_t above = *code - 0x10000;
      put_unit(units, 0xD800 | (above >> 10), little_endian);
      put_unit(units, 0xDC00 | (above & 0x3FF), little_endian);
    }
  }
  return units;
}

StreamStart::StreamStart(ByteSource& source) : source_(source) {
  while (size_ < sizeof start_) {
    const std::ptrdiff_t got = source_.read(start_ + size_, sizeof start_ - size_);
    if (got < 0) {
      failed_ = true;
      return;
    }
    if (got == 0) {
      ended_ = true;
      return;
    }
    size_ += static_cast<std::size_t>(got);
  }
}

std::ptrdiff_t StreamStart::read(char* dst, std::size_t capacity) {
  if (served_ < size_) {
    const std::size_t size = std::min(capacity, size_ - served_);
    std::memcpy(dst, start_ + served_, size);
    served_ += size;
    return static_cast<std::ptrdiff_t>(size);
  }
  // Not asked again after its end: a terminal would wait for another.
  if (ended_) return 0;
  return source_.read(dst, capacity);
}

Flow rewrite_utf16(Input& source, OutputBuffer& out, std::string_view search,
                   std::string_view replace, const Utf16Config& config, ByteBuffer& window,
                   ByteBuffer& scratch) {
  // Conversions of texts that were checked: only memory can fail here.
  const std::optional<std::string> replacement = utf16_of_utf8(replace, config.form, config.crlf);
  const bool ends_line = !search.empty() && search.back() == kLineFeed;
  // A text stream's line end is CR LF or LF, so a needle's own line feed is
  // confirmed after the match rather than searched for.
  const std::string_view body =
      ends_line && config.crlf ? search.substr(0, search.size() - 1) : search;
  const std::optional<std::string> units = utf16_of_utf8(body, config.form);
  if (!replacement || !units) return Flow::end;
  Utf16Rewriter rewriter(source, out, config, window, scratch);
  Flow flow = Flow::end;
  if (!rewriter.start(flow)) return flow;
  if (search.empty()) return rewriter.every_line(*replacement);
  if (std::memchr(search.data(), kLineFeed, search.size() - 1) != nullptr) {
    return rewriter.read_to_end();
  }
  const FindKernel find = config.kernel ? config.kernel->find : best_kernel().find;
  if (!config.crlf) return rewriter.searched(*units, ends_line, Confirm::none, *replacement, find);
  if (ends_line && units->empty()) {
    std::string line_feed;
    put_unit(line_feed, kUnitLineFeed, config.form == TextForm::utf16_le);
    return rewriter.searched(line_feed, true, Confirm::only_line_end, *replacement, find);
  }
  const Confirm confirm = ends_line               ? Confirm::line_end
                          : search.back() == '\r' ? Confirm::not_before_lf
                                                  : Confirm::none;
  return rewriter.searched(*units, ends_line, confirm, *replacement, find);
}

}  // namespace relinx
