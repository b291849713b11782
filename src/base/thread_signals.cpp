/*
 * Adds SIGPIPE to the calling thread's signal mask and remembers per thread whether that worked,
 * so asking needs no system call.
 */
#include "base/thread_signals.h"

#include <pthread.h>

#include <csignal>

namespace base {

namespace {
thread_local bool t_sigpipe_blocked = false;
}  // namespace

void BlockSigpipeOnThisThread() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  t_sigpipe_blocked = pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0;
}

bool SigpipeBlockedOnThisThread() { return t_sigpipe_blocked; }

}  // namespace base
