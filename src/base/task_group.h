// A group of concurrent tasks (an errgroup): the group's context is derived
// from the caller's; the first task that fails records its error and cancels
// that context; Wait joins every task and returns the first failure. Tasks may
// start further tasks in the same group.
//
// Every task is a fiber: there is no limit on how many run at once, and a task
// that waits (for an AWS answer, a hand-off, a sleep or its own subtasks)
// holds no thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/cond_var.h"
#include "base/context.h"
#include "base/error.h"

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

  // Starts `task` at once on a fiber of its own. When it cannot start, the
  // group records that as the task's failure (cancelling its context), and
  // Wait returns it like any other.
  void Go(std::function<Error()> task) { (void)TryGo(std::move(task)); }

  // Go, and also returns the failure to start, for callers that must undo
  // what waits on the task.
  Error TryGo(std::function<Error()> task);

  // Joins all tasks (also those started while waiting), cancels the group's
  // context and returns the first recorded error. An exception that escaped a
  // task is re-thrown here, on the waiting side, after all tasks ended.
  Error Wait();

 private:
  void Join();

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  CondVar idle_;  // signalled when the last running task ends
  size_t running_ = 0;
  Error first_error_;
  std::exception_ptr first_exception_;
  std::string first_exception_stack_;
};

}  // namespace base
