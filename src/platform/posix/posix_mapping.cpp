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
constexpr std::size_t kProbe = kProbeBytes;
constexpr std::uint64_t kProbeRounds = 2;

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

// Reads kProbe bytes from `from` in pieces through `chunk`, scanning each:
// the copies a read makes, without a fresh buffer whose first touch (a
// page fault a page) cost more than the reads on an AMD EPYC guest.
bool read_and_scan(int fd, std::uint64_t from, char* chunk, std::size_t chunk_size) {
  for (std::uint64_t at = from; at < from + kProbe; at += chunk_size) {
    if (!pread_exactly(fd, at, chunk, chunk_size)) return false;
    scanned = std::memchr(chunk, '\x01', chunk_size);
  }
  return true;
}

namespace {

// The probe, run under the guard: kProbe bytes mapped, populated and
// scanned, then the next kProbe bytes read and scanned, twice. The
// system calls that set up each way are outside its time (inside, they made
// mapping look dearer than it is).
//
// Why this much, once, and two ranges: a probe of 256 KiB, read first to
// bring it into the page cache and then timed both ways, the best of three
// rounds, timed bytes the CPU's caches already held. It said "map" on an
// AMD EPYC guest where a mapped pass of the whole file takes 1.2-1.3 times
// reading it, and "read" (mapped 1.3-1.4 times the read) on an Intel Xeon
// guest where a mapped pass takes 0.86 of reading it with no match and
// 0.69 with every line rewritten. Over 2 MiB each, on ranges neither way
// has touched, the Intel guest's probe gave mapped 0.50-0.83 of the read
// (six runs), as the whole file does. Two rounds cost 1.2-3 ms there,
// about 1% of a run that rewrites every line of 256 MiB.
struct ProbeRun {
  ProbeRun(int file, char* buffer, std::size_t buffer_size, Populate populate_with)
      : fd(file), chunk(buffer), chunk_size(buffer_size), populate(populate_with) {}

  int fd;
  char* chunk;
  std::size_t chunk_size;
  Populate populate;
  // The mapping being scanned, for the guard and for the unmap after a
  // fault; null before and after.
  const char* volatile mapped = nullptr;
  std::optional<ViewCost> probe;

  void run() {
    // The least of two rounds each way, each round on ranges of its own: a
    // shared machine's preemption lands in one of them.
    for (std::uint64_t round = 0; round < kProbeRounds; ++round) {
      const std::uint64_t from = round * 2 * kProbe;
      void* const map =
          ::mmap(nullptr, kProbe, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
      if (map == MAP_FAILED) return;
      mapped = static_cast<const char*>(map);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      const std::int64_t map_from = now_ns();
      // A file cut short since it was opened leaves pages with nothing
      // behind them: populating them fails, and the scan is only made on a
      // populated mapping (a cut in between faults, under the guard).
      const bool populated = populate(static_cast<const char*>(map), kProbe) == 0;
      if (populated) scanned = std::memchr(map, '\x01', kProbe);
      const std::int64_t mapped_ns = now_ns() - map_from;
      ::munmap(map, kProbe);
      mapped = nullptr;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      const std::int64_t read_from = now_ns();
      const bool read = populated && read_and_scan(fd, from + kProbe, chunk, chunk_size);
      const std::int64_t read_ns = now_ns() - read_from;
      // A round that could not populate or read counts for nothing, and
      // ends the probe with no answer.
      if (!read) {
        probe.reset();
        return;
      }
      if (!probe) probe = ViewCost{read_ns, mapped_ns};
      probe->read_ns = std::min(probe->read_ns, read_ns);
      probe->mapped_ns = std::min(probe->mapped_ns, mapped_ns);
    }
  }
};

}  // namespace

int populate_read(const char* at, std::size_t length) {
  return ::madvise(const_cast<char*>(at), length, MADV_POPULATE_READ) == 0 ? 0 : errno;
}

std::optional<ViewCost> probe_mapping(int fd, Populate populate) {
  char chunk[16 * 1024];
  ProbeRun probe(fd, chunk, sizeof chunk, populate);
  const bool finished = run_guarded(
      [](const void* owner, const void* at) {
        const char* const start = static_cast<const ProbeRun*>(owner)->mapped;
        return start != nullptr && at >= start && at < start + kProbe;
      },
      &probe, [](void* self) { static_cast<ProbeRun*>(self)->run(); }, &probe);
  if (!finished) {
    // Cut short under the scan: the mapping is still there.
    if (const char* const map = probe.mapped) ::munmap(const_cast<char*>(map), kProbe);
    return std::nullopt;
  }
  return probe.probe;
}

// Populates one mapped window at a time on a thread of its own, so that
// the page-table work of the next window overlaps the engine's scan of
// this one. The engine waits for a window only when it reaches it.
class Populator : public MallocAllocated {
 public:
  // Null when no thread can be had: windows are then populated in line.
  static std::unique_ptr<Populator> start(Populate populate) {
    std::unique_ptr<Populator> populator(new (std::nothrow) Populator(populate));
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
  explicit Populator(Populate populate) : populate_(populate) {}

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
      const int error = populate_(at, length);
      pthread_mutex_lock(&lock_);
      error_ = error;
      done_ = true;
      pthread_cond_broadcast(&changed_);
    }
    pthread_mutex_unlock(&lock_);
  }

  const Populate populate_;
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

std::unique_ptr<FileMapping> FileMapping::open(int fd, std::uint64_t size, Populate populate) {
  return std::unique_ptr<FileMapping>(new (std::nothrow) FileMapping(fd, size, populate));
}

FileMapping::FileMapping(int fd, std::uint64_t size, Populate populate)
    : fd_(fd), size_(size), populate_with_(populate) {}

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
  return kNoView;
}

std::ptrdiff_t FileMapping::show(std::uint64_t offset, const char*& data) const {
  data = now_.map + (offset - now_.offset);
  return static_cast<std::ptrdiff_t>(now_.end() - offset);
}

std::ptrdiff_t FileMapping::view(std::uint64_t offset, std::size_t at_least, const char*& data) {
  // Past a cut seen before, the file's bytes are no longer the ones it had.
  if (cut_ && offset + at_least >= size_) return -1;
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
      return take(next, error, offset, at_least, data);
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
  const int error = populate_ ? populate_with_(static_cast<const char*>(mapped), length) : 0;
  return take(Window{static_cast<const char*>(mapped), length, start}, error, offset, at_least,
              data);
}

// Makes `window`, just populated (madvise's `error`, 0 when it could), the
// view from `offset` on, and maps and populates the one after it.
std::ptrdiff_t FileMapping::take(Window window, int error, std::uint64_t offset,
                                 std::size_t at_least, const char*& data) {
  // EFAULT: the file is shorter than the window now, cut short under the
  // tool; the bytes before the cut are still the file's.
  if (error == EFAULT) return cut_short(window, offset, at_least, data);
  if (error == ENOMEM) {
    // No memory for its pages: read from here on.
    unmap(window);
    return refuse();
  }
  // A kernel without it (EINVAL): the pages fault in as they are touched.
  if (error == EINVAL) populate_ = false;
  unmap(now_);
  now_ = window;
  populate_next();
  return show(offset, data);
}

// `window` could not be populated for a cut: the bytes before the cut are
// still the file's, so it is the view from `offset` up to the file's end
// now, where that holds more than `at_least` bytes, and every line that
// ended before the cut is written; the next view asked for past that end
// is the read error. A file cut and grown again past the window since
// hides where the cut was: a read error at once.
std::ptrdiff_t FileMapping::cut_short(Window window, std::uint64_t offset, std::size_t at_least,
                                      const char*& data) {
  struct stat st {};
  const bool measured = ::fstat(fd_, &st) == 0;
  const auto now = static_cast<std::uint64_t>(st.st_size);
  if (!measured || now >= window.end() || now <= offset + at_least) {
    unmap(window);
    return -1;
  }
  // The whole pages past the new end hold nothing: unmapped now.
  const std::uint64_t kept = now - window.offset;
  const std::uint64_t kept_pages = (kept + page_size() - 1) / page_size() * page_size();
  if (kept_pages < window.length) {
    ::munmap(const_cast<char*>(window.map) + kept_pages,
             window.length - static_cast<std::size_t>(kept_pages));
  }
  window.length = static_cast<std::size_t>(kept);
  size_ = now;
  cut_ = true;
  unmap(next_);
  unmap(now_);
  now_ = window;
  return show(offset, data);
}

// Maps the window after now_ and has it populated on the populator's
// thread, where there is a window after it and a thread to be had. Without
// either, the next view is mapped and populated in line.
void FileMapping::populate_next() {
  if (!populate_ || no_populator_ || now_.end() >= size_) return;
  if (!populator_) {
    populator_ = Populator::start(populate_with_);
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
