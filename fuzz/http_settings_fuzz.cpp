// A data source's JSON settings as the host sends them: any bytes give
// settings or an error, and settings always give client options.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "runtime/backend/httpclient/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  static const std::map<std::string, std::string> kSecrets = {{"basicAuthPassword", "pw"},
                                                              {"httpHeaderValue1", "v"}};
  if (auto settings = runtime::backend::httpclient::parseHTTPSettings(json, kSecrets)) {
    settings->HTTPClientOptions();
  }
  return 0;
}
