#include "platform/aws/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "platform/aws/credential_sources.h"

namespace platform::aws {

namespace {

// The service identifiers of every client in this folder; their endpoint
// override keys are looked up at load time.
constexpr std::array<std::string_view, 12> kKnownServiceIDs = {
    "amp",
    "Elasticsearch Service",
    "Athena",
    "Redshift",
    "Redshift Serverless",
    "IoTTwinMaker",
    "OpenSearchServerless",
    "OAM",
    "Organizations",
    "STS",
    "SSO",
    "SSO OIDC",
};

std::optional<std::string> NonEmpty(const base::LookupEnvFunc& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string HomeDir(const base::LookupEnvFunc& env) {
  if (auto home = NonEmpty(env, "HOME")) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

std::string ExpandHome(std::string path, const std::string& home) {
  if (path == "~" || base::HasPrefix(path, "~/")) return home + path.substr(1);
  return path;
}

// The file's text, nullopt when it does not exist, an error when it cannot
// be read.
base::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return base::Fail(
        base::Errorf("failed to read shared config file %s: %s", path, std::strerror(err)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(
          base::Errorf("failed to read shared config file %s: %s", path, std::strerror(errno)));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

base::Result<std::optional<IniFile>> LoadIni(const std::string& path) {
  auto read = ReadOptionalFile(path);
  if (!read) return base::Fail(read.error());
  const std::optional<std::string>& text = *read;
  if (!text) return std::optional<IniFile>();
  auto parsed = ParseIni(*text, path);
  if (!parsed) return base::Fail(parsed.error());
  return std::optional<IniFile>(std::move(*parsed));
}

bool IsTrue(std::string_view v) { return base::ToLower(base::TrimSpace(v)) == "true"; }

// A boolean setting: the environment variable when it is set and not empty,
// else the profile's key. Anything but "true" or "false" (any case) is an
// error rather than a silent "false".
base::Result<bool> BoolSetting(const base::LookupEnvFunc& env, std::string_view var,
                               const std::optional<std::string>& profile_value,
                               std::string_view key, std::string_view profile) {
  std::optional<std::string> raw = NonEmpty(env, var);
  bool from_env = raw.has_value();
  if (!raw) raw = profile_value;
  if (!raw) return false;
  std::string v = base::ToLower(base::TrimSpace(*raw));
  if (v == "true") return true;
  if (v == "false") return false;
  if (from_env) {
    return base::Fail(base::Errorf(
        "invalid value for environment variable %s %q: want true or false", var, *raw));
  }
  return base::Fail(base::Errorf("invalid value for %s %q in profile %s: want true or false", key,
                                 *raw, profile));
}
// The default chain, telling the observer once which provider produced the
// first credentials.
class ReportingProvider : public CredentialsProvider {
 public:
  ReportingProvider(CredentialsProviderPtr chain, std::shared_ptr<CallObserver> observer,
                    std::string region, std::string profile)
      : chain_(std::move(chain)),
        observer_(std::move(observer)),
        region_(std::move(region)),
        profile_(std::move(profile)) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    auto got = chain_->Retrieve(ctx);
    if (got && !reported_.exchange(true))
      observer_->OnDefaultCredentials(got->Source, region_, profile_);
    return got;
  }

 private:
  CredentialsProviderPtr chain_;
  std::shared_ptr<CallObserver> observer_;
  std::string region_, profile_;
  std::atomic<bool> reported_{false};
};

}  // namespace

std::string ServiceEnvKey(std::string_view service_id) {
  std::string out;
  for (char c : service_id) {
    if (c == ' ' || c == '-') {
      out.push_back('_');
    } else {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

base::Result<Config> LoadDefaultConfig(const LoadOptions& options) {
  base::LookupEnvFunc env = options.Env ? options.Env : base::LookupEnvFunc(&base::LookupEnv);
  Config cfg;
  cfg.HTTPClient = options.HTTPClient ? options.HTTPClient : SharedHttpClient();

  std::string home = HomeDir(env);
  std::string config_path = NonEmpty(env, "AWS_CONFIG_FILE").value_or(home + "/.aws/config");
  std::string credentials_path =
      NonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  config_path = ExpandHome(config_path, home);
  credentials_path = ExpandHome(credentials_path, home);

  auto config_file = LoadIni(config_path);
  if (!config_file) return base::Fail(config_file.error());
  auto credentials_file = LoadIni(credentials_path);
  if (!credentials_file) return base::Fail(credentials_file.error());
  auto shared = std::make_shared<SharedConfig>(MergeSharedFiles(*config_file, *credentials_file));
  shared->config_path = config_path;
  shared->credentials_path = credentials_path;
  shared->home_dir = home;

  std::optional<std::string> named_profile = NonEmpty(env, "AWS_PROFILE");
  if (!named_profile) named_profile = NonEmpty(env, "AWS_DEFAULT_PROFILE");
  cfg.Profile = named_profile.value_or("default");
  if (named_profile && shared->Profile(*named_profile) == nullptr) {
    return base::Fail(base::Errorf("failed to get shared config profile, %s", *named_profile));
  }
  auto profile_value = [&](std::string_view key) { return shared->Get(cfg.Profile, key); };

  if (auto r = NonEmpty(env, "AWS_REGION")) {
    cfg.Region = *r;
  } else if (auto r = NonEmpty(env, "AWS_DEFAULT_REGION")) {
    cfg.Region = *r;
  } else if (auto r = profile_value("region")) {
    cfg.Region = *r;
  }

  if (auto bundle = NonEmpty(env, "AWS_CA_BUNDLE")) {
    cfg.CABundle = ExpandHome(*bundle, home);
  } else if (auto bundle = profile_value("ca_bundle"); bundle && !bundle->empty()) {
    cfg.CABundle = ExpandHome(*bundle, home);
  }

  std::optional<std::string> attempts = NonEmpty(env, "AWS_MAX_ATTEMPTS");
  if (!attempts) attempts = profile_value("max_attempts");
  if (attempts && !attempts->empty()) {
    char* end = nullptr;
    long n = std::strtol(attempts->c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || n < 1 || n > 100) {
      return base::Fail(
          base::Errorf("invalid max_attempts %q: want a whole number from 1", *attempts));
    }
    cfg.Retry.MaxAttempts = static_cast<int>(n);
  }

  auto fips = BoolSetting(env, "AWS_USE_FIPS_ENDPOINT", profile_value("use_fips_endpoint"),
                          "use_fips_endpoint", cfg.Profile);
  if (!fips) return base::Fail(fips.error());
  cfg.UseFIPSEndpoint = *fips;
  auto dualstack =
      BoolSetting(env, "AWS_USE_DUALSTACK_ENDPOINT", profile_value("use_dualstack_endpoint"),
                  "use_dualstack_endpoint", cfg.Profile);
  if (!dualstack) return base::Fail(dualstack.error());
  cfg.UseDualStackEndpoint = *dualstack;

  std::optional<std::string> sts_mode = NonEmpty(env, "AWS_STS_REGIONAL_ENDPOINTS");
  if (!sts_mode) sts_mode = profile_value("sts_regional_endpoints");
  if (sts_mode && !sts_mode->empty()) {
    std::string mode = base::ToLower(base::TrimSpace(*sts_mode));
    if (mode != "legacy" && mode != "regional") {
      return base::Fail(base::Errorf(
          "invalid sts_regional_endpoints %q: want \"legacy\" or \"regional\"", *sts_mode));
    }
    cfg.STSLegacyGlobalEndpoint = mode == "legacy";
  }
  std::optional<std::string> mode = NonEmpty(env, "AWS_RETRY_MODE");
  if (!mode) mode = profile_value("retry_mode");
  if (mode && !mode->empty()) {
    std::string m = base::ToLower(base::TrimSpace(*mode));
    // "legacy" is what older SDKs did by default; they retry as standard does.
    if (m == "standard" || m == "legacy") {
      cfg.Retry.Mode = RetryMode::kStandard;
    } else if (m == "adaptive") {
      cfg.Retry.Mode = RetryMode::kAdaptive;
    } else {
      return base::Fail(base::Errorf("invalid retry_mode %q: want standard or adaptive", *mode));
    }
  }
  cfg.TimeOffset = std::make_shared<ClockOffset>();
  cfg.Quotas = std::make_shared<RetryQuotas>();
  if (cfg.Retry.Mode == RetryMode::kAdaptive) {
    cfg.RateLimiters = std::make_shared<AdaptiveRateLimiters>();
  }
  cfg.Observer = options.Observer;
  cfg.Warnings = options.Warnings;

  // Endpoint overrides, by the SDKs' precedence: the service's variable, the
  // global variable, the service's entry in the profile's services section,
  // the profile's endpoint_url.
  bool ignore = IsTrue(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS").value_or(""));
  if (!env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    ignore = IsTrue(profile_value("ignore_configured_endpoint_urls").value_or(""));
  }
  if (!ignore) {
    std::optional<std::string> global_env = NonEmpty(env, "AWS_ENDPOINT_URL");
    const IniSection* services = nullptr;
    if (auto name = profile_value("services")) {
      auto it = shared->services.find(*name);
      if (it != shared->services.end()) services = &it->second;
    }
    for (std::string_view id : kKnownServiceIDs) {
      std::string key = ServiceEnvKey(id);
      if (auto v = NonEmpty(env, "AWS_ENDPOINT_URL_" + key)) {
        cfg.ServiceEndpoints[key] = *v;
      } else if (!global_env && services != nullptr) {
        auto it = services->find(base::ToLower(key) + ".endpoint_url");
        if (it != services->end() && !it->second.empty()) cfg.ServiceEndpoints[key] = it->second;
      }
    }
    if (global_env) {
      cfg.BaseEndpoint = *global_env;
    } else if (auto v = profile_value("endpoint_url")) {
      cfg.BaseEndpoint = *v;
    }
  }

  cfg.Shared = std::move(shared);
  auto chain = NewDefaultCredentialsChain(cfg, env);
  if (!chain) return base::Fail(chain.error());
  CredentialsProviderPtr provider = std::move(*chain);
  if (cfg.Observer) {
    provider = std::make_shared<ReportingProvider>(std::move(provider), cfg.Observer, cfg.Region,
                                                   cfg.Profile);
  }
  cfg.Credentials = NewCredentialsCache(std::move(provider));
  return cfg;
}

}  // namespace platform::aws
