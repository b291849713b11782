// Fibers: tasks with stacks of their own, run by a small fixed set of worker
// threads. A fiber that waits (on a base::CondVar, and so in task groups,
// hand-off queues, context sleeps and AWS answers) is suspended and its worker
// runs the next ready fiber: waiting never holds a thread, so the number of
// tasks in flight is bounded by memory, not by threads.
//
// A fiber stays on the worker it was started on, so thread-local state and
// mutexes behave as on a thread. Code on a fiber must not block its worker
// for long (use RunBlocking) and must not wait inside a catch block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace base {

// Starts `fn` on a new fiber at once. What escapes `fn` ends the process:
// callers catch what they need to carry elsewhere (as the task group does).
// Throws when no stack or worker can be had.
void SpawnFiber(std::function<void()> fn);

// A task that waits for a stack (SpawnFiberOrQueue). It runs once, either on
// a fiber of its own as soon as a stack is free, or on the caller of RunHere,
// whichever comes first.
class QueuedTask {
 public:
  explicit QueuedTask(std::function<void()> fn) : fn_(std::move(fn)) {}

  // Runs the task on the calling thread or fiber, unless it has started
  // elsewhere already; true when it ran here.
  bool RunHere();

  // Takes the task for a start elsewhere; false when it is taken already.
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const { return claimed_.load(std::memory_order_acquire); }
  std::function<void()> TakeFunction() { return std::move(fn_); }

 private:
  std::atomic<bool> claimed_{false};
  std::function<void()> fn_;
};

// Starts `fn` on a new fiber at once when a guarded stack can be had; on a
// kernel without guard markers whose limit on mappings leaves none, queues
// it instead, to start on the first stack that a task gives back (null when
// it started). Throws as SpawnFiber does.
std::shared_ptr<QueuedTask> SpawnFiberOrQueue(std::function<void()> fn);

// True when the caller runs on a fiber.
bool OnFiber();

// How many worker threads run fibers (started on the first SpawnFiber).
size_t FiberWorkerCount();

// Fibers started and not yet ended, for metrics and benchmarks.
int64_t LiveFibers();

// The running fiber's number (counting from 1 in order of start), or 0 off a
// fiber.
uint64_t CurrentTaskId();

// Runs `fn`, which may block its thread (a child process, a slow read), on a
// thread of its own while a calling fiber waits suspended; off a fiber it
// simply runs `fn`.
void RunBlocking(const std::function<void()>& fn);

namespace internal {

struct Fiber;

// One suspension of the running fiber. Waiting primitives take a ticket,
// publish it where a waker finds it, then Park; Unpark with that ticket
// resumes the fiber, also when it comes before Park, and does nothing once
// the fiber parked again with a newer ticket.
struct ParkTicket {
  Fiber* fiber = nullptr;
  uint64_t generation = 0;
};

// The running fiber's next ticket (OnFiber() must be true).
ParkTicket PrepareToPark();
void Park(const ParkTicket& ticket);
void Unpark(const ParkTicket& ticket);

// Keeps a fiber's bookkeeping alive for a waker that may come late.
void RetainFiber(Fiber* f);
void ReleaseFiber(Fiber* f);

// For tests: slabs of stacks mapped from now on are laid out as on a kernel
// with or without guard markers, under a limit of `max_map_count` mappings
// for the process. Call it before the first fiber starts.
void SetStackLayoutForTesting(bool guard_markers, size_t max_map_count);

// For tests: every start of a task asks `refuse` first (null: none is
// refused); a start it refuses fails as one the system refuses a stack.
void RefuseTaskStartsForTesting(std::function<bool()> refuse);

}  // namespace internal
}  // namespace base
