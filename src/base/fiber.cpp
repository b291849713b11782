#include "base/fiber.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "base/detached.h"
#include "base/thread.h"
#include "base/thread_signals.h"
#include "base/timer_queue.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define NIMBREL_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define NIMBREL_TSAN_FIBERS 1
#endif

namespace base {
namespace internal {

namespace bctx = boost::context;

namespace {

// Room for AWS answer parsing, signing and logging, with a margin; only the
// pages a fiber touches become resident (two or three for a discovery task).
constexpr size_t kStackSize = 256 * 1024;
// Below every stack: wider than the largest frame in the binary and the
// archives linked into it (33 KiB; some of those archives are built without
// probes that would touch each page of a large frame), so no frame steps over
// it into the stack below. Address space only: nothing there is ever touched.
constexpr size_t kGuardSize = 64 * 1024;
// Stacks are mapped in slabs: one map for many stacks, and one unmap when a
// whole slab goes back, instead of a map, a protect and an unmap per stack.
constexpr size_t kSlabStacks = 32;
// Slabs kept once no task runs: enough stacks for ordinary calls.
constexpr size_t kSlabsAtRest = 2;
// From this many tasks in flight on, a task that waits well above where it
// waited before gives back the stack pages below (see ReleaseStackBelow).
constexpr int64_t kReleaseStacksFrom = 1024;
// Without guard markers each guard is a mapping of its own and splits the
// slab (two mappings a stack). Slabs are mapped while their own mappings stay
// within this share of the process's limit, in eighths; the rest of the limit
// is left to everything else (libraries, heap arenas, threads' stacks).
// Tasks that may wait for a stack stop at the first share; those that must
// start at once (a collector that senders wait for) may use the second.
constexpr size_t kQueuedShareEighths = 6;
constexpr size_t kAtOnceShareEighths = 7;
// What the kernel allows when its setting cannot be read.
constexpr size_t kDefaultMaxMapCount = 65530;

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
// The top pages of a stack that every task touches: the frames down to its
// first wait (see StackPool::Populate).
constexpr size_t kPopulatedPages = 2;

enum : uint64_t { kRunning = 0, kParked = 1, kNotified = 2, kWoken = 3 };

constexpr uint64_t State(uint64_t generation, uint64_t status) {
  return (generation << 2) | status;
}

std::atomic<int64_t> g_live_fibers{0};

size_t ReadMaxMapCount() {
  size_t limit = 0;
  if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "re")) {
    if (std::fscanf(f, "%zu", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  return limit != 0 ? limit : kDefaultMaxMapCount;
}

// Stacks with a guard below each, recycled through a free list: a fiber per
// AWS call would otherwise cost a map and an unmap each. While tasks run,
// every finished task's stack is kept for the next one (a fan-out starts
// thousands at once); once no task runs, all but a few slabs go back to the
// system.
//
// Guards are guard markers where the kernel has them: the slab then stays
// one mapping, however many stacks it holds. Elsewhere they are protected
// ranges, a mapping each, and the process's limit on mappings (65,530 by
// default) holds the stacks to some 24,000 at a time: past that, no stack is
// handed out (a task waits for one, see SpawnFiberOrQueue). Every stack has
// its guard, so a task that runs past its stack's end faults there and never
// writes into another task's stack.
class StackPool {
 public:
  static StackPool& Get() {
    static StackPool* pool = new StackPool();  // lives until exit
    return *pool;
  }

  // The top of a stack (its usable bytes lie below), or null when no slab
  // fits within the share of the limit on mappings that `share_eighths`
  // allows. Throws when the system refuses a mapping.
  char* Allocate(size_t share_eighths) {
    char* slot = nullptr;
    bool fresh = false;
    {
      std::lock_guard lock(mu_);
      // A used stack first: its top pages are resident already.
      std::vector<char*>& from = !idle_.empty() ? idle_ : fresh_;
      if (from.empty() && !MapSlab(share_eighths)) return nullptr;
      fresh = &from == &fresh_;
      slot = from.back();
      from.pop_back();
      SlabOf(slot).out++;
    }
    char* top = slot + kSlotSize;
    if (fresh) Populate(top - kPopulatedPages * page_, kPopulatedPages * page_);
    return top;
  }

  size_t PageSize() const { return page_; }

  void Deallocate(char* top) {
    char* slot = top - kSlotSize;
    std::lock_guard lock(mu_);
    SlabOf(slot).out--;
    idle_.push_back(slot);
  }

  // Returns the slabs none of whose stacks is in use, beyond a few, to the
  // system; called when no task runs (a task may start meanwhile, so a slab
  // with a stack in use stays).
  void Trim() {
    std::vector<char*> release;
    {
      std::lock_guard lock(mu_);
      size_t kept = 0;
      for (auto it = slabs_.begin(); it != slabs_.end();) {
        if (it->second.out != 0 || kept < kSlabsAtRest) {
          ++kept;
          ++it;
          continue;
        }
        release.push_back(it->first);
        mappings_ -= Mappings(it->second.kind);
        it = slabs_.erase(it);
      }
      if (release.empty()) return;
      // `release` is in address order, as the map was.
      auto released = [&](char* slot) {
        auto it = std::upper_bound(release.begin(), release.end(), slot);
        return it != release.begin() && slot < *std::prev(it) + kSlabBytes;
      };
      std::erase_if(idle_, released);
      std::erase_if(fresh_, released);
    }
    for (char* slab : release) ::munmap(slab, kSlabBytes);
  }

  void SetLayoutForTesting(bool guard_markers, size_t max_map_count) {
    std::lock_guard lock(mu_);
    guard_markers_ = guard_markers;
    max_map_count_ = max_map_count;
  }

 private:
  static constexpr size_t kSlotSize = kGuardSize + kStackSize;
  static constexpr size_t kSlabBytes = kSlotSize * kSlabStacks;

  enum class Kind { kMarked, kProtected };
  struct Slab {
    size_t out = 0;  // stacks handed out
    Kind kind = Kind::kMarked;
  };

  StackPool()
      : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))), max_map_count_(ReadMaxMapCount()) {}

  // The mappings a slab of that kind adds (at most: one may merge with a
  // neighbour).
  static size_t Mappings(Kind kind) { return kind == Kind::kProtected ? 2 * kSlabStacks : 1; }

  // The slab holding the stack at `slot`.
  Slab& SlabOf(char* slot) { return std::prev(slabs_.upper_bound(slot))->second; }

  // Maps one more slab and files its stacks as fresh; false when its
  // mappings would not fit within `share_eighths` of the limit. Throws when
  // the system refuses, which the spawning caller reports.
  bool MapSlab(size_t share_eighths) {
    if (!guard_markers_ &&
        mappings_ + Mappings(Kind::kProtected) > max_map_count_ / 8 * share_eighths) {
      return false;
    }
    void* mem = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) {
      throw std::system_error(errno, std::generic_category(), "cannot map a fiber stack");
    }
    auto* slab = static_cast<char*>(mem);
    auto fail = [&](int err) {
      ::munmap(mem, kSlabBytes);
      throw std::system_error(err, std::generic_category(), "cannot map a fiber stack");
    };
    Kind kind = Kind::kMarked;
    if (guard_markers_ && ::madvise(slab, kGuardSize, MADV_GUARD_INSTALL) != 0) {
      if (errno != EINVAL) fail(errno);
      guard_markers_ = false;  // a kernel without them says EINVAL
    }
    if (!guard_markers_) {
      // Learnt just now: the slab may not fit after all.
      if (mappings_ + Mappings(Kind::kProtected) > max_map_count_ / 8 * share_eighths) {
        ::munmap(mem, kSlabBytes);
        return false;
      }
      kind = Kind::kProtected;
    }
    for (size_t i = 0; i < kSlabStacks; ++i) {
      char* guard = slab + i * kSlotSize;
      if (kind == Kind::kMarked && i != 0 &&
          ::madvise(guard, kGuardSize, MADV_GUARD_INSTALL) != 0) {
        fail(errno);
      }
      if (kind == Kind::kProtected && ::mprotect(guard, kGuardSize, PROT_NONE) != 0) fail(errno);
    }
    slabs_.emplace(slab, Slab{.kind = kind});
    mappings_ += Mappings(kind);
    // Handed out from the top of the slab down, so a burst's first stacks
    // are near each other.
    for (size_t i = 0; i < kSlabStacks; ++i) fresh_.push_back(slab + i * kSlotSize);
    return true;
  }

  // Every task touches the top pages of its stack. A page fault costs more
  // than the page, above all in a virtual machine: a fresh stack's top pages
  // are made resident in one system call instead of a fault each.
  void Populate(char* at, size_t bytes) {
    if (!populate_.load(std::memory_order_relaxed)) return;
    if (::madvise(at, bytes, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
      populate_.store(false, std::memory_order_relaxed);  // an older kernel
    }
  }

  const size_t page_;
  std::mutex mu_;
  bool guard_markers_ = true;
  size_t max_map_count_;
  size_t mappings_ = 0;  // what the slabs add to the process's mappings
  std::atomic<bool> populate_{true};
  std::map<char*, Slab, std::less<>> slabs_;
  std::vector<char*> idle_;   // stacks used before
  std::vector<char*> fresh_;  // stacks never used
};

// Hands Boost.Context the stack taken from the pool for the fiber.
struct PooledStack {
  Fiber* fiber;
  char* top;
  bctx::stack_context allocate();
  void deallocate(bctx::stack_context& sc) noexcept {
    StackPool::Get().Deallocate(static_cast<char*>(sc.sp));
  }
};

}  // namespace

struct Worker;

// What the sanitizers know of one execution context (a fiber, or a worker's
// own stack): ASan its stack and fake stack, TSan its fiber handle.
struct SanitizerContext {
#if NIMBREL_ASAN_FIBERS
  void* fake_stack = nullptr;
  const void* stack_bottom = nullptr;
  size_t stack_size = 0;
#endif
#if NIMBREL_TSAN_FIBERS
  void* tsan = nullptr;
#endif
};

struct Fiber {
  std::function<void()> fn;
  bctx::fiber self;   // the fiber while it is not running
  bctx::fiber owner;  // the worker's own context while the fiber runs
  Worker* worker = nullptr;
  std::atomic<uint64_t> state{State(0, kRunning)};
  uint64_t generation = 0;  // written only by the fiber itself
  std::atomic<int> refs{1};
  uint64_t id = 0;
  bool finished = false;
  char* stack_lo = nullptr;                 // the lowest usable byte of its stack
  uintptr_t deepest_wait_sp = UINTPTR_MAX;  // since its stack was last trimmed
  SanitizerContext sanitizer;
};

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Fiber*> ready;
  bool sleeping = false;
  SanitizerContext sanitizer;
};

namespace {

bctx::stack_context PooledStack::allocate() {
  bctx::stack_context sc;
  sc.size = kStackSize;
  sc.sp = top;
  fiber->stack_lo = top - kStackSize;
#if NIMBREL_ASAN_FIBERS
  fiber->sanitizer.stack_bottom = static_cast<char*>(sc.sp) - sc.size;
  fiber->sanitizer.stack_size = sc.size;
#endif
  return sc;
}

thread_local Worker* t_worker = nullptr;
thread_local Fiber* t_fiber = nullptr;

void Enqueue(Fiber* f) {
  Worker* w = f->worker;
  std::lock_guard lock(w->mu);
  w->ready.push_back(f);
  if (w->sleeping) w->cv.notify_one();
}

// The fiber's side of a switch to its worker. Always inlined: the sanitizer
// that follows threads through fibers ends the current function on the
// fiber's side and enters it on the worker's when told of the switch, so the
// function that tells it must be the one that switches; a call of its own
// would return on the other side and leave both call stacks off by one.
[[gnu::always_inline]] inline void SwitchToWorker(Fiber* f, bool finishing) {
  Worker* w = f->worker;
#if NIMBREL_ASAN_FIBERS
  __sanitizer_start_switch_fiber(finishing ? nullptr : &f->sanitizer.fake_stack,
                                 w->sanitizer.stack_bottom, w->sanitizer.stack_size);
#endif
#if NIMBREL_TSAN_FIBERS
  __tsan_switch_to_fiber(w->sanitizer.tsan, 0);
#endif
  (void)w;
  (void)finishing;
}

void ArrivedOnFiber(Fiber* f) {
#if NIMBREL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(f->sanitizer.fake_stack, nullptr, nullptr);
#endif
  (void)f;
}

// Once no task has run for a moment, what a burst of them took goes back to
// the system: the stacks and the heap pages their work freed. Not at the
// instant the last task ends: returning pages costs a system call and a TLB
// flush per free stretch of the heap, and a steady trickle of small requests
// would pay that each time and then fault the pages back in.
constexpr std::chrono::milliseconds kRestDelay{500};

std::atomic<int64_t> g_last_rest_ns{0};  // when the live count last fell to 0
std::atomic<bool> g_rest_check_pending{false};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void CheckRest();

void ScheduleRestCheck(int64_t at_ns) {
  // Without a timer thread, the next rest schedules the check again.
  if (!TimerQueue::Get().Add(Clock::time_point(std::chrono::nanoseconds(at_ns)), &CheckRest)) {
    g_rest_check_pending.store(false, std::memory_order_relaxed);
  }
}

// The live count fell to 0.
void AtRest() {
  const int64_t now = NowNs();
  g_last_rest_ns.store(now, std::memory_order_relaxed);
  if (!g_rest_check_pending.exchange(true, std::memory_order_acq_rel)) {
    ScheduleRestCheck(now + std::chrono::nanoseconds(kRestDelay).count());
  }
}

// On the timer thread. The trim is the one callback there that may take a
// few milliseconds, once per quiet spell.
void CheckRest() {
  if (g_live_fibers.load(std::memory_order_relaxed) != 0) {
    // Tasks run again: the one that ends last schedules the next check.
    g_rest_check_pending.store(false, std::memory_order_release);
    // Unless it ended just before the flag was cleared.
    if (g_live_fibers.load(std::memory_order_relaxed) == 0) AtRest();
    return;
  }
  const int64_t due =
      g_last_rest_ns.load(std::memory_order_relaxed) + std::chrono::nanoseconds(kRestDelay).count();
  if (NowNs() < due) {
    ScheduleRestCheck(due);
    return;
  }
  g_rest_check_pending.store(false, std::memory_order_release);
  StackPool::Get().Trim();
  ::malloc_trim(0);
}

class Scheduler {
 public:
  static Scheduler& Get() {
    static Scheduler* s = new Scheduler();  // its threads live until exit
    return *s;
  }

  size_t size() const { return workers_.size(); }

  // Starts `fn` at once: on a kernel without guard markers, stacks may take
  // a larger share of the limit on mappings than for tasks that can wait.
  void Spawn(std::function<void()> fn) {
    CheckRefusal();
    char* top = StackPool::Get().Allocate(kAtOnceShareEighths);
    if (top == nullptr) {
      throw std::system_error(ENOMEM, std::generic_category(),
                              "cannot map a fiber stack: no room for its guard within the "
                              "limit on mappings");
    }
    Start(std::move(fn), top);
  }

  std::shared_ptr<QueuedTask> SpawnOrQueue(std::function<void()> fn) {
    CheckRefusal();
    std::lock_guard lock(queue_mu_);
    // Behind tasks that wait already, in order.
    while (!queued_.empty() && queued_.front()->claimed()) queued_.pop_front();
    if (queued_.empty()) {
      if (char* top = StackPool::Get().Allocate(kQueuedShareEighths)) {
        Start(std::move(fn), top);
        return nullptr;
      }
    }
    auto task = std::make_shared<QueuedTask>(std::move(fn));
    queued_.push_back(task);
    return task;
  }

  void SetRefusal(std::function<bool()> refuse) {
    std::lock_guard lock(refuse_mu_);
    has_refusal_.store(refuse != nullptr, std::memory_order_release);
    refuse_ = std::move(refuse);
  }

 private:
  void CheckRefusal() {
    if (!has_refusal_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(refuse_mu_);
    if (refuse_ && refuse_()) {
      throw std::system_error(ENOMEM, std::generic_category(), "cannot map a fiber stack");
    }
  }

  // Starts the queued tasks that stacks are free for; called once a task
  // gave its stack back. Tasks that their group's waiter ran meanwhile are
  // passed over.
  void StartQueued() {
    std::lock_guard lock(queue_mu_);
    while (!queued_.empty()) {
      if (queued_.front()->claimed()) {
        queued_.pop_front();
        continue;
      }
      std::unique_ptr<Fiber> f;
      char* top = nullptr;
      try {
        f = std::make_unique<Fiber>();
        top = StackPool::Get().Allocate(kQueuedShareEighths);
      } catch (const std::exception&) {
        // Left queued: its group's waiter runs it.
        return;
      }
      if (top == nullptr) return;
      std::shared_ptr<QueuedTask> task = std::move(queued_.front());
      queued_.pop_front();
      if (!task->Claim()) {
        StackPool::Get().Deallocate(top);
        continue;
      }
      Launch(std::move(f), task->TakeFunction(), top);
    }
  }

  // Starts `fn` on the stack at `top`. Throws (for want of memory) before
  // anything is started; the stack goes back to the pool then.
  void Start(std::function<void()> fn, char* top) {
    std::unique_ptr<Fiber> f;
    try {
      f = std::make_unique<Fiber>();
    } catch (...) {
      StackPool::Get().Deallocate(top);
      throw;
    }
    Launch(std::move(f), std::move(fn), top);
  }

  void Launch(std::unique_ptr<Fiber> owned, std::function<void()> fn, char* top) {
    Fiber* f = owned.get();
    f->fn = std::move(fn);
    f->worker = workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()].get();
    PooledStack alloc{f, top};
    // Builds the fiber's first frame on its stack: nothing to allocate.
    f->self = bctx::fiber(std::allocator_arg, alloc, [f](bctx::fiber&& owner) {
#if NIMBREL_ASAN_FIBERS
      // The first arrival learns the worker's own stack, for switching back.
      __sanitizer_finish_switch_fiber(nullptr, &f->worker->sanitizer.stack_bottom,
                                      &f->worker->sanitizer.stack_size);
#endif
      f->owner = std::move(owner);
      try {
        f->fn();
      } catch (...) {
        std::fputs("fatal: exception escaped a fiber\n", stderr);
        std::terminate();
      }
      f->fn = nullptr;  // release what the work held while still on its stack
      f->finished = true;
      SwitchToWorker(f, true);
      return std::move(f->owner);
    });
    f = owned.release();  // from here on its references own it (ReleaseFiber)
    f->id = next_id_.fetch_add(1, std::memory_order_relaxed);
#if NIMBREL_TSAN_FIBERS
    f->sanitizer.tsan = __tsan_create_fiber(0);
#endif
    g_live_fibers.fetch_add(1, std::memory_order_relaxed);
    Enqueue(f);
  }

  // Starts the workers. One that cannot start (the process is at its limit
  // of threads) is done without; with none at all the scheduler is not made
  // and the next spawn tries again.
  Scheduler() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    Error refused;
    for (unsigned i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      if (Error err = StartDetachedThread("fiber-worker", [this, w = w.get()] { Loop(w); })) {
        refused = err;
        continue;
      }
      workers_.push_back(std::move(w));
    }
    if (workers_.empty()) throw std::runtime_error(refused.Message());
  }

  void Loop(Worker* w) {
    BlockSigpipeOnThisThread();
    t_worker = w;
#if NIMBREL_TSAN_FIBERS
    w->sanitizer.tsan = __tsan_get_current_fiber();
#endif
    for (;;) {
      Fiber* f = nullptr;
      {
        std::unique_lock lock(w->mu);
        while (w->ready.empty()) {
          w->sleeping = true;
          w->cv.wait(lock);
          w->sleeping = false;
        }
        f = w->ready.front();
        w->ready.pop_front();
      }
      Run(w, f);
    }
  }

  void Run(Worker* w, Fiber* f) {
    t_fiber = f;
#if NIMBREL_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&w->sanitizer.fake_stack, f->sanitizer.stack_bottom,
                                   f->sanitizer.stack_size);
#endif
#if NIMBREL_TSAN_FIBERS
    __tsan_switch_to_fiber(f->sanitizer.tsan, 0);
#endif
    f->self = std::move(f->self).resume();
#if NIMBREL_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(w->sanitizer.fake_stack, nullptr, nullptr);
#endif
    t_fiber = nullptr;
    if (f->finished) {
#if NIMBREL_TSAN_FIBERS
      __tsan_destroy_fiber(f->sanitizer.tsan);
#endif
      ReleaseFiber(f);
      // Its stack is back in the pool: a task waiting for one takes it
      // before the count may show no task running.
      StartQueued();
      if (g_live_fibers.fetch_sub(1, std::memory_order_relaxed) == 1) AtRest();
      return;
    }
    // The fiber is off its stack now: only from here on may a waker queue
    // it. A wake that came while it was still running queues it at once.
    uint64_t expected = State(f->generation, kRunning);
    if (!f->state.compare_exchange_strong(expected, State(f->generation, kParked))) {
      f->state.store(State(f->generation, kWoken));
      Enqueue(f);
    }
    (void)w;
  }

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> next_id_{1};
  std::mutex queue_mu_;
  std::deque<std::shared_ptr<QueuedTask>> queued_;  // waiting for a stack, in order
  std::mutex refuse_mu_;
  std::function<bool()> refuse_;  // for tests
  std::atomic<bool> has_refusal_{false};
};

}  // namespace

ParkTicket PrepareToPark() {
  Fiber* f = t_fiber;
  ++f->generation;
  f->state.store(State(f->generation, kRunning));
  return {f, f->generation};
}

namespace {

// A task that waits deep in a call chain (an AWS call whose credentials come
// from another AWS call) and later waits again much higher up (a fetcher
// joining the tasks it started) leaves the pages of the deep wait resident
// while they hold nothing. In a wide fan-out thousands of such tasks wait at
// once, and those pages are a good part of what the process holds: then a
// task that waits at least a page above where it waited before gives the
// pages below its frames back to the system. A deeper call after it resumes
// faults in fresh zeroed pages. Below that width the system call is not
// worth the memory; tasks that always wait at the same depth never pay it.
//
// Only pages wholly below the stack pointer less a margin go: nothing below
// the stack pointer is live, and the margin covers this call's own frames
// down to the system call.
[[gnu::noinline]] void ReleaseStackBelow(Fiber* f) {
#if !NIMBREL_ASAN_FIBERS && (defined(__x86_64__) || defined(__aarch64__))
  uintptr_t sp = 0;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(sp));
#else
  asm volatile("mov %0, sp" : "=r"(sp));
#endif
  const uintptr_t deepest = std::min(f->deepest_wait_sp, sp);
  f->deepest_wait_sp = deepest;
  if (g_live_fibers.load(std::memory_order_relaxed) < kReleaseStacksFrom) return;
  constexpr uintptr_t kMargin = 512;
  const uintptr_t page = StackPool::Get().PageSize();
  const auto lo = reinterpret_cast<uintptr_t>(f->stack_lo);
  const uintptr_t top = (sp - kMargin) & ~(page - 1);
  // Worth a system call only for two pages or more.
  if (top <= lo || deepest + page >= top) return;
  // Advice only: a failure leaves the pages as they were.
  (void)::madvise(f->stack_lo, top - lo, MADV_DONTNEED);
  f->deepest_wait_sp = sp;
#else
  (void)f;
#endif
}

}  // namespace

void Park(const ParkTicket& ticket) {
  Fiber* f = ticket.fiber;
  ReleaseStackBelow(f);
  SwitchToWorker(f, false);
  f->owner = std::move(f->owner).resume();
  ArrivedOnFiber(f);
}

void Unpark(const ParkTicket& ticket) {
  Fiber* f = ticket.fiber;
  for (;;) {
    uint64_t s = f->state.load();
    if ((s >> 2) != ticket.generation) return;
    switch (s & 3) {
      case kRunning:
        if (f->state.compare_exchange_weak(s, State(ticket.generation, kNotified))) return;
        break;
      case kParked:
        if (f->state.compare_exchange_weak(s, State(ticket.generation, kWoken))) {
          Enqueue(f);
          return;
        }
        break;
      default:
        return;  // already woken
    }
  }
}

void SetStackLayoutForTesting(bool guard_markers, size_t max_map_count) {
  StackPool::Get().SetLayoutForTesting(guard_markers, max_map_count);
}

void RefuseTaskStartsForTesting(std::function<bool()> refuse) {
  Scheduler::Get().SetRefusal(std::move(refuse));
}

void RetainFiber(Fiber* f) { f->refs.fetch_add(1, std::memory_order_relaxed); }

void ReleaseFiber(Fiber* f) {
  if (f->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete f;
}

}  // namespace internal

void SpawnFiber(std::function<void()> fn) { internal::Scheduler::Get().Spawn(std::move(fn)); }

std::shared_ptr<QueuedTask> SpawnFiberOrQueue(std::function<void()> fn) {
  return internal::Scheduler::Get().SpawnOrQueue(std::move(fn));
}

bool QueuedTask::RunHere() {
  if (!Claim()) return false;
  std::function<void()> fn = std::move(fn_);
  fn();
  return true;
}

bool OnFiber() { return internal::t_fiber != nullptr; }

size_t FiberWorkerCount() { return internal::Scheduler::Get().size(); }

int64_t LiveFibers() { return internal::g_live_fibers.load(std::memory_order_relaxed); }

uint64_t CurrentTaskId() {
  internal::Fiber* f = internal::t_fiber;
  return f == nullptr ? 0 : f->id;
}

void RunBlocking(const std::function<void()>& fn) {
  if (!OnFiber()) {
    fn();
    return;
  }
  std::mutex mu;
  CondVar cv;
  bool done = false;
  std::exception_ptr exc;
  Error started = RunDetached([&] {
    try {
      fn();
    } catch (...) {
      exc = std::current_exception();
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  if (started) {
    // No thread to be had: holding the worker is the lesser evil.
    fn();
    return;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  if (exc) std::rethrow_exception(exc);
}

}  // namespace base
