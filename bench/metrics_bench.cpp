// Costs of the metric operations every gRPC call pays (a labelled counter
// increment, a labelled histogram observation) and of one full gathering as
// the diagnostics service does it.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/metrics/counter.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/text_format.h"

namespace {

using platform::metrics::CounterVec;
using platform::metrics::HistogramOpts;
using platform::metrics::HistogramVec;
using platform::metrics::Opts;
using platform::metrics::Registry;

const std::vector<std::string> kLabels = {"grpc_type", "grpc_service", "grpc_method"};

CounterVec& SharedCounter() {
  static CounterVec* c = new CounterVec(Opts{.name = "started_total", .help = "S."}, kLabels);
  return *c;
}

HistogramVec& SharedHistogram() {
  static HistogramVec* h =
      new HistogramVec(HistogramOpts{.name = "handling_seconds", .help = "H."}, kLabels);
  return *h;
}

// The increment alone, on a series reference kept by the caller.
void BM_CounterIncKept(benchmark::State& state) {
  auto& c = SharedCounter().WithLabelValues("unary", "pluginv2.Resource", "CallResource");
  for (auto _ : state) c.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncKept)->Threads(1)->Threads(2);

// Lookup by three label values, then the increment: what the per-call
// interceptor does. Each thread uses its own method name so the threads do
// not share a series.
void BM_CounterWithLabelValuesInc(benchmark::State& state) {
  std::string method = "Method" + std::to_string(state.thread_index());
  for (auto _ : state) SharedCounter().WithLabelValues("unary", "pluginv2.Resource", method).Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterWithLabelValuesInc)->Threads(1)->Threads(2);

// The same lookup when every thread hits one series.
void BM_CounterWithLabelValuesIncSameSeries(benchmark::State& state) {
  for (auto _ : state) {
    SharedCounter().WithLabelValues("unary", "pluginv2.Resource", "CallResource").Inc();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterWithLabelValuesIncSameSeries)->Threads(1)->Threads(2);

void BM_HistogramWithLabelValuesObserve(benchmark::State& state) {
  std::string method = "Method" + std::to_string(state.thread_index());
  double v = 0;
  for (auto _ : state) {
    SharedHistogram().WithLabelValues("unary", "pluginv2.Resource", method).Observe(v);
    v = v < 12 ? v + 0.013 : 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramWithLabelValuesObserve)->Threads(1)->Threads(2);

// Gathering and writing a registry shaped like the plugin's: four counter
// families and one histogram family, each with `series` label sets.
void BM_GatherAndWrite(benchmark::State& state) {
  Registry r;
  std::vector<std::shared_ptr<CounterVec>> counters;
  for (const char* name : {"a_total", "b_total", "c_total", "d_total"}) {
    counters.push_back(*r.New<CounterVec>(Opts{.name = name, .help = "Help."}, kLabels));
  }
  auto hist = *r.New<HistogramVec>(HistogramOpts{.name = "h_seconds", .help = "Help."}, kLabels);
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string method = "Method" + std::to_string(i);
    for (auto& c : counters) c->WithLabelValues("unary", "pluginv2.Resource", method).Add(i);
    hist->WithLabelValues("unary", "pluginv2.Resource", method).Observe(0.001 * i);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto families = r.Gather();
    auto text = platform::metrics::EncodeText(*families);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_GatherAndWrite)->Arg(4)->Arg(64)->Arg(512);

}  // namespace
