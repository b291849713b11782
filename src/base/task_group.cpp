#include "base/task_group.h"

#include "base/stacktrace.h"

namespace base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  std::vector<std::thread> threads;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    threads.clear();
  }
  cancel_();
}

void TaskGroup::Go(std::function<Error()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err;
    std::exception_ptr exc;
    std::string stack;
    try {
      err = task();
    } catch (...) {
      exc = std::current_exception();
      stack = LastThrowStack();
      err = Error::New("task failed with an exception");
    }
    if (!err) return;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (!first_error_) {
        first_error_ = err;
        first = true;
      }
      if (exc && !first_exception_) {
        first_exception_ = exc;
        first_exception_stack_ = std::move(stack);
      }
    }
    if (first) cancel_();
  });
}

Error TaskGroup::Wait() {
  std::vector<std::thread> threads;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    threads.clear();
  }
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
