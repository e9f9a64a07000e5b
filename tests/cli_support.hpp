// SPDX-License-Identifier: MIT
#pragma once

// Runs the built binary as a user runs it and looks at what it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// Starts `argv` (looked up in PATH) with standard input from /dev/null and
// standard output to a pipe.
// Standard error goes to `error_path` when one is given.
inline Child spawn_command(const std::vector<std::string>& words,
                           const std::string& error_path = "") {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (!error_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  return {pid, pipe_fds[0]};
}

inline Outcome finish(Child child) {
  Outcome outcome;
  char buf[4096];
  for (ssize_t got; (got = read(child.out_fd, buf, sizeof buf)) > 0;) outcome.out.append(buf, got);
  close(child.out_fd);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  return outcome;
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
  for (const std::string& word : binary_command()) words.push_back(word);
  words.insert(words.end(), args.begin(), args.end());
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

inline bool have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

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

// Runs `command` through /bin/sh; true when it exits 0.
inline bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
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
