/*
 * Turns return addresses into readable stack text. The addresses come from a fresh backtrace or
 * from this thread's throw record, and Format renders both alike. A text stored by
 * SetLastThrowStack takes precedence over recorded addresses.
 */
#include "base/stacktrace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/symbolizer.h"
#include "base/throw_stack.h"

namespace base {

namespace {

// Deeper stacks lose their outermost frames.
constexpr int kMaxFrames = 64;

std::string Format(void* const* frames, int depth) {
  std::string out;
  char line[64];
  for (int i = 0; i < depth; ++i) {
    std::snprintf(line, sizeof line, "#%d %p ", i, frames[i]);
    out += line;
    auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    // A return address points past its call; the call is what is named.
    std::optional<SymbolInfo> sym = Symbolizer::Instance().Lookup(addr > 0 ? addr - 1 : addr);
    if (sym) {
      out += sym->name;
      // The offset uses the unshifted address: a function at 0x1000 with return address 0x1005
      // shows +0x5.
      std::snprintf(line, sizeof line, "+0x%zx", static_cast<size_t>(addr - sym->start));
      out += line;
    } else {
      out += "??";
    }
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
      out += " (";
      out += info.dli_fname;
      out += ")";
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
  // Keeps the count passed on from going negative; skipping too many frames gives an empty text.
  if (first > depth) first = depth;
  return Format(frames + first, depth - first);
}

std::string LastThrowStack() {
  const ThrowStack& record = CurrentThrowStack();
  if (record.text != nullptr) return *record.text;
  return Format(record.frames, record.depth);
}

void SetLastThrowStack(std::string stack) {
  ThrowStack& record = CurrentThrowStack();
  // The record owns its text through a raw pointer, so the old one is freed before being replaced.
  delete record.text;
  record.text = new std::string(std::move(stack));
}

}  // namespace base
