// The host configuration that arrives with every call: any map of the known
// keys (and others) to any texts gives typed readings or errors, the proxy
// settings and their fingerprint included, and the feature toggle list
// enables each of its pieces.
//
// Input: entries separated by NUL bytes; each entry is one byte choosing the
// key, then the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "runtime/config/halvern_cfg.h"

namespace {

namespace config = runtime::config;

// Fuzzer bytes become a config map, which a HalvernCfg wraps and reads through its typed getters.
// Most readings are discarded; the checks afterwards cover properties that must hold for whatever
// map was built. Lookups that take an environment function get a lambda, so those readings do not
// depend on the process's own environment.
constexpr std::string_view kKeys[] = {config::kAppURL,
                                      config::kFeatureToggles,
                                      config::kConcurrentQueryCount,
                                      config::kUserFacingDefaultError,
                                      config::kResponseLimit,
                                      config::kSQLRowLimit,
                                      config::kSQLMaxOpenConnsDefault,
                                      config::kSQLMaxIdleConnsDefault,
                                      config::kSQLMaxConnLifetimeSecondsDefault,
                                      config::kPluginAppClientSecret,
                                      config::kProxyEnabled,
                                      config::kProxyClientCert,
                                      config::kProxyClientKey,
                                      config::kProxyRootCACert,
                                      config::kProxyClientCertVal,
                                      config::kProxyClientKeyVal,
                                      config::kProxyRootCACertVals,
                                      config::kProxyAddress,
                                      config::kProxyServerName,
                                      config::kProxyAllowInsecure,
                                      "HV_OTHER"};

// Unlike assert, this stays active when NDEBUG is defined.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  config::ConfigMap map;
  while (!input.empty()) {
    size_t nul = input.find('\0');
    std::string_view entry = input.substr(0, nul);
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    // Leading or doubled NUL bytes give an empty entry, which has no key byte to read.
    if (entry.empty()) continue;
    // The key byte is reduced to an index into the table of 21 keys: 'A' is 65, and 65 % 21 = 2
    // picks kConcurrentQueryCount. Index 0 is reached by bytes such as 21, since NUL is taken as
    // the separator.
    auto key = kKeys[static_cast<uint8_t>(entry[0]) % std::size(kKeys)];
    // A repeated key keeps its last value, and an entry of one byte sets an empty value.
    map[std::string(key)] = std::string(entry.substr(1));
  }
  const config::HalvernCfg cfg(map);
  auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  (void)cfg.FeatureToggles();
  (void)cfg.AppURL(no_env);
  (void)cfg.ConcurrentQueryCount();
  (void)cfg.UserFacingDefaultError();
  (void)cfg.ResponseLimit();
  (void)cfg.SQL();
  (void)cfg.PluginAppClientSecret(no_env);
  (void)cfg.Proxy();
  std::string hash = cfg.ProxyHash();
  Check(hash.empty() || hash.size() == 4);
  Check(cfg.Equal(cfg) && cfg.Diff(cfg).empty());
  // Against an empty config each map entry must count as one difference, even with an empty value
  // or an unknown key.
  Check(cfg.Diff(config::HalvernCfg()).size() == map.size());

  const std::string toggles = cfg.Get(config::kFeatureToggles);
  auto from_env = config::FeatureTogglesFromEnvironment(
      [&](std::string_view) -> std::optional<std::string> { return toggles; });
  // Pieces are looked up just as Split returns them; nothing here trims them or skips empty ones.
  for (const auto& piece : base::Split(toggles, ',')) Check(from_env.IsEnabled(piece));
  return 0;
}
