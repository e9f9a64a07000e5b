// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>

#include "byte_io.hpp"
#include "platform/capabilities.hpp"
#include "platform/thread.hpp"

namespace relinx {

// Work on a block just read ahead, done on the I/O thread while the bytes
// are still in its core's cache; the engine sees the results after wait().
class AfterRead {
 public:
  virtual void after_read(const char* data, std::size_t size) = 0;

 protected:
  ~AfterRead() = default;
};

// Does the run's reads or its writes on a thread of its own, so that the
// kernel's copies of the file (out of the page cache into the window, or
// out of the output buffers into the destination) overlap the scan. One
// IoThread does one job: on two cores, every line of a 256 MiB log
// rewritten, medians of 25 interleaved runs: in line 163 ms, writes behind
// 131, reads ahead 121, both on this one thread 148 (a read waits behind a
// write), and both on threads of their own no better than in line (127
// against 128 ms in another run: three busy threads on two cores). Where
// there are cores for three threads, one IoThread reads ahead and a second
// writes behind, its writes polled for as reads are (poll_writes): 8 cores,
// 256 MiB read, medians of 21 interleaved runs, reading ahead alone against
// both: every line 93.9 against 81.5 ms, 5 B to 7 B 88.1 against 84.3, a
// frequent space 88.9 against 82.6, 50% of lines 82.3 against 70.2. (With
// the other cores busy, load 17 to 21 on 8, the third thread lost: medians
// 1.09 to 1.40 of reading ahead alone.) So the engine reads ahead when the
// source can be re-read, writing behind too where the plan counts three
// cores, and otherwise (a pipe) writes behind.
//
// Reads: up to kMaxReads queued, done one after another, each into a buffer
// the engine names, the reads the engine would make itself in the same
// order, so an error shows where it would have (a read queued after it
// only reads on, and its result is never used).
// The source's read() then runs on this thread while read_at() and
// release_before() stay on the engine's: a source must allow that (a file
// descriptor does).
//
// Writes: full output buffers, in the order handed over; after the first
// write that fails nothing more is written, so the destination holds exactly
// the bytes before the fault. At most all the caller's buffers are in
// flight, so memory stays what the caller allocated.
//
// Where threads are not built in, start() says no and the engine
// reads and writes in line.
class IoThread {
 public:
  static constexpr std::size_t kMaxBuffers = 8;

  IoThread() = default;
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  // Finishes the reads in flight and every write handed over, then stops.
  ~IoThread();

  // Starts the thread. False, and nothing started, when no thread can be had.
  bool start();

  // --- reading: from the source given here before the first request, and
  // given again (the next range of a file read in parts) only while no
  // read is in flight.
  void read_from(ByteSource& source);
  // Reads in flight at most: the engine works on one block while the next
  // two are read, so that neither thread waits for the other's slower
  // blocks (one in flight: each waited for the other a tenth of the time).
  static constexpr std::size_t kMaxReads = 2;
  // Starts reading up to `capacity` bytes into `dst`, after the reads in
  // flight (fewer than kMaxReads), then, when bytes came, `then` over them.
  void request(char* dst, std::size_t capacity, AfterRead* then = nullptr);
  // Waits for the oldest read in flight and gives its result, as
  // ByteSource::read.
  std::ptrdiff_t wait();
  bool in_flight() const { return in_flight_ != 0; }
  std::size_t reads_in_flight() const { return in_flight_; }
  // Whether the last read waited for was done before the engine asked:
  // the thread has time to spare.
  bool kept_up() const { return kept_up_; }

  // --- writing: to a sink given here once, with the free buffers (at most
  // kMaxBuffers), before the first hand_over.
  void write_to(ByteSink& sink, char* const* buffers, std::size_t count);
  bool writes() const { return sink_ != nullptr; }
  // Polls for the next buffer before it sleeps, as it does reading: for a
  // writer beside a reader, whose hand-overs come every few tens of
  // microseconds. Before start().
  void poll_writes() { polls_writes_ = true; }
  // Queues `used` bytes of `full` (one of the buffers) for writing and
  // returns a free buffer, waiting while every buffer is in flight.
  char* hand_over(char* full, std::size_t used);
  // Waits until everything handed over is written (or dropped after a fault).
  void drain();
  // Whether a write has failed. Once true, stays true.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  std::size_t in_flight_ = 0;  // the engine's own view: reads not yet waited for
  bool kept_up_ = false;
  ByteSource* source_ = nullptr;
  ByteSink* sink_ = nullptr;
  bool polls_writes_ = false;  // set before start(), read by the thread only after
  std::atomic<bool> failed_{false};
#if defined(RELINX_THREADS)
  static void* main(void* self);
  void serve();
  // Asserts what the slots below promise; under lock_.
  void check_slots() const;

  struct Slot {
    char* data;
    std::size_t size;
  };
  HelperThread thread_;
  Mutex lock_;
  Condition changed_;
  // The reads asked for, in a ring: reads_[read_head_] is the oldest not yet
  // waited for, reads_queued_ of them in all, the first reads_served_ done.
  // Guarded by lock_, but for `done`, which is also polled without it.
  struct Read {
    char* dst = nullptr;
    std::size_t capacity = 0;
    AfterRead* then = nullptr;
    std::ptrdiff_t result = 0;
    std::atomic<bool> done{false};
  };
  Read reads_[kMaxReads];
  std::size_t read_head_ = 0;
  std::size_t reads_queued_ = 0;
  std::size_t reads_served_ = 0;
  // Full buffers wait in queue_[head_, head_ + queued_) (a ring), free ones
  // in free_[0, free_count_); `writing_` while one is being written.
  Slot queue_[kMaxBuffers] = {};
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  char* free_[kMaxBuffers] = {};
  std::size_t free_count_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  // A hint, set under lock_ and polled without it before sleeping: work was
  // posted for the thread. The lock still decides; a stale hint only means
  // a poll or a sleep too many.
  std::atomic<bool> posted_{false};
#endif
};

}  // namespace relinx
