// Call stacks as text for fault reports: the current stack, and the stack at
// which the exception being handled on this thread was thrown.
#pragma once

#include <string>

namespace base {

// The calling thread's stack, innermost frame first, one frame per line
// ("#N 0xADDRESS function+0xOFFSET (module)"), skipping `skip` frames of the
// caller.
std::string CurrentStack(int skip = 0);

// The stack recorded when the most recent exception was thrown on this
// thread, or empty when none was recorded. Captured at the throw, so it shows
// where the fault happened rather than where it was caught.
std::string LastThrowStack();

// Makes `stack` this thread's last throw stack: used when an exception caught
// on one thread is re-thrown on another.
void SetLastThrowStack(std::string stack);

}  // namespace base
