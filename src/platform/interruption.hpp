// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM (Ctrl-C, kill) during a rewrite: caught, so that the
// run can stop at once with every line completed before the signal written
// whole, erase its progress line, and then end as the signal would have.
#pragma once

namespace relinx {

// From here on, the first SIGINT or SIGTERM is caught: the handler only
// notes it (and wakes a read that waits for a pipe), and the source's next
// read, view or wait fails, which the engine ends as a read error. A
// second one of the same signal takes its default action at once. Where
// the platform does not catch them (Windows), this does nothing.
void catch_interruptions();

// The signal caught, 0 while none was.
int interruption();

// A descriptor that becomes readable when a signal is caught, for a read
// that waits (a pipe, a terminal) to wait on beside its own; -1 before
// catch_interruptions() and where there is none.
int interruption_descriptor();

// Ends the process as `signal` would have: its default action, raised again,
// so that the shell sees 130 for SIGINT and 143 for SIGTERM.
[[noreturn]] void end_as_interrupted(int signal);

}  // namespace relinx
