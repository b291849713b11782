/*
 * Checks how data source and app settings, given as JSON plus a map of decrypted secrets, become
 * HTTP client options. The first group of tests goes through parseHTTPSettings and then
 * HTTPClientOptions on the result, pinning defaults, the handling of wrong types and which
 * switches cause secrets to be read. The later tests call the free HTTPClientOptions overloads
 * with an instance record and a context, whose host configuration adds feature toggles and the
 * proxy. The app overload yields either options or an error, while the data source overload
 * returns both side by side, so partial options can be inspected after a failure.
 */
#include "runtime/backend/httpclient/options.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/config/halvern_cfg.h"

namespace runtime::backend::httpclient {
namespace {

using std::chrono::seconds;

// Puts a host configuration built from the map into a fresh background context, the route by which
// toggles and proxy settings reach the code under test.
base::Context WithCfg(config::ConfigMap cfg) {
  return config::WithHalvernConfig(base::Context::Background(),
                                   config::NewHalvernCfg(std::move(cfg)));
}

// A parse failure is recorded but does not stop the caller, which then goes on with
// default-constructed settings. The error text is only evaluated when the check fails, so reading
// error() there does not touch a successful result.
HTTPSettings MustParse(std::string_view json, std::map<std::string, std::string> secrets = {}) {
  auto s = parseHTTPSettings(json, secrets);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s.value_or(HTTPSettings{});
}

TEST(HTTPSettingsTest, DefaultsOfAnEmptyObject) {
  // An empty object and no JSON at all give the same defaults. The one difference is JSONData,
  // which stays unset when nothing was passed.
  for (std::optional<std::string_view> json :
       {std::optional<std::string_view>("{}"), std::optional<std::string_view>()}) {
    auto s = parseHTTPSettings(json, {});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->JSONData.has_value(), json.has_value());
    EXPECT_EQ(s->Access, "proxy");
    auto opts = s->HTTPClientOptions();
    ASSERT_TRUE(opts.Timeouts.has_value());
    EXPECT_EQ(*opts.Timeouts, (TimeoutOptions{.Timeout = seconds(30),
                                              .DialTimeout = seconds(10),
                                              .KeepAlive = seconds(30),
                                              .TLSHandshakeTimeout = seconds(10),
                                              .ExpectContinueTimeout = seconds(1),
                                              .MaxConnsPerHost = 0,
                                              .MaxIdleConns = 100,
                                              .MaxIdleConnsPerHost = 100,
                                              .IdleConnTimeout = seconds(90)}));
    EXPECT_FALSE(opts.BasicAuth || opts.TLS || opts.SigV4);
    EXPECT_TRUE(opts.Header.empty());
    EXPECT_TRUE(opts.Labels.empty());
    EXPECT_TRUE(opts.CustomOptions.empty());
    EXPECT_FALSE(opts.ForwardHTTPHeaders);
  }
}

TEST(HTTPSettingsTest, NumbersAndTheirWrongTypes) {
  struct Case {
    std::string json;
    Duration timeout;
    int64_t max_idle;
  };
  // A missing number takes its default (30 seconds, 100 connections), but one that is present with
  // the wrong type becomes 0. Fractions are cut, not rounded: 1.9 gives 1 second and 12.8 gives 12
  // connections.
  const Case cases[] = {
      {R"({"timeout": 2.5})", seconds(2), 100},
      {R"({"timeout": 1.9})", seconds(1), 100},
      {R"({"timeout": "5"})", seconds(0), 100},
      {R"({"timeout": null})", seconds(0), 100},
      {R"({"timeout": 7, "httpMaxIdleConns": 12.8})", seconds(7), 12},
      {R"({"httpMaxIdleConns": "12"})", seconds(30), 0},
      {R"({"httpMaxIdleConns": true})", seconds(30), 0},
  };
  for (const auto& c : cases) {
    auto s = MustParse(c.json);
    EXPECT_EQ(s.Timeout, c.timeout) << c.json;
    EXPECT_EQ(s.MaxIdleConns, c.max_idle) << c.json;
  }
}

TEST(HTTPSettingsTest, StringsAndBooleansOfAnotherTypeAreAbsent) {
  // Unlike the numbers, a string or boolean of another type behaves as if the key were missing, so
  // "access": 1 falls back to "proxy" and the text "true" does not switch basic auth on.
  auto s = MustParse(R"({"access": 1, "url": ["x"], "basicAuth": "true", "tlsSkipVerify": 1})");
  EXPECT_EQ(s.Access, "proxy");
  EXPECT_EQ(s.URL, "");
  EXPECT_FALSE(s.BasicAuthEnabled);
  EXPECT_FALSE(s.TLSSkipVerify);
}

TEST(HTTPSettingsTest, NotAnObjectIsAnError) {
  // "[1]", "\"x\"" and "3" are valid JSON but not objects, and "{" is cut short. Both kinds are
  // reported as errors and do not fall back to the defaults.
  for (std::string_view json : {"[1]", "{", "\"x\"", "3"}) {
    EXPECT_FALSE(parseHTTPSettings(json, {}).has_value()) << json;
  }
}

TEST(HTTPSettingsTest, BasicAuthWithoutUser) {
  auto s = MustParse(R"({"basicAuth": true})", {{"basicAuthPassword", "pw"}});
  auto opts = s.HTTPClientOptions();
  ASSERT_TRUE(opts.BasicAuth.has_value());
  // The switch alone decides whether the options exist. A missing user becomes an empty name and
  // the password is still carried.
  EXPECT_EQ(*opts.BasicAuth, (BasicAuthOptions{"", "pw"}));
  // Off: the user and the secret are not read at all.
  auto off = MustParse(R"({"basicAuthUser": "u"})", {{"basicAuthPassword", "pw"}});
  EXPECT_EQ(off.BasicAuthUser, "");
  EXPECT_EQ(off.BasicAuthPassword, "");
}

TEST(HTTPSettingsTest, TLSMaterialOnlyWithClientAuthOrCACert) {
  const std::map<std::string, std::string> secrets = {
      {"tlsCACert", "ca"}, {"tlsClientCert", "cert"}, {"tlsClientKey", "key"}};
  auto skip =
      MustParse(R"({"tlsSkipVerify": true, "serverName": "n"})", secrets).HTTPClientOptions();
  ASSERT_TRUE(skip.TLS.has_value());
  // Skipping verification creates TLS options but does not pull in the certificates, the key or
  // even the server name, though all of them were supplied.
  EXPECT_EQ(*skip.TLS, (TLSOptions{.InsecureSkipVerify = true}));

  // Either flag by itself brings in all three secrets and the server name. InsecureSkipVerify
  // stays false because the JSON does not set it.
  for (std::string_view flag : {"tlsAuth", "tlsAuthWithCACert"}) {
    auto json = "{\"" + std::string(flag) + "\": true, \"serverName\": \"n\"}";
    auto opts = MustParse(json, secrets).HTTPClientOptions();
    ASSERT_TRUE(opts.TLS.has_value()) << flag;
    EXPECT_EQ(*opts.TLS, (TLSOptions{.CACertificate = "ca",
                                     .ClientCertificate = "cert",
                                     .ClientKey = "key",
                                     .ServerName = "n"}))
        << flag;
  }
}

TEST(HTTPSettingsTest, SigV4) {
  auto opts =
      MustParse(R"({"sigV4Auth": true, "sigV4Region": "eu-west-1",
                            "sigV4AssumeRoleArn": "arn", "sigV4AuthType": "keys",
                            "sigV4ExternalId": "ext", "sigV4Profile": "p"})",
                {{"sigV4AccessKey", "ak"}, {"sigV4SecretKey", "sk"}, {"sigV4SessionToken", "st"}})
          .HTTPClientOptions();
  ASSERT_TRUE(opts.SigV4.has_value());
  // Region, role, type, external id and profile come from the JSON, the two keys and the session
  // token from the secrets. Service has no source among these inputs and stays empty.
  EXPECT_EQ(*opts.SigV4, (SigV4Config{.AuthType = "keys",
                                      .Profile = "p",
                                      .Service = "",
                                      .AccessKey = "ak",
                                      .SecretKey = "sk",
                                      .SessionToken = "st",
                                      .AssumeRoleARN = "arn",
                                      .ExternalID = "ext",
                                      .Region = "eu-west-1"}));
  // Without sigV4Auth neither the JSON fields nor the secrets are copied into the settings, the
  // same rule as for basic auth.
  auto off = MustParse(R"({"sigV4Region": "eu-west-1"})", {{"sigV4AccessKey", "ak"}});
  EXPECT_EQ(off.SigV4Region, "");
  EXPECT_EQ(off.SigV4AccessKey, "");
}

TEST(HTTPSettingsTest, HeaderPairs) {
  struct Case {
    std::string name;
    std::string json;
    std::map<std::string, std::string> secrets;
    platform::http::Header::Map want;
  };
  // Pairs are numbered from 1 and reading stops at the first number without a string name. In the
  // first case name 2 is missing, so X-Three is not reached although value 3 exists. A name
  // without a secret value is passed over and the count goes on, so "a" and "c" survive around
  // "b".
  const Case cases[] = {
      {"gap in names ends the pairs",
       R"({"httpHeaderName1": "x-one", "httpHeaderName3": "X-Three"})",
       {{"httpHeaderValue1", "1"}, {"httpHeaderValue2", "2"}, {"httpHeaderValue3", "3"}},
       {{"X-One", {"1"}}}},
      {"missing value skips only its pair",
       R"({"httpHeaderName1": "a", "httpHeaderName2": "b", "httpHeaderName3": "c"})",
       {{"httpHeaderValue1", "1"}, {"httpHeaderValue3", "3"}},
       {{"A", {"1"}}, {"C", {"3"}}}},
      {"same name collects values in order",
       R"({"httpHeaderName1": "x-team", "httpHeaderName2": "X-TEAM"})",
       {{"httpHeaderValue1", "a"}, {"httpHeaderValue2", "b"}},
       {{"X-Team", {"a", "b"}}}},
      {"a name that is not a string ends the pairs",
       R"({"httpHeaderName1": 5, "httpHeaderName2": "b"})",
       {{"httpHeaderValue1", "1"}, {"httpHeaderValue2", "2"}},
       {}},
  };
  for (const auto& c : cases) {
    auto s = MustParse(c.json, c.secrets);
    EXPECT_EQ(s.Header.entries(), c.want) << c.name;
    // The options must carry the parsed headers over unchanged, including the order of repeated
    // values.
    EXPECT_EQ(s.HTTPClientOptions().Header, s.Header) << c.name;
  }
}

TEST(AppHTTPClientOptionsTest, CustomOptionsAndForcedTLS13) {
  settings::AppInstanceSettings app{.JSONData = R"({"url": "http://x"})",
                                    .DecryptedSecureJSONData = {{"k", "v"}}};
  auto opts = HTTPClientOptions(base::Context::Background(), app);
  ASSERT_TRUE(opts) << opts.error().Message();
  EXPECT_FALSE(opts->TLS.has_value());
  // This form of any_cast gives null unless the stored type matches exactly, so the test fixes the
  // type that readers of the custom options have to ask for, not just the key. The same holds for
  // the secrets below.
  const auto* data = std::any_cast<nlohmann::json>(&opts->CustomOptions.at("halvernData"));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ((*data)["url"], "http://x");
  const auto* secure = std::any_cast<std::map<std::string, std::string>>(
      &opts->CustomOptions.at("halvernSecureData"));
  ASSERT_NE(secure, nullptr);
  EXPECT_EQ(secure->at("k"), "v");

  // The toggle is found inside a comma-separated list, here in second place.
  auto ctx = WithCfg({{std::string(config::kFeatureToggles), "other,pluginsForceTls13"}});
  auto forced = HTTPClientOptions(ctx, app);
  ASSERT_TRUE(forced);
  // The same app settings gave no TLS options without the toggle, so forcing the version has to
  // create them. Setting minimum and maximum alike leaves TLS 1.3 as the only choice.
  ASSERT_TRUE(forced->TLS.has_value());
  EXPECT_EQ(forced->TLS->MinVersion, kVersionTLS13);
  EXPECT_EQ(forced->TLS->MaxVersion, kVersionTLS13);

  EXPECT_FALSE(HTTPClientOptions(ctx, settings::AppInstanceSettings{.JSONData = "[]"}));
}

TEST(DataSourceHTTPClientOptionsTest, BasicAuthFromTheInstance) {
  const std::map<std::string, std::string> secrets = {{"basicAuthPassword", "bp"},
                                                      {"password", "pp"}};
  struct Case {
    std::string name;
    settings::DataSourceInstanceSettings ds;
    std::optional<BasicAuthOptions> want;
  };
  // The instance's own fields win over its JSON. With BasicAuthEnabled the user is "bu" with the
  // basicAuthPassword secret, and the plain user is ignored. With only User set, the "password"
  // secret is used instead. The JSON counts when the instance has neither, and with no source at
  // all the options stay unset.
  const Case cases[] = {
      {"instance basic auth overrides the JSON",
       {.User = "plain",
        .BasicAuthEnabled = true,
        .BasicAuthUser = "bu",
        .JSONData = R"({"basicAuth": false, "basicAuthUser": "json"})",
        .DecryptedSecureJSONData = secrets},
       BasicAuthOptions{"bu", "bp"}},
      {"user without basic auth uses the password secret",
       {.User = "plain", .JSONData = R"({"basicAuth": false})", .DecryptedSecureJSONData = secrets},
       BasicAuthOptions{"plain", "pp"}},
      {"neither keeps the JSON",
       {.JSONData = R"({"basicAuth": true, "basicAuthUser": "json"})",
        .DecryptedSecureJSONData = secrets},
       BasicAuthOptions{"json", "bp"}},
      {"nothing at all", {.JSONData = "{}"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [opts, err] = HTTPClientOptions(base::Context::Background(), c.ds);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(opts.BasicAuth, c.want) << c.name;
  }
}

TEST(DataSourceHTTPClientOptionsTest, LabelsAndProxy) {
  settings::DataSourceInstanceSettings ds{.UID = "uid-1",
                                          .Type = "kind",
                                          .Name = "My DS",
                                          .JSONData = R"({"enableSecureSocksProxy": true})"};
  auto [plain, err] = HTTPClientOptions(base::Context::Background(), ds);
  ASSERT_FALSE(err);
  // The labels come from the instance's name, UID and type, not from its JSON.
  EXPECT_EQ(plain.Labels, (std::map<std::string, std::string>{{"datasource_name", "My DS"},
                                                              {"datasource_uid", "uid-1"},
                                                              {"datasource_type", "kind"}}));
  // The host's proxy is off: enabled options without a proxy configuration.
  ASSERT_NE(plain.ProxyOptions, nullptr);
  EXPECT_TRUE(plain.ProxyOptions->Enabled);
  EXPECT_EQ(plain.ProxyOptions->ClientCfg, nullptr);

  auto ctx = WithCfg({{std::string(config::kProxyEnabled), "true"},
                      {std::string(config::kProxyAddress), "127.0.0.1:1"},
                      {std::string(config::kProxyAllowInsecure), "true"}});
  auto [with_host, err2] = HTTPClientOptions(ctx, ds);
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_NE(with_host.ProxyOptions, nullptr);
  // With the host's proxy switched on, the same data source now also receives a client
  // configuration holding the host's address.
  ASSERT_NE(with_host.ProxyOptions->ClientCfg, nullptr);
  EXPECT_EQ(with_host.ProxyOptions->ClientCfg->ProxyAddress, "127.0.0.1:1");

  // "maybe" is not a boolean, so building the proxy options fails once the rest of the options is
  // already in place.
  auto bad_ctx = WithCfg({{std::string(config::kProxyEnabled), "true"},
                          {std::string(config::kProxyAllowInsecure), "maybe"}});
  auto [partial, err3] = HTTPClientOptions(bad_ctx, ds);
  EXPECT_TRUE(err3);
  // What was built before the proxy step comes with the error.
  EXPECT_EQ(partial.Labels.size(), 3u);
  EXPECT_EQ(partial.ProxyOptions, nullptr);
}

}  // namespace
}  // namespace runtime::backend::httpclient
