// SPDX-License-Identifier: MIT
#include "platform/text_mode.hpp"

#include "bytes.hpp"

namespace relinx {

namespace {
constexpr char kCarriageReturn = '\r';
constexpr char kCtrlZ = '\x1a';
}  // namespace

std::size_t TextModeDecoder::decode(const char* raw, std::size_t size, char* out) {
  char* const start = out;
  for (std::size_t i = 0; i < size && !ended_; ++i) {
    const char byte = raw[i];
    // A carriage return held back from the byte before, or from the call before, is written only
    // when this byte is no line feed: "\r\n" gives "\n", while "\rx" gives "\rx".
    if (pending_cr_) {
      pending_cr_ = false;
      if (byte != kLineFeed) *out++ = kCarriageReturn;
    }
    // Once a Ctrl-Z is met the loop stops, and every later byte, in this call or any other, is
    // dropped.
    if (byte == kCtrlZ && ctrl_z_ends_input_) {
      ended_ = true;
    } else if (byte == kCarriageReturn) {
      pending_cr_ = true;
    } else {
      *out++ = byte;
    }
  }
  return static_cast<std::size_t>(out - start);
}

std::size_t TextModeDecoder::finish(char* out) {
  // A carriage return held back before a Ctrl-Z is dropped with the rest of the input.
  if (!pending_cr_ || ended_) return 0;
  pending_cr_ = false;
  *out = kCarriageReturn;
  return 1;
}

std::size_t encode_text_mode(const char* data, std::size_t size, char* out) {
  char* const start = out;
  for (std::size_t i = 0; i < size; ++i) {
    // Each line feed becomes two bytes, so the output is at most twice the input.
    if (data[i] == kLineFeed) *out++ = kCarriageReturn;
    *out++ = data[i];
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace relinx
