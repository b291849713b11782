// Counters: values that only go up, for the life of the process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/metrics/child_map.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/opts.h"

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

// A counter family with variable labels. A series exists once its label
// values have been asked for; a family without series writes nothing.
class CounterVec final : public Collector {
 public:
  CounterVec(Opts opts, std::vector<std::string> label_names);

  // The series for these label values, in the order of the label names.
  // Fails when the number of values is wrong or a value is not UTF-8.
  base::Result<Counter*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  // Like GetMetricWithLabelValues, but a wrong call gets a detached counter
  // that is never gathered, so instrumentation can never fail a request.
  Counter& WithLabelValues(std::span<const std::string_view> values);
  template <class... S>
  requires(std::is_convertible_v<const S&, std::string_view>&&...) Counter& WithLabelValues(
      const S&... values) {
    std::array<std::string_view, sizeof...(S)> list{std::string_view(values)...};
    return WithLabelValues(std::span<const std::string_view>(list));
  }

  const Desc& desc() const { return desc_; }
  std::vector<Desc> Describe() const override;
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
  internal::ChildMap<Counter> children_;
  Counter detached_;
};

// A counter family without labels: one series, there from the start.
class UnlabelledCounter final : public Counter, public Collector {
 public:
  explicit UnlabelledCounter(Opts opts);

  std::vector<Desc> Describe() const override;
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
};

// Builds a CounterVec and registers it in `registry`.
base::Result<std::shared_ptr<CounterVec>> NewCounterVec(Registry& registry, Opts opts,
                                                        std::vector<std::string> label_names);

}  // namespace platform::metrics
