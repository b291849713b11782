#include "base/task_group.h"

#include "base/core_hooks.h"
#include "base/fiber.h"
#include "base/format.h"
#include "base/stacktrace.h"

namespace base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  Join();
  cancel_();
}

void TaskGroup::Join() {
  std::unique_lock lock(mu_);
  while (running_ != 0) {
    if (queued_.empty()) {
      idle_.wait(lock);
      continue;
    }
    // A task still waiting for a stack runs on this one: whatever holds the
    // stacks may be waiting for this group's tasks, as this waiter is.
    std::shared_ptr<QueuedTask> task = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    (void)task->RunHere();  // false: it started on a stack of its own meanwhile
    lock.lock();
  }
  queued_.clear();
}

void TaskGroup::Go(std::function<Error()> task) {
  if (Error err = Launch(std::move(task), Start::kMayWait)) RecordFailure(err);
}

void TaskGroup::Go(std::function<Error()> task, const std::function<void(const Error&)>& refused) {
  if (Error err = Launch(std::move(task), Start::kMayWait)) refused(err);
}

Error TaskGroup::TryGo(std::function<Error()> task) {
  Error err = Launch(std::move(task), Start::kAtOnce);
  if (err) RecordFailure(err);
  return err;
}

void TaskGroup::RecordFailure(const Error& err) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!first_error_) {
      first_error_ = err;
      first = true;
    }
  }
  if (first) cancel_();
}

Error TaskGroup::Launch(std::function<Error()> task, Start when) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::function<void()> run = [this, task = std::move(task)]() mutable {
    Error err;
    std::exception_ptr exc;
    std::string stack;
    try {
      Span span("task", "discovery");
      err = task();
    } catch (...) {
      exc = std::current_exception();
      stack = LastThrowStack();
      err = Error::New("task failed with an exception");
    }
    task = nullptr;  // what the task held goes before the group may end
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (err && !first_error_) {
        first_error_ = err;
        first = true;
      }
      if (exc && !first_exception_) {
        first_exception_ = exc;
        first_exception_stack_ = std::move(stack);
      }
    }
    if (first) cancel_();
    // Last: once the count drops to zero the group may be gone. The waiter
    // needs mu_ to see it, so nothing here is touched after the unlock.
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  };
  try {
    if (when == Start::kAtOnce) {
      SpawnFiber(std::move(run));
      return Error();
    }
    if (std::shared_ptr<QueuedTask> waiting = SpawnFiberOrQueue(std::move(run))) {
      std::lock_guard lock(mu_);
      queued_.push_back(std::move(waiting));
      idle_.notify_all();  // a waiter runs it unless a stack comes first
    }
    return Error();
  } catch (const std::exception& e) {
    // Out of memory for a stack or of threads for the workers: the reason
    // is the caller's to report.
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
    return Errorf("cannot start a task: %s", e.what());
  }
}

Error TaskGroup::Wait() {
  Join();
  cancel_();
  std::exception_ptr exc;
  std::string stack;
  Error err;
  {
    std::lock_guard lock(mu_);
    exc = std::exchange(first_exception_, nullptr);
    stack = std::move(first_exception_stack_);
    err = first_error_;
  }
  if (exc) {
    // The fault report should show where the task threw, not this re-throw.
    SetLastThrowStack(std::move(stack));
    std::rethrow_exception(exc);
  }
  return err;
}

}  // namespace base
