#pragma once

// SIGPIPE held back for good on threads that write to pipes often (the task
// workers log every AWS call): a write to a reader that has gone away then
// fails with EPIPE on such a thread instead of ending the process, and the
// writer needs no system calls around each write to hold the signal back.
// The process's own disposition of SIGPIPE is unchanged: one sent to the
// process is taken by a thread that has not blocked it.

namespace base {

// Blocks SIGPIPE on the calling thread for the rest of its life.
void BlockSigpipeOnThisThread();

// Whether BlockSigpipeOnThisThread ran on the calling thread.
bool SigpipeBlockedOnThisThread();

}  // namespace base
