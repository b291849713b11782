// A data source's JSON settings as the host sends them: any bytes give
// settings or an error, settings always give client options, and the secure
// proxy's options read from the same text are an error, none, or enabled
// with credentials and timeouts.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "runtime/backend/httpclient/options.h"
#include "runtime/backend/proxy/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  static const std::map<std::string, std::string> kSecrets = {
      {"basicAuthPassword", "pw"}, {"httpHeaderValue1", "v"}, {"secureSocksProxyPassword", "s"}};
  if (auto settings = runtime::backend::httpclient::parseHTTPSettings(json, kSecrets)) {
    settings->HTTPClientOptions();
  }
  runtime::backend::settings::DataSourceInstanceSettings ds{
      .UID = "ds", .Name = "n", .JSONData = std::string(json), .DecryptedSecureJSONData = kSecrets};
  if (auto opts = runtime::backend::proxy::ProxyOptions(ds, nullptr); opts && *opts) {
    if (!(*opts)->Enabled || !(*opts)->Auth || !(*opts)->Timeouts) std::abort();
  }
  return 0;
}
