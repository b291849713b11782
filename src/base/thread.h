// The one way the process starts a thread. Starting one can fail (the process
// or its cgroup is at its limit of tasks, or memory is short), and a failure
// must be an error handled where it happens: an exception escaping a detached
// thread or a C callback would end the whole process.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace base {

// Starts `fn` on a new joinable thread named `name` (the kernel keeps the
// first 15 bytes). The error reads "cannot start a thread: <reason>".
[[nodiscard]] Result<std::thread> StartThread(std::string_view name, std::function<void()> fn);

// The same for a thread nobody joins.
[[nodiscard]] Error StartDetachedThread(std::string_view name, std::function<void()> fn);

// For tests: the next `count` thread starts of the process fail as if the
// kernel had refused them (EAGAIN). Counts down as starts are refused.
void FailNextThreadStartsForTesting(int count);

}  // namespace base
