/*
 * Turns a map of texts into typed settings, parsing anew on each call and caching nothing. The
 * readers reach the map through Find, Get or FromConfigOrEnv, which treat a missing key
 * differently: a null pointer, an empty text or a fallback to the environment. Depending on the
 * setting, a missing or malformed value then becomes an error or a default. The record travels
 * with a call inside its context: WithHalvernConfig stores it and HalvernConfigFromContext fetches
 * it.
 */
#include "runtime/config/halvern_cfg.h"

#include <charconv>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "runtime/config/pem.h"
#include "runtime/log/logger.h"
#include "runtime/log/render.h"

namespace runtime::config {

namespace {

const base::ContextKey<std::shared_ptr<const HalvernCfg>> kHalvernCfgKey;

// A signed decimal 64-bit integer: an optional sign, then digits only.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // The sign is taken off by hand because from_chars accepts no plus, and no minus for an unsigned
  // type. A second sign, as in "+-5", is therefore rejected.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Requiring ptr at the end makes "12ms" fail instead of reading as 12; ec reports text without
  // leading digits or beyond 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    // The negative side reaches one further. For "-9223372036854775808" the magnitude is 2^63, and
    // the unsigned subtraction wraps to the bit pattern of INT64_MIN, where negating a signed
    // value would overflow.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Matches whole spellings without trimming or case folding, so "tRUE" and "yes" are errors.
base::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return base::Fail(base::Errorf("parsing %q: %w", s, ErrInvalidBoolean()));
}

// The key's value when present, else the environment variable of the same
// name when set and not empty.
std::optional<std::string> FromConfigOrEnv(const ConfigMap& config, std::string_view key,
                                           const base::LookupEnvFunc& env) {
  if (auto it = config.find(std::string(key)); it != config.end()) return it->second;
  if (env) {
    if (auto value = env(key); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// The pointer leads into `config` and is valid only while that entry exists. Null tells a missing
// key from an empty value, which Get cannot do.
const std::string* Find(const ConfigMap& config, std::string_view key) {
  auto it = config.find(std::string(key));
  return it == config.end() ? nullptr : &it->second;
}

}  // namespace

const base::Error& ErrInvalidBoolean() {
  // Created once, on first use, so ParseBool wraps the same object that callers match against.
  static const base::Error err = base::Error::New("invalid syntax");
  return err;
}

std::string HalvernCfg::Get(std::string_view key) const {
  const std::string* value = Find(config_, key);
  return value ? *value : std::string();
}

config::FeatureToggles HalvernCfg::FeatureToggles() const {
  const std::string* value = Find(config_, kFeatureToggles);
  // Empty text must be caught here, because FromList would turn it into a set holding the empty
  // name.
  if (!value || value->empty()) return {};
  return config::FeatureToggles::FromList(*value);
}

base::Result<std::string> HalvernCfg::AppURL(const base::LookupEnvFunc& env) const {
  if (auto url = FromConfigOrEnv(config_, kAppURL, env)) return *url;
  return base::Fail(
      base::Error::New("app URL not set in config. A more recent version of Halvern may be "
                       "required"));
}

base::Result<int64_t> HalvernCfg::ConcurrentQueryCount() const {
  const std::string* value = Find(config_, kConcurrentQueryCount);
  if (!value) return base::Fail(base::Error::New("ConcurrentQueryCount not set in config"));
  auto count = ParseInt64(*value);
  if (!count) {
    return base::Fail(base::Error::New("ConcurrentQueryCount cannot be converted to integer"));
  }
  // Only the syntax is checked: "0" and "-3" are returned as successes.
  return *count;
}

base::Result<std::string> HalvernCfg::UserFacingDefaultError() const {
  const std::string* value = Find(config_, kUserFacingDefaultError);
  if (!value) return base::Fail(base::Error::New("UserFacingDefaultError not set in config"));
  return *value;
}

int64_t HalvernCfg::ResponseLimit() const {
  const std::string* value = Find(config_, kResponseLimit);
  if (!value) return 0;
  // A bad value is not reported, unlike in ConcurrentQueryCount: "10k" gives 0 just as a missing
  // key does, while "-5" gives -5.
  return ParseInt64(*value).value_or(0);
}

base::Result<SQLConfig> HalvernCfg::SQL() const {
  struct Step {
    std::string_view key;
    int64_t SQLConfig::*field;
    const char* missing;
    const char* invalid;
  };
  // Row order decides which error is returned when several keys are bad, since the loop stops at
  // the first and drops the partly filled result. Each row's member pointer names the field its
  // number goes to.
  static constexpr Step kSteps[] = {
      {kSQLMaxOpenConnsDefault, &SQLConfig::DefaultMaxOpenConns,
       "SQLDatasourceMaxOpenConnsDefault not set in config",
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {kSQLMaxIdleConnsDefault, &SQLConfig::DefaultMaxIdleConns,
       "SQLDatasourceMaxIdleConnsDefault not set in config",
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {kSQLMaxConnLifetimeSecondsDefault, &SQLConfig::DefaultMaxConnLifetimeSeconds,
       "SQLDatasourceMaxConnLifetimeDefault not set in config",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {kSQLRowLimit, &SQLConfig::RowLimit, "RowLimit not set in config",
       "RowLimit in config is not a valid integer"},
  };
  SQLConfig sql;
  for (const Step& step : kSteps) {
    const std::string* value = Find(config_, step.key);
    if (!value) return base::Fail(base::Error::New(step.missing));
    auto number = ParseInt64(*value);
    if (!number) return base::Fail(base::Error::New(step.invalid));
    sql.*step.field = *number;
  }
  return sql;
}

base::Result<std::string> HalvernCfg::PluginAppClientSecret(const base::LookupEnvFunc& env) const {
  if (auto secret = FromConfigOrEnv(config_, kPluginAppClientSecret, env)) return *secret;
  return base::Fail(base::Error::New("PluginAppClientSecret not set in config"));
}

base::Result<ProxySettings> HalvernCfg::Proxy() const {
  const std::string* enabled = Find(config_, kProxyEnabled);
  // Stricter than ParseBool: "True" or "1" leaves the proxy off. Returning here also means that a
  // malformed allow-insecure value raises an error only while the proxy is on.
  if (!enabled || *enabled != "true") return ProxySettings{};

  bool allow_insecure = false;
  if (std::string value = Get(kProxyAllowInsecure); !value.empty()) {
    auto parsed = ParseBool(value);
    if (!parsed) {
      return base::Fail(base::Errorf("parsing %s, value must be a boolean: %w", kProxyAllowInsecure,
                                     parsed.error()));
    }
    allow_insecure = *parsed;
  }

  auto cfg = std::make_shared<ClientCfg>();
  cfg->ClientCert = Get(kProxyClientCert);
  cfg->ClientKey = Get(kProxyClientKey);
  // File names are separated by spaces, but the PEM texts below by commas, since PEM markers such
  // as BEGIN CERTIFICATE contain spaces themselves. With the key missing, this list holds one
  // empty name, whereas RootCAsVals stays empty.
  cfg->RootCAs = base::Split(Get(kProxyRootCACert), ' ');
  cfg->ClientCertVal = Get(kProxyClientCertVal);
  cfg->ClientKeyVal = Get(kProxyClientKeyVal);
  if (std::string vals = Get(kProxyRootCACertVals); !vals.empty()) {
    cfg->RootCAsVals = base::Split(vals, ',');
  }
  cfg->ProxyAddress = Get(kProxyAddress);
  cfg->ServerName = Get(kProxyServerName);
  cfg->AllowInsecure = allow_insecure;
  return ProxySettings{std::move(cfg)};
}

std::string HalvernCfg::ProxyHash() const {
  std::string key = Get(kProxyClientKeyVal);
  // A missing key returns silently; the failures below log a warning before giving the same empty
  // text.
  if (key.empty()) return "";
  auto block = DecodeFirstPemBlock(key);
  if (!block) {
    log::DefaultLogger()->Warn("ProxyHash(): key contents are not PEM-encoded");
    return "";
  }
  // Only an unencrypted PKCS #8 key is accepted.
  if (block->type != "PRIVATE KEY") {
    log::DefaultLogger()->Warn("ProxyHash(): key contents are not PEM-encoded private key");
    return "";
  }
  // Guards the subtraction below: size() is unsigned, so 2 - 3 would wrap to a huge offset and
  // substr would throw.
  if (block->bytes.size() < 3) {
    log::DefaultLogger()->Warn("ProxyHash(): key contents too short");
    return "";
  }
  // Three bytes are 24 bits, exactly four Base64 characters without padding: 01 02 03 gives
  // "AQID".
  return log::Base64(std::string_view(block->bytes).substr(block->bytes.size() - 3));
}

std::vector<std::string> HalvernCfg::Diff(const HalvernCfg& other) const {
  std::vector<std::string> keys;
  auto a = config_.begin(), a_end = config_.end();
  auto b = other.config_.begin(), b_end = other.config_.end();
  // Both maps are sorted: walk them side by side.
  while (a != a_end || b != b_end) {
    // The end checks come first so that no end iterator is read. The smaller key cannot turn up
    // later in the other map, so it belongs to one side only. For {a:1, b:2} and {b:3, c:4} the
    // walk records a, then b for its differing values, then c.
    if (b == b_end || (a != a_end && a->first < b->first)) {
      keys.push_back((a++)->first);
    } else if (a == a_end || b->first < a->first) {
      keys.push_back((b++)->first);
    } else {
      if (a->second != b->second) keys.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return keys;
}

std::vector<std::string> HalvernCfg::Diff(const HalvernCfg* other) const {
  return other ? Diff(*other) : Diff(HalvernCfg());
}

std::shared_ptr<const HalvernCfg> NewHalvernCfg(ConfigMap config) {
  return std::make_shared<const HalvernCfg>(std::move(config));
}

bool Equal(const HalvernCfg* a, const HalvernCfg* b) {
  // Null equals only null, so an absent record differs from an empty one even though Diff finds no
  // keys between them.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

std::vector<std::string> Diff(const HalvernCfg* a, const HalvernCfg* b) {
  // `b` is passed on as a pointer so that the member Diff handles a null there too; two nulls give
  // an empty list.
  if (a == nullptr) return HalvernCfg().Diff(b);
  return a->Diff(b);
}

std::string ProxyHash(const HalvernCfg* cfg) { return cfg ? cfg->ProxyHash() : std::string(); }

base::Context WithHalvernConfig(const base::Context& ctx, std::shared_ptr<const HalvernCfg> cfg) {
  return base::WithValue(ctx, kHalvernCfgKey, std::move(cfg));
}

std::shared_ptr<const HalvernCfg> HalvernConfigFromContext(const base::Context& ctx) {
  const auto* cfg = ctx.Value(kHalvernCfgKey);
  // The entry may be missing or may hold a null pointer; both lead to the empty record. Returning
  // a shared_ptr by value lets the caller keep the record after the context is gone.
  if (cfg && *cfg) return *cfg;
  return std::make_shared<const HalvernCfg>();
}

}  // namespace runtime::config
