// Runs work on a thread of its own without joining it, reusing threads that
// finished earlier work and are idle. Every piece of work starts at once:
// when no idle thread is free a new one is started, so work that blocks never
// delays other work.
#pragma once

#include <functional>

#include "base/error.h"

namespace base {

// An error only when no thread could run the work (the process is at its
// limit of threads): the work is then dropped and will not run.
[[nodiscard]] Error RunDetached(std::function<void()> work);

}  // namespace base
