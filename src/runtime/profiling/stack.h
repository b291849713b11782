// Call-stack capture. Walks by frame pointers (the project builds with
// -fno-omit-frame-pointer) read every frame through a checked read that fails
// instead of faulting, so a corrupt or foreign frame chain (code built without
// frame pointers, a signal landing in a prologue) ends the walk rather than
// the process. From a signal handler, stacks are walked by the unwind tables
// first, which also name the frames of libraries built without frame
// pointers.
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
// are call sites. Walks by the unwind tables, through code built without
// frame pointers, and by frame pointers where the tables give nothing.
// Async-signal-safe once PrepareTableWalks has run.
int CaptureStackFromSignal(const void* ucontext, uintptr_t* pcs, int max);

// Readies the unwinder for use in signal handlers; call before installing one.
void PrepareTableWalks();

// Copies `n` bytes at `addr` into `out` when the memory is readable; false
// otherwise. Async-signal-safe.
bool SafeRead(uintptr_t addr, void* out, size_t n);

// Whether checked reads work here (a seccomp policy may forbid them; then
// stacks hold only the innermost address).
bool SafeReadAvailable();

}  // namespace runtime::profiling
