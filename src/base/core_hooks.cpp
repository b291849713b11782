#include "base/core_hooks.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "base/fiber.h"

namespace base {

namespace internal {

std::atomic<const CoreHooks*> g_core_hooks{nullptr};

int64_t SpanNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SpanTrack() {
  // Tasks get tracks of their own, numbered apart from thread IDs so that
  // the two never collide.
  if (uint64_t task = CurrentTaskId(); task != 0) {
    return static_cast<int64_t>((uint64_t{1} << 40) + task);
  }
  thread_local const int64_t tid = static_cast<int64_t>(::syscall(SYS_gettid));
  return tid;
}

}  // namespace internal

void InstallCoreHooks(const CoreHooks* hooks) {
  internal::g_core_hooks.store(hooks, std::memory_order_release);
}

}  // namespace base
