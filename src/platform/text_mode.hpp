// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace relinx {

// The Windows text-stream rules, kept apart from the Windows API so that
// they build and are tested everywhere.
//
// Reading: a carriage return followed by a line feed becomes a line feed; a
// lone carriage return stays; a Ctrl-Z byte (0x1A) ends the input.
class TextModeDecoder {
 public:
  explicit TextModeDecoder(bool ctrl_z_ends_input, bool pending_cr = false)
      : ctrl_z_ends_input_(ctrl_z_ends_input), pending_cr_(pending_cr) {}

  // Translates `size` raw bytes into `out`, which has room for size + 1
  // bytes; returns the count written. A carriage return that ends the raw
  // bytes is held back until the next call shows what follows it.
  std::size_t decode(const char* raw, std::size_t size, char* out);
  // The end of the raw input: a held-back carriage return is written (room for 1 byte).
  std::size_t finish(char* out);

  bool ended() const { return ended_; }  // a Ctrl-Z was met
  bool pending_cr() const { return pending_cr_; }

 private:
  bool ctrl_z_ends_input_;
  bool pending_cr_;
  bool ended_ = false;
};

// Writing: each line feed becomes a carriage return and a line feed. `out`
// has room for 2 * size bytes; returns the count written.
std::size_t encode_text_mode(const char* data, std::size_t size, char* out);

}  // namespace relinx
