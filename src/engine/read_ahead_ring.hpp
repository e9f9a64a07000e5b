// SPDX-License-Identifier: MIT
#pragma once

// Reading ahead: the ring of window buffers the I/O thread reads the next
// blocks into while the engine scans this one, and the lines it prescans in
// each block right after reading it. Header-only: the line rewriter's hot
// loop asks it for prescanned lines, and that call must inline.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_buffer.hpp"
#include "bytes.hpp"
#include "engine/engine.hpp"
#include "engine/io_thread.hpp"
#include "engine/plan.hpp"  // read_ahead_headroom: the plan sizes the windows
#include "search/searcher.hpp"

namespace relinx {

// Reading ahead, the window buffers besides the one the engine works in:
// one for each read in flight.
inline constexpr std::size_t kAheadWindows = IoThread::kMaxReads;

// Reading ahead, the lines of each block are prescanned on the I/O thread as
// it reads them, up to this many a block (the rest on the engine's).
inline constexpr std::size_t kPrescanLines = 8192;

// The complete lines of a block read ahead, from its first line start on,
// scanned by the line kernel on the I/O thread right after the read, while
// the block is in that core's cache. Where lines are rewritten densely and
// the engine is the slower of the two threads, that takes the scan, about
// 40% of the engine's instructions, off its core.
struct Prescan final : AfterRead {
  void after_read(const char* data, std::size_t size) override {
    const char* const end = data + size;
    const char* const lf = find_byte(data, end, kLineFeed);
    if (lf == nullptr) return;
    from = lf + 1;
    count = searcher->scan_lines(from, end, lines, kPrescanLines);
  }
  bool in_use() const { return lines != nullptr; }
  void clear() {
    from = nullptr;
    count = 0;
  }

  const Searcher* searcher = nullptr;
  LineScan* lines = nullptr;  // room for kPrescanLines; null: no room was had
  // The lines [lines, lines + count), the first starting at `from`.
  const char* from = nullptr;
  std::size_t count = 0;
};

class ReadAheadRing {
 public:
  static constexpr std::size_t kRing = kAheadWindows + 1;

  // `window` is the engine's own buffer, the ring's first. With `io`
  // (started over the source), the kAheadWindows `ahead_windows` follow it,
  // each headroom() + block + needle bytes at least, and optionally the
  // kRing `line_scans`, kPrescanLines LineScans each.
  ReadAheadRing(ByteBuffer& window, IoThread* io, ByteBuffer* ahead_windows, ByteBuffer* line_scans,
                const Searcher& searcher, std::size_t block_size, PrescanWhen prescan_when)
      : io_(io),
        block_size_(block_size),
        headroom_(read_ahead_headroom(block_size, searcher.size())),
        prescan_when_(prescan_when) {
    ring_[0] = &window;
    assert(io_ == nullptr || ahead_windows != nullptr);
    if (ahead_windows != nullptr) {
      for (std::size_t i = 0; i < kAheadWindows; ++i) ring_[i + 1] = &ahead_windows[i];
    }
    if (line_scans != nullptr) {
      for (std::size_t i = 0; i < kRing; ++i) {
        prescans_[i].searcher = &searcher;
        prescans_[i].lines = reinterpret_cast<LineScan*>(line_scans[i].data());
      }
    }
  }
  // Reads still in flight end here, unused: they write into the ring and
  // scan with the rewriter's searcher, neither of which may go first.
  ~ReadAheadRing() {
    if (io_ == nullptr) return;
    while (io_->in_flight()) (void)io_->wait();
  }
  ReadAheadRing(const ReadAheadRing&) = delete;
  ReadAheadRing& operator=(const ReadAheadRing&) = delete;

  // The buffer that holds the window now.
  ByteBuffer& current() { return *ring_[at_]; }
  const ByteBuffer& current() const { return *ring_[at_]; }

  // Whether a block read ahead waits to be taken.
  bool has_block() const { return io_ != nullptr && io_->in_flight(); }

  // Waits for the next block read ahead, which lands in the ring's next
  // buffer after room for `kept` bytes (at most the keep limit or
  // needle-size − 1), which are copied in front of it from `keep`; the
  // buffer just left takes a read after the ones in flight. Gives the read's
  // result, as ByteSource::read, counted by `source`, and on success the
  // window's new start.
  std::ptrdiff_t take(Input& source, const char* keep, std::size_t kept, char*& window) {
    const std::ptrdiff_t got = source.take_read_ahead(*io_);
    if (got <= 0) return got;
    at_ = (at_ + 1) % kRing;
    char* const block = current().data() + headroom_;
    std::memcpy(block - kept, keep, kept);
    window = block - kept;
    start_prescan(&prescans_[at_]);
    return got;
  }

  // The window is now a block read on the engine's thread: no lines of it
  // were prescanned, and those of the block before are passed.
  void forget_prescan() { start_prescan(nullptr); }

  // Starts reading the next blocks on the I/O thread while this one is
  // scanned, when lines are rewritten densely: at least one a 4 KiB read so
  // far. Where the scan is cheap, a block read on the other core only costs
  // the trip into this one's cache: read ahead, the 0.1% log took 96 ms
  // against 51 ms in line, and 1 MiB lines half of them rewritten (dense in
  // bytes, not in lines) 115 against 68 ms, while every line rewritten took
  // 109 against 160 ms (256 MiB, medians of 9 to 21 interleaved runs).
  // Whether any read is in flight after it.
  bool read_ahead_if_dense(const RunCounters& counters) {
    if (io_ == nullptr || counters.lines_written * 4096 < counters.bytes_read) return false;
    while (io_->reads_in_flight() < kAheadWindows) {
      // The ring's buffers after the window's, in the order read.
      const std::size_t next = (at_ + 1 + io_->reads_in_flight()) % kRing;
      Prescan& prescan = prescans_[next];
      prescan.clear();  // what it held was for a block before
      // The I/O thread prescans the block's lines too only while it keeps
      // up: where reading is the slower half (every line rewritten in
      // place) the scan stays here.
      const bool scan = prescan_when_ == PrescanWhen::every_other_block
                            ? (++blocks_requested_ & 1) != 0
                            : io_->kept_up();
      io_->request(ring_[next]->data() + headroom_, block_size_,
                   scan && prescan.in_use() ? &prescan : nullptr);
    }
    return true;
  }

  // The prescanned lines from the one that starts at `line` on, if the I/O
  // thread scanned that far; null where the engine scans itself (the
  // window's first line, the bytes kept in front of the block, a block read
  // in line, or past the lines the I/O thread had room for). `line` only
  // moves forward within a window, and so does the cursor; the lines end at
  // prescan_end().
  const LineScan* prescanned(const char* line) {
    while (next_ != end_ && start_ < line) {
      start_ = next_->line_end;
      ++next_;
    }
    return next_ != end_ && start_ == line ? next_ : nullptr;
  }
  const LineScan* prescan_end() const { return end_; }

 private:
  void start_prescan(const Prescan* prescan) {
    if (prescan == nullptr || !prescan->in_use()) {
      next_ = end_ = nullptr;
      return;
    }
    next_ = prescan->lines;
    end_ = prescan->lines + prescan->count;
    start_ = prescan->from;
  }

  IoThread* const io_;  // null: reads in line, and the ring is the window's buffer alone
  const std::size_t block_size_;
  const std::size_t headroom_;
  const PrescanWhen prescan_when_;
  std::uint64_t blocks_requested_ = 0;  // blocks asked of the I/O thread
  // The window's buffer is ring_[at_]; the next blocks are read into the
  // buffers after it, in turn. Without read-ahead only ring_[0] is set, and
  // it grows for a stream's long line.
  ByteBuffer* ring_[kRing] = {};
  std::size_t at_ = 0;
  // The lines prescanned in each ring buffer's block; in use only when there
  // was memory for them.
  Prescan prescans_[kRing];
  // The lines of prescans_[at_] not yet passed, [next_, end_), the first
  // starting at start_.
  const LineScan* next_ = nullptr;
  const LineScan* end_ = nullptr;
  const char* start_ = nullptr;
};

}  // namespace relinx
