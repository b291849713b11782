// An AWS HTTP client that answers every request with the same response: the
// fuzz targets put the fuzzer's bytes there and call a service client.
#pragma once

#include "platform/aws/http.h"

namespace fuzzing {

class CannedHttp : public platform::aws::HttpClient {
 public:
  platform::aws::HttpResponse answer;
  base::Result<platform::aws::HttpResponse> Do(const base::Context&,
                                               const platform::aws::HttpRequest&) override {
    return answer;
  }
};

}  // namespace fuzzing
