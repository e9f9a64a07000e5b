// SPDX-License-Identifier: MIT
#pragma once

// What this platform layer offers the engine, in one place: every switch
// on a capability is one of these, never a test of the system's name.

namespace relinx {

// Files are text streams where the C runtime makes them so (Windows): a
// CR LF is read as a line feed and a line feed written as CR LF, by the
// file layer for bytes and by the engine for a UTF-16 source's units.
#if defined(_WIN32)
inline constexpr bool kTextStreams = true;
#else
inline constexpr bool kTextStreams = false;
#endif

}  // namespace relinx
