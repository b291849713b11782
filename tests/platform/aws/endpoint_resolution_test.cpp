/*
 * Checks how ResolveEndpoint turns a service description and a Config into a URL, a signing region
 * and a signing name. Expected answers come from two sources: literal tables, and a Python script
 * that runs botocore's rule sets over the same grid of services, regions and variants. The table
 * and grid tests for variants go through Resolve, which looks the service up in OurServices and
 * copies the switches of a Variant into a fresh Config. The remaining tests fill a Config by hand,
 * to set override URLs or unusable regions.
 */
#include "platform/aws/endpoint_resolution.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "platform/aws/client.h"
#include "platform/aws/config.h"

namespace platform::aws {
namespace {

// Varies just the three names that endpoint resolution is tested on; the wire fields are fixed
// fillers. The callers pass string literals, so a view kept of an argument stays valid for the
// whole run.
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
  // The signing region is a column of its own because it can differ from the region asked for:
  // Organizations in eu-west-1 signs for us-east-1.
  struct Case {
    ServiceInfo service;
    std::string region, url, signing_region;
  };
  // The host starts with the endpoint prefix, not the service ID: "amp" with prefix "aps" in
  // eu-west-1 gives aps.eu-west-1.amazonaws.com. The China regions end in amazonaws.com.cn, while
  // GovCloud shares the commercial suffix.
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
    SCOPED_TRACE(std::string(c.service.ServiceID) + " " + c.region);
    Config cfg;
    cfg.Region = c.region;
    auto ep = ResolveEndpoint(cfg, c.service);
    // Must be fatal, since the checks below dereference ep. It also ends the loop, so rows after a
    // failing one are not tried.
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(ep->URL, c.url);
    EXPECT_EQ(ep->SigningRegion, c.signing_region);
    EXPECT_EQ(ep->SigningName, c.service.SigningName);
    // With neither BaseEndpoint nor ServiceEndpoints set, the URL comes from the rules and the
    // flag stays false.
    EXPECT_FALSE(ep->Overridden);
  }
}

// One Config is changed step by step, and each step keeps the settings of the one before. That is
// how precedence is shown: the base URL is still set when the service's own URL is added.
TEST(Endpoints, Overrides) {
  ServiceInfo es = Service("Elasticsearch Service", "es", "es");
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.BaseEndpoint = "http://127.0.0.1:4566/";
  auto ep = ResolveEndpoint(cfg, es);
  ASSERT_TRUE(ep);
  // The trailing slash is dropped from the configured URL.
  EXPECT_EQ(ep->URL, "http://127.0.0.1:4566");
  EXPECT_TRUE(ep->Overridden);
  // A custom host names no region, so the signing region still comes from cfg.Region.
  EXPECT_EQ(ep->SigningRegion, "eu-west-1");

  // The key is the service ID in upper case with spaces as underscores: "Elasticsearch Service"
  // becomes ELASTICSEARCH_SERVICE. This entry beats BaseEndpoint, and its path "/base" is kept.
  cfg.ServiceEndpoints["ELASTICSEARCH_SERVICE"] = "https://es.internal:8443/base/";
  ep = ResolveEndpoint(cfg, es);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->URL, "https://es.internal:8443/base");

  // A value without a scheme is an error. The valid BaseEndpoint, still set, is not used as a
  // fallback.
  cfg.ServiceEndpoints["ELASTICSEARCH_SERVICE"] = "es.internal";
  EXPECT_FALSE(ResolveEndpoint(cfg, es));
}

TEST(Endpoints, RegionalServiceNeedsAUsableRegion) {
  Config cfg;
  // The Region of a new Config is empty. Organizations resolves in that state, but a regional
  // service has no host to build.
  auto ep = ResolveEndpoint(cfg, Service("amp", "aps", "aps"));
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Message(), "an AWS region is required, but was not found");
  cfg.Region = "eu-west-1.evil.example/";
  EXPECT_FALSE(ResolveEndpoint(cfg, Service("amp", "aps", "aps")));
}

// The services this client calls, by botocore's model names.
const std::map<std::string, ServiceInfo>& OurServices() {
  // Built once on the first call, so the returned reference stays valid. The keys are also the
  // service names sent to the Python script and can differ from the service ID: "es" stands for
  // "Elasticsearch Service".
  static const std::map<std::string, ServiceInfo> services = {
      {"amp", Service("amp", "aps", "aps")},
      {"es", Service("Elasticsearch Service", "es", "es")},
      {"opensearchserverless", Service("OpenSearchServerless", "aoss", "aoss")},
      {"athena", Service("Athena", "athena", "athena")},
      {"redshift", Service("Redshift", "redshift", "redshift")},
      {"redshift-serverless",
       Service("Redshift Serverless", "redshift-serverless", "redshift-serverless")},
      {"iottwinmaker", Service("IoTTwinMaker", "iottwinmaker", "iottwinmaker")},
      {"oam", Service("OAM", "oam", "oam")},
      {"organizations", Service("Organizations", "organizations", "organizations")},
      {"sts", Service("STS", "sts", "sts")},
      {"sso", Service("SSO", "portal.sso", "awsssoportal")},
      {"sso-oidc", Service("SSO OIDC", "oidc", "sso-oauth")},
  };
  return services;
}

// The defaults mean the plain endpoint, so a table row can write {}. The order of the fields
// matters, because the grid test also fills them by position.
struct Variant {
  bool fips = false, dualstack = false, sts_legacy = false;
};

base::Result<ResolvedEndpoint> Resolve(const std::string& service, const std::string& region,
                                       Variant v) {
  // A fresh Config per call keeps override URLs out of these answers. The service must be a key of
  // OurServices, otherwise at() throws.
  Config cfg;
  cfg.Region = region;
  cfg.UseFIPSEndpoint = v.fips;
  cfg.UseDualStackEndpoint = v.dualstack;
  cfg.STSLegacyGlobalEndpoint = v.sts_legacy;
  return ResolveEndpoint(cfg, OurServices().at(service));
}

// Every service we call, in every partition, with every variant, against
// the endpoint rule sets of the botocore on this machine. Where our rules
// follow newer rule sets or partition data than that botocore carries, the
// cell is listed below with our answer and left out of the comparison.
TEST(Endpoints, AgreeWithBotocoreRuleSets) {
  using Key = std::tuple<std::string, std::string, bool, bool>;  // service, region, fips, ds
  // The key has no place for the legacy STS switch, so an entry for "sts" would cover its legacy
  // cells too. In both rows the FIPS answer is the ordinary host without "-fips".
  const std::map<Key, std::string> newer = {
      // Newer Redshift rules: GovCloud's standard endpoint is the FIPS one.
      {{"redshift", "us-gov-west-1", true, false}, "https://redshift.us-gov-west-1.amazonaws.com"},
      {{"redshift", "us-gov-east-1", true, false}, "https://redshift.us-gov-east-1.amazonaws.com"},
  };
  // Covers the commercial, GovCloud, China and two ISO partitions, plus the pseudo region
  // aws-global, which is not a real location.
  const std::vector<std::string> regions = {
      "us-east-1",  "eu-west-1",      "ap-south-2",    "us-gov-west-1",  "us-gov-east-1",
      "cn-north-1", "cn-northwest-1", "us-iso-east-1", "us-isob-east-1", "aws-global",
  };
  struct Cell {
    std::string service, region;
    Variant v;
  };
  std::vector<Cell> cells;
  for (const auto& [service, info] : OurServices()) {
    for (const auto& region : regions) {
      // Counts through the four combinations: bit 0 is FIPS and bit 1 dual-stack, so 2 means
      // dual-stack alone. STS gets a second cell with the legacy switch for each. Ten regions
      // times 12 services times 4, plus 40 legacy cells, make 520.
      for (int bits = 0; bits < 4; ++bits) {
        Variant v{.fips = (bits & 1) != 0, .dualstack = (bits & 2) != 0};
        cells.push_back({service, region, v});
        if (service == "sts") cells.push_back({service, region, {v.fips, v.dualstack, true}});
      }
    }
  }

  // Answers carry no key and are matched to cells by index, so this array must keep the order of
  // cells and the script must answer in the same order.
  nlohmann::json request = nlohmann::json::array();
  for (const auto& c : cells) {
    request.push_back({{"service", c.service},
                       {"region", c.region},
                       {"fips", c.v.fips},
                       {"dualstack", c.v.dualstack},
                       {"stsGlobal", c.v.sts_legacy}});
  }
  // The process ID keeps test processes that run at the same time from overwriting each other's
  // file.
  std::string path = ::testing::TempDir() + "endpoint-cases-" + std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(path) << request.dump();
  // The macro must expand to a string literal, since it is joined to its neighbours by literal
  // concatenation. One run of the script answers the whole grid.
  std::string cmd = "/usr/bin/python3 " NIMBREL_AWS_TEST_DIR "/botocore_endpoints.py " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose waits for the script and returns its wait status, so 0 means a normal exit with code 0.
  // Only standard output was captured for the failure text.
  ASSERT_EQ(pclose(pipe), 0) << out;
  std::remove(path.c_str());
  auto theirs = nlohmann::json::parse(out);
  // Guards the indexing below: a missing answer would otherwise shift or overrun the comparison.
  ASSERT_EQ(theirs.size(), cells.size());

  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    SCOPED_TRACE(c.service + " " + c.region + (c.v.fips ? " fips" : "") +
                 (c.v.dualstack ? " dualstack" : "") + (c.v.sts_legacy ? " legacy" : ""));
    auto ours = Resolve(c.service, c.region, c.v);
    Key key{c.service, c.region, c.v.fips, c.v.dualstack};
    // The exceptions are tested before botocore's answer is looked at, because for these cells
    // that answer is expected to differ.
    if (auto it = newer.find(key); it != newer.end()) {
      ASSERT_TRUE(ours) << ours.error().Message();
      EXPECT_EQ(ours->URL, it->second);
      continue;
    }
    // Newer partition data: the ISO partitions have dual-stack endpoints,
    // under suffixes of their own.
    if (c.v.dualstack && (c.region == "us-iso-east-1" || c.region == "us-isob-east-1")) {
      ASSERT_TRUE(ours) << ours.error().Message();
      EXPECT_TRUE(
          ours->URL.ends_with(c.region == "us-iso-east-1" ? ".api.aws.ic.gov" : ".api.aws.scloud"))
          << ours->URL;
      continue;
    }
    const auto& t = theirs[i];
    // Only the fact of an error has to agree, not its text. The message may read ours->URL because
    // gtest evaluates it just when the expectation fails, and then ours holds a value.
    if (t.contains("error")) {
      EXPECT_FALSE(ours) << "botocore: " << t["error"] << ", ours: " << ours->URL;
      continue;
    }
    ASSERT_TRUE(ours) << ours.error().Message() << "; botocore: " << t["url"];
    EXPECT_EQ(ours->URL, t["url"].get<std::string>());
    // Newer Organizations rules sign the regional (variant) hosts for their
    // own region; only the partition's global hosts keep its home region.
    if (c.service == "organizations" && ours->URL.find("." + c.region + ".") != std::string::npos) {
      EXPECT_EQ(ours->SigningRegion, c.region);
    } else {
      EXPECT_EQ(ours->SigningRegion, t["signingRegion"].get<std::string>());
    }
  }
}

TEST(Endpoints, Variants) {
  struct Case {
    std::string service, region;
    Variant v;
    std::string url, signing_region;
  };
  // FIPS adds "-fips" after the whole prefix, so "portal.sso" becomes "portal.sso-fips".
  // Dual-stack replaces the DNS suffix instead, amazonaws.com by api.aws, and so the two combine
  // freely, as the "es" row shows.
  const Case cases[] = {
      {"athena",
       "us-east-1",
       {.fips = true},
       "https://athena-fips.us-east-1.amazonaws.com",
       "us-east-1"},
      {"amp", "eu-west-1", {.dualstack = true}, "https://aps.eu-west-1.api.aws", "eu-west-1"},
      {"es",
       "us-gov-west-1",
       {.fips = true, .dualstack = true},
       "https://es-fips.us-gov-west-1.api.aws",
       "us-gov-west-1"},
      {"oam",
       "cn-north-1",
       {.dualstack = true},
       "https://oam.cn-north-1.api.amazonwebservices.com.cn",
       "cn-north-1"},
      {"sso",
       "eu-central-1",
       {.fips = true},
       "https://portal.sso-fips.eu-central-1.amazonaws.com",
       "eu-central-1"},
      // In GovCloud the standard STS and Redshift endpoints are FIPS
      // validated and have no "-fips" twin.
      {"sts",
       "us-gov-west-1",
       {.fips = true},
       "https://sts.us-gov-west-1.amazonaws.com",
       "us-gov-west-1"},
      {"redshift",
       "us-gov-east-1",
       {.fips = true},
       "https://redshift.us-gov-east-1.amazonaws.com",
       "us-gov-east-1"},
      {"organizations",
       "eu-west-1",
       {.fips = true},
       "https://organizations-fips.us-east-1.amazonaws.com",
       "us-east-1"},
      {"organizations",
       "us-gov-east-1",
       {.fips = true},
       "https://organizations.us-gov-west-1.amazonaws.com",
       "us-gov-west-1"},
      // Partitions this machine's botocore does not know yet.
      {"athena",
       "eu-isoe-west-1",
       {},
       "https://athena.eu-isoe-west-1.cloud.adc-e.uk",
       "eu-isoe-west-1"},
      {"athena",
       "us-isof-south-1",
       {.dualstack = true},
       "https://athena.us-isof-south-1.api.aws.hci.ic.gov",
       "us-isof-south-1"},
      {"aps",
       "eusc-de-east-1",
       {.fips = true},
       "https://aps-fips.eusc-de-east-1.amazonaws.eu",
       "eusc-de-east-1"},
      {"organizations",
       "us-isof-south-1",
       {},
       "https://organizations.us-isof-south-1.csp.hci.ic.gov",
       "us-isof-south-1"},
      // sts_regional_endpoints = legacy: only the old regions, only without
      // variants.
      {"sts", "eu-west-1", {.sts_legacy = true}, "https://sts.amazonaws.com", "us-east-1"},
      {"sts",
       "ap-south-2",
       {.sts_legacy = true},
       "https://sts.ap-south-2.amazonaws.com",
       "ap-south-2"},
      {"sts",
       "eu-west-1",
       {.fips = true, .sts_legacy = true},
       "https://sts-fips.eu-west-1.amazonaws.com",
       "eu-west-1"},
      {"sts", "eu-west-1", {}, "https://sts.eu-west-1.amazonaws.com", "eu-west-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.region);
    // One row uses the endpoint prefix "aps" as its service name. OurServices knows that service
    // as "amp", and at() would throw without this mapping.
    std::string service = c.service == "aps" ? "amp" : c.service;
    auto ep = Resolve(service, c.region, c.v);
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(ep->URL, c.url);
    EXPECT_EQ(ep->SigningRegion, c.signing_region);
  }
}

TEST(Endpoints, VariantWithAConfiguredURLIsRefused) {
  struct Case {
    Variant v;
    std::string error;
  };
  // Each row sets a single switch, so each message is tied to its own cause.
  const Case cases[] = {
      {{.fips = true}, "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {{.dualstack = true},
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Region = "us-east-1";
    cfg.UseFIPSEndpoint = c.v.fips;
    cfg.UseDualStackEndpoint = c.v.dualstack;
    // The region is valid and the URL well formed, which leaves the clash with the variant as the
    // reason for the refusal.
    cfg.ServiceEndpoints["ATHENA"] = "http://127.0.0.1:4566";
    auto ep = ResolveEndpoint(cfg, OurServices().at("athena"));
    // Fatal because error() is read next, which needs a failed result.
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace platform::aws
