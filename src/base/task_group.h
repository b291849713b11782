// A group of concurrent tasks (an errgroup): the group's context is derived
// from the caller's; the first task that fails records its error and cancels
// that context; Wait joins every task and returns the first failure. Tasks may
// start further tasks in the same group.
//
// Every task is a fiber: there is no limit on how many run at once, and a task
// that waits (for an AWS answer, a hand-off, a sleep or its own subtasks)
// holds no thread. Where stacks run short (a kernel without guard markers,
// at its limit on mappings), a task waits for one: it starts on the first
// stack another task gives back, or Wait runs it on the waiter's own stack.
// A task that waits for a stack therefore must not be one that others in the
// group wait for before Wait is called (start such a task with TryGo).
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/cond_var.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fiber.h"

namespace base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  // Waits for every task that is still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled on the first failure and when Wait returns.
  const Context& context() const { return ctx_; }

  // Starts `task` on a fiber of its own, at once or once a stack is free.
  // When it cannot start, the group records that as the task's failure
  // (cancelling its context), and Wait returns it like any other.
  void Go(std::function<Error()> task);

  // Go, but a task that cannot start is no failure of the group: `refused`
  // hears why, on the calling thread, and the group goes on.
  void Go(std::function<Error()> task, const std::function<void(const Error&)>& refused);

  // Starts `task` at once, never later, and returns the failure to start
  // (recorded as with Go), for callers that must undo what waits on the task.
  Error TryGo(std::function<Error()> task);

  // Joins all tasks (also those started while waiting; those still waiting
  // for a stack run here), cancels the group's context and returns the first
  // recorded error. An exception that escaped a
  // task is re-thrown here, on the waiting side, after all tasks ended.
  Error Wait();

 private:
  enum class Start { kAtOnce, kMayWait };
  // Starts `task`; returns the failure to start, recording nothing.
  Error Launch(std::function<Error()> task, Start when);
  void RecordFailure(const Error& err);
  void Join();

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  CondVar idle_;                                    // signalled when the last running task ends
  size_t running_ = 0;                              // started or waiting for a stack, not yet ended
  std::deque<std::shared_ptr<QueuedTask>> queued_;  // of those, the ones that waited
  Error first_error_;
  std::exception_ptr first_exception_;
  std::string first_exception_stack_;
};

}  // namespace base
