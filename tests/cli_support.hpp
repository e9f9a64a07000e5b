// SPDX-License-Identifier: MIT
#pragma once

// Runs the built binary as a user runs it and looks at what it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "memory_io.hpp"
#include "messages.hpp"

extern char** environ;

namespace relinx::cli {

namespace fs = std::filesystem;
using testing::same_bytes;
using namespace std::string_literals;

struct Outcome {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
};

struct Child {
  pid_t pid;
  int out_fd;
};

inline std::vector<std::string> words_of(const char* variable) {
  std::vector<std::string> words;
  if (const char* text = std::getenv(variable)) {
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

// RELINX_TEST_WRAPPER, when set, is a command line to run the binary under
// (valgrind, strace); split on spaces.
inline std::vector<std::string> wrapper() {
  return words_of("RELINX_TEST_WRAPPER");
}

// RELINX_TEST_EMULATOR, when set, is what runs a binary built for another
// machine (`qemu-aarch64 -L /usr/aarch64-linux-gnu`); split on spaces. It
// goes right before the binary, after any wrapper or prlimit.
inline std::vector<std::string> emulator() {
  return words_of("RELINX_TEST_EMULATOR");
}

inline bool emulated() {
  return !emulator().empty();
}

// The words that run the binary itself: the emulator, if any, then the binary.
inline std::vector<std::string> binary_command() {
  std::vector<std::string> words = emulator();
  words.push_back(RELINX_BINARY);
  return words;
}

// The same for /bin/sh, each word in single quotes.
inline std::string binary_shell_command() {
  std::string command;
  for (const std::string& word : binary_command()) {
    if (!command.empty()) command += ' ';
    command += "'" + word + "'";
  }
  return command;
}

// The binary's command followed by `args`, as a child is started with.
inline std::vector<std::string> binary_words(const std::vector<std::string>& args) {
  std::vector<std::string> words = binary_command();
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// How long a test waits for a child to end, and for the far end of a FIFO
// to be opened: a run that hangs fails its test with a message, and is
// killed, instead of holding the suite until ctest gives up on it. Far above
// what any run takes here, even under a wrapper or an emulator.
inline constexpr std::chrono::seconds kChildBound{240};
inline constexpr std::chrono::seconds kFifoBound{60};

// Kills `pid` when it has not ended `bound` after it started, so that a
// test blocked on it (writing a FIFO it no longer reads, reading a pipe it
// keeps open) fails instead of hanging. A pidfd names this very process,
// never another that took its number after it was reaped.
inline void kill_when_late(pid_t pid, std::chrono::seconds bound = kChildBound) {
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return;
  std::thread([process, bound] {
    pollfd ended{process, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::milliseconds(bound).count());
    int polled;
    do {
      polled = poll(&ended, 1, ms);
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) {
      std::fprintf(stderr, "a child still running after %lld s: killed\n",
                   static_cast<long long>(bound.count()));
      syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
    }
    close(process);
  }).detach();
}

// Sets on `actions` what a child's standard descriptors are; `out` is the
// write end of the pipe its Child reads, closed in the child after these.
using ArrangeDescriptors = std::function<void(posix_spawn_file_actions_t& actions, int out)>;

// Starts `words` (looked up in PATH) with its descriptors as `arrange` sets
// them and a pipe for its Child to read; killed when it outlives the bound.
inline Child spawn_arranged(const std::vector<std::string>& words,
                            const ArrangeDescriptors& arrange) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  arrange(actions, pipe_fds[1]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  // Only the three standard descriptors: one the test runner left open
  // (ctest's own) would count against a child's descriptor limit.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  kill_when_late(pid);
  return {pid, pipe_fds[0]};
}

// Starts `argv` (looked up in PATH) with standard input from /dev/null and
// standard output to a pipe.
// Standard error goes to `error_path` when one is given.
inline Child spawn_command(const std::vector<std::string>& words,
                           const std::string& error_path = "") {
  return spawn_arranged(words, [&](posix_spawn_file_actions_t& actions, int out) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (!error_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, error_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
  });
}

// Waits for `pid` to end, at most `bound`; its status from waitpid, or -1
// after killing it when it did not end in time (a test failure).
inline int wait_for_child(pid_t pid, std::chrono::seconds bound = kChildBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended == -1 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the child " << pid << " did not end within " << bound.count()
                    << " s: killed";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reads the child's standard output to its end and waits for it, all within
// `bound`.
inline Outcome finish(Child child, std::chrono::seconds bound = kChildBound) {
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{child.out_fd, POLLIN, 0};
    const int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;  // out of time: the wait below kills it
    const ssize_t got = read(child.out_fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.out.append(buf, static_cast<std::size_t>(got));
  }
  close(child.out_fd);
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  const int status = wait_for_child(child.pid, std::max(left, std::chrono::seconds(1)));
  if (status != -1 && WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  return outcome;
}

// Opens the FIFO `fifo` as `flags` (O_RDONLY or O_WRONLY, more flags
// beside), waiting at most `bound` for its other end to be opened. -1, and a
// test failure, when nobody came: a watcher then opens the other end itself,
// without waiting, so that the open returns.
inline int open_fifo(const std::string& fifo, int flags, std::chrono::seconds bound = kFifoBound) {
  std::mutex mutex;
  std::condition_variable opened;
  bool done = false;
  std::atomic<bool> gave_up{false};
  const bool writing = (flags & O_ACCMODE) == O_WRONLY;
  std::thread watcher([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (opened.wait_for(lock, bound, [&] { return done; })) return;
    gave_up = true;
    // The open waits on this side: a reader or writer that comes and goes
    // releases it.
    const int other = open(fifo.c_str(), (writing ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
    if (other >= 0) close(other);
  });
  int fd = -1;
  do {
    fd = open(fifo.c_str(), flags);
  } while (fd == -1 && errno == EINTR);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  opened.notify_one();
  watcher.join();
  if (gave_up) {
    ADD_FAILURE() << "nobody opened the other end of " << fifo << " within " << bound.count()
                  << " s";
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `bytes` to `fd`; false when a write fails.
inline bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Feeds `bytes` to the FIFO `fifo` and closes it: its reader sees the end.
// False (a test failure) when nobody opened it for reading in time.
inline bool feed_fifo(const std::string& fifo, const std::string& bytes) {
  const int fd = open_fifo(fifo, O_WRONLY);
  if (fd < 0) return false;
  const bool fed = write_all(fd, bytes);
  close(fd);
  return fed;
}

// Under an emulator, checks once that the binary starts at all (with no
// arguments it prints its usage and exits 1), so that a test which would
// feed it a pipe fails at once instead of waiting for a reader.
inline void check_binary_starts() {
  static const bool starts = [] {
    if (!emulated()) return true;
    const Outcome usage = finish(spawn_command(binary_command()));
    return usage.exit_status == 1 && usage.out.rfind(messages::kBanner, 0) == 0;
  }();
  if (!starts) {
    throw std::runtime_error("the binary does not start under RELINX_TEST_EMULATOR: " +
                             binary_shell_command());
  }
}

// The binary with `args`, under `prefix` (a wrapper command, if any).
inline Child spawn(const std::vector<std::string>& args,
                   const std::vector<std::string>& prefix = wrapper(),
                   const std::string& error_path = "") {
  check_binary_starts();
  std::vector<std::string> words = prefix;
  for (const std::string& word : binary_words(args)) words.push_back(word);
  return spawn_command(words, error_path);
}

inline Outcome relinx(const std::vector<std::string>& args) {
  return finish(spawn(args));
}

inline std::string said(const char* message = "") {
  return messages::kBanner + std::string(message);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

inline bool wrapped() {
  return !wrapper().empty();
}

// Every line matches, so the output spans several 256 KiB writes.
inline std::string many_lines(std::size_t count) {
  return testing::numbered_lines(count);
}

inline std::string rewritten(const std::string& text) {
  return relinx::testing::reference_rewrite(text, "hit", "HIT");
}

inline bool is_prefix(const std::string& part, const std::string& whole) {
  return whole.compare(0, part.size(), part) == 0;
}

inline bool is_line_prefix(const std::string& part, const std::string& whole) {
  return is_prefix(part, whole) && (part.empty() || part.back() == '\n');
}

// Runs `command` through /bin/sh, its standard streams the test's own;
// true when it exits 0 within the bound.
inline bool shell(const std::string& command) {
  const char* const argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    return false;
  }
  const int status = wait_for_child(pid);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool have(const char* tool) {
  return shell("command -v " + std::string(tool) + " >/dev/null 2>&1");
}

// The binary with `args` under prlimit's `limits` (prlimit's own options),
// standard error to `error_path` when one is given.
inline Child spawn_limited(const std::vector<std::string>& limits,
                           const std::vector<std::string>& args,
                           const std::string& error_path = "") {
  std::vector<std::string> prefix = {"prlimit"};
  prefix.insert(prefix.end(), limits.begin(), limits.end());
  prefix.push_back("--");
  return spawn(args, prefix, error_path);
}

class Cli : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "relinx-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(path(name))); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
};

}  // namespace relinx::cli
