// The host's configuration as it arrives with every call: a map of keys to
// texts, and the typed readings of the keys the runtime knows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "runtime/config/feature_toggles.h"

namespace runtime::config {

// Keys of the host's configuration map; some are also read from the process
// environment as a fallback.
inline constexpr std::string_view kAppURL = "HV_APP_URL";
// kFeatureToggles: feature_toggles.h.
inline constexpr std::string_view kConcurrentQueryCount = "HV_CONCURRENT_QUERY_COUNT";
inline constexpr std::string_view kUserFacingDefaultError = "HV_USER_FACING_DEFAULT_ERROR";
inline constexpr std::string_view kResponseLimit = "HV_RESPONSE_LIMIT";
inline constexpr std::string_view kSQLRowLimit = "HV_SQL_ROW_LIMIT";
inline constexpr std::string_view kSQLMaxOpenConnsDefault = "HV_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxIdleConnsDefault = "HV_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxConnLifetimeSecondsDefault =
    "HV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr std::string_view kPluginAppClientSecret = "HV_PLUGIN_APP_CLIENT_SECRET";
inline constexpr std::string_view kProxyEnabled = "HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
inline constexpr std::string_view kProxyClientCert = "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
inline constexpr std::string_view kProxyClientKey = "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
inline constexpr std::string_view kProxyRootCACert =
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
inline constexpr std::string_view kProxyClientCertVal =
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
inline constexpr std::string_view kProxyClientKeyVal =
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
inline constexpr std::string_view kProxyRootCACertVals =
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
inline constexpr std::string_view kProxyAddress = "HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
inline constexpr std::string_view kProxyServerName = "HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";
inline constexpr std::string_view kProxyAllowInsecure =
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";

using ConfigMap = std::map<std::string, std::string>;

struct SQLConfig {
  int64_t RowLimit = 0;
  int64_t DefaultMaxOpenConns = 0;
  int64_t DefaultMaxIdleConns = 0;
  int64_t DefaultMaxConnLifetimeSeconds = 0;
};

// Where the secure SOCKS proxy is and how to reach it. The *Cert and *Key
// fields name files; the *Val and *Vals fields hold the PEM text itself.
struct ClientCfg {
  std::string ClientCert;
  std::string ClientKey;
  std::vector<std::string> RootCAs;
  std::string ClientCertVal;
  std::string ClientKeyVal;
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;
  std::string ServerName;
  bool AllowInsecure = false;

  bool operator==(const ClientCfg&) const = default;
};

// The host's proxy settings: no ClientCfg when the host's proxy is off.
struct ProxySettings {
  std::shared_ptr<const config::ClientCfg> ClientCfg;
};

// The error wrapped by a boolean setting that holds none of the accepted
// spellings; match it with base::Is.
const base::Error& ErrInvalidBoolean();

class HalvernCfg {
 public:
  // Behaves as an empty map: every key is missing.
  HalvernCfg() = default;
  explicit HalvernCfg(ConfigMap config) : config_(std::move(config)) {}
  explicit HalvernCfg(std::initializer_list<ConfigMap::value_type> pairs) : config_(pairs) {}

  const ConfigMap& Config() const { return config_; }

  // The value, or the empty string when the key is missing.
  std::string Get(std::string_view key) const;

  // The feature names the host enabled for this call: none when the key is
  // missing or empty.
  config::FeatureToggles FeatureToggles() const;

  // The key's value when present (even if empty), else the environment
  // variable of the same name when set and not empty.
  base::Result<std::string> AppURL() const { return AppURL(base::LookupEnv); }
  base::Result<std::string> AppURL(const base::LookupEnvFunc& env) const;

  base::Result<int64_t> ConcurrentQueryCount() const;
  base::Result<std::string> UserFacingDefaultError() const;

  // 0 when the key is missing or not a number.
  int64_t ResponseLimit() const;

  base::Result<SQLConfig> SQL() const;

  base::Result<std::string> PluginAppClientSecret() const {
    return PluginAppClientSecret(base::LookupEnv);
  }
  base::Result<std::string> PluginAppClientSecret(const base::LookupEnvFunc& env) const;

  // The secure proxy's client settings when the host enabled the proxy with
  // exactly "true"; no settings and no error otherwise.
  base::Result<ProxySettings> Proxy() const;

  // A short fingerprint of the proxy client key: the Base64 text of the last
  // three bytes of its PEM block, or empty when there is no usable key.
  std::string ProxyHash() const;

  bool Equal(const HalvernCfg& other) const { return config_ == other.config_; }
  // A null `other` is an absent record: never equal to this one.
  bool Equal(const HalvernCfg* other) const { return other != nullptr && Equal(*other); }

  // Keys present in only one of the two maps or with different values, in
  // byte order. Against an absent (null) record: every key of this one.
  std::vector<std::string> Diff(const HalvernCfg& other) const;
  std::vector<std::string> Diff(const HalvernCfg* other) const;

 private:
  ConfigMap config_;
};

std::shared_ptr<const HalvernCfg> NewHalvernCfg(ConfigMap config);

// Variants for records that may be absent (null): two absent records are
// equal, an absent one differs from any present one in all that one's keys,
// and an absent record has no proxy key, hence an empty hash.
bool Equal(const HalvernCfg* a, const HalvernCfg* b);
std::vector<std::string> Diff(const HalvernCfg* a, const HalvernCfg* b);
std::string ProxyHash(const HalvernCfg* cfg);

// The call context carrying `cfg` as the host configuration.
base::Context WithHalvernConfig(const base::Context& ctx, std::shared_ptr<const HalvernCfg> cfg);

// The host configuration of the call context; a new empty one when the
// context holds none. Never null.
std::shared_ptr<const HalvernCfg> HalvernConfigFromContext(const base::Context& ctx);

}  // namespace runtime::config
