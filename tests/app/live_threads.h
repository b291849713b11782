// The number of threads of this process right now, to show that a call left
// no task of its own running behind it.
#pragma once

#include <fstream>
#include <string>

namespace testing_support {

inline int LiveThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace testing_support
