// Answers of the REST-JSON services (Prometheus, Elasticsearch, IoT
// TwinMaker, Observability Access Manager): outputs, error bodies and the
// error type header.
#include <cstddef>
#include <cstdint>
#include <string>

#include "canned_http.h"
#include "platform/aws/elasticsearch.h"
#include "platform/aws/oam.h"
#include "platform/aws/prometheus.h"
#include "platform/aws/twinmaker.h"

namespace {

using namespace platform::aws;

using fuzzing::CannedHttp;

}  // namespace

// The input is cut into a header text and a body, both are placed in one canned answer, and a
// single client operation reads it. The three leading bytes choose the operation, the status and
// the header's length. Results are ignored, so only a crash, a hang or a sanitizer report is a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without all three control bytes, size - 3 below would wrap around to a huge length.
  if (size < 3) return 0;
  const uint8_t op = data[0];
  const bool error = (data[1] & 1) != 0;
  // The first `split` bytes of the rest go into the error type header.
  size_t split = std::min<size_t>(data[2], size - 3);
  // The split is capped at the bytes left: a length byte of 10 with 4 bytes remaining gives a
  // 4-byte header and an empty body.
  std::string header(reinterpret_cast<const char*>(data + 3), split);
  std::string body(reinterpret_cast<const char*>(data + 3 + split), size - 3 - split);

  auto http = std::make_shared<CannedHttp>();
  http->answer.status = error ? 400 + (data[1] >> 1) % 200 : 200;
  http->answer.body = body;
  // Both headers carry the same text, which may hold any byte, NUL and line breaks included.
  http->answer.headers = {{"x-amzn-errortype", header}, {"x-amzn-requestid", header}};
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.Credentials = NewStaticCredentialsProvider("AKID", "secret");
  cfg.HTTPClient = http;
  cfg.Retry.MaxAttempts = 1;
  base::Context ctx;
  switch (op % 7) {
    case 0:
      (void)NewPrometheusClient(cfg)->ListWorkspaces(ctx, {});
      break;
    case 1:
      (void)NewPrometheusClient(cfg)->DescribeWorkspace(ctx, {.WorkspaceId = "w"});
      break;
    case 2:
      (void)NewElasticsearchClient(cfg)->ListDomainNames(ctx, {});
      break;
    case 3:
      (void)NewElasticsearchClient(cfg)->DescribeElasticsearchDomains(ctx, {.DomainNames = {"d"}});
      break;
    case 4:
      (void)NewTwinMakerClient(cfg)->ListWorkspaces(ctx, {});
      break;
    case 5:
      (void)NewTwinMakerClient(cfg)->ListTagsForResource(ctx, {.ResourceARN = "a"});
      break;
    default:
      (void)NewOAMClient(cfg)->ListSinks(ctx, {});
      break;
  }
  return 0;
}
