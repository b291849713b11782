// The process's allocation functions: C's malloc family and C++'s operator
// new and delete, defined in the main binary so that every allocation of the
// process passes through them. Each forwards to the C library's allocator and
// adds only a thread-local countdown (allocation) or one relaxed atomic load
// (release) unless a sample is due.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "runtime/profiling/heap_sampler.h"
#include "runtime/profiling/heap_sampler_internal.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NIMBREL_ALLOC_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define NIMBREL_ALLOC_HOOKS 0
#endif
#endif
#ifndef NIMBREL_ALLOC_HOOKS
#define NIMBREL_ALLOC_HOOKS 1
#endif

namespace runtime::profiling {

bool AllocationHooksInstalled() { return NIMBREL_ALLOC_HOOKS != 0; }

}  // namespace runtime::profiling

#if NIMBREL_ALLOC_HOOKS

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

// Inside the sampler's namespace so that profiles recognise these frames as
// the allocator's and drop them from the top of heap stacks.
namespace runtime::profiling::heap_internal {
namespace hi = runtime::profiling::heap_internal;

static inline void* Sampled(void* p, size_t size) {
  hi::t_countdown -= static_cast<int64_t>(size);
  if (hi::t_countdown < 0) [[unlikely]] {
    hi::OnSamplePoint(p, size);
  }
  return p;
}

static inline void Release(void* p) {
  if (p != nullptr && hi::g_tracking.load(std::memory_order_relaxed)) [[unlikely]] {
    hi::OnRelease(p);
  }
}

static void* NewImpl(size_t size, size_t alignment) {
  for (;;) {
    void* p = alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? __libc_malloc(size)
                                                            : __libc_memalign(alignment, size);
    if (p != nullptr) return Sampled(p, size);
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

static void* NewNothrow(size_t size, size_t alignment) noexcept {
  try {
    return NewImpl(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace runtime::profiling::heap_internal

using runtime::profiling::heap_internal::NewImpl;
using runtime::profiling::heap_internal::NewNothrow;
using runtime::profiling::heap_internal::Release;
using runtime::profiling::heap_internal::Sampled;

// With the C library shared, these definitions take the library's names. A
// static executable cannot define a name that the C library's archive member
// defines too (the same member holds __libc_malloc): there the linker sends
// every call of these four here instead (--wrap), the C library's own calls
// included.
#if NIMBREL_STATIC_EXECUTABLE
#define NIMBREL_MALLOC_HOOK(name) __wrap_##name
#else
#define NIMBREL_MALLOC_HOOK(name) name
#endif

extern "C" {

void* NIMBREL_MALLOC_HOOK(malloc)(size_t size) { return Sampled(__libc_malloc(size), size); }

void* NIMBREL_MALLOC_HOOK(calloc)(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  return p == nullptr ? p : Sampled(p, n * size);
}

void* NIMBREL_MALLOC_HOOK(realloc)(void* ptr, size_t size) {
  if (ptr == nullptr) return malloc(size);
  if (size == 0) {
    Release(ptr);
    __libc_free(ptr);
    return nullptr;
  }
  // The old block is accounted before the call: once it returns, another
  // thread may already have been handed the same address.
  Release(ptr);
  void* p = __libc_realloc(ptr, size);
  return p == nullptr ? p : Sampled(p, size);
}

void NIMBREL_MALLOC_HOOK(free)(void* ptr) {
  Release(ptr);
  __libc_free(ptr);
}

}  // extern "C"

void* operator new(size_t size) { return NewImpl(size, 0); }
void* operator new[](size_t size) { return NewImpl(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return NewNothrow(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return NewNothrow(size, 0); }
void* operator new(size_t size, std::align_val_t al) {
  return NewImpl(size, static_cast<size_t>(al));
}
void* operator new[](size_t size, std::align_val_t al) {
  return NewImpl(size, static_cast<size_t>(al));
}
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return NewNothrow(size, static_cast<size_t>(al));
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return NewNothrow(size, static_cast<size_t>(al));
}

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }

#endif  // NIMBREL_ALLOC_HOOKS
