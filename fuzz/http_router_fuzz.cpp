// The router with the app's route table over arbitrary methods and request
// targets: every request gets one of the router's answers or a route, and a
// redirect points at a clean path.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/http/response_recorder.h"
#include "platform/http/router.h"

namespace {

using namespace platform::http;

std::unique_ptr<Router> MakeRouter() {
  auto router = std::make_unique<Router>();
  auto ok = [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{}");
  };
  auto resources = [](ResponseWriter& w, Request& r) {
    // The route's patterns guarantee the variables' form.
    if (r.vars.size() != 3 || r.vars["service"].empty() || r.vars["regions"].empty()) {
      std::abort();
    }
    for (char c : r.vars["accounts"]) {
      if (c != ',' && (c < '0' || c > '9')) std::abort();
    }
    (void)w.Write("{}");
  };
  bool failed = false;
  failed |= static_cast<bool>(router->Handle({"/accounts", {"GET"}, {}}, ok));
  failed |= static_cast<bool>(router->Handle({"/config", {"GET"}, {}}, ok));
  failed |= static_cast<bool>(
      router->Handle({"/regions", {"GET"}, {{"service", "{service:[a-z]+}"}}}, ok));
  failed |= static_cast<bool>(router->Handle({"/services", {"GET"}, {}}, ok));
  failed |= static_cast<bool>(router->Handle(
      {"/services/{service:[a-z]+}/resources",
       {"GET"},
       {{"regions", "{regions:[a-z0-9,\\-,\\,]+}"}, {"accounts", "{accounts:[0-9,\\,]*}"}}},
      resources));
  // A default-pattern variable: one non-empty segment, whatever its bytes.
  failed |=
      static_cast<bool>(router->Handle({"/misc/{any}", {}, {}}, [](ResponseWriter&, Request& r) {
        const std::string& any = r.vars["any"];
        if (any.empty() || any.find('/') != std::string::npos) std::abort();
        if (r.url.path != "/misc/" + any) std::abort();
      }));
  if (failed) std::abort();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<Router> router = MakeRouter();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // "METHOD target": the method is everything before the first space.
  size_t space = input.find(' ');
  std::string_view method = space == std::string_view::npos ? "GET" : input.substr(0, space);
  std::string_view target = space == std::string_view::npos ? input : input.substr(space + 1);

  auto req = NewRequest(base::Context::Background(), method, target);
  if (!req) return 0;
  ResponseRecorder w;
  router->ServeHTTP(w, *req);
  switch (w.status) {
    case 200:
    case 404:
    case 405:
      break;
    case 301: {
      auto location = Url::Parse(w.result_header().Get("Location"));
      if (!location || location->path != CleanPath(req->url.path)) std::abort();
      if (CleanPath(location->path) != location->path) std::abort();
      break;
    }
    default:
      std::abort();
  }
  return 0;
}
