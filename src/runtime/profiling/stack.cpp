#include "runtime/profiling/stack.h"

#include <pthread.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>

namespace runtime::profiling {
namespace {

// Cached because getpid is a system call and the walk may run in a signal
// handler; refreshed in a forked child so a child never reads its parent.
std::atomic<pid_t> g_pid{0};
// 0 unknown, 1 usable, 2 unavailable.
std::atomic<int> g_safe_read_state{0};

void RefreshPidAfterFork() { g_pid.store(getpid(), std::memory_order_relaxed); }

pid_t Pid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, RefreshPidAfterFork);
      return true;
    }();
    (void)registered;
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Frame addresses travel as integers; reading a frame casts one back.
// NOLINTBEGIN(performance-no-int-to-ptr)
bool RawRead(uintptr_t addr, void* out, size_t n) {
  iovec local{out, n};
  iovec remote{reinterpret_cast<void*>(addr), n};
  ssize_t got = process_vm_readv(Pid(), &local, 1, &remote, 1, 0);
  return got == static_cast<ssize_t>(n);
}

// Pages already proven readable during one walk: stack frames cluster on a
// few pages, so most frames need no system call.
class Walker {
 public:
  Walker() = default;
  // Frames inside [lo, hi) are this thread's own stack and are read directly.
  Walker(uintptr_t lo, uintptr_t hi) : lo_(lo), hi_(hi) {}

  bool Read16(uintptr_t addr, uintptr_t out[2]) {
    if (addr >= lo_ && addr + 16 <= hi_) {
      out[0] = reinterpret_cast<const uintptr_t*>(addr)[0];
      out[1] = reinterpret_cast<const uintptr_t*>(addr)[1];
      return true;
    }
    uintptr_t first = addr >> 12;
    uintptr_t last = (addr + 15) >> 12;
    if (Known(first) && Known(last)) {
      out[0] = reinterpret_cast<const uintptr_t*>(addr)[0];
      out[1] = reinterpret_cast<const uintptr_t*>(addr)[1];
      return true;
    }
    // NOLINTEND(performance-no-int-to-ptr)
    if (!RawRead(addr, out, 2 * sizeof(uintptr_t))) return false;
    Remember(first);
    Remember(last);
    return true;
  }

  // Follows the frame chain from `fp`, appending return addresses minus one.
  int Walk(uintptr_t fp, uintptr_t sp, uintptr_t* pcs, int n, int max, int skip) {
    // No thread stack is larger than this; a frame pointer beyond it is junk.
    constexpr uintptr_t kMaxStack = uintptr_t{1} << 30;
    uintptr_t prev = sp;
    while (n < max) {
      if (fp == 0 || (fp & (sizeof(uintptr_t) - 1)) != 0 || fp < prev || fp - sp > kMaxStack) {
        break;
      }
      uintptr_t frame[2];
      if (!Read16(fp, frame)) break;
      uintptr_t ret = frame[1];
      if (ret < 4096) break;
      if (skip > 0) {
        --skip;
      } else {
        pcs[n++] = ret - 1;
      }
      prev = fp + 2 * sizeof(uintptr_t);
      fp = frame[0];
    }
    return n;
  }

 private:
  bool Known(uintptr_t page) const {
    for (int i = 0; i < count_; ++i) {
      if (pages_[i] == page) return true;
    }
    return false;
  }
  void Remember(uintptr_t page) {
    if (Known(page)) return;
    pages_[next_] = page;
    next_ = (next_ + 1) % kSlots;
    if (count_ < kSlots) ++count_;
  }

  static constexpr int kSlots = 8;
  uintptr_t lo_ = 0;
  uintptr_t hi_ = 0;
  uintptr_t pages_[kSlots] = {};
  int count_ = 0;
  int next_ = 0;
};

}  // namespace

bool SafeReadAvailable() {
  int state = g_safe_read_state.load(std::memory_order_relaxed);
  if (state == 0) {
    uintptr_t probe = 0x5eed;
    uintptr_t copy = 0;
    state =
        RawRead(reinterpret_cast<uintptr_t>(&probe), &copy, sizeof(copy)) && copy == probe ? 1 : 2;
    g_safe_read_state.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

bool SafeRead(uintptr_t addr, void* out, size_t n) {
  if (!SafeReadAvailable()) return false;
  return RawRead(addr, out, n);
}

namespace {

// The calling thread's stack, looked up once per thread: walks inside it need
// no checked reads, which keeps sampling cheap on allocation-heavy paths.
thread_local uintptr_t t_stack_lo __attribute__((tls_model("initial-exec"))) = 0;
thread_local uintptr_t t_stack_hi __attribute__((tls_model("initial-exec"))) = 0;

void LoadThreadStackBounds() {
  t_stack_hi = 1;  // looked up, even if the lookup fails
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    t_stack_lo = reinterpret_cast<uintptr_t>(addr);
    t_stack_hi = t_stack_lo + size;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

__attribute__((noinline)) int CaptureStack(uintptr_t* pcs, int max, int skip) {
  if (max <= 0) return 0;
  if (t_stack_hi == 0) LoadThreadStackBounds();
  auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (fp < t_stack_lo || fp >= t_stack_hi) {
    // Not on the thread's own stack (a coroutine, say): checked reads only.
    if (!SafeReadAvailable()) return 0;
  }
  Walker walker(t_stack_lo, t_stack_hi);
  int n = walker.Walk(fp, fp, pcs, 0, max, skip + 1);
  // Keeps this frame a real call so that the frame we start from is ours.
  asm volatile("" ::: "memory");
  return n;
}

namespace {

// A walk by the unwind tables, from inside a signal handler: the handler's
// own frames and the signal trampoline come first and are passed over until
// the interrupted instruction shows up.
struct TableWalk {
  uintptr_t interrupted;
  uintptr_t* pcs;
  int n;
  int max;
  int passed;  // frames before the interrupted one
};

constexpr int kMaxHandlerFrames = 16;

_Unwind_Reason_Code OnTableFrame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<TableWalk*>(arg);
  int exact = 0;  // the frame was interrupted here rather than calling out
  auto ip = static_cast<uintptr_t>(_Unwind_GetIPInfo(context, &exact));
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->n == 0) {
    if (exact != 0 && ip == walk->interrupted) {
      walk->pcs[walk->n++] = ip;
    } else if (++walk->passed > kMaxHandlerFrames) {
      return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
  }
  walk->pcs[walk->n++] = exact != 0 ? ip : ip - 1;
  return walk->n < walk->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

}  // namespace

void PrepareTableWalks() {
  // The first walk resolves the unwinder's symbols and sets up its state;
  // that must not happen first inside a signal handler.
  uintptr_t pcs[4];
  TableWalk walk{0, pcs, 0, 4, 0};
  _Unwind_Backtrace(&OnTableFrame, &walk);
}

int CaptureStackFromSignal(const void* ucontext, uintptr_t* pcs, int max) {
  if (max <= 0) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  auto fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  auto sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  auto pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  auto fp = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
  auto sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
  // The unwind tables name every frame, also in libraries built without
  // frame pointers (the C library, libcurl, gRPC). The unwinder reads only
  // the stack and the tables, takes no lock and allocates nothing (glibc
  // finds a frame's tables without the loader's lock). Where the tables end
  // (the base of a fiber's stack, code without them), so does the walk.
  TableWalk walk{pc, pcs, 0, max, 0};
  _Unwind_Backtrace(&OnTableFrame, &walk);
  if (walk.n > 1) return walk.n;

  pcs[0] = pc;
  if (g_safe_read_state.load(std::memory_order_relaxed) != 1) return 1;
  Walker walker;
  return walker.Walk(fp, sp, pcs, 1, max, 0);
}

}  // namespace runtime::profiling
