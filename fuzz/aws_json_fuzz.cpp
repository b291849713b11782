// Answers of the JSON 1.0/1.1 services (Athena, Organizations, Redshift
// Serverless, OpenSearch Serverless): outputs and error bodies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "canned_http.h"
#include "platform/aws/athena.h"
#include "platform/aws/errors.h"
#include "platform/aws/opensearchserverless.h"
#include "platform/aws/organizations.h"
#include "platform/aws/redshiftserverless.h"

namespace {

using namespace platform::aws;

using fuzzing::CannedHttp;

}  // namespace

// The same body goes first to the JSON error parser and then, as a canned HTTP answer, through one
// client operation. Results are discarded, so a finding is a crash, a hang or a sanitizer report,
// not a wrong value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t op = data[0];
  // The flag steers both paths: it sets the answer's status, and it makes the first quarter of the
  // body the parser's second argument, which is otherwise empty.
  const bool error = (data[1] & 1) != 0;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  (void)ParseJsonError(body, error ? std::string_view(body).substr(0, body.size() / 4) : "");

  auto http = std::make_shared<CannedHttp>();
  // The upper seven bits pick the error status: 0x09 gives 400 + 4 = 404. They reach at most 127,
  // so statuses stay within 400 to 527.
  http->answer.status = error ? 400 + (data[1] >> 1) % 200 : 200;
  http->answer.body = body;
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.Credentials = NewStaticCredentialsProvider("AKID", "secret");
  cfg.HTTPClient = http;
  // The canned answer never changes, so a second attempt would only repeat the first.
  cfg.Retry.MaxAttempts = 1;
  base::Context ctx;
  switch (op % 8) {
    case 0:
      (void)NewAthenaClient(cfg)->ListDataCatalogs(ctx, {});
      break;
    case 1:
      (void)NewAthenaClient(cfg)->ListDatabases(ctx, {.CatalogName = "c"});
      break;
    case 2:
      (void)NewAthenaClient(cfg)->ListWorkGroups(ctx, {});
      break;
    case 3:
      (void)NewOrganizationsClient(cfg)->ListAccountsForParent(ctx, {.ParentId = "p"});
      break;
    case 4:
      (void)NewOrganizationsClient(cfg)->ListOrganizationalUnitsForParent(ctx, {.ParentId = "p"});
      break;
    case 5:
      (void)NewRedshiftServerlessClient(cfg)->ListWorkgroups(ctx, {});
      break;
    case 6:
      (void)NewOpenSearchServerlessClient(cfg)->ListCollections(ctx, {});
      break;
    default:
      (void)NewOpenSearchServerlessClient(cfg)->BatchGetCollection(ctx, {.Names = {"a"}});
      break;
  }
  return 0;
}
