// The secure SOCKS proxy of data sources: whether an instance uses it, and a
// dialer that opens its outbound connections through the proxy, reached over
// mutually authenticated TLS (or plain TCP where the host allows it).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "platform/http/transport/dialer.h"
#include "platform/http/transport/transport.h"
#include "runtime/backend/settings/settings.h"
#include "runtime/config/halvern_cfg.h"

namespace runtime::backend::proxy {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr Duration kDefaultKeepAlive = std::chrono::seconds(30);

struct AuthOptions {
  std::string Username;
  std::string Password;  // never logged
};

struct TimeoutOptions {
  Duration Timeout = kDefaultTimeout;
  Duration KeepAlive = kDefaultKeepAlive;
};

struct Options {
  bool Enabled = false;
  std::string DatasourceName;
  std::string DatasourceType;
  // SOCKS5 user name and password; none for no authentication.
  std::optional<AuthOptions> Auth;
  // Dial timeout and keep-alive towards the proxy; none for the defaults.
  std::optional<TimeoutOptions> Timeouts;
  // Where the proxy is; none means the process environment, read when a
  // dialer is made.
  std::shared_ptr<const config::ClientCfg> ClientCfg;
};

// The instance's proxy options, or none when it does not use the proxy.
base::Result<std::shared_ptr<const Options>> ProxyOptions(
    const settings::DataSourceInstanceSettings& settings,
    std::shared_ptr<const config::ClientCfg> client_cfg);

// As ProxyOptions, with the host's proxy settings of the call context.
base::Result<std::shared_ptr<const Options>> ProxyOptionsFromContext(
    const base::Context& ctx, const settings::DataSourceInstanceSettings& settings);

class Client {
 public:
  virtual ~Client() = default;
  // Makes `transport` open all its connections through the proxy when it is
  // enabled; leaves it alone otherwise. The shared default transport is
  // refused.
  virtual base::Error ConfigureSecureSocksHTTPProxy(
      platform::http::transport::Transport& transport) = 0;
  virtual base::Result<std::shared_ptr<platform::http::transport::Dialer>>
  NewSecureSocksProxyContextDialer() = 0;
  virtual bool SecureSocksProxyEnabled() const = 0;
};

// The client over `options` (which may be none). `env` supplies the
// environment defaults.
std::shared_ptr<Client> NewClient(std::shared_ptr<const Options> options,
                                  base::LookupEnvFunc env = base::LookupEnv);

// The client of the instance, with the host's proxy settings of the call
// context.
base::Result<std::shared_ptr<Client>> ProxyClient(
    const base::Context& ctx, const settings::DataSourceInstanceSettings& settings);

// The proxy settings of the process environment; none when the proxy is
// switched off there or its settings are incomplete or unreadable.
std::shared_ptr<const config::ClientCfg> ClientCfgFromEnv(const base::LookupEnvFunc& env);

// The metric code of a dial's error: "0" for none, a SOCKS reply code or
// one of the error kinds; "dial_error" for errors that are not network
// operation errors.
std::string DialErrorCode(const base::Error& err);

// The dialer that measures and labels every dial of `inner`.
std::shared_ptr<platform::http::transport::ContextDialer> NewInstrumentedSocksDialer(
    std::string datasource_name, std::string datasource_type,
    std::shared_ptr<platform::http::transport::ContextDialer> inner);

}  // namespace runtime::backend::proxy
