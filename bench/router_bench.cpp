// Router dispatch cost with the app's route table: a route without variables
// and the resources route with a path variable and two query pairs, each
// answered into a ResponseRecorder. Request building is measured apart.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/http/response_recorder.h"
#include "platform/http/router.h"

namespace {

using namespace platform::http;

// One router, built on first use, serves the dispatch benchmarks. Each of them parses its target
// once and then times a request copy, a fresh recorder and the ServeHTTP call. The last benchmark
// times NewRequest alone on the same target as the resources benchmark, so parsing and dispatch
// can be compared for one URL.
Router& AppRouter() {
  static Router* router = [] {
    auto* r = new Router();
    auto ok = [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write("{}");
    };
    // Handle's result converts to true on an error. The |= does not short-circuit, so a failed
    // registration does not keep later ones from being tried.
    bool failed = false;
    failed |= static_cast<bool>(r->Handle({"/accounts", {"GET"}, {}}, ok));
    failed |= static_cast<bool>(r->Handle({"/config", {"GET"}, {}}, ok));
    failed |=
        static_cast<bool>(r->Handle({"/regions", {"GET"}, {{"service", "{service:[a-z]+}"}}}, ok));
    failed |= static_cast<bool>(r->Handle({"/services", {"GET"}, {}}, ok));
    failed |= static_cast<bool>(r->Handle(
        {"/services/{service:[a-z]+}/resources",
         {"GET"},
         {{"regions", "{regions:[a-z0-9,\\-,\\,]+}"}, {"accounts", "{accounts:[0-9,\\,]*}"}}},
        ok));
    // The benchmarks never check the status, so a route that failed to register would go unnoticed
    // in the timings.
    if (failed) std::abort();
    return r;
  }();
  return *router;
}

void Dispatch(benchmark::State& state, const char* target) {
  Router& router = AppRouter();
  auto base = NewRequest(base::Context::Background(), "GET", target);
  if (!base) std::abort();
  for (auto _ : state) {
    // ServeHTTP takes a mutable request, so each pass starts from a fresh copy of the parsed one.
    // The copy is part of the measured time.
    Request req = *base;
    ResponseRecorder w;
    router.ServeHTTP(w, req);
    benchmark::DoNotOptimize(w.status);
  }
}

void BM_DispatchServices(benchmark::State& state) { Dispatch(state, "/services"); }
BENCHMARK(BM_DispatchServices);

void BM_DispatchResources(benchmark::State& state) {
  Dispatch(state,
           "/services/prometheus/resources?regions=eu-west-1,us-east-2&accounts=111111111111,"
           "222222222222,333333333333");
}
BENCHMARK(BM_DispatchResources);

void BM_DispatchNotFound(benchmark::State& state) { Dispatch(state, "/nothing/here"); }
BENCHMARK(BM_DispatchNotFound);

void BM_NewRequestResources(benchmark::State& state) {
  for (auto _ : state) {
    auto req = NewRequest(base::Context::Background(), "GET",
                          "/services/prometheus/resources?regions=eu-west-1,us-east-2&accounts="
                          "111111111111,222222222222,333333333333");
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_NewRequestResources);

}  // namespace
