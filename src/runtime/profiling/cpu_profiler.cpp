/*
 * Samples the CPU use of the whole process by stack. A SIGPROF timer makes the signal handler
 * write the interrupted stack into the current one of two fixed buffers. Meanwhile
 * CollectCpuProfile, on its caller's thread, swaps the buffers at short intervals and drains the
 * idle one into a map of counts per stack. `g_busy` admits one collection at a time, and the
 * buffers and the handler are set up once and then kept.
 */
#include "runtime/profiling/cpu_profiler.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "runtime/profiling/stack.h"

namespace runtime::profiling {
namespace {

constexpr uint32_t kSlots = 2048;

// `depth` is the number of valid entries in `pcs`; a slot with depth 0 is skipped when draining.
struct Slot {
  uint32_t depth;
  uintptr_t pcs[kMaxStackDepth];
};

// Writers (signal handlers on any thread) announce themselves in `inflight`
// before touching the buffer and re-check that it is still the current one;
// the drainer swaps buffers and waits for the old one's writers to leave.
struct Buffer {
  std::atomic<int> inflight{0};
  std::atomic<uint32_t> count{0};
  Slot slots[kSlots];
};

// Never freed, because a handler may still touch the counter of a buffer that has just been
// swapped out.
Buffer* g_buffers[2] = {nullptr, nullptr};
std::atomic<Buffer*> g_current{nullptr};
std::atomic<bool> g_busy{false};
std::once_flag g_install_once;
bool g_installed = false;

void OnProfilingSignal(int, siginfo_t*, void* ucontext) {
  // The interrupted code may be about to read errno, so the handler must leave it unchanged.
  int saved_errno = errno;
  Buffer* b = nullptr;
  for (;;) {
    b = g_current.load(std::memory_order_acquire);
    if (b == nullptr) break;
    // The order matters: announcing after the check would let the drainer see no writers and empty
    // the buffer just before this one writes.
    b->inflight.fetch_add(1, std::memory_order_seq_cst);
    if (g_current.load(std::memory_order_seq_cst) == b) break;
    b->inflight.fetch_sub(1, std::memory_order_seq_cst);
  }
  if (b != nullptr) {
    // Each writer gets its own index, so handlers on different threads do not share a slot. The
    // count runs on past kSlots, which tells Drain how many samples were lost.
    uint32_t i = b->count.fetch_add(1, std::memory_order_relaxed);
    if (i < kSlots) {
      Slot& slot = b->slots[i];
      slot.depth =
          static_cast<uint32_t>(CaptureStackFromSignal(ucontext, slot.pcs, kMaxStackDepth));
    }
    b->inflight.fetch_sub(1, std::memory_order_release);
  }
  errno = saved_errno;
}

void Install() {
  PrepareTableWalks();
  struct sigaction sa {};
  sa.sa_sigaction = OnProfilingSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // The handler stays installed after a collection. A late signal then finds no current buffer and
  // is ignored, where the default action of SIGPROF would end the process.
  g_installed = sigaction(SIGPROF, &sa, nullptr) == 0;
  if (g_installed) {
    g_buffers[0] = new Buffer();
    g_buffers[1] = new Buffer();
  }
}

// ITIMER_PROF runs on the CPU time of the process, so an idle process gets no samples. A rate of 0
// stops the timer; 100 gives 10000 µs. A rate of 1 would give 1000000, which is out of range for
// tv_usec.
bool SetTimer(int hz) {
  itimerval tv{};
  if (hz > 0) {
    tv.it_interval.tv_usec = 1'000'000 / hz;
    tv.it_value = tv.it_interval;
  }
  return setitimer(ITIMER_PROF, &tv, nullptr) == 0;
}

using Aggregate = std::map<std::vector<uintptr_t>, int64_t>;

// Takes the samples of `b`, which is no longer current, once its writers left.
void Drain(Buffer* b, Aggregate& agg, int64_t& dropped) {
  while (b->inflight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  uint32_t count = b->count.load(std::memory_order_acquire);
  uint32_t n = count < kSlots ? count : kSlots;
  // With a count of 2050, 2048 slots are read and 2 samples are added to `dropped`.
  dropped += count - n;
  for (uint32_t i = 0; i < n; ++i) {
    const Slot& s = b->slots[i];
    if (s.depth == 0) continue;
    agg[std::vector<uintptr_t>(s.pcs, s.pcs + s.depth)]++;
  }
  b->count.store(0, std::memory_order_relaxed);
}

}  // namespace

base::Result<CpuProfileData> CollectCpuProfile(std::chrono::nanoseconds duration,
                                               const std::function<bool()>& stop) {
  // A second caller fails at once instead of waiting. Each return below has to clear the flag
  // again.
  if (g_busy.exchange(true)) {
    return base::Fail(base::Error::New("cpu profiling already in use"));
  }
  std::call_once(g_install_once, Install);
  if (!g_installed) {
    g_busy.store(false);
    return base::Fail(
        base::Errorf("cannot install profiling signal handler: %s", std::strerror(errno)));
  }
  SafeReadAvailable();  // decided here, not in the signal handler

  CpuProfileData data;
  data.start_unix_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  auto start = std::chrono::steady_clock::now();
  Aggregate agg;
  int current = 0;
  g_buffers[0]->count.store(0);
  g_buffers[1]->count.store(0);
  // Published before the timer starts, so that the first signal already finds a buffer.
  g_current.store(g_buffers[current], std::memory_order_seq_cst);
  if (!SetTimer(kCpuProfileHz)) {
    // Saved first, since later calls may overwrite errno.
    int err = errno;
    g_current.store(nullptr);
    g_busy.store(false);
    return base::Fail(base::Errorf("cannot start profiling timer: %s", std::strerror(err)));
  }

  auto deadline = start + duration;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // `stop` may be empty. It is asked once per round, so a stop takes effect after at most one
    // sleep of about 100 ms and a drain.
    if (now >= deadline || (stop && stop())) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100)));
    Buffer* old = g_buffers[current];
    current ^= 1;
    g_current.store(g_buffers[current], std::memory_order_seq_cst);
    Drain(old, agg, data.dropped);
  }
  // Timer first, then the buffer pointer, then the last drain: no new writer can enter once the
  // pointer is null.
  SetTimer(0);
  Buffer* last = g_buffers[current];
  g_current.store(nullptr, std::memory_order_seq_cst);
  Drain(last, agg, data.dropped);
  data.duration_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  data.samples.reserve(agg.size());
  for (auto& [stack, count] : agg) data.samples.push_back({stack, count});
  // Cleared only after the last drain, because the next collection resets and reuses the same
  // buffers.
  g_busy.store(false);
  return data;
}

}  // namespace runtime::profiling
