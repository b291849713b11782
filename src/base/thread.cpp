/*
 * Turns the exceptions by which std::thread reports a failed start into error values.
 * StartDetachedThread goes through StartThread, so both draw on the same process-wide count of
 * injected refusals before a thread is made.
 */
#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace base {

namespace {

std::atomic<int> refused_starts{0};

bool TakeInjectedRefusal() {
  int left = refused_starts.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads left, so concurrent starts each take their own refusal and none
    // takes the count below zero.
    if (refused_starts.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

Error StartError(int code) {
  return Error::New("cannot start a thread: " + std::generic_category().message(code));
}

}  // namespace

Result<std::thread> StartThread(std::string_view name, std::function<void()> fn) {
  if (TakeInjectedRefusal()) return Fail(StartError(EAGAIN));
  try {
    // The lambda owns its copy of the name, as the caller's view may end before the thread runs;
    // pthread_setname_np rejects names over 15 bytes.
    return std::thread([name = std::string(name.substr(0, 15)), fn = std::move(fn)]() mutable {
      if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
      fn();
    });
  } catch (const std::system_error& e) {
    return Fail(StartError(e.code().value()));
  } catch (const std::bad_alloc&) {
    return Fail(StartError(ENOMEM));
  }
}

Error StartDetachedThread(std::string_view name, std::function<void()> fn) {
  auto thread = StartThread(name, std::move(fn));
  if (!thread) return thread.error();
  thread->detach();
  return Error();
}

void FailNextThreadStartsForTesting(int count) {
  refused_starts.store(count, std::memory_order_relaxed);
}

}  // namespace base
