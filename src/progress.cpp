// SPDX-License-Identifier: MIT
#include "progress.hpp"

namespace relinx {
namespace {

constexpr auto kQuietFor = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

std::string human_size(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // The unit stops at TiB, index 4: 1536 bytes give "1.5 KiB", and 500 give "500 B".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* terminal, std::uint64_t total_size,
                                 Clock::time_point start, bool erases_lines)
    : terminal_(terminal), total_size_(total_size), start_(start), erases_lines_(erases_lines) {}

std::string ProgressDisplay::describe(std::uint64_t bytes_read, std::uint64_t total_size,
                                      double seconds, std::uint64_t lines_written) {
  std::string text = "relinx: " + human_size(static_cast<double>(bytes_read));
  if (total_size != 0) {
    const double percent =
        100.0 * static_cast<double>(bytes_read) / static_cast<double>(total_size);
    char share[16];
    // More bytes read than `total_size` would give over 100%, so the share is capped at 100.
    std::snprintf(share, sizeof share, " (%.0f%%)", percent > 100 ? 100.0 : percent);
    text += " of " + human_size(static_cast<double>(total_size)) + share;
  } else {
    text += " read";
  }
  // The rate is left out at zero seconds, where dividing would fail.
  if (seconds > 0) text += ", " + human_size(static_cast<double>(bytes_read) / seconds) + "/s";
  text +=
      ", " + std::to_string(lines_written) + (lines_written == 1 ? " line" : " lines") + " written";
  return text;
}

void ProgressDisplay::on_read(std::uint64_t bytes_read, std::uint64_t lines_written) {
  const Clock::time_point now = Clock::now();
  // Nothing is drawn in the first second, and after that no more often than every 250 ms.
  if (now - start_ < kQuietFor || (shown_ && now - last_shown_ < kRedrawEvery)) return;
  last_shown_ = now;
  shown_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Back to the start of the line, redraw, erase what an older, longer text left.
  const std::string text = describe(bytes_read, total_size_, seconds, lines_written);
  if (erases_lines_) {
    std::fprintf(terminal_, "\r%s\x1b[K", text.c_str());
  } else {
    // The text is padded with spaces to the old length: an old text of 40 units and a new one of
    // 35 get 5.
    std::fprintf(terminal_, "\r%s%*s", text.c_str(),
                 static_cast<int>(shown_length_ > text.size() ? shown_length_ - text.size() : 0),
                 "");
  }
  shown_length_ = text.size();
  std::fflush(terminal_);
}

void ProgressDisplay::finish() {
  if (!shown_) return;
  if (erases_lines_) {
    std::fputs("\r\x1b[K", terminal_);
  } else {
    // Spaces as wide as the last text blank it, and the second return leaves the cursor at the
    // start of the line.
    std::fprintf(terminal_, "\r%*s\r", static_cast<int>(shown_length_), "");
  }
  std::fflush(terminal_);
  // A second finish() then does nothing, and the next on_read after the quiet second draws at
  // once.
  shown_ = false;
}

}  // namespace relinx
