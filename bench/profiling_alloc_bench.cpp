// Allocation sampler overhead. The baseline calls the C library's allocator
// directly, bypassing the process's allocation functions; the others go
// through them with sampling off and at the default rate. Compare the time
// per iteration of the sampled cases with the baseline of the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "runtime/profiling/heap_sampler.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
}

namespace {

using runtime::profiling::kDefaultMemProfileRate;
using runtime::profiling::SetMemProfileRate;

void BM_LibcMallocFree(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = __libc_malloc(size);
    benchmark::DoNotOptimize(p);
    __libc_free(p);
  }
}

void MallocFree(benchmark::State& state, int64_t rate) {
  auto size = static_cast<size_t>(state.range(0));
  SetMemProfileRate(rate);
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  SetMemProfileRate(0);
}

void BM_MallocFreeSamplingOff(benchmark::State& state) { MallocFree(state, 0); }
void BM_MallocFreeSamplingDefault(benchmark::State& state) {
  MallocFree(state, kDefaultMemProfileRate);
}

void BM_NewDeleteSamplingDefault(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  SetMemProfileRate(kDefaultMemProfileRate);
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  SetMemProfileRate(0);
}

// Objects that stay alive keep the release path's filter populated, as in a
// process with a large sampled heap.
void BM_MallocFreeSamplingDefaultWithLiveHeap(benchmark::State& state) {
  SetMemProfileRate(kDefaultMemProfileRate);
  static std::vector<void*>* live = [] {
    auto* v = new std::vector<void*>();
    for (int i = 0; i < 200000; ++i) v->push_back(std::malloc(4096));
    return v;
  }();
  benchmark::DoNotOptimize(live);
  auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  SetMemProfileRate(0);
}

BENCHMARK(BM_LibcMallocFree)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_MallocFreeSamplingOff)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_MallocFreeSamplingDefault)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_NewDeleteSamplingDefault)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_MallocFreeSamplingDefaultWithLiveHeap)->Arg(16)->Arg(256);

}  // namespace
