#include "base/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace base {

namespace {

constexpr int kMaxFrames = 64;

thread_local void* t_throw_frames[kMaxFrames];
thread_local int t_throw_depth = 0;
thread_local std::string* t_throw_text = nullptr;

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

std::string Format(void* const* frames, int depth) {
  std::string out;
  char line[64];
  for (int i = 0; i < depth; ++i) {
    std::snprintf(line, sizeof line, "#%d %p ", i, frames[i]);
    out += line;
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        out += Demangle(info.dli_sname);
        std::snprintf(line, sizeof line, "+0x%zx",
                      static_cast<size_t>(static_cast<const char*>(frames[i]) -
                                          static_cast<const char*>(info.dli_saddr)));
        out += line;
      } else {
        out += "??";
      }
      if (info.dli_fname != nullptr) {
        out += " (";
        out += info.dli_fname;
        out += ")";
      }
    } else {
      out += "??";
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string CurrentStack(int skip) {
  void* frames[kMaxFrames];
  int depth = backtrace(frames, kMaxFrames);
  int first = skip + 1;  // this function
  if (first > depth) first = depth;
  return Format(frames + first, depth - first);
}

std::string LastThrowStack() {
  if (t_throw_text != nullptr) return *t_throw_text;
  return Format(t_throw_frames, t_throw_depth);
}

void SetLastThrowStack(std::string stack) {
  delete t_throw_text;
  t_throw_text = new std::string(std::move(stack));
}

}  // namespace base

// Records the thrower's stack before handing the exception to the C++
// runtime. The frames are only addresses here; they are turned into text when
// somebody asks, which keeps throwing cheap.
extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  // The first frame is this function; the thrower's is the next.
  void* frames[base::kMaxFrames + 1];
  int depth = backtrace(frames, base::kMaxFrames + 1);
  base::t_throw_depth = depth > 0 ? depth - 1 : 0;
  for (int i = 0; i < base::t_throw_depth; ++i) base::t_throw_frames[i] = frames[i + 1];
  if (base::t_throw_text != nullptr) {
    delete base::t_throw_text;
    base::t_throw_text = nullptr;
  }
  real(thrown, type, destroy);
  __builtin_unreachable();
}
