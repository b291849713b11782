// Kept apart from the text rendering: this file must see no throw
// expression before __cxa_throw is defined, or the compiler's own
// declaration of it would clash with this one.
#include "base/throw_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

namespace base {
namespace {
thread_local ThrowStack t_throw_stack;
}  // namespace

ThrowStack& CurrentThrowStack() { return t_throw_stack; }

}  // namespace base

// Records the thrower's stack before handing the exception to the C++
// runtime. The frames are only addresses here; they are turned into text when
// somebody asks, which keeps throwing cheap.
//
// With the C++ runtime as a shared library this function takes the runtime's
// name and finds the runtime's own through the dynamic linker. A static
// executable has one definition per name and no dynamic symbols to search:
// there the linker sends every call of __cxa_throw here (--wrap) and names
// the runtime's own __real___cxa_throw.
#if NIMBREL_STATIC_EXECUTABLE
extern "C" [[noreturn]] void __real___cxa_throw(void* thrown, std::type_info* type,
                                                void (*destroy)(void*));
extern "C" void __wrap___cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  constexpr auto real = &__real___cxa_throw;
#else
extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
#endif
  base::ThrowStack& record = base::CurrentThrowStack();
  // The first frame is this function; the thrower's is the next.
  void* frames[base::ThrowStack::kMaxFrames + 1];
  int depth = backtrace(frames, base::ThrowStack::kMaxFrames + 1);
  record.depth = depth > 0 ? depth - 1 : 0;
  for (int i = 0; i < record.depth; ++i) record.frames[i] = frames[i + 1];
  delete record.text;
  record.text = nullptr;
  real(thrown, type, destroy);
  __builtin_unreachable();
}
