// One process-wide timer thread that runs short callbacks at given times:
// context deadlines and the timed waits of fibers. Callbacks run on the timer
// thread and must neither block nor take long.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace base::internal {

class TimerQueue {
 public:
  static TimerQueue& Get();

  // Runs `fn` at `when` (at once, on the timer thread, when it already
  // passed). The ID removes it again. Fails only when the timer thread is not
  // running and cannot be started: nothing is queued then, and the next Add
  // tries to start it again.
  Result<uint64_t> Add(Clock::time_point when, std::function<void()> fn);
  // Forgets the timer if it has not fired. It may be running right now on
  // the timer thread; callers that need it finished keep what it touches
  // alive through their own means (shared ownership, generation checks).
  void Remove(Clock::time_point when, uint64_t id);

 private:
  TimerQueue() = default;
  void Run();
  struct Impl;
  Impl* impl();
};

}  // namespace base::internal
