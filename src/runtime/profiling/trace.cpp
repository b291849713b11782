/*
 * Gathers finished spans in a vector owned by the running CollectTrace call, then writes them out
 * as JSON. CollectTrace publishes the vector through g_events and raises g_tracing; ending spans
 * reach it through Record and RecordOnTrack, which append under g_mu. When time is up or stop
 * returns true, it lowers the flag, withdraws the pointer under the same mutex and formats what
 * was gathered.
 */
#include "runtime/profiling/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/json_writer.h"

namespace runtime::profiling {
namespace trace_internal {

std::atomic<bool> g_tracing{false};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace trace_internal

namespace {

struct Event {
  std::string name;
  std::string category;
  int64_t start_ns;
  int64_t end_ns;
  int64_t tid;
};

// A runaway producer must not exhaust memory while a trace runs.
constexpr size_t kMaxEvents = 1'000'000;

std::mutex g_mu;
// Points at a local of the running CollectTrace and is null otherwise, so it may be used only
// while g_mu is held.
std::vector<Event>* g_events = nullptr;
std::atomic<bool> g_busy{false};

}  // namespace

void trace_internal::Record(std::string_view name, std::string_view category, int64_t start_ns,
                            int64_t end_ns) {
  thread_local const int64_t tid = static_cast<int64_t>(syscall(SYS_gettid));
  RecordOnTrack(name, category, start_ns, end_ns, tid);
}

void trace_internal::RecordOnTrack(std::string_view name, std::string_view category,
                                   int64_t start_ns, int64_t end_ns, int64_t tid) {
  std::lock_guard lock(g_mu);
  // The tracing flag is read outside the lock, so a span can arrive after collection ended; the
  // null test drops it. Events past the limit are dropped silently and the trace still succeeds.
  if (g_events == nullptr || g_events->size() >= kMaxEvents) return;
  g_events->push_back({std::string(name), std::string(category), start_ns, end_ns, tid});
}

base::Result<std::string> CollectTrace(std::chrono::nanoseconds duration,
                                       const std::function<bool()>& stop) {
  // Exchange tests and claims in one step, so of two simultaneous callers one gets the error.
  if (g_busy.exchange(true)) return base::Fail(base::Error::New("tracing already in use"));
  std::vector<Event> events;
  int64_t begin = trace_internal::NowNanos();
  {
    std::lock_guard lock(g_mu);
    g_events = &events;
  }
  trace_internal::g_tracing.store(true, std::memory_order_relaxed);
  auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // An empty stop is skipped. Otherwise it is polled between sleeps of at most 100 ms: a 250 ms
    // trace sleeps about 100, 100 and 50.
    if (now >= deadline || (stop && stop())) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100)));
  }
  trace_internal::g_tracing.store(false, std::memory_order_relaxed);
  {
    // Waits for an append in progress; afterwards no recorder can reach events, so the loop below
    // reads it without the lock.
    std::lock_guard lock(g_mu);
    g_events = nullptr;
  }
  g_busy.store(false);

  base::JsonWriter w;
  w.BeginObject().Key("traceEvents").BeginArray();
  int64_t pid = getpid();
  for (const auto& e : events) {
    // Timestamps in microseconds from the start of the trace, as the format wants.
    w.BeginObject();
    w.Key("name").String(e.name);
    w.Key("cat").String(e.category);
    w.Key("ph").String("X");
    // A span starting 2500 ns after begin gets ts 2.5.
    w.Key("ts").Double(static_cast<double>(e.start_ns - begin) / 1000.0);
    w.Key("dur").Double(static_cast<double>(e.end_ns - e.start_ns) / 1000.0);
    w.Key("pid").Int(pid);
    w.Key("tid").Int(e.tid);
    w.EndObject();
  }
  w.EndArray().Key("displayTimeUnit").String("ns").EndObject();
  return w.Take();
}

}  // namespace runtime::profiling
