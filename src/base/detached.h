// Runs work on a thread of its own without joining it, reusing threads that
// finished earlier work and are idle. Every piece of work starts at once:
// when no idle thread is free a new one is started, so work that blocks never
// delays other work.
#pragma once

#include <functional>

namespace base {

void RunDetached(std::function<void()> work);

}  // namespace base
