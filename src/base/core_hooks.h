// Hooks through which a profiler in a layer above sees the concurrency core:
// how long waits suspended a fiber or blocked a thread, locks that had to wait
// for another holder, and spans of tasks and AWS calls. Installed once at
// start; while nothing is installed each hook costs one relaxed load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace base {

struct CoreHooks {
  // A wait that suspended or blocked its caller for `waited`; the caller's
  // stack is the one to record.
  void (*waited)(std::chrono::nanoseconds waited) = nullptr;
  // A lock taken back after a wait had to wait `waited` for another holder.
  void (*contended)(std::chrono::nanoseconds waited) = nullptr;
  // Whether spans are being recorded right now.
  bool (*tracing)() = nullptr;
  // One finished span; `track` groups the spans of one task.
  void (*span)(std::string_view name, std::string_view category, int64_t start_ns, int64_t end_ns,
               int64_t track) = nullptr;
};

// `hooks` must live until exit; null uninstalls.
void InstallCoreHooks(const CoreHooks* hooks);

namespace internal {
extern std::atomic<const CoreHooks*> g_core_hooks;
int64_t SpanNowNanos();
int64_t SpanTrack();
}  // namespace internal

inline const CoreHooks* InstalledCoreHooks() {
  return internal::g_core_hooks.load(std::memory_order_relaxed);
}

// Whether spans are being recorded: lets callers skip building a span's name.
inline bool SpansWanted() {
  const CoreHooks* h = InstalledCoreHooks();
  return h != nullptr && h->tracing != nullptr && h->tracing();
}

// Marks the span from construction to destruction. The name and category
// must outlive the span (literals, or texts the caller keeps).
class Span {
 public:
  explicit Span(std::string_view name, std::string_view category) {
    if (SpansWanted()) {
      name_ = name;
      category_ = category;
      start_ns_ = internal::SpanNowNanos();
    }
  }
  ~Span() {
    if (start_ns_ == 0) return;
    const CoreHooks* h = InstalledCoreHooks();
    if (h != nullptr && h->span != nullptr) {
      h->span(name_, category_, start_ns_, internal::SpanNowNanos(), internal::SpanTrack());
    }
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string_view name_;
  std::string_view category_;
  int64_t start_ns_ = 0;
};

}  // namespace base
