// SPDX-License-Identifier: MIT
// The I/O thread: the engine's reads queued ahead of it and its output
// buffers written behind it, handed between the two threads through slots
// under one lock, with a short poll before either sleeps; and where threads
// are not built in, the same interface saying no.
#include "engine/io_thread.hpp"

#include <cassert>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace relinx {

#if defined(RELINX_THREADS)

namespace {

// How long a thread polls for the other's answer before it sleeps. Where
// lines are rewritten densely a 256 KiB block is read in about 60 us and
// scanned and written in about 100, so the two threads hand blocks to each
// other every few tens of microseconds; sleeping for each costs a futex wake
// of the other thread, which on a guest is an inter-processor interrupt
// (every line of a 256 MiB log rewritten, the engine thread's wake-ups and
// task switches in pvm_irq_enable were 11% of the samples). Polling for 30
// to 120 us took that row from 104 to 91 ms, 300 us to 95; anything longer
// would only burn the other core while the engine scans a sparse log, where
// nothing is read ahead.
constexpr auto kPollFor = std::chrono::microseconds(100);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `ready` (a relaxed load, no lock) for up to kPollFor; true once it is.
template <class Ready>
bool poll(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kPollFor;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

void IoThread::check_slots() const {
  // Reads: the served ones are the oldest queued, and no more are queued
  // than there are slots.
  assert(reads_served_ <= reads_queued_ && reads_queued_ <= kMaxReads && read_head_ < kMaxReads);
  // Writes: every buffer is queued, free or being written, one place each.
  assert(queued_ + free_count_ + (writing_ ? 1 : 0) <= kMaxBuffers && head_ < kMaxBuffers);
}

IoThread::~IoThread() {
  if (!thread_.started()) return;
  // The reads in flight finish first: their buffers are the engine's.
  while (in_flight_ != 0) (void)wait();
  lock_.lock();
  stopping_ = true;
  posted_.store(true, std::memory_order_relaxed);
  changed_.notify_all();
  lock_.unlock();
  thread_.join();
}

bool IoThread::start() {
  // The thread only calls read() and write(): a small stack is plenty.
  return thread_.start(&IoThread::main, this, 64 * 1024);
}

void IoThread::read_from(ByteSource& source) {
  lock_.lock();
  assert(reads_queued_ == 0);  // a read in flight reads from the source it was asked of
  source_ = &source;
  lock_.unlock();
}

void IoThread::request(char* dst, std::size_t capacity, AfterRead* then) {
  lock_.lock();
  assert(source_ != nullptr && reads_queued_ < kMaxReads && in_flight_ == reads_queued_);
  Read& read = reads_[(read_head_ + reads_queued_) % kMaxReads];
  read.dst = dst;
  read.capacity = capacity;
  read.then = then;
  read.done.store(false, std::memory_order_relaxed);
  ++reads_queued_;
  posted_.store(true, std::memory_order_relaxed);
  changed_.notify_all();
  lock_.unlock();
  ++in_flight_;
}

std::ptrdiff_t IoThread::wait() {
  Read& read = reads_[read_head_];
  kept_up_ = read.done.load(std::memory_order_relaxed);
  if (!kept_up_) (void)poll([&read] { return read.done.load(std::memory_order_relaxed); });
  lock_.lock();
  while (!read.done.load(std::memory_order_relaxed)) changed_.wait(lock_);
  assert(in_flight_ == reads_queued_ && reads_served_ != 0);
  const std::ptrdiff_t result = read.result;
  read_head_ = (read_head_ + 1) % kMaxReads;
  --reads_queued_;
  --reads_served_;
  check_slots();
  lock_.unlock();
  --in_flight_;
  return result;
}

void IoThread::write_to(ByteSink& sink, char* const* buffers, std::size_t count) {
  lock_.lock();
  for (std::size_t i = 0; i < count && i < kMaxBuffers; ++i) free_[free_count_++] = buffers[i];
  sink_ = &sink;
  lock_.unlock();
}

char* IoThread::hand_over(char* full, std::size_t used) {
  lock_.lock();
  assert(sink_ != nullptr && queued_ < kMaxBuffers);
  queue_[(head_ + queued_) % kMaxBuffers] = {full, used};
  ++queued_;
  posted_.store(true, std::memory_order_relaxed);
  changed_.notify_all();
  while (free_count_ == 0) changed_.wait(lock_);
  char* const empty = free_[--free_count_];
  check_slots();
  lock_.unlock();
  return empty;
}

void IoThread::drain() {
  lock_.lock();
  while (queued_ != 0 || writing_) changed_.wait(lock_);
  lock_.unlock();
}

void* IoThread::main(void* self) {
  static_cast<IoThread*>(self)->serve();
  return nullptr;
}

void IoThread::serve() {
  lock_.lock();
  for (;;) {
    // Only reading ahead, or writing beside a reader: writing behind for a
    // pipe, the core is better left to whatever fills the pipe.
    const auto idle = [this] { return reads_served_ == reads_queued_ && queued_ == 0; };
    if ((source_ != nullptr || polls_writes_) && idle() && !stopping_) {
      lock_.unlock();
      (void)poll([this] { return posted_.load(std::memory_order_relaxed); });
      lock_.lock();
    }
    while (idle() && !stopping_) changed_.wait(lock_);
    posted_.store(false, std::memory_order_relaxed);
    if (reads_served_ != reads_queued_) {
      // The engine waits for its reads, never for a write in particular:
      // a read goes first.
      Read& read = reads_[(read_head_ + reads_served_) % kMaxReads];
      char* const dst = read.dst;
      const std::size_t capacity = read.capacity;
      AfterRead* const then = read.then;
      lock_.unlock();
      const std::ptrdiff_t got = source_->read(dst, capacity);
      if (then != nullptr && got > 0) then->after_read(dst, static_cast<std::size_t>(got));
      lock_.lock();
      read.result = got;
      read.done.store(true, std::memory_order_relaxed);
      ++reads_served_;
      check_slots();
      changed_.notify_all();
      continue;
    }
    if (queued_ == 0) break;  // stopping, with nothing left
    const Slot slot = queue_[head_];
    head_ = (head_ + 1) % kMaxBuffers;
    --queued_;
    writing_ = true;
    lock_.unlock();
    // After a failed write the rest is dropped: a later write that
    // succeeded would leave a hole in the destination.
    if (!failed() && slot.size != 0 && !sink_->write(slot.data, slot.size)) {
      failed_.store(true, std::memory_order_release);
    }
    lock_.lock();
    writing_ = false;
    assert(free_count_ < kMaxBuffers);
    free_[free_count_++] = slot.data;
    check_slots();
    changed_.notify_all();
  }
  lock_.unlock();
}

#else

IoThread::~IoThread() = default;
bool IoThread::start() {
  return false;
}
void IoThread::read_from(ByteSource& source) {
  source_ = &source;
}
void IoThread::request(char*, std::size_t, AfterRead*) {}
std::ptrdiff_t IoThread::wait() {
  return -1;
}
void IoThread::write_to(ByteSink&, char* const*, std::size_t) {}
char* IoThread::hand_over(char* full, std::size_t) {
  return full;
}
void IoThread::drain() {}

#endif

}  // namespace relinx
