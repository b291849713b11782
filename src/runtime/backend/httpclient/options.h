// Outbound HTTP client options of app and data-source instances: the
// well-known keys of their plain JSON settings and decrypted secrets, read
// into the options record an HTTP client builder takes.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/header.h"
#include "runtime/backend/proxy/proxy.h"
#include "runtime/backend/settings/settings.h"

namespace runtime::backend::httpclient {

using Duration = std::chrono::nanoseconds;

// TLS protocol version numbers as they go on the wire.
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// The feature toggle that makes outbound clients speak TLS 1.3 only.
inline constexpr std::string_view kForceTLS13Toggle = "pluginsForceTls13";

struct TimeoutOptions {
  Duration Timeout{};
  Duration DialTimeout{};
  Duration KeepAlive{};
  Duration TLSHandshakeTimeout{};
  Duration ExpectContinueTimeout{};
  int64_t MaxConnsPerHost = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  Duration IdleConnTimeout{};

  bool operator==(const TimeoutOptions&) const = default;
};

struct BasicAuthOptions {
  std::string User;
  std::string Password;  // never logged

  bool operator==(const BasicAuthOptions&) const = default;
};

struct TLSOptions {
  std::string CACertificate;
  std::string ClientCertificate;
  std::string ClientKey;  // never logged
  bool InsecureSkipVerify = false;
  std::string ServerName;
  // 0 leaves the version to the client's default.
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;

  bool operator==(const TLSOptions&) const = default;
};

struct SigV4Config {
  std::string AuthType;
  std::string Profile;
  std::string Service;
  std::string AccessKey;
  std::string SecretKey;     // never logged
  std::string SessionToken;  // never logged
  std::string AssumeRoleARN;
  std::string ExternalID;
  std::string Region;

  bool operator==(const SigV4Config&) const = default;
};

struct Options;

// A step of a client's request pipeline; this program builds no clients, so
// the record only carries what a builder would be given.
struct Middleware {
  std::string Name;
  std::function<void()> Apply;
};

struct Options {
  std::optional<TimeoutOptions> Timeouts;
  std::optional<BasicAuthOptions> BasicAuth;
  std::optional<TLSOptions> TLS;
  std::optional<SigV4Config> SigV4;
  // Data sources only, when the secure proxy is enabled.
  std::shared_ptr<const proxy::Options> ProxyOptions;
  platform::http::Header Header;
  std::map<std::string, std::any> CustomOptions;
  std::map<std::string, std::string> Labels;
  std::vector<Middleware> Middlewares;
  std::function<void(Options&)> ConfigureMiddleware;
  std::function<void(Options&)> ConfigureClient;
  std::function<void(Options&)> ConfigureTransport;
  std::function<void(Options&)> ConfigureTLSConfig;
  bool ForwardHTTPHeaders = false;
};

// The custom option keys of the parsed plain settings (an nlohmann::json
// object) and of the secrets (a std::map<std::string, std::string>).
inline constexpr std::string_view kHalvernDataOption = "halvernData";
inline constexpr std::string_view kHalvernSecureDataOption = "halvernSecureData";

struct HTTPSettings {
  std::string Access = "proxy";
  std::string URL;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  platform::http::Header Header;

  Duration Timeout{};
  Duration DialTimeout{};
  Duration KeepAlive{};
  Duration TLSHandshakeTimeout{};
  Duration ExpectContinueTimeout{};
  int64_t MaxConnsPerHost = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  Duration IdleConnTimeout{};

  bool TLSClientAuth = false;
  bool TLSAuthWithCACert = false;
  bool TLSSkipVerify = false;
  std::string TLSServerName;
  std::string TLSCACert;
  std::string TLSClientCert;
  std::string TLSClientKey;

  bool SigV4Auth = false;
  std::string SigV4Region;
  std::string SigV4AssumeRoleARN;
  std::string SigV4AuthType;
  std::string SigV4ExternalID;
  std::string SigV4Profile;
  std::string SigV4AccessKey;
  std::string SigV4SecretKey;
  std::string SigV4SessionToken;

  // The whole parsed JSON object; none when there was no JSON.
  std::optional<nlohmann::json> JSONData;
  std::map<std::string, std::string> SecureJSONData;

  Options HTTPClientOptions() const;
};

// Reads the settings out of the JSON object `json` (none or empty: no JSON)
// and the secrets. A JSON text that is not an object is an error.
base::Result<HTTPSettings> parseHTTPSettings(std::optional<std::string_view> json,
                                             const std::map<std::string, std::string>& secrets);

// The options of an app instance.
base::Result<Options> HTTPClientOptions(const base::Context& ctx,
                                        const settings::AppInstanceSettings& settings);

// The options of a data-source instance: basic authentication from the
// instance's own fields, its labels and its proxy options. On a proxy
// error, the options built so far come with it, hence a pair rather than a
// Result.
std::pair<Options, base::Error> HTTPClientOptions(
    const base::Context& ctx, const settings::DataSourceInstanceSettings& settings);

}  // namespace runtime::backend::httpclient
