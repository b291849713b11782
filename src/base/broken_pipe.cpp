/*
 * Installs an empty SIGPIPE handler, then sets the flag that BrokenPipesHandled reads.
 */
#include "base/broken_pipe.h"

#include <atomic>
#include <csignal>

namespace base {

namespace {

std::atomic<bool> g_handled{false};

void Ignore(int) {}

}  // namespace

bool HandleBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = Ignore;
  // Lets restartable system calls that the signal interrupts resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) return false;
  g_handled.store(true, std::memory_order_release);
  return true;
}

bool BrokenPipesHandled() { return g_handled.load(std::memory_order_acquire); }

}  // namespace base
