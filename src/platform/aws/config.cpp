/*
 * Builds the Config that service clients start from, out of environment variables and the shared
 * config and credentials files. LoadDefaultConfig loads the files, picks the profile, applies the
 * kSettings table, adds the endpoint overrides and finally creates the credentials chain. The
 * order matters, because each step reads what earlier ones put into the configuration, the profile
 * name above all. Environment values generally win over the profile, and an empty variable mostly
 * counts as unset. Missing files are accepted, while unreadable or malformed ones fail the load.
 */
#include "platform/aws/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/etc_files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "platform/aws/athena.h"
#include "platform/aws/credential_sources.h"
#include "platform/aws/elasticsearch.h"
#include "platform/aws/oam.h"
#include "platform/aws/opensearchserverless.h"
#include "platform/aws/organizations.h"
#include "platform/aws/prometheus.h"
#include "platform/aws/redshift.h"
#include "platform/aws/redshiftserverless.h"
#include "platform/aws/sso.h"
#include "platform/aws/ssooidc.h"
#include "platform/aws/sts.h"
#include "platform/aws/twinmaker.h"

namespace platform::aws {

namespace {

// The service identifiers of every client in this folder; their endpoint
// override keys are looked up at load time.
constexpr std::array<std::string_view, 12> kKnownServiceIDs = {
    amp::kServiceID,
    elasticsearch::kServiceID,
    athena::kServiceID,
    redshift::kServiceID,
    redshiftserverless::kServiceID,
    twinmaker::kServiceID,
    opensearchserverless::kServiceID,
    oam::kServiceID,
    organizations::kServiceID,
    sts::kServiceID,
    sso::kServiceID,
    ssooidc::kServiceID,
};

// Treats a variable that is set but empty like one that is not set, so that lookup goes on to the
// next source.
std::optional<std::string> NonEmpty(const base::LookupEnvFunc& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string HomeDir(const base::LookupEnvFunc& env) {
  if (auto home = NonEmpty(env, "HOME")) return *home;
  // Without HOME, the user's entry in the passwd file, read directly as Go's
  // user package reads it (never through the C library's name service).
  return base::LookupUserHome(getuid()).value_or("");
}

// Expands only the current user's home: with home "/home/u", "~/ca.pem" becomes "/home/u/ca.pem",
// while "~bob/ca.pem" and paths with a later '~' stay as they are.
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
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    // Other failures, such as missing permission, are errors, so that a configured file is not
    // silently passed over.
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
      // A signal interrupted the read before it delivered data; the read is simply repeated.
      if (errno == EINTR) continue;
      return base::Fail(
          base::Errorf("failed to read shared config file %s: %s", path, std::strerror(errno)));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// Keeps three results apart: a parsed file, a missing file (success holding nullopt), and a file
// that cannot be read or parsed (failure).
base::Result<std::optional<IniFile>> LoadIni(const std::string& path) {
  auto read = ReadOptionalFile(path);
  if (!read) return base::Fail(read.error());
  const std::optional<std::string>& text = *read;
  if (!text) return std::optional<IniFile>();
  auto parsed = ParseIni(*text, path);
  if (!parsed) return base::Fail(parsed.error());
  return std::optional<IniFile>(std::move(*parsed));
}

// Lenient, unlike ParseBool: anything but "true", a typo included, counts as false without an
// error.
bool IsTrue(std::string_view v) { return base::ToLower(base::TrimSpace(v)) == "true"; }

// A setting's text as found: in the first of its environment variables that
// is set and not empty, else under its key in the profile.
struct FoundSetting {
  // Not empty when it comes from a variable, but a profile value is passed on as found, which is
  // why several setters check for empty text.
  std::string text;
  // The variable it was found in; empty when found in the profile.
  std::string_view env_var;
  // Filled in both cases; env_var alone tells where the text came from.
  std::string_view profile_key;
};

// One setting: where it is read from and how its text sets the
// configuration.
struct Setting {
  // In order of precedence; an empty name ends the list.
  std::array<std::string_view, 2> env_vars;
  std::string_view profile_key;
  // Fails for a malformed value; `home` expands paths.
  base::Error (*apply)(Config& cfg, const FoundSetting& found, const std::string& home);
};

// Variables come before the profile, in the order listed: AWS_REGION beats AWS_DEFAULT_REGION,
// which beats the profile's "region". An empty AWS_REGION falls through to the next source.
std::optional<FoundSetting> FindSetting(const Setting& setting, const base::LookupEnvFunc& env,
                                        const SharedConfig& shared, const std::string& profile) {
  for (std::string_view var : setting.env_vars) {
    if (var.empty()) break;
    if (auto v = NonEmpty(env, var)) return FoundSetting{*v, var, setting.profile_key};
  }
  if (auto v = shared.Get(profile, setting.profile_key)) {
    return FoundSetting{*v, {}, setting.profile_key};
  }
  return std::nullopt;
}

// "true" or "false" in any case; anything else is an error rather than a
// silent "false".
base::Result<bool> ParseBool(const FoundSetting& found, std::string_view profile) {
  // Empty text is malformed here too, unlike in the setters that skip it. The error names the
  // variable or the profile key, whichever supplied the text.
  std::string v = base::ToLower(base::TrimSpace(found.text));
  if (v == "true") return true;
  if (v == "false") return false;
  if (!found.env_var.empty()) {
    return base::Fail(
        base::Errorf("invalid value for environment variable %s %q: want true or false",
                     found.env_var, found.text));
  }
  return base::Fail(base::Errorf("invalid value for %s %q in profile %s: want true or false",
                                 found.profile_key, found.text, profile));
}

// Takes the text as it is, without trimming or checking.
base::Error SetRegion(Config& cfg, const FoundSetting& found, const std::string& /*home*/) {
  cfg.Region = found.text;
  return base::Error();
}

base::Error SetCABundle(Config& cfg, const FoundSetting& found, const std::string& home) {
  if (!found.text.empty()) cfg.CABundle = ExpandHome(found.text, home);
  return base::Error();
}

base::Error SetMaxAttempts(Config& cfg, const FoundSetting& found, const std::string& /*home*/) {
  if (found.text.empty()) return base::Error();
  char* end = nullptr;
  long n = std::strtol(found.text.c_str(), &end, 10);
  // *end must be the terminator, so "5x" and "5 " are refused, as are 0 and 101. A number too
  // large for long is clamped by strtol to LONG_MAX and fails the upper bound, which also keeps
  // the cast to int within range.
  if (end == nullptr || *end != '\0' || n < 1 || n > 100) {
    return base::Errorf("invalid max_attempts %q: want a whole number from 1", found.text);
  }
  cfg.Retry.MaxAttempts = static_cast<int>(n);
  return base::Error();
}

base::Error SetUseFIPSEndpoint(Config& cfg, const FoundSetting& found,
                               const std::string& /*home*/) {
  // cfg.Profile serves the error text, so the profile has to be chosen before the settings are
  // applied.
  auto v = ParseBool(found, cfg.Profile);
  if (!v) return v.error();
  cfg.UseFIPSEndpoint = *v;
  return base::Error();
}

base::Error SetUseDualStackEndpoint(Config& cfg, const FoundSetting& found,
                                    const std::string& /*home*/) {
  auto v = ParseBool(found, cfg.Profile);
  if (!v) return v.error();
  cfg.UseDualStackEndpoint = *v;
  return base::Error();
}

base::Error SetSTSRegionalEndpoints(Config& cfg, const FoundSetting& found,
                                    const std::string& /*home*/) {
  if (found.text.empty()) return base::Error();
  std::string mode = base::ToLower(base::TrimSpace(found.text));
  if (mode != "legacy" && mode != "regional") {
    return base::Errorf("invalid sts_regional_endpoints %q: want \"legacy\" or \"regional\"",
                        found.text);
  }
  // Assigned for either mode, so an explicit "regional" clears the flag as surely as "legacy" sets
  // it.
  cfg.STSLegacyGlobalEndpoint = mode == "legacy";
  return base::Error();
}

// LoadDefaultConfig creates the shared rate limiters only if this has chosen adaptive mode, so it
// must run before that check.
base::Error SetRetryMode(Config& cfg, const FoundSetting& found, const std::string& /*home*/) {
  if (found.text.empty()) return base::Error();
  std::string mode = base::ToLower(base::TrimSpace(found.text));
  // "legacy" is what older SDKs did by default; they retry as standard does.
  if (mode == "standard" || mode == "legacy") {
    cfg.Retry.Mode = RetryMode::kStandard;
  } else if (mode == "adaptive") {
    cfg.Retry.Mode = RetryMode::kAdaptive;
  } else {
    return base::Errorf("invalid retry_mode %q: want standard or adaptive", found.text);
  }
  return base::Error();
}

// The settings of the environment and the profile, in the order they are
// read: the first malformed one fails the load.
constexpr std::array<Setting, 7> kSettings = {{
    {{"AWS_REGION", "AWS_DEFAULT_REGION"}, "region", &SetRegion},
    {{"AWS_CA_BUNDLE"}, "ca_bundle", &SetCABundle},
    {{"AWS_MAX_ATTEMPTS"}, "max_attempts", &SetMaxAttempts},
    {{"AWS_USE_FIPS_ENDPOINT"}, "use_fips_endpoint", &SetUseFIPSEndpoint},
    {{"AWS_USE_DUALSTACK_ENDPOINT"}, "use_dualstack_endpoint", &SetUseDualStackEndpoint},
    {{"AWS_STS_REGIONAL_ENDPOINTS"}, "sts_regional_endpoints", &SetSTSRegionalEndpoints},
    {{"AWS_RETRY_MODE"}, "retry_mode", &SetRetryMode},
}};

// The shared config and credentials files, where the environment or the
// home directory puts them.
base::Result<std::shared_ptr<SharedConfig>> LoadSharedFiles(const base::LookupEnvFunc& env) {
  // Kept in the result as home_dir, so that later path settings such as ca_bundle expand '~' the
  // same way as the file paths here.
  std::string home = HomeDir(env);
  std::string config_path = NonEmpty(env, "AWS_CONFIG_FILE").value_or(home + "/.aws/config");
  std::string credentials_path =
      NonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  // A path from a variable may start with "~/", which no shell has expanded if it was set in a
  // service file, for example.
  config_path = ExpandHome(config_path, home);
  credentials_path = ExpandHome(credentials_path, home);

  // Either file may be missing, or both; MergeSharedFiles receives the optional values and the
  // load goes on.
  auto config_file = LoadIni(config_path);
  if (!config_file) return base::Fail(config_file.error());
  auto credentials_file = LoadIni(credentials_path);
  if (!credentials_file) return base::Fail(credentials_file.error());
  auto shared = std::make_shared<SharedConfig>(MergeSharedFiles(*config_file, *credentials_file));
  shared->config_path = config_path;
  shared->credentials_path = credentials_path;
  shared->home_dir = home;
  return shared;
}

// Endpoint overrides, by the SDKs' precedence: the service's variable, the
// global variable, the service's entry in the profile's services section,
// the profile's endpoint_url.
void LoadEndpointOverrides(Config& cfg, const base::LookupEnvFunc& env,
                           const SharedConfig& shared) {
  auto profile_value = [&](std::string_view key) { return shared.Get(cfg.Profile, key); };
  bool ignore = IsTrue(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS").value_or(""));
  // The profile is asked only if the variable is not set at all. A variable set to an empty string
  // counts as false here and still hides the profile's value, unlike the lookups through NonEmpty.
  if (!env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    ignore = IsTrue(profile_value("ignore_configured_endpoint_urls").value_or(""));
  }
  if (ignore) return;
  std::optional<std::string> global_env = NonEmpty(env, "AWS_ENDPOINT_URL");
  const IniSection* services = nullptr;
  // A profile naming a services section that does not exist leaves `services` null, and the load
  // goes on without per-service entries.
  if (auto name = profile_value("services")) {
    auto it = shared.services.find(*name);
    if (it != shared.services.end()) services = &it->second;
  }
  // For "Athena" the key is "ATHENA": the variable is AWS_ENDPOINT_URL_ATHENA, and the entry in
  // the services section is "athena.endpoint_url". The map is keyed by the ServiceEnvKey form, so
  // lookups must use that form too.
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

// The default chain, telling the observer once which provider produced the
// first credentials.
class ReportingProvider : public CredentialsProvider {
 public:
  // Retrieve uses both pointers without a check, so neither may be null; LoadDefaultConfig creates
  // this wrapper only when there is an observer.
  ReportingProvider(CredentialsProviderPtr chain, std::shared_ptr<CallObserver> observer,
                    std::string region, std::string profile)
      : chain_(std::move(chain)),
        observer_(std::move(observer)),
        region_(std::move(region)),
        profile_(std::move(profile)) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    auto got = chain_->Retrieve(ctx);
    // A failed retrieval leaves reported_ untouched, because && stops before the exchange. The
    // atomic exchange lets exactly one of several concurrent successes report.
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

// Upper-cases the ID and turns spaces and hyphens into underscores: "Elasticsearch Service"
// becomes "ELASTICSEARCH_SERVICE". The unsigned char cast is needed because toupper is undefined
// for negative values.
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

// Returns either a complete configuration or the first error met, never a partly filled one.
// Without options.Env the process environment is used; a custom lookup replaces it for all the
// variables read here.
base::Result<Config> LoadDefaultConfig(const LoadOptions& options) {
  base::LookupEnvFunc env = options.Env ? options.Env : base::LookupEnvFunc(&base::LookupEnv);
  Config cfg;
  cfg.HTTPClient = options.HTTPClient ? options.HTTPClient : SharedHttpClient();

  auto loaded = LoadSharedFiles(env);
  if (!loaded) return base::Fail(loaded.error());
  std::shared_ptr<SharedConfig> shared = std::move(*loaded);

  std::optional<std::string> named_profile = NonEmpty(env, "AWS_PROFILE");
  if (!named_profile) named_profile = NonEmpty(env, "AWS_DEFAULT_PROFILE");
  cfg.Profile = named_profile.value_or("default");
  // Only a profile named in the environment has to exist. Falling back to "default" is fine
  // without any such section, as on a machine that has no shared files.
  if (named_profile && shared->Profile(*named_profile) == nullptr) {
    return base::Fail(base::Errorf("failed to get shared config profile, %s", *named_profile));
  }

  for (const Setting& setting : kSettings) {
    std::optional<FoundSetting> found = FindSetting(setting, env, *shared, cfg.Profile);
    if (!found) continue;
    if (base::Error err = setting.apply(cfg, *found, shared->home_dir)) return base::Fail(err);
  }
  // Held by shared pointer, so clients made from copies of this configuration share what one of
  // them learns about the clock.
  cfg.TimeOffsets = std::make_shared<ClockOffsets>();
  if (cfg.Retry.Mode == RetryMode::kAdaptive) {
    cfg.RateLimiters = std::make_shared<AdaptiveRateLimiters>();
  }
  cfg.Observer = options.Observer;
  cfg.Warnings = options.Warnings;
  LoadEndpointOverrides(cfg, env, *shared);

  // The local pointer is empty after this move, so every use of *shared has to come before it. The
  // chain built next receives a configuration complete but for its Credentials.
  cfg.Shared = std::move(shared);
  auto chain = NewDefaultCredentialsChain(cfg, env);
  if (!chain) return base::Fail(chain.error());
  CredentialsProviderPtr provider = std::move(*chain);
  if (cfg.Observer) {
    // Wrapped before the cache is added, so the reporter sits between the cache and the chain and
    // sees the chain's own results.
    provider = std::make_shared<ReportingProvider>(std::move(provider), cfg.Observer, cfg.Region,
                                                   cfg.Profile);
  }
  cfg.Credentials = NewCredentialsCache(std::move(provider));
  return cfg;
}

}  // namespace platform::aws
