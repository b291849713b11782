// CPU samples name the whole call path, also through library code built
// without frame pointers: a comparator that the C library's qsort calls shows
// qsort's caller above it.
#include "runtime/profiling/cpu_profiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/symbolizer.h"

namespace {

// Takes the result of the busy loop so that the compiler cannot drop the loop as unused. Relaxed
// order is enough, since no other data depends on it.
std::atomic<uint64_t> g_sink{0};

// Must stay a function of its own, because the test finds it by name in the sampled stacks.
__attribute__((noinline)) int BusyCompare(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a);
  const int y = *static_cast<const int*>(b);
  uint64_t spin = 0;
  // Makes each comparison costly, so that most samples land here and not in the sorting code.
  for (int i = 0; i < 200; ++i) spin += static_cast<uint64_t>(i) * static_cast<uint64_t>(x ^ y);
  g_sink.fetch_add(spin, std::memory_order_relaxed);
  // Gives -1, 0 or 1 without the overflow that x - y could have.
  return (x > y) - (x < y);
}

// Refills the array before each sort so the input is random again. The deadline is checked only
// between sorts, so the last one may end a little after it.
__attribute__((noinline)) void SortUntil(std::chrono::steady_clock::time_point end) {
  std::vector<int> values(4096);
  unsigned seed = 7;
  while (std::chrono::steady_clock::now() < end) {
    for (int& v : values) v = static_cast<int>(rand_r(&seed));
    std::qsort(values.data(), values.size(), sizeof(int), BusyCompare);
  }
}

}  // namespace

namespace runtime::profiling {
namespace {

using namespace std::chrono_literals;

TEST(CpuProfiler, StacksWalkThroughLibraryCode) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer delivers signals later, from its own frames";
#endif
  // The burner runs for 1.5 s to outlast the 1 s collection. It is joined before the fatal
  // assertion, since leaving the test with a joinable thread would end the process.
  std::thread burner([] { SortUntil(std::chrono::steady_clock::now() + 1500ms); });
  auto profile = CollectCpuProfile(1s);
  burner.join();
  ASSERT_TRUE(profile) << profile.error().Message();

  auto name_of = [](uintptr_t pc) {
    auto sym = base::Symbolizer::Instance().Lookup(pc);
    return sym ? sym->name : std::string();
  };
  int64_t in_compare = 0;
  int64_t with_caller = 0;
  for (const CpuSample& sample : profile->samples) {
    bool compare = false;
    bool caller = false;
    // Order matters: SortUntil counts only after BusyCompare was seen, that is, further out in a
    // stack listed from the innermost frame.
    for (uintptr_t pc : sample.stack) {
      std::string name = name_of(pc);
      if (name.find("BusyCompare") != std::string::npos) compare = true;
      if (compare && name.find("SortUntil") != std::string::npos) caller = true;
    }
    if (compare) in_compare += sample.count;
    if (caller) with_caller += sample.count;
  }
  // A loaded machine may give the burner few samples; some are enough.
  ASSERT_GT(in_compare, 0) << "no sample in the comparator";
  // Asks for at least 90% in whole numbers: 90 of 100 passes as 900 >= 900, 89 does not.
  EXPECT_GE(with_caller * 10, in_compare * 9)
      << with_caller << " of " << in_compare << " comparator samples reach the caller of qsort";
}

}  // namespace
}  // namespace runtime::profiling
