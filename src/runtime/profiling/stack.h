// Call-stack capture by walking frame pointers (the project builds with
// -fno-omit-frame-pointer). Every read of a frame goes through a checked read
// that fails instead of faulting, so a corrupt or foreign frame chain (code
// built without frame pointers, a signal landing in a prologue) ends the walk
// rather than the process. Safe to call from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime::profiling {

inline constexpr int kMaxStackDepth = 64;

// Fills `pcs` with the calling thread's stack, innermost first, starting at the
// caller of the function that calls CaptureStack, after dropping `skip` more
// frames. The addresses are call sites (return address minus one), so they
// symbolize to the calling line. Returns the number of frames written.
int CaptureStack(uintptr_t* pcs, int max, int skip);

// The stack of the thread interrupted by a signal, from the handler's
// `ucontext` argument. pcs[0] is the interrupted instruction itself; the rest
// are call sites. Async-signal-safe.
int CaptureStackFromSignal(const void* ucontext, uintptr_t* pcs, int max);

// Copies `n` bytes at `addr` into `out` when the memory is readable; false
// otherwise. Async-signal-safe.
bool SafeRead(uintptr_t addr, void* out, size_t n);

// Whether checked reads work here (a seccomp policy may forbid them; then
// stacks hold only the innermost address).
bool SafeReadAvailable();

}  // namespace runtime::profiling
