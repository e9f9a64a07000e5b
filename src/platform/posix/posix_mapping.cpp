// SPDX-License-Identifier: MIT
// Mapped windows of a regular file, the rule that decides whether to map
// at all, and the guard that turns a file cut short under a mapping (a
// SIGBUS on the next access) into a read error.
#include "platform/posix/posix_mapping.hpp"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "byte_io.hpp"
#include "platform/posix/posix_io.hpp"
#include "platform/posix/posix_thread.hpp"

#if !defined(MADV_POPULATE_READ)
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels say EINVAL
#endif

namespace relinx {

namespace {

// Bytes mapped at a time. At most two windows are mapped at once (the one
// viewed and the one after it, or the one viewed and its successor made in
// line before it goes), so mapped pages stay under 8 MiB; the populating
// thread's stack (64 KiB) is mapped beside them.
constexpr std::size_t kWindow = std::size_t{4} << 20;
// How far the next window reaches back into the one before: the
// engine's next view starts where its last line does, or at a needle's
// tail, which it keeps at most half a 256 KiB block (or one argument of at
// most 128 KiB) back. A view that starts further back is mapped in line.
constexpr std::size_t kAheadOverlap = std::size_t{256} << 10;
// Bytes the rule times each way.
constexpr std::size_t kProbe = std::size_t{256} << 10;
// Smaller files are read without a probe: see open_if_it_pays.
constexpr std::uint64_t kMapFrom = std::uint64_t{128} << 20;

std::int64_t now_ns() {
  struct timespec at {};
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

std::uint64_t page_size() {
  static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The guard over a thread's accesses to mapped bytes, for the signal
// handler: the engine's to its views, or the probe's to its mapping. Only
// the thread that set it touches them, so the guard is that thread's.
struct Guard {
  sigjmp_buf resume;
  // Whether a fault at `at` is one of the guarded bytes.
  bool (*holds)(const void* owner, const void* at);
  const void* owner;
};
thread_local Guard* active_guard = nullptr;

extern "C" void on_bus_error(int, siginfo_t* info, void*) {
  Guard* const guard = active_guard;
  if (guard != nullptr && guard->holds(guard->owner, info->si_addr)) {
    siglongjmp(guard->resume, 1);
  }
  // Not a view's bytes: the access runs again and ends the process as if
  // nothing had caught it.
  ::signal(SIGBUS, SIG_DFL);
}

// Runs `body(context)`; a SIGBUS on a byte `holds(owner, ...)` says is
// guarded (the file cut short under its mapping) ends it early instead of
// the process, and the result is then false.
bool run_guarded(bool (*holds)(const void*, const void*), const void* owner, void (*body)(void*),
                 void* context) {
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ::sigaction(SIGBUS, &action, &previous);  // fails only for a bad signal number
  // A SIGBUS blocked when the fault comes kills the process whatever the
  // handler, and the mask is inherited across exec: a parent that blocked
  // it would turn a file cut short into a silent death. Unblocked here,
  // before the mask sigsetjmp saves, and blocked again after.
  sigset_t bus{}, previous_mask{};
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &bus, &previous_mask);
  Guard guard{};
  guard.holds = holds;
  guard.owner = owner;
  active_guard = &guard;
  volatile bool finished = false;
  if (sigsetjmp(guard.resume, 1) == 0) {
    body(context);
    finished = true;
  }
  active_guard = nullptr;
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGBUS, &previous, nullptr);
  return finished;
}

}  // namespace

// Where the probe's scans store what they found, so that they are not
// optimised away.
const void* volatile scanned = nullptr;

// Reads the probe's bytes in pieces through `chunk`, scanning each: the
// copies a read makes, without a fresh 256 KiB buffer whose first touch
// (64 page faults) cost 1.7-2.4 ms here, more than the whole probe.
bool read_and_scan(int fd, char* chunk, std::size_t chunk_size) {
  for (std::size_t at = 0; at < kProbe; at += chunk_size) {
    if (!pread_exactly(fd, at, chunk, chunk_size)) return false;
    scanned = std::memchr(chunk, '\x01', chunk_size);
  }
  return true;
}

namespace {

// The probe's rounds, run under the guard: set up once, before the first
// round, so that its system calls are in no round's time (inside, they
// made mapping look dearer than it is, and a host where it pays read
// files it should have mapped).
struct ProbeRounds {
  ProbeRounds(int file, char* buffer, std::size_t buffer_size)
      : fd(file), chunk(buffer), chunk_size(buffer_size) {}

  int fd;
  char* chunk;
  std::size_t chunk_size;
  // The mapping being scanned, for the guard and for the unmap after a
  // fault; null between rounds.
  const char* volatile mapped = nullptr;
  std::optional<MappingProbe> probe;
  bool failed = false;

  void run() {
    // The best of up to three rounds each way: the first read of a process
    // can take many times the next, which alone would make mapping look
    // cheap. A round where the mapping costs 1.25 times the read settles it.
    for (int round = 0; round < 3; ++round) {
      const std::int64_t read_from = now_ns();
      const bool read = read_and_scan(fd, chunk, chunk_size);
      const std::int64_t read_ns = now_ns() - read_from;
      void* const map = ::mmap(nullptr, kProbe, PROT_READ, MAP_SHARED, fd, 0);
      if (!read || map == MAP_FAILED) {
        failed = true;
        return;
      }
      mapped = static_cast<const char*>(map);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      const std::int64_t map_from = now_ns();
      // A file cut short since the read leaves pages with nothing behind
      // them: populating them fails, and the scan is only made on a
      // populated mapping (a cut in between faults, under the guard).
      const bool populated = ::madvise(map, kProbe, MADV_POPULATE_READ) == 0;
      if (populated) scanned = std::memchr(map, '\x01', kProbe);
      const std::int64_t mapped_ns = now_ns() - map_from;
      ::munmap(map, kProbe);
      mapped = nullptr;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (!populated) {
        failed = true;
        return;
      }
      if (!probe) probe = MappingProbe{read_ns, mapped_ns};
      probe->read_ns = std::min(probe->read_ns, read_ns);
      probe->mapped_ns = std::min(probe->mapped_ns, mapped_ns);
      if (probe->mapped_ns * 4 > probe->read_ns * 5) break;
    }
  }
};

}  // namespace

std::optional<MappingProbe> probe_mapping(int fd) {
  char chunk[16 * 1024];
  // A first read brings the bytes into the page cache, so that both ways
  // are timed on cached bytes, as the rest of a file read once is after
  // read-ahead.
  if (!read_and_scan(fd, chunk, sizeof chunk)) return std::nullopt;
  ProbeRounds rounds(fd, chunk, sizeof chunk);
  const bool finished = run_guarded(
      [](const void* owner, const void* at) {
        const char* const start = static_cast<const ProbeRounds*>(owner)->mapped;
        return start != nullptr && at >= start && at < start + kProbe;
      },
      &rounds, [](void* self) { static_cast<ProbeRounds*>(self)->run(); }, &rounds);
  if (!finished) {
    // Cut short under the scan: that round's mapping is still there.
    if (const char* const map = rounds.mapped) ::munmap(const_cast<char*>(map), kProbe);
    return std::nullopt;
  }
  if (rounds.failed) return std::nullopt;
  return rounds.probe;
}

// Populates one mapped window at a time on a thread of its own, so that
// the page-table work of the next window overlaps the engine's scan of
// this one. The engine waits for a window only when it reaches it.
class Populator : public MallocAllocated {
 public:
  // Null when no thread can be had: windows are then populated in line.
  static std::unique_ptr<Populator> start() {
    std::unique_ptr<Populator> populator(new (std::nothrow) Populator);
    if (!populator) return nullptr;
    // The thread only calls madvise(): a small stack is plenty.
    if (!populator->thread_.start(&Populator::main, populator.get(), 64 * 1024)) return nullptr;
    return populator;
  }

  // Finishes the window in hand, then stops.
  ~Populator() {
    if (!thread_.started()) return;
    pthread_mutex_lock(&lock_);
    stopping_ = true;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&lock_);
    thread_.join();
  }

  // Starts populating `length` bytes mapped at `at`; the last window posted
  // must have been waited for.
  void post(const char* at, std::size_t length) {
    pthread_mutex_lock(&lock_);
    at_ = at;
    length_ = length;
    posted_ = true;
    done_ = false;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&lock_);
  }

  // Waits for the window posted last: 0 when it is populated, else the
  // errno madvise() gave. The thread is idle after it.
  int wait() {
    pthread_mutex_lock(&lock_);
    while (!done_) pthread_cond_wait(&changed_, &lock_);
    const int error = error_;
    pthread_mutex_unlock(&lock_);
    return error;
  }

 private:
  Populator() = default;

  static void* main(void* self) {
    static_cast<Populator*>(self)->serve();
    return nullptr;
  }

  void serve() {
    pthread_mutex_lock(&lock_);
    for (;;) {
      while (!posted_ && !stopping_) pthread_cond_wait(&changed_, &lock_);
      if (!posted_) break;
      posted_ = false;
      const char* const at = at_;
      const std::size_t length = length_;
      pthread_mutex_unlock(&lock_);
      const int error =
          ::madvise(const_cast<char*>(at), length, MADV_POPULATE_READ) == 0 ? 0 : errno;
      pthread_mutex_lock(&lock_);
      error_ = error;
      done_ = true;
      pthread_cond_broadcast(&changed_);
    }
    pthread_mutex_unlock(&lock_);
  }

  PosixThread thread_;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
  // Guarded by lock_: the window posted, whether the thread has taken it,
  // and what populating it gave.
  const char* at_ = nullptr;
  std::size_t length_ = 0;
  bool posted_ = false;
  bool done_ = true;
  int error_ = 0;
  bool stopping_ = false;
};

std::unique_ptr<FileMapping> FileMapping::open_if_it_pays(int fd, std::uint64_t size,
                                                          MappingChoice choice) {
  if (choice == MappingChoice::measure) {
    // The rule: map when a populated mapping of the file's first 256 KiB,
    // scanned in place, takes at most 0.9 of the time of reading the same
    // bytes and scanning the copy. Where page faults are dear (this AMD
    // EPYC guest: the probe reads in 35-80 us and maps in 80-350 us; a 256
    // MiB file scanned mapped costs 3 times the CPU time of reading it)
    // reading wins by far; where they are cheap (an Intel Xeon guest: 20.7
    // ms for 256 MiB mapped and populated against 28.9 ms for cat) mapping
    // does. The probe costs 0.4-0.9 ms where mapping loses, 1-2% of
    // reading 256 MiB there, so smaller files than 128 MiB are read without
    // one.
    if (size < kMapFrom) return nullptr;
    const std::optional<MappingProbe> probe = probe_mapping(fd);
    if (!probe || probe->mapped_ns * 10 > probe->read_ns * 9) return nullptr;
  }
  return std::unique_ptr<FileMapping>(new (std::nothrow) FileMapping(fd, size));
}

FileMapping::FileMapping(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

FileMapping::~FileMapping() {
  // The thread may still be populating next_: it stops before that goes.
  populator_.reset();
  unmap(next_);
  unmap(now_);
}

void FileMapping::unmap(Window& window) {
  if (window.map != nullptr) ::munmap(const_cast<char*>(window.map), window.length);
  window = Window{};
}

bool FileMapping::holds(const void* at) const {
  const char* const byte = static_cast<const char*>(at);
  return now_.map != nullptr && byte >= now_.map && byte < now_.map + now_.length;
}

std::ptrdiff_t FileMapping::refuse() {
  // read() goes on from the end of the last view.
  const std::uint64_t end = now_.end();
  unmap(next_);
  if (::lseek(fd_, static_cast<off_t>(end), SEEK_SET) < 0) return -1;
  return ByteSource::kNoView;
}

std::ptrdiff_t FileMapping::show(std::uint64_t offset, const char*& data) const {
  data = now_.map + (offset - now_.offset);
  return static_cast<std::ptrdiff_t>(now_.end() - offset);
}

std::ptrdiff_t FileMapping::view(std::uint64_t offset, std::size_t at_least, const char*& data) {
  if (offset + at_least > size_) {
    // The file may have grown since it was opened: a read would see that.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  if (offset >= size_) return 0;
  if (next_.map != nullptr) {
    const int error = populator_->wait();
    if (offset >= next_.offset && offset + at_least <= next_.end()) {
      // What populating in line would have said, had in advance. An EFAULT
      // is as old as the populate: a file cut short and grown again since
      // is still a read error, which a file changed under the run may be.
      const Window next = next_;
      next_ = Window{};
      return take(next, error, offset, data);
    }
    // Not the view foreseen. The engine keeps at most 128 KiB of the last
    // view and asks for one byte past it, which the next window always
    // holds; should a caller ever ask otherwise, the view is mapped in line.
    unmap(next_);
  }
  const std::uint64_t start = offset - offset % page_size();
  const std::uint64_t wanted = std::max<std::uint64_t>(kWindow, offset - start + at_least);
  const std::size_t length = static_cast<std::size_t>(std::min(wanted, size_ - start));
  void* const mapped =
      ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
  if (mapped == MAP_FAILED) return refuse();
  const int error = populate_ && ::madvise(mapped, length, MADV_POPULATE_READ) != 0 ? errno : 0;
  return take(Window{static_cast<const char*>(mapped), length, start}, error, offset, data);
}

// Makes `window`, just populated (madvise's `error`, 0 when it could), the
// view from `offset` on, and maps and populates the one after it.
std::ptrdiff_t FileMapping::take(Window window, int error, std::uint64_t offset,
                                 const char*& data) {
  if (error == EFAULT || error == ENOMEM) {
    unmap(window);
    // EFAULT: the file is shorter than the window now, cut short under the
    // tool. ENOMEM: no memory for its pages; read from here on.
    return error == EFAULT ? -1 : refuse();
  }
  // A kernel without it (EINVAL): the pages fault in as they are touched.
  if (error == EINVAL) populate_ = false;
  unmap(now_);
  now_ = window;
  populate_next();
  return show(offset, data);
}

// Maps the window after now_ and has it populated on the populator's
// thread, where there is a window after it and a thread to be had. Without
// either, the next view is mapped and populated in line.
void FileMapping::populate_next() {
  if (!populate_ || no_populator_ || now_.end() >= size_) return;
  if (!populator_) {
    populator_ = Populator::start();
    no_populator_ = !populator_;
    if (no_populator_) return;
  }
  const std::uint64_t back = std::min<std::uint64_t>(kAheadOverlap, now_.length);
  const std::uint64_t start = (now_.end() - back) - (now_.end() - back) % page_size();
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - start));
  void* const mapped =
      ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
  if (mapped == MAP_FAILED) return;  // the address space is full: mapped in line, or read
  next_ = Window{static_cast<const char*>(mapped), length, start};
  populator_->post(next_.map, next_.length);
}

bool FileMapping::guard_views(void (*body)(void*), void* context) {
  return run_guarded(
      [](const void* mapping, const void* at) {
        return static_cast<const FileMapping*>(mapping)->holds(at);
      },
      this, body, context);
}

}  // namespace relinx
