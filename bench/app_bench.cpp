// In-process answers of the resource API: the router, the handler and the JSON
// writer, without the gRPC layer.
#include <benchmark/benchmark.h>

#include <map>

#include "app/application/app.h"
#include "platform/http/response_recorder.h"
#include "platform/http/router.h"

namespace {

namespace http = platform::http;

// Times whole requests against one application built on first use and shared by both benchmarks.
// Serve resolves that fixture and parses the target before its loop, so setup and URL parsing stay
// out of the measurement, while building the request and recorder counts.
struct Fixture {
  Fixture() {
    // DEV_MODE is the one name reported as set; the rest read as unset, so results don't depend on
    // the caller's shell.
    auto env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "DEV_MODE") return std::string();
      return std::nullopt;
    };
    auto res = app::application::initApp(router, env);
    if (!res) std::abort();
    app = *res;
  }
  // Declared before app, so it is destroyed after it.
  http::Router router;
  std::shared_ptr<app::application::AWSProvisioningApp> app;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Serve(benchmark::State& state, const std::string& target) {
  auto& f = Shared();
  auto url = http::Url::Parse(target);
  if (!url) std::abort();
  for (auto _ : state) {
    http::Request req;
    req.url = *url;
    req.request_uri = target;
    http::ResponseRecorder rec;
    f.router.ServeHTTP(rec, req);
    if (rec.status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(rec.body.data());
  }
}

void BM_GetServices(benchmark::State& state) { Serve(state, "/services"); }
void BM_GetDevResources(benchmark::State& state) {
  Serve(state,
        "/services/prometheus/"
        "resources?regions=eu-west-1,us-east-2&accounts=418723625500,278723625599");
}

BENCHMARK(BM_GetServices);
BENCHMARK(BM_GetDevResources);

}  // namespace
