// SPDX-License-Identifier: MIT
#pragma once

// In-memory sources and sinks for driving the engine: tiny reads, injected
// faults, and sources that can or cannot be read again.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "byte_io.hpp"
#include "engine/plan.hpp"

namespace relinx::testing {

inline constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// The options the engine's tables and the fuzzer run with: `block` and
// `output` bytes and `kernel`; with `threaded`, a file that can be read at
// offsets is cut into chunks of a few blocks whatever its size (so small
// inputs meet every boundary), rewritten by `workers` workers, each
// chunk's output gathered in `chunk_output` bytes before it streams; any
// other run is written behind.
inline RewriteOptions engine_options(std::size_t block, std::size_t output, SearchKernel kernel,
                                     bool threaded, std::size_t chunk_output,
                                     std::size_t workers = 3) {
  RewriteOptions options;
  options.block_size = block;
  options.output_size = output;
  options.kernel = kernel;
  options.write_behind = threaded;
  options.max_workers = threaded ? workers : 0;
  options.chunk_size = 3 * block + 1;
  options.chunk_output = chunk_output;
  return options;
}

// Threads for a run, or none: with them a file is cut into chunks of
// `chunk` bytes on three workers, and any other run written behind.
inline void use_threads(RewriteOptions& options, bool threads, std::size_t chunk = 61) {
  options.write_behind = threads;
  options.max_workers = threads ? 3 : 0;
  options.chunk_size = chunk;
  options.chunk_output = 2 * chunk;
}

// The suite's log-like input: `count` lines "line N hit\n" for every
// `every`-th N from 0, "line N<miss>\n" for the others.
inline std::string numbered_lines(std::size_t count, std::size_t every = 1,
                                  std::string_view miss = "") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += "line " + std::to_string(i);
    text += i % every == 0 ? std::string_view(" hit") : miss;
    text += '\n';
  }
  return text;
}

class MemorySource final : public ByteSource, public SourceViews {
 public:
  // `max_read` caps each read, as a pipe or a slow device would; the read
  // that would pass `fail_at` bytes fails instead.
  explicit MemorySource(std::string_view data, bool rereadable = true,
                        std::size_t max_read = kNever, std::size_t fail_at = kNever)
      : data_(data), rereadable_(rereadable), max_read_(max_read), fail_at_(fail_at) {}

  std::ptrdiff_t read(char* dst, std::size_t capacity) override {
    if (position_ >= fail_at_) return -1;
    std::size_t size = std::min({capacity, max_read_, data_.size() - position_});
    if (position_ + size > fail_at_) size = fail_at_ - position_;
    std::memcpy(dst, data_.data() + position_, size);
    position_ += size;
    return static_cast<std::ptrdiff_t>(size);
  }

  bool can_reread() const override { return rereadable_; }

  // As read(), at an offset, for a source that can be re-read; leaves the
  // position alone. May run on several threads at once.
  std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
    if (!rereadable_ || offset >= fail_at_) return -1;
    if (offset >= data_.size()) return 0;
    const std::size_t at = static_cast<std::size_t>(offset);
    std::size_t size = std::min({capacity, max_read_, data_.size() - at});
    if (at + size > fail_at_) size = fail_at_ - at;
    std::memcpy(dst, data_.data() + at, size);
    return static_cast<std::ptrdiff_t>(size);
  }
  std::uint64_t size() const override { return rereadable_ ? data_.size() : 0; }

  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    ++rereads_;
    if (!rereadable_ || offset > data_.size() || size > data_.size() - offset) return false;
    std::memcpy(dst, data_.data() + offset, size);
    return true;
  }

  void release_before(std::uint64_t offset) override {
    if (offset > released_) released_ = static_cast<std::size_t>(offset);
  }

  // Shows the bytes through views of `window` bytes (more when the engine
  // asks for more), as a mapped file does; the view after the first
  // `refuse_after` is refused, as when no mapping can be had.
  MemorySource& with_views(std::size_t window, std::size_t refuse_after = kNever) {
    view_window_ = window;
    refuse_after_ = refuse_after;
    return *this;
  }

  SourceViews* views() const override {
    return view_window_ != 0 ? const_cast<MemorySource*>(this) : nullptr;
  }
  bool guard_views(void (*body)(void*), void* context) override {
    body(context);  // memory that never vanishes
    return true;
  }

  std::ptrdiff_t view(std::uint64_t offset, std::size_t at_least, const char*& data) override {
    if (view_window_ == 0 || offset < view_start_ || offset > data_.size()) return -1;
    if (views_ == refuse_after_) {
      position_ = view_end_;  // read() goes on from the end of the last view
      return kNoView;
    }
    ++views_;
    const std::size_t start = static_cast<std::size_t>(offset);
    std::size_t size = std::min(data_.size() - start, std::max(view_window_, at_least));
    if (start + std::min(size, at_least) > fail_at_) return -1;
    size = std::min(size, fail_at_ - start);
    // Each view is a fresh copy and the last one is freed: under ASan an
    // engine that reads a view it was told is gone fails there.
    auto fresh = std::make_unique<char[]>(size + 1);
    std::memcpy(fresh.get(), data_.data() + start, size);
    data = fresh.get();
    {
      const std::lock_guard<std::mutex> lock(views_lock_);
      if (keep_views_ && view_ != nullptr)
        kept_.push_back({std::move(view_), view_end_ - view_start_});
      view_ = std::move(fresh);
      view_start_ = start;
      view_end_ = start + size;
    }
    largest_view_ = std::max(largest_view_, size);
    position_ = view_end_;
    return static_cast<std::ptrdiff_t>(size);
  }

  std::size_t views_shown() const { return views_; }
  // Keeps every view allocated, so that in_view() can tell a pointer into
  // any of them, from any thread (a sink written behind).
  void keep_views() { keep_views_ = true; }
  // Whether `at` points into the last view's bytes, or with keep_views()
  // into any view's.
  bool in_view(const char* at) const {
    const std::lock_guard<std::mutex> lock(views_lock_);
    const auto within = [at](const char* view, std::size_t size) {
      return view != nullptr && at >= view && at < view + size;
    };
    if (within(view_.get(), view_end_ - view_start_)) return true;
    for (const Kept& kept : kept_) {
      if (within(kept.bytes.get(), kept.size)) return true;
    }
    return false;
  }
  std::size_t largest_view() const { return largest_view_; }
  std::size_t rereads() const { return rereads_; }
  // Bytes read but not yet released: what a source that keeps something to
  // re-read each byte by (the Windows decoder's checkpoints) would hold.
  std::size_t unreleased() const {
    const std::size_t read = position_;
    return read - std::min(read, released_.load());
  }

 private:
  std::string_view data_;
  bool rereadable_;
  std::size_t max_read_;
  std::size_t fail_at_;
  // Atomic: with read-ahead, read() runs on the engine's reader thread while
  // release_before() and a test's unreleased() run on others.
  std::atomic<std::size_t> position_{0};
  std::atomic<std::size_t> rereads_{0};
  std::atomic<std::size_t> released_{0};
  std::size_t view_window_ = 0;  // 0: no views
  std::size_t refuse_after_ = kNever;
  std::size_t views_ = 0;
  std::size_t view_start_ = 0;
  std::size_t view_end_ = 0;
  std::size_t largest_view_ = 0;
  std::unique_ptr<char[]> view_;
  // With keep_views(), the views before the last; guarded with view_ by
  // views_lock_, for in_view() on another thread.
  struct Kept {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };
  bool keep_views_ = false;
  std::vector<Kept> kept_;
  mutable std::mutex views_lock_;
};

// A spill store in memory; writes fail once they would pass `fail_at` bytes.
class MemorySpill final : public SpillStore {
 public:
  explicit MemorySpill(std::size_t fail_at = kNever) : fail_at_(fail_at) {}

  bool write_at(std::uint64_t offset, const char* src, std::size_t size) override {
    if (offset + size > fail_at_) return false;
    if (data.size() < offset + size) data.resize(offset + size);
    data.replace(offset, size, src, size);
    largest = std::max(largest, data.size());
    return true;
  }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    if (offset + size > data.size()) return false;
    std::memcpy(dst, data.data() + offset, size);
    return true;
  }
  void clear() override { data.clear(); }

  std::string data;
  std::size_t largest = 0;  // the most it ever held

 private:
  std::size_t fail_at_;
};

// Records what it is given; the write that would pass `fail_at` bytes stores
// what fits and fails, as a full disk does.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::size_t fail_at = kNever) : fail_at_(fail_at) {}

  bool write(const char* src, std::size_t size) override {
    const std::size_t room = fail_at_ - std::min(fail_at_, data.size());
    data.append(src, std::min(size, room));
    return size <= room;
  }

  std::string data;

 private:
  std::size_t fail_at_;
};

// The rule itself, written as plainly as possible.
inline std::string reference_rewrite(std::string_view input, std::string_view search,
                                     std::string_view replace) {
  std::string out;
  while (!input.empty()) {
    const std::size_t lf = input.find('\n');
    const std::string_view line = input.substr(0, lf == input.npos ? input.size() : lf + 1);
    input.remove_prefix(line.size());
    const std::size_t hit = line.find(search);
    if (hit == line.npos) continue;
    out.append(line.substr(0, hit)).append(replace).append(line.substr(hit + search.size()));
  }
  return out;
}

// UTF-8 as UTF-16 code units, for texts known to be well-formed.
inline std::u16string units_of(std::string_view utf8) {
  std::u16string units;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = size == 1 ? lead : lead & (0x7F >> size);
    for (std::size_t k = 1; k < size; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += size;
    if (code < 0x10000) {
      units += static_cast<char16_t>(code);
    } else {
      units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    }
  }
  return units;
}

// `units` as bytes, little-endian or not.
inline std::string bytes_of(std::u16string_view units, bool little_endian) {
  std::string bytes;
  for (const char16_t unit : units) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += little_endian ? low : high;
    bytes += little_endian ? high : low;
  }
  return bytes;
}

// The rule in UTF-16, as plainly: the units after the mark (an odd last
// byte kept as the last line's end), with `crlf` a text stream's CR LF read
// as LF and every LF written CR LF, the byte rule over units, and the mark
// in front of an output that has a line.
inline std::string reference_utf16_rewrite(std::string_view input, std::string_view search,
                                           std::string_view replace, bool crlf) {
  const bool little_endian = static_cast<unsigned char>(input[0]) == 0xFF;
  const std::string_view mark = input.substr(0, 2);
  input.remove_prefix(2);
  std::u16string units;
  for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
    const auto first = static_cast<unsigned char>(input[i]);
    const auto second = static_cast<unsigned char>(input[i + 1]);
    units += static_cast<char16_t>(little_endian ? first | (second << 8) : (first << 8) | second);
  }
  const std::string odd = input.size() % 2 != 0 ? std::string(1, input.back()) : "";
  const auto text_mode_read = [&](std::u16string_view from) {
    std::u16string read;
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (!(crlf && from[i] == u'\r' && i + 1 < from.size() && from[i + 1] == u'\n')) {
        read += from[i];
      }
    }
    return read;
  };
  const auto text_mode_write = [&](std::u16string_view from) {
    std::u16string written;
    for (const char16_t unit : from) {
      if (crlf && unit == u'\n') written += u'\r';
      written += unit;
    }
    return written;
  };
  const std::u16string text = text_mode_read(units);
  // The lines: units up to and including a line feed, or the rest; an odd
  // byte ends the last line, or is one of its own after a line feed.
  struct Line {
    std::u16string units;
    std::string odd;
  };
  std::vector<Line> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find(u'\n', at);
    const std::size_t end = lf == text.npos ? text.size() : lf + 1;
    lines.push_back({text.substr(at, end - at), ""});
    at = end;
  }
  if (!odd.empty()) {
    if (lines.empty() || lines.back().units.back() == u'\n') lines.push_back({u"", ""});
    lines.back().odd = odd;
  }
  const std::u16string needle = units_of(search);
  const std::u16string replacement = units_of(replace);
  std::string out;
  for (const Line& line : lines) {
    const std::size_t hit = line.units.find(needle);
    if (hit == std::u16string::npos) continue;
    std::u16string rewritten = line.units.substr(0, hit);
    rewritten += replacement;
    rewritten += line.units.substr(hit + needle.size());
    out += bytes_of(text_mode_write(rewritten), little_endian) + line.odd;
  }
  return out.empty() ? out : std::string(mark) + out;
}

}  // namespace relinx::testing
