// Counters: values that only go up, for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/opts.h"
#include "platform/metrics/scalar_family.h"

namespace platform::metrics {

class Registry;

// One counter series. Updates are lock-free atomics. Whole increments go to an
// integer cell (one atomic add, exact beyond 2^53); fractional amounts go to a
// floating cell; the value is their sum.
class alignas(64) Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { whole_.fetch_add(1, std::memory_order_relaxed); }
  // Negative and NaN amounts are dropped: a counter never goes down.
  void Add(double amount);
  double Value() const;

 private:
  std::atomic<uint64_t> whole_{0};
  std::atomic<double> fraction_{0};
};

using CounterVec = ScalarVec<Counter, MetricType::kCounter>;
using UnlabelledCounter = UnlabelledScalar<Counter, MetricType::kCounter>;

// Builds a CounterVec and registers it in `registry`.
base::Result<std::shared_ptr<CounterVec>> NewCounterVec(Registry& registry, Opts opts,
                                                        std::vector<std::string> label_names);

}  // namespace platform::metrics
