// The answers of the credential endpoints a process may sit behind: the
// container credentials endpoint and the EC2 instance metadata service
// (token, role name, credentials). Any answers give credentials with both
// keys or an error, and nothing an answer says reaches a later request's
// URL or headers unescaped.
//
// Input: one byte choosing the endpoint, three bytes choosing the status of
// each answer in turn, then the answers' bodies separated by NUL bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/credential_sources.h"

namespace {

using namespace platform::aws;

class CannedHttp : public HttpClient {
 public:
  std::vector<HttpResponse> answers;
  size_t next = 0;
  base::Result<HttpResponse> Do(const base::Context&, const HttpRequest& req) override {
    // A request line or header with a control byte or space in it would
    // split or reshape the request.
    for (unsigned char ch : req.url) {
      if (ch <= 0x20 || ch >= 0x7f) std::abort();
    }
    for (const auto& [name, value] : req.headers) {
      if (value.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    if (next >= answers.size()) return HttpResponse{.status = 404};
    return answers[next++];
  }
};

constexpr std::array<int, 8> kStatuses = {200, 200, 200, 403, 404, 405, 500, 401};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::string_view bodies(reinterpret_cast<const char*>(data + 4), size - 4);
  auto http = std::make_shared<CannedHttp>();
  for (int i = 0; i < 3; ++i) {
    size_t nul = bodies.find('\0');
    http->answers.push_back({.status = kStatuses[data[1 + i] % kStatuses.size()],
                             .body = std::string(bodies.substr(0, nul))});
    bodies = nul == std::string_view::npos ? std::string_view() : bodies.substr(nul + 1);
  }

  CredentialsProviderPtr provider;
  std::string source;
  if (data[0] % 2 == 0) {
    provider = NewContainerCredentialsProvider(
        http, {.Endpoint = "http://169.254.170.2/v2/credentials/id", .AuthorizationToken = "tok"});
    source = "ContainerCredentials";
  } else {
    provider = NewImdsCredentialsProvider(http, {.Endpoint = "http://169.254.169.254"});
    source = "EC2RoleProvider";
  }
  auto c = provider->Retrieve(base::Context::Background());
  if (c && (!c->HasKeys() || c->Source != source)) std::abort();
  return 0;
}
