/*
 * Turns an instance's JSON settings and decrypted secrets into the options of an outbound HTTP
 * client. Parsing first fills a flat settings record, applying defaults and reading credentials
 * only for the features that are switched on; that record is then converted into grouped options,
 * where a feature left off stays absent. The two public entry points share this path and finish by
 * attaching the raw settings and applying the TLS 1.3 toggle. The data-source variant also
 * overrides basic authentication before the conversion and adds labels and proxy options after it.
 */
#include "runtime/backend/httpclient/options.h"

#include <cmath>

#include "base/format.h"
#include "runtime/config/halvern_cfg.h"

namespace runtime::backend::httpclient {

namespace {

using Json = nlohmann::json;
using Secrets = std::map<std::string, std::string>;

constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
constexpr Duration kDefaultDialTimeout = std::chrono::seconds(10);
constexpr Duration kDefaultKeepAlive = std::chrono::seconds(30);
constexpr Duration kDefaultTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr Duration kDefaultExpectContinueTimeout = std::chrono::seconds(1);
constexpr int64_t kDefaultMaxConnsPerHost = 0;
constexpr int64_t kDefaultMaxIdleConns = 100;
constexpr int64_t kDefaultMaxIdleConnsPerHost = 100;
constexpr Duration kDefaultIdleConnTimeout = std::chrono::seconds(90);

// A value of another type counts as absent: a "url" of 5 gives the fallback, not "5".
std::string String(const Json& obj, const char* key, std::string fallback = "") {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Only a JSON true turns a flag on; the string "true" and the number 1 both read as false.
bool Bool(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A number with its fraction cut off, held to the range of int64.
int64_t Truncated(const Json& value) {
  // Truncation goes toward zero: 30.9 becomes 30 and -1.5 becomes -1.
  double d = std::trunc(value.get<double>());
  if (std::isnan(d)) return 0;
  // Converting a double outside the int64 range is undefined behaviour, so values are clamped a
  // little inside the limits, which lie near 9.223e18.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Default when absent, the number cut to an integer, 0 for another type.
int64_t Integer(const Json& obj, const char* key, int64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return it->is_number() ? Truncated(*it) : 0;
}

// The fallback applies only to an absent key. A string such as "30" gives zero, and a fraction is
// dropped, so 0.5 also gives zero; negative seconds are kept.
Duration Seconds(const Json& obj, const char* key, Duration fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_number()) return Duration::zero();
  int64_t secs = Truncated(*it);
  // Duration counts nanoseconds in 64 bits, so at most 9223372036 whole seconds fit; beyond that
  // the multiplication would overflow, and the result saturates instead.
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000;
  if (secs > kMax) return Duration::max();
  if (secs < -kMax) return Duration::min();
  return std::chrono::seconds(secs);
}

// A missing secret and one stored as an empty string look the same to the caller.
std::string Secret(const Secrets& secrets, const std::string& key) {
  auto it = secrets.find(key);
  return it != secrets.end() ? it->second : "";
}

void ForceTLS13(const base::Context& ctx, Options& opts) {
  if (!config::HalvernConfigFromContext(ctx)->FeatureToggles().IsEnabled(kForceTLS13Toggle)) {
    return;
  }
  // TLS options may be absent when the settings ask for none. Existing ones are kept, so
  // certificates and the server name survive and only the version bounds change.
  if (!opts.TLS) opts.TLS = TLSOptions{};
  opts.TLS->MinVersion = kVersionTLS13;
  opts.TLS->MaxVersion = kVersionTLS13;
}

void SetCustomOptions(const HTTPSettings& s, Options& opts) {
  // The values are stored as std::any, so a reader must cast to the exact types, Json and Secrets.
  // JSON text of "{}" still yields an entry holding an empty object, while empty text yields none.
  opts.CustomOptions = {};
  if (s.JSONData) opts.CustomOptions[std::string(kHalvernDataOption)] = *s.JSONData;
  // An empty secret map is the same as none: nothing was sent.
  if (!s.SecureJSONData.empty()) {
    opts.CustomOptions[std::string(kHalvernSecureDataOption)] = s.SecureJSONData;
  }
}

// The returned view borrows the string, which must outlive it; both callers pass a field of
// settings that lives through the parse.
std::optional<std::string_view> JSONOf(const std::string& json) {
  if (json.empty()) return std::nullopt;
  return json;
}

}  // namespace

base::Result<HTTPSettings> parseHTTPSettings(std::optional<std::string_view> json,
                                             const Secrets& secrets) {
  HTTPSettings s;
  // With no JSON text, lookups run against this empty object, so every setting takes its default.
  Json obj = Json::object();
  if (json && !json->empty()) {
    try {
      obj = Json::parse(*json);
    } catch (const Json::exception& e) {
      return base::Fail(base::Error::New(e.what()));
    }
    // Text such as "[1]" or "null" is valid JSON but has no keys to look up, so it is rejected
    // here.
    if (!obj.is_object()) {
      return base::Fail(
          base::Errorf("json: cannot unmarshal %s into a settings object", obj.type_name()));
    }
    s.JSONData = obj;
  }

  s.Access = String(obj, "access", "proxy");
  s.URL = String(obj, "url");

  s.BasicAuthEnabled = Bool(obj, "basicAuth");
  // Credentials of a disabled feature are not copied into their own fields, though they remain in
  // the full secret map stored at the end.
  if (s.BasicAuthEnabled) {
    s.BasicAuthUser = String(obj, "basicAuthUser");
    s.BasicAuthPassword = Secret(secrets, "basicAuthPassword");
  }

  s.Timeout = Seconds(obj, "timeout", kDefaultTimeout);
  s.DialTimeout = Seconds(obj, "dialTimeout", kDefaultDialTimeout);
  s.KeepAlive = Seconds(obj, "httpKeepAlive", kDefaultKeepAlive);
  s.TLSHandshakeTimeout = Seconds(obj, "httpTLSHandshakeTimeout", kDefaultTLSHandshakeTimeout);
  s.ExpectContinueTimeout =
      Seconds(obj, "httpExpectContinueTimeout", kDefaultExpectContinueTimeout);
  s.MaxConnsPerHost = Integer(obj, "httpMaxConnsPerHost", kDefaultMaxConnsPerHost);
  s.MaxIdleConns = Integer(obj, "httpMaxIdleConns", kDefaultMaxIdleConns);
  s.MaxIdleConnsPerHost = Integer(obj, "httpMaxIdleConnsPerHost", kDefaultMaxIdleConnsPerHost);
  s.IdleConnTimeout = Seconds(obj, "httpIdleConnTimeout", kDefaultIdleConnTimeout);

  s.TLSClientAuth = Bool(obj, "tlsAuth");
  s.TLSAuthWithCACert = Bool(obj, "tlsAuthWithCACert");
  s.TLSSkipVerify = Bool(obj, "tlsSkipVerify");
  // Skipping verification alone does not read these: the resulting TLS options then carry only
  // that flag, and a configured server name is ignored.
  if (s.TLSClientAuth || s.TLSAuthWithCACert) {
    s.TLSServerName = String(obj, "serverName");
    s.TLSCACert = Secret(secrets, "tlsCACert");
    s.TLSClientCert = Secret(secrets, "tlsClientCert");
    s.TLSClientKey = Secret(secrets, "tlsClientKey");
  }

  s.SigV4Auth = Bool(obj, "sigV4Auth");
  if (s.SigV4Auth) {
    s.SigV4Region = String(obj, "sigV4Region");
    s.SigV4AssumeRoleARN = String(obj, "sigV4AssumeRoleArn");
    s.SigV4AuthType = String(obj, "sigV4AuthType");
    s.SigV4ExternalID = String(obj, "sigV4ExternalId");
    s.SigV4Profile = String(obj, "sigV4Profile");
    s.SigV4AccessKey = Secret(secrets, "sigV4AccessKey");
    s.SigV4SecretKey = Secret(secrets, "sigV4SecretKey");
    s.SigV4SessionToken = Secret(secrets, "sigV4SessionToken");
  }

  // Header pairs are numbered from 1; a gap in the names ends them, a
  // missing value only skips its pair.
  for (int i = 1;; ++i) {
    // With names 1, 2 and 4 and values 1 and 4, only pair 1 is added: pair 2 lacks its value, and
    // the missing name 3 ends the loop before 4.
    auto name = obj.find(base::Sprintf("httpHeaderName%d", i));
    if (name == obj.end() || !name->is_string()) break;
    auto value = secrets.find(base::Sprintf("httpHeaderValue%d", i));
    if (value == secrets.end()) continue;
    s.Header.Add(name->get<std::string>(), value->second);
  }

  s.SecureJSONData = secrets;
  return s;
}

Options HTTPSettings::HTTPClientOptions() const {
  Options opts;
  opts.Timeouts = TimeoutOptions{.Timeout = Timeout,
                                 .DialTimeout = DialTimeout,
                                 .KeepAlive = KeepAlive,
                                 .TLSHandshakeTimeout = TLSHandshakeTimeout,
                                 .ExpectContinueTimeout = ExpectContinueTimeout,
                                 .MaxConnsPerHost = MaxConnsPerHost,
                                 .MaxIdleConns = MaxIdleConns,
                                 .MaxIdleConnsPerHost = MaxIdleConnsPerHost,
                                 .IdleConnTimeout = IdleConnTimeout};
  if (BasicAuthEnabled) opts.BasicAuth = BasicAuthOptions{BasicAuthUser, BasicAuthPassword};
  // Any one of the three flags is enough to create TLS options; otherwise they stay absent, which
  // the TLS 1.3 step must allow for.
  if (TLSClientAuth || TLSAuthWithCACert || TLSSkipVerify) {
    opts.TLS = TLSOptions{.CACertificate = TLSCACert,
                          .ClientCertificate = TLSClientCert,
                          .ClientKey = TLSClientKey,
                          .InsecureSkipVerify = TLSSkipVerify,
                          .ServerName = TLSServerName};
  }
  if (SigV4Auth) {
    opts.SigV4 = SigV4Config{.AuthType = SigV4AuthType,
                             .Profile = SigV4Profile,
                             .Service = "",
                             .AccessKey = SigV4AccessKey,
                             .SecretKey = SigV4SecretKey,
                             .SessionToken = SigV4SessionToken,
                             .AssumeRoleARN = SigV4AssumeRoleARN,
                             .ExternalID = SigV4ExternalID,
                             .Region = SigV4Region};
  }
  opts.Header = Header;
  return opts;
}

base::Result<Options> HTTPClientOptions(const base::Context& ctx,
                                        const settings::AppInstanceSettings& settings) {
  auto parsed = parseHTTPSettings(JSONOf(settings.JSONData), settings.DecryptedSecureJSONData);
  if (!parsed) return base::Fail(parsed.error());
  Options opts = parsed->HTTPClientOptions();
  SetCustomOptions(*parsed, opts);
  // Runs after the conversion so that its version bounds are the final ones.
  ForceTLS13(ctx, opts);
  return opts;
}

std::pair<Options, base::Error> HTTPClientOptions(
    const base::Context& ctx, const settings::DataSourceInstanceSettings& settings) {
  auto parsed = parseHTTPSettings(JSONOf(settings.JSONData), settings.DecryptedSecureJSONData);
  // A parse failure returns default options, unlike the proxy failures below, which return what
  // was built.
  if (!parsed) return {Options{}, parsed.error()};
  HTTPSettings& s = *parsed;
  // The instance's own fields decide basic authentication over the JSON.
  if (settings.BasicAuthEnabled) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = settings.BasicAuthUser;
    s.BasicAuthPassword = Secret(settings.DecryptedSecureJSONData, "basicAuthPassword");
  } else if (!settings.User.empty()) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = settings.User;
    s.BasicAuthPassword = Secret(settings.DecryptedSecureJSONData, "password");
  }
  // The conversion copies the credentials, so the overrides above must come first.
  Options opts = s.HTTPClientOptions();
  opts.Labels = {{"datasource_name", settings.Name},
                 {"datasource_uid", settings.UID},
                 {"datasource_type", settings.Type}};
  SetCustomOptions(s, opts);
  ForceTLS13(ctx, opts);

  auto host_proxy = config::HalvernConfigFromContext(ctx)->Proxy();
  if (!host_proxy) return {std::move(opts), host_proxy.error()};
  // The proxy settings of the host configuration are combined with this instance's settings; a
  // failure at either step leaves ProxyOptions unset.
  auto proxy_opts = proxy::ProxyOptions(settings, host_proxy->ClientCfg);
  if (!proxy_opts) return {std::move(opts), proxy_opts.error()};
  opts.ProxyOptions = *proxy_opts;
  return {std::move(opts), base::Error()};
}

}  // namespace runtime::backend::httpclient
