// Where exceptions are thrown: every throw in the process records the
// thrower's stack, as addresses, for the throwing thread (an interposed
// __cxa_throw). base/stacktrace.h turns it into text.
#pragma once

#include <string>

namespace base {

struct ThrowStack {
  static constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int depth = 0;
  // Text set in place of the frames (a stack carried over from another
  // thread); cleared by the next throw.
  std::string* text = nullptr;
};

// The calling thread's record.
ThrowStack& CurrentThrowStack();

}  // namespace base
