/*
 * Checks the basic rules of ResolveEndpoint, with no FIPS or dual-stack switch set. A table runs
 * services through regions of three partitions, then configured URLs replace the computed host,
 * and last a missing and a malformed region must fail. Each test builds its own Config, so the
 * tests share no state and can run in any order.
 */
#include "platform/aws/endpoints.h"

#include <gtest/gtest.h>

#include "platform/aws/client.h"
#include "platform/aws/config.h"

namespace platform::aws {
namespace {

// The wire fields are constants because no request is encoded here; the tests differ in the ID,
// the prefix and the signing name.
ServiceInfo Service(std::string_view id, std::string_view prefix, std::string_view signing) {
  return ServiceInfo{.ServiceID = id,
                     .EndpointPrefix = prefix,
                     .SigningName = signing,
                     .Wire = Protocol::kJson,
                     .JsonVersion = "1.1",
                     .TargetPrefix = "",
                     .APIVersion = ""};
}

TEST(Endpoints, ByServiceAndPartition) {
  struct Case {
    ServiceInfo service;
    std::string region, url, signing_region;
  };
  // For Organizations the requested region only selects the partition: cn-north-1 leads to the
  // host in cn-northwest-1, us-gov-east-1 to us-gov-west-1. An empty region counts as the
  // commercial partition and gives us-east-1.
  const Case cases[] = {
      {Service("amp", "aps", "aps"), "eu-west-1", "https://aps.eu-west-1.amazonaws.com",
       "eu-west-1"},
      {Service("Elasticsearch Service", "es", "es"), "cn-north-1",
       "https://es.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {Service("Athena", "athena", "athena"), "us-gov-west-1",
       "https://athena.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {Service("Redshift Serverless", "redshift-serverless", "redshift-serverless"), "us-east-2",
       "https://redshift-serverless.us-east-2.amazonaws.com", "us-east-2"},
      {Service("OpenSearchServerless", "aoss", "aoss"), "ap-southeast-2",
       "https://aoss.ap-southeast-2.amazonaws.com", "ap-southeast-2"},
      {Service("IoTTwinMaker", "iottwinmaker", "iottwinmaker"), "us-gov-west-1",
       "https://iottwinmaker.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {Service("STS", "sts", "sts"), "us-gov-east-1", "https://sts.us-gov-east-1.amazonaws.com",
       "us-gov-east-1"},
      {Service("STS", "sts", "sts"), "cn-northwest-1",
       "https://sts.cn-northwest-1.amazonaws.com.cn", "cn-northwest-1"},
      // Organizations has one endpoint per partition.
      {Service("Organizations", "organizations", "organizations"), "eu-west-1",
       "https://organizations.us-east-1.amazonaws.com", "us-east-1"},
      {Service("Organizations", "organizations", "organizations"), "",
       "https://organizations.us-east-1.amazonaws.com", "us-east-1"},
      {Service("Organizations", "organizations", "organizations"), "cn-north-1",
       "https://organizations.cn-northwest-1.amazonaws.com.cn", "cn-northwest-1"},
      {Service("Organizations", "organizations", "organizations"), "us-gov-east-1",
       "https://organizations.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure; without it the rows would be hard to tell apart, as they share
    // the same assertions.
    SCOPED_TRACE(std::string(c.service.ServiceID) + " " + c.region);
    Config cfg;
    cfg.Region = c.region;
    auto ep = ResolveEndpoint(cfg, c.service);
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(ep->URL, c.url);
    EXPECT_EQ(ep->SigningRegion, c.signing_region);
    // The signing name is passed through from the service description and does not depend on the
    // region.
    EXPECT_EQ(ep->SigningName, c.service.SigningName);
    EXPECT_FALSE(ep->Overridden);
  }
}

TEST(Endpoints, Overrides) {
  ServiceInfo es = Service("Elasticsearch Service", "es", "es");
  Config cfg;
  cfg.Region = "eu-west-1";
  // Applies to a service that has no URL of its own. The result is marked Overridden and loses the
  // final slash.
  cfg.BaseEndpoint = "http://127.0.0.1:4566/";
  auto ep = ResolveEndpoint(cfg, es);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->URL, "http://127.0.0.1:4566");
  EXPECT_TRUE(ep->Overridden);
  EXPECT_EQ(ep->SigningRegion, "eu-west-1");

  // Added while BaseEndpoint is still set, so the result shows that the service's own URL wins.
  // The port and the path survive.
  cfg.ServiceEndpoints["ELASTICSEARCH_SERVICE"] = "https://es.internal:8443/base/";
  ep = ResolveEndpoint(cfg, es);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->URL, "https://es.internal:8443/base");

  cfg.ServiceEndpoints["ELASTICSEARCH_SERVICE"] = "es.internal";
  // A bare host name is rejected, and resolution does not fall back to BaseEndpoint.
  EXPECT_FALSE(ResolveEndpoint(cfg, es));
}

TEST(Endpoints, RegionalServiceNeedsAUsableRegion) {
  Config cfg;
  auto ep = ResolveEndpoint(cfg, Service("amp", "aps", "aps"));
  ASSERT_FALSE(ep);
  // The exact text is pinned, so rewording the error means changing this line as well.
  EXPECT_EQ(ep.error().Message(), "an AWS region is required, but was not found");
  // The dots and the slash would end the host early and move the AWS suffix into the path, so the
  // region is refused.
  cfg.Region = "eu-west-1.evil.example/";
  EXPECT_FALSE(ResolveEndpoint(cfg, Service("amp", "aps", "aps")));
}

}  // namespace
}  // namespace platform::aws
