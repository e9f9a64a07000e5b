// SPDX-License-Identifier: MIT
#pragma once

// A source seen through views of a memory file, which a test cuts short
// under the run as a mapped file is cut: the next touch of a page past the
// new end raises SIGBUS, and guard_views turns it into a fault, as the file
// mapping's guard does. The cuts come at a view or a guard the test names,
// or from any thread (a sink that writes behind), so that the races of a
// file cut under the tool are met every time.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "byte_io.hpp"

namespace relinx::testing {

// Why views of a cut file cannot be had here; empty when they can.
inline std::string why_no_cut_views() {
  if (const char* emulator = std::getenv("RELINX_TEST_EMULATOR"); emulator && *emulator) {
    return "qemu-user does not hand a guest's SIGBUS on a cut mapping to its handler";
  }
  return "";
}

class CutViews final : public ByteSource, public SourceViews {
 public:
  // `data` in a memory file, shown through views of `window` bytes (more
  // when the engine asks for more).
  CutViews(std::string_view data, std::size_t window) : size_(data.size()), window_(window) {
    fd_ = ::memfd_create("relinx-cut-views", 0);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return;
    if (::pwrite(fd_, data.data(), size_, 0) != static_cast<ssize_t>(size_)) return;
    void* const map = ::mmap(nullptr, size_ + 1, PROT_READ, MAP_SHARED, fd_, 0);
    if (map != MAP_FAILED) map_ = static_cast<const char*>(map);
  }
  ~CutViews() override {
    if (map_ != nullptr) ::munmap(const_cast<char*>(map_), size_ + 1);
    if (fd_ >= 0) ::close(fd_);
  }
  CutViews(const CutViews&) = delete;
  CutViews& operator=(const CutViews&) = delete;

  bool ready() const { return map_ != nullptr; }

  // Cuts the file to `size` bytes now, from any thread.
  void cut_to(std::size_t size) { (void)::ftruncate(fd_, static_cast<off_t>(size)); }
  // Cuts it to `size` bytes when view number `view` (from 0) is asked for.
  void cut_at_view(std::size_t view, std::size_t size) {
    cut_view_ = view;
    cut_view_size_ = size;
  }
  // Cuts it to `size` bytes when a guard is entered after `faults` guards
  // ended in a fault.
  void cut_after_faults(std::size_t faults, std::size_t size) {
    cut_faults_ = faults;
    cut_faults_size_ = size;
  }
  std::size_t faults() const { return faults_; }

  std::ptrdiff_t read(char* dst, std::size_t capacity) override {
    const ssize_t got = ::pread(fd_, dst, capacity, static_cast<off_t>(position_));
    if (got > 0) position_ += static_cast<std::size_t>(got);
    return got;
  }
  bool can_reread() const override { return true; }
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    return ::pread(fd_, dst, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
  }
  std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
    return ::pread(fd_, dst, capacity, static_cast<off_t>(offset));
  }
  SourceViews* views() const override { return const_cast<CutViews*>(this); }
  // Views as the file had them when it was made: a cut shows only as a
  // fault on the next touch of what it took, as it does in a mapping.
  std::ptrdiff_t view(std::uint64_t offset, std::size_t at_least, const char*& data) override {
    if (views_++ == cut_view_) cut_to(cut_view_size_);
    if (offset >= size_) return 0;
    const std::size_t at = static_cast<std::size_t>(offset);
    data = map_ + at;
    position_ = std::min(size_, at + std::max(window_, at_least));
    return static_cast<std::ptrdiff_t>(position_ - at);
  }
  bool guard_views(void (*body)(void*), void* context) override {
    if (faults_ == cut_faults_) {
      cut_faults_ = kNone;
      cut_to(cut_faults_size_);
    }
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGBUS, &action, &previous);
    sigjmp_buf resume;
    sigjmp_buf* const outer = active();
    active() = &resume;
    volatile bool finished = false;
    if (sigsetjmp(resume, 1) == 0) {
      body(context);
      finished = true;
    }
    active() = outer;
    ::sigaction(SIGBUS, &previous, nullptr);
    if (!finished) ++faults_;
    return finished;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static sigjmp_buf*& active() {
    thread_local sigjmp_buf* resume = nullptr;
    return resume;
  }
  static void on_bus_error(int, siginfo_t*, void*) {
    if (active() != nullptr) siglongjmp(*active(), 1);
    ::signal(SIGBUS, SIG_DFL);
  }

  int fd_ = -1;
  const char* map_ = nullptr;  // the whole file as made, and a byte more
  const std::size_t size_;
  const std::size_t window_;
  std::atomic<std::size_t> position_{0};  // where read() goes on
  std::size_t views_ = 0;
  std::size_t cut_view_ = kNone;
  std::size_t cut_view_size_ = 0;
  std::size_t cut_faults_ = kNone;
  std::size_t cut_faults_size_ = 0;
  std::size_t faults_ = 0;  // guards that ended in a fault
};

}  // namespace relinx::testing
