// The number of tasks (fibers) still running in this process, to show that a
// call left no task of its own running behind it.
#pragma once

#include <chrono>
#include <thread>

#include "base/fiber.h"

namespace testing_support {

// A fiber's last bookkeeping follows the end of its task by a moment, so a
// count above zero is looked at again for a while before it is believed.
inline int64_t LiveTasks() {
  for (int i = 0; i < 2000 && base::LiveFibers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return base::LiveFibers();
}

}  // namespace testing_support
