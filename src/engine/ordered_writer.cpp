// SPDX-License-Identifier: MIT
// The writer's loop, the slots the producers hand their outputs through
// under one lock, and the pool they take buffers from.
#include "engine/ordered_writer.hpp"

#include <cassert>

namespace relinx {

OrderedWriter::OrderedWriter(ByteSink& sink, ByteBuffer* pool, std::size_t count)
    : sink_(sink), count_(count < kMaxPool ? count : kMaxPool) {
  assert(count_ >= 1);
  for (std::size_t i = 0; i < count_; ++i) free_[free_count_++] = pool[i].data();
}

OrderedWriter::~OrderedWriter() {
  stop();
  thread_.join();
}

void OrderedWriter::stop() {
  lock_.lock();
  stopping_.store(true, std::memory_order_relaxed);
  changed_.notify_all();
  lock_.unlock();
}

char* OrderedWriter::claim(std::uint64_t& number) {
  lock_.lock();
  while (free_count_ == 0 && !stopping()) changed_.wait(lock_);
  char* buffer = nullptr;
  if (!stopping()) {
    buffer = free_[--free_count_];
    number = next_number_++;
    // The output that held this slot before, count_ numbers back, is
    // written: its buffer was back in the pool.
    Slot& taken = slot(number);
    taken = Slot{};
    taken.number = number;
  }
  lock_.unlock();
  return buffer;
}

bool OrderedWriter::stream(std::uint64_t number, const char* data, std::size_t size) {
  lock_.lock();
  Slot& streamed = slot(number);
  assert(streamed.number == number && !streamed.has_piece && !streamed.finished);
  streamed.piece = data;
  streamed.piece_size = size;
  streamed.has_piece = true;
  changed_.notify_all();
  while (streamed.has_piece && !writer_done_) changed_.wait(lock_);
  // Dropped, unwritten, where the writer is gone.
  const bool written = !streamed.has_piece && !failed();
  streamed.has_piece = false;
  lock_.unlock();
  return written;
}

void OrderedWriter::finish(std::uint64_t number, char* buffer, std::size_t used,
                           const ChunkOutcome& outcome) {
  lock_.lock();
  Slot& done = slot(number);
  assert(done.number == number && !done.has_piece && !done.finished);
  done.buffer = buffer;
  done.used = used;
  done.outcome = outcome;
  done.finished = true;
  changed_.notify_all();
  lock_.unlock();
}

Flow OrderedWriter::write_in_order(Flow (*written)(void*, const ChunkOutcome&), void* context) {
  // However the loop ends, a throw from `written` included: the producers
  // stop, and none waits for a write that will not come.
  struct Done {
    OrderedWriter& self;
    bool locked = false;
    ~Done() {
      if (!locked) self.lock_.lock();
      self.stopping_.store(true, std::memory_order_relaxed);
      self.writer_done_ = true;
      self.changed_.notify_all();
      self.lock_.unlock();
    }
  };
  Done done{*this};
  lock_.lock();
  done.locked = true;
  for (;;) {
    Slot& next = slot(next_write_);
    while (!stopping() && !ready(next, next_write_)) changed_.wait(lock_);
    if (stopping()) return Flow::end;
    // After a failed write the rest is dropped: a later write that
    // succeeded would leave a hole in the destination.
    if (next.has_piece) {
      const char* const piece = next.piece;
      const std::size_t size = next.piece_size;
      lock_.unlock();
      done.locked = false;
      const bool wrote = size == 0 || sink_.write(piece, size);
      if (!wrote) failed_.store(true, std::memory_order_release);
      lock_.lock();
      done.locked = true;
      next.has_piece = false;
      changed_.notify_all();
      if (!wrote) return Flow::write_error;
      continue;
    }
    char* const buffer = next.buffer;
    const std::size_t used = next.used;
    const ChunkOutcome outcome = next.outcome;
    lock_.unlock();
    done.locked = false;
    const bool wrote = used == 0 || sink_.write(buffer, used);
    if (!wrote) failed_.store(true, std::memory_order_release);
    const Flow then = wrote && written != nullptr ? written(context, outcome) : Flow::end;
    lock_.lock();
    done.locked = true;
    free_[free_count_++] = buffer;
    ++next_write_;
    changed_.notify_all();
    if (!wrote) return Flow::write_error;
    if (outcome.flow != Flow::end || outcome.ends_run) return outcome.flow;
    if (then != Flow::end) return then;
  }
}

void* OrderedWriter::behind_main(void* self) {
  (void)static_cast<OrderedWriter*>(self)->write_in_order(nullptr, nullptr);
  return nullptr;
}

bool OrderedWriter::start_behind() {
  // The thread only calls write(): a small stack is plenty.
  return thread_.start(&OrderedWriter::behind_main, this, 64 * 1024);
}

char* OrderedWriter::first_buffer() {
  return claim(filling_);
}

char* OrderedWriter::hand_over(char* full, std::size_t used) {
  lock_.lock();
  const bool gone = writer_done_;
  lock_.unlock();
  if (gone) return full;
  finish(filling_, full, used, ChunkOutcome{});
  // The writer gone (a write failed): nothing it held is read any more, so
  // the buffer just handed over is filled again, and dropped again.
  char* const next = claim(filling_);
  return next != nullptr ? next : full;
}

void OrderedWriter::drain() {
  lock_.lock();
  while (next_write_ < filling_ && !writer_done_) changed_.wait(lock_);
  lock_.unlock();
}

}  // namespace relinx
