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
  idle_.wait(lock, [&] { return running_ == 0; });
}

Error TaskGroup::TryGo(std::function<Error()> task) {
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
    SpawnFiber(std::move(run));
    return Error();
  } catch (const std::exception& e) {
    // Out of memory for a stack or of threads for the workers: the task
    // fails like any other, with the reason as its error.
    Error err = Errorf("cannot start a task: %s", e.what());
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (!first_error_) {
        first_error_ = err;
        first = true;
      }
    }
    if (first) cancel_();
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
    return err;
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
