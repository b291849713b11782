/*
 * Turns a data source's settings into proxy options and, from those, into a dialer that tunnels
 * connections through a SOCKS5 proxy and times them. ProxyOptions yields null for an instance that
 * does not use the proxy, and NewClient accepts that null as a disabled client. A dialer is built
 * from the inside out: TCP or TLS towards the proxy, the SOCKS5 handshake on top, then the
 * instrumentation, which labels the outcome through DialErrorCode. Where the options carry no
 * ClientCfg, the environment is read each time a dialer is made.
 */
#include "runtime/backend/proxy/proxy.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "runtime/backend/proxy/metrics.h"
#include "runtime/backend/proxy/socks5.h"
#include "runtime/backend/proxy/tls_dialer.h"
#include "runtime/log/logger.h"
#include "runtime/status/error_with_source.h"
#include "runtime/status/net_error.h"

namespace runtime::backend::proxy {

namespace {

using platform::http::transport::Conn;
using platform::http::transport::ContextDialer;

// The spellings of a true and a false boolean in the environment.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  // Other spellings, such as "yes" or "tRUE", give none, which ClientCfgFromEnv takes as off for
  // either switch.
  return std::nullopt;
}

// Seconds from a JSON value: the default when absent, the number with its
// fraction cut off, 0 for any other JSON type.
Duration Seconds(const nlohmann::json& obj, const char* key, Duration fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_number()) return Duration::zero();
  // 2.9 becomes 2 s. The bounds are tested before the cast, since 64-bit nanoseconds hold only
  // about 9.22e9 seconds and a larger count would overflow.
  double secs = std::trunc(it->get<double>());
  // Beyond what a duration holds: the largest one of that sign.
  constexpr double kMaxSecs = 9.2e9;
  if (!(secs < kMaxSecs)) return Duration::max();
  if (!(secs > -kMaxSecs)) return Duration::min();
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

// A file that cannot be opened gives none, an empty one an empty string: inserting nothing sets
// the failure flag of out, while in is the stream tested.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

class InstrumentedSocksDialer final : public ContextDialer {
 public:
  InstrumentedSocksDialer(std::string name, std::string type, std::shared_ptr<ContextDialer> inner)
      : datasource_name_(std::move(name)),
        datasource_type_(std::move(type)),
        inner_(std::move(inner)) {}

  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) override {
    auto logger = log::DefaultLogger();
    // A call already over is turned away before the clock starts, so it is neither dialled nor
    // recorded in the histogram, and its error is not marked as downstream.
    if (ctx.Done()) {
      logger->Debug("context cancelled or deadline exceeded, returning context error");
      return base::Fail(ctx.Err());
    }
    auto start = base::Clock::now();
    auto conn = inner_->DialContext(ctx, network, address);
    std::string code = "0";
    base::Error err;
    if (!conn) {
      err = conn.error();
      code = DialErrorCode(err);
      if (base::As<status::NetOpError>(err) != nullptr) {
        logger->Error("received opErr from dialer",
                      {"network", network, "addr", address, "opErr", err, "code", code});
      } else {
        logger->Error("received err from dialer",
                      {"network", network, "addr", address, "err", err});
      }
      err = status::DownstreamError(err);
    }
    std::chrono::duration<double> elapsed = base::Clock::now() - start;
    // Reached by successes and failures alike; a success is recorded with code "0". The values
    // must follow the order of the family's labels.
    SecureSocksRequestsDuration()
        .WithLabelValues(code, datasource_name_, datasource_type_)
        .Observe(elapsed.count());
    if (err) return base::Fail(err);
    return std::move(*conn);
  }

 private:
  std::string datasource_name_;
  std::string datasource_type_;
  std::shared_ptr<ContextDialer> inner_;
};

class CfgProxyWrapper final : public Client {
 public:
  CfgProxyWrapper(std::shared_ptr<const Options> options, base::LookupEnvFunc env)
      : options_(std::move(options)), env_(std::move(env)) {}

  base::Error ConfigureSecureSocksHTTPProxy(
      platform::http::transport::Transport& transport) override {
    // Checked first, so with the proxy off even the shared transport is accepted and left
    // unchanged.
    if (!SecureSocksProxyEnabled()) return {};
    if (transport.IsShared()) {
      return base::Error::New(
          "cannot configure the secure socks proxy on the shared default transport: use a "
          "transport of your own");
    }
    auto dialer = NewSecureSocksProxyContextDialer();
    if (!dialer) return dialer.error();
    // The factory method returns the plain Dialer type, while the transport needs a ContextDialer.
    // The transport is changed only after the steps that can fail.
    auto context_dialer = std::dynamic_pointer_cast<ContextDialer>(*dialer);
    if (!context_dialer) {
      return base::Error::New("unable to cast socks proxy dialer to context proxy dialer");
    }
    transport.SetDialContext(std::move(context_dialer));
    return {};
  }

  base::Result<std::shared_ptr<platform::http::transport::Dialer>>
  NewSecureSocksProxyContextDialer() override {
    if (!options_) return base::Fail(base::Error::New("proxy not enabled"));
    // Works on a copy, because defaults are filled in below while options_ is const and may be
    // shared with other holders.
    Options opts = *options_;
    if (!opts.Timeouts) opts.Timeouts = TimeoutOptions{};
    if (!opts.ClientCfg) opts.ClientCfg = ClientCfgFromEnv(env_);
    if (!opts.Enabled || !opts.ClientCfg) return base::Fail(base::Error::New("proxy not enabled"));

    const auto& cfg = *opts.ClientCfg;
    std::shared_ptr<ContextDialer> forward;
    if (cfg.AllowInsecure) {
      forward = std::make_shared<platform::http::transport::TCPDialer>(
          platform::http::transport::TCPDialOptions{.timeout = opts.Timeouts->Timeout,
                                                    .keep_alive = opts.Timeouts->KeepAlive});
    } else {
      auto tls = NewTLSDialer(
          cfg, {.timeout = opts.Timeouts->Timeout, .keep_alive = opts.Timeouts->KeepAlive});
      if (!tls) return base::Fail(base::Errorf("instantiating tls dialer: %w", tls.error()));
      forward = *tls;
    }
    std::optional<Socks5Auth> auth;
    if (opts.Auth) auth = Socks5Auth{opts.Auth->Username, opts.Auth->Password};
    // The timeout serves twice: for the forward dialer's connection to the proxy, and again,
    // counted afresh, for the SOCKS5 exchange that follows.
    auto socks = std::make_shared<Socks5Dialer>("tcp", cfg.ProxyAddress, std::move(forward),
                                                std::move(auth), opts.Timeouts->Timeout);
    return std::shared_ptr<platform::http::transport::Dialer>(
        NewInstrumentedSocksDialer(opts.DatasourceName, opts.DatasourceType, std::move(socks)));
  }

  bool SecureSocksProxyEnabled() const override {
    // Looks at the options alone; the environment is not consulted here.
    return options_ != nullptr && options_->Enabled && options_->ClientCfg != nullptr;
  }

 private:
  std::shared_ptr<const Options> options_;
  base::LookupEnvFunc env_;
};

}  // namespace

base::Result<std::shared_ptr<const Options>> ProxyOptions(
    const settings::DataSourceInstanceSettings& settings,
    std::shared_ptr<const config::ClientCfg> client_cfg) {
  nlohmann::json obj = nlohmann::json::object();
  // Empty settings count as an empty object, so the proxy is not used. Text that parses to
  // something else, such as an array, is an error.
  if (!settings.JSONData.empty()) {
    try {
      obj = nlohmann::json::parse(settings.JSONData);
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(base::Error::New(e.what()));
    }
    if (!obj.is_object()) {
      return base::Fail(base::Errorf("json: cannot unmarshal %s into a settings object",
                                     std::string(obj.type_name())));
    }
  }
  auto enabled = obj.find("enableSecureSocksProxy");
  // Only a JSON true turns the proxy on; a missing key, false or the string "true" gives null
  // options without an error.
  if (enabled == obj.end() || !enabled->is_boolean() || !enabled->get<bool>()) {
    return std::shared_ptr<const Options>();
  }
  auto opts = std::make_shared<Options>();
  opts->Enabled = true;
  opts->DatasourceName = settings.Name;
  opts->DatasourceType = settings.Type;

  // The user name defaults to the instance's UID and the password to empty. The password comes
  // from the decrypted secure data, not from JSONData.
  AuthOptions auth{.Username = settings.UID, .Password = ""};
  if (auto user = obj.find("secureSocksProxyUsername"); user != obj.end() && user->is_string()) {
    auth.Username = user->get<std::string>();
  }
  if (auto pass = settings.DecryptedSecureJSONData.find("secureSocksProxyPassword");
      pass != settings.DecryptedSecureJSONData.end()) {
    auth.Password = pass->second;
  }
  opts->Auth = std::move(auth);
  // A timeout of 0, written so or resulting from a value that is no number, sets no handshake
  // deadline in Socks5Dialer; a missing key gives the default of 30 s.
  opts->Timeouts = TimeoutOptions{.Timeout = Seconds(obj, "timeout", kDefaultTimeout),
                                  .KeepAlive = Seconds(obj, "keepAlive", kDefaultKeepAlive)};
  opts->ClientCfg = std::move(client_cfg);
  return std::shared_ptr<const Options>(std::move(opts));
}

base::Result<std::shared_ptr<const Options>> ProxyOptionsFromContext(
    const base::Context& ctx, const settings::DataSourceInstanceSettings& settings) {
  auto proxy = config::HalvernConfigFromContext(ctx)->Proxy();
  if (!proxy) return base::Fail(proxy.error());
  return ProxyOptions(settings, proxy->ClientCfg);
}

std::shared_ptr<Client> NewClient(std::shared_ptr<const Options> options, base::LookupEnvFunc env) {
  return std::make_shared<CfgProxyWrapper>(std::move(options), std::move(env));
}

base::Result<std::shared_ptr<Client>> ProxyClient(
    const base::Context& ctx, const settings::DataSourceInstanceSettings& settings) {
  auto opts = ProxyOptionsFromContext(ctx, settings);
  if (!opts) return base::Fail(opts.error());
  return NewClient(*opts);
}

std::shared_ptr<const config::ClientCfg> ClientCfgFromEnv(const base::LookupEnvFunc& env) {
  // An unset switch does not turn the proxy off; a set one does when it is false or cannot be
  // parsed.
  if (auto enabled = env(config::kProxyEnabled)) {
    auto on = ParseBool(*enabled);
    if (!on || !*on) return nullptr;
  }
  auto address = env(config::kProxyAddress);
  if (!address) return nullptr;
  auto cfg = std::make_shared<config::ClientCfg>();
  cfg->ProxyAddress = *address;
  // With insecure access allowed, the address alone is enough and the certificate variables are
  // not looked at. A value that cannot be parsed falls through to the TLS settings.
  if (auto insecure = env(config::kProxyAllowInsecure)) {
    if (auto on = ParseBool(*insecure); on && *on) {
      cfg->AllowInsecure = true;
      return cfg;
    }
  }
  auto cert = env(config::kProxyClientCert);
  auto key = env(config::kProxyClientKey);
  auto roots = env(config::kProxyRootCACert);
  auto server_name = env(config::kProxyServerName);
  if (!cert || !key || !roots || !server_name) return nullptr;
  auto cert_val = ReadWholeFile(*cert);
  auto key_val = ReadWholeFile(*key);
  if (!cert_val || !key_val) return nullptr;
  // The variable lists file paths separated by spaces, so a path cannot contain one. A single
  // unreadable file rejects the whole configuration.
  for (const auto& path : base::Split(*roots, ' ')) {
    auto root = ReadWholeFile(path);
    if (!root) return nullptr;
    cfg->RootCAsVals.push_back(std::move(*root));
  }
  cfg->ClientCertVal = std::move(*cert_val);
  cfg->ClientKeyVal = std::move(*key_val);
  cfg->ServerName = *server_name;
  return cfg;
}

std::string DialErrorCode(const base::Error& err) {
  if (!err) return "0";
  if (base::As<status::NetOpError>(err) == nullptr) return "dial_error";
  const std::string& text = err.Message();
  // These phrases repeat the texts of Socks5ReplyText, so a change there must be made here too. A
  // message ending in "host unreachable" gives "4". The search covers the whole message of a
  // network operation error, whichever step of the dial produced it.
  static constexpr std::pair<std::string_view, std::string_view> kReplies[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"},
  };
  for (const auto& [needle, code] : kReplies) {
    if (text.find(needle) != std::string::npos) return std::string(code);
  }
  // Compared as suffixes, because Socks5Dialer puts the cause at the end of its message.
  if (base::HasSuffix(text, "EOF")) return "eof_error";
  if (base::HasSuffix(text, "i/o timeout")) return "io_timeout_error";
  if (base::HasSuffix(text, "context canceled") ||
      base::HasSuffix(text, "operation was canceled")) {
    return "context_canceled_error";
  }
  static constexpr std::string_view kUnknown = "unknown code: ";
  // Takes the digits after the phrase: "unknown code: 42" gives "42". An occurrence without digits
  // is skipped and the search goes on behind it.
  for (size_t at = text.find(kUnknown); at != std::string::npos; at = text.find(kUnknown, at + 1)) {
    size_t begin = at + kUnknown.size();
    size_t end = begin;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > begin) return text.substr(begin, end - begin);
  }
  // Handshake failures without a reply code end here, such as "no acceptable authentication
  // methods".
  return "socks_unknown_error";
}

std::shared_ptr<ContextDialer> NewInstrumentedSocksDialer(std::string datasource_name,
                                                          std::string datasource_type,
                                                          std::shared_ptr<ContextDialer> inner) {
  return std::make_shared<InstrumentedSocksDialer>(std::move(datasource_name),
                                                   std::move(datasource_type), std::move(inner));
}

}  // namespace runtime::backend::proxy
