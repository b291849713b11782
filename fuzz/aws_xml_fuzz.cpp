// Answers of the query-protocol services (Redshift, STS): XML outputs, error
// bodies and request IDs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "canned_http.h"
#include "platform/aws/errors.h"
#include "platform/aws/redshift.h"
#include "platform/aws/sts.h"

namespace {

using namespace platform::aws;

using fuzzing::CannedHttp;

}  // namespace

// The body goes through the XML error and request ID readers directly, whatever the status, and
// then through one Redshift or STS operation as its HTTP answer. Nothing checks the results, so
// only a crash, a hang or a sanitizer report is a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t op = data[0];
  const bool error = (data[1] & 1) != 0;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  (void)ParseXmlError(body);
  (void)XmlRequestID(body);

  auto http = std::make_shared<CannedHttp>();
  // An even second byte gives 200, an odd one an error: 0x07 gives 400 + 3 = 403.
  http->answer.status = error ? 400 + (data[1] >> 1) % 200 : 200;
  http->answer.body = body;
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.Credentials = NewStaticCredentialsProvider("AKID", "secret");
  cfg.HTTPClient = http;
  cfg.Retry.MaxAttempts = 1;
  base::Context ctx;
  // For example, 5 % 3 = 2 reaches the default case.
  switch (op % 3) {
    case 0:
      (void)NewRedshiftClient(cfg)->DescribeClusters(ctx, {});
      break;
    case 1:
      (void)NewSTSClient(cfg)->AssumeRole(ctx, {.RoleArn = "r", .RoleSessionName = "s"});
      break;
    default:
      (void)NewSTSClient(cfg)->AssumeRoleWithWebIdentity(
          ctx, {.RoleArn = "r", .RoleSessionName = "s", .WebIdentityToken = "t"});
      break;
  }
  return 0;
}
