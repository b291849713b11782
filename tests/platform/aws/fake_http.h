// An in-memory transport for tests: records each request and answers with
// the canned response of the test.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/aws/http.h"

namespace platform::aws::testing {

class FakeHttpClient : public HttpClient {
 public:
  using Responder = std::function<base::Result<HttpResponse>(const HttpRequest&)>;

  explicit FakeHttpClient(Responder r) : responder_(std::move(r)) {}

  // The request is recorded before the responder runs, so failed calls are kept too. The lock is
  // held throughout: responders run one at a time and must not call this client again.
  base::Result<HttpResponse> Do(const base::Context&, const HttpRequest& req) override {
    std::lock_guard lock(mu_);
    requests.push_back(req);
    return responder_(req);
  }

  static std::string Header(const HttpRequest& req, std::string_view name) {
    // Header names compare without regard to case. The first match wins, and an absent header
    // looks like an empty one.
    for (const auto& [k, v] : req.headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "";
  }

  // Read without the lock, so look at it after the calls have finished.
  std::vector<HttpRequest> requests;

 private:
  std::mutex mu_;
  Responder responder_;
};

inline HttpResponse Answer(int status, std::string body, HeaderList headers = {}) {
  return HttpResponse{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

}  // namespace platform::aws::testing
