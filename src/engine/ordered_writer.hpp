// SPDX-License-Identifier: MIT
#pragma once

// The one writer of a run that has threads: numbered outputs, each in a
// buffer of a counted pool, written to the sink in number order by one
// thread, which does nothing else. A producer takes a free buffer and the
// next number together, so at most the pool's count of outputs are in
// flight and memory has a ceiling whatever the input.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "byte_buffer.hpp"
#include "byte_io.hpp"
#include "engine/engine.hpp"
#include "platform/thread.hpp"

namespace relinx {

// What a numbered output says of the run beside its bytes.
struct ChunkOutcome {
  // end: its share is done and the run goes on; anything else ends the run
  // after this output, with that result.
  Flow flow = Flow::end;
  // The source ended in its share (or was cut short there): nothing after
  // this output is written.
  bool ends_run = false;
  std::uint64_t bytes = 0;  // source bytes its lines took
  std::uint64_t lines = 0;  // lines it wrote
};

class OrderedWriter {
 public:
  static constexpr std::size_t kMaxPool = 32;

  // Writes to `sink` from the `count` (at most kMaxPool, at least 2)
  // buffers of `pool`, each at least `capacity` bytes.
  OrderedWriter(ByteSink& sink, ByteBuffer* pool, std::size_t count);
  // Stops, and joins the writing thread where one was started.
  ~OrderedWriter();
  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;

  // --- the producers' side, on any thread.

  // A free buffer of the pool and the number of the output it will hold,
  // waiting while none is free; null once the writer stops.
  char* claim(std::uint64_t& number);
  // Bytes of output `number` before its last, written at once in its turn
  // (after every output before it): waits until they are written, so that
  // `data` may be anything the caller holds. False once a write has failed
  // or the writer stopped.
  bool stream(std::uint64_t number, const char* data, std::size_t size);
  // The last `used` bytes of output `number`, in `buffer` (its claimed
  // one, back to the pool once written), and what it says of the run.
  void finish(std::uint64_t number, char* buffer, std::size_t used, const ChunkOutcome& outcome);
  // Whether the writer has stopped: a producer drops what it is doing.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // Whether a write has failed. Once true, stays true.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Stops the writer and wakes every producer that waits.
  void stop();

  // --- the writer's side: on the caller's thread, with `written` told each
  // output's outcome after its bytes (where it may count them, or throw),
  // and giving end to go on, or the flow the run ends with after it.
  // Returns the outcome's flow of the output that ended the run (or
  // `written`'s), or write_error, or end where the writer was stopped.
  template <class Written>
  Flow write_in_order(Written written) {
    struct Call {
      static Flow told(void* context, const ChunkOutcome& outcome) {
        return (*static_cast<Written*>(context))(outcome);
      }
    };
    return write_in_order(&Call::told, &written);
  }

  // --- behind one producer (a run in one pass): the writer on a thread of
  // its own, and the interface OutputBuffer writes behind through.
  // False, and nothing started, where no thread can be had.
  bool start_behind();
  // The first buffer to fill, numbered; null if the writer stopped.
  char* first_buffer();
  // Queues `used` bytes of `full` (the buffer being filled) and gives the
  // next to fill, waiting while none is free.
  char* hand_over(char* full, std::size_t used);
  // Waits until everything handed over is written (or dropped after a fault).
  void drain();

 private:
  Flow write_in_order(Flow (*written)(void*, const ChunkOutcome&), void* context);
  static void* behind_main(void* self);

  struct Slot {
    std::uint64_t number = 0;
    // Bytes to stream now, before the last ones: [piece, piece + piece_size).
    const char* piece = nullptr;
    std::size_t piece_size = 0;
    bool has_piece = false;
    bool finished = false;
    char* buffer = nullptr;
    std::size_t used = 0;
    ChunkOutcome outcome;
  };
  Slot& slot(std::uint64_t number) { return slots_[number % count_]; }
  bool ready(const Slot& slot, std::uint64_t number) const {
    return slot.number == number && (slot.has_piece || slot.finished);
  }

  ByteSink& sink_;
  const std::size_t count_;
  Mutex lock_;
  Condition changed_;
  // Guarded by lock_: the free buffers, free_[0, free_count_); the number
  // the next claim takes; the next output to write. Outputs
  // [next_write_, next_number_) are in flight, each holding a buffer, so
  // there are never more of them than slots.
  char* free_[kMaxPool] = {};
  std::size_t free_count_ = 0;
  std::uint64_t next_number_ = 0;
  std::uint64_t next_write_ = 0;
  Slot slots_[kMaxPool];
  bool writer_done_ = false;  // the writing loop has returned: no buffer is read any more
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  // Behind one producer: the thread, and the number of the buffer it fills.
  HelperThread thread_;
  std::uint64_t filling_ = 0;
};

// Output sent to the writer as bytes of output `number`, streamed in its
// turn: a chunk's output past the buffer it was gathered in.
class StreamedSink final : public ByteSink {
 public:
  StreamedSink(OrderedWriter& writer, std::uint64_t number) : writer_(writer), number_(number) {}
  bool write(const char* src, std::size_t size) override {
    return writer_.stream(number_, src, size);
  }

 private:
  OrderedWriter& writer_;
  const std::uint64_t number_;
};

}  // namespace relinx
