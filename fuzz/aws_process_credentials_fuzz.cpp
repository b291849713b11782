// What a credential_process prints: any bytes give credentials with both
// keys or a "credential process failed" error, and an expiry is kept only
// when the document names one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/aws/credential_sources.h"
#include "platform/aws/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  using namespace platform::aws;
  auto c = ParseProcessCredentials(output);
  if (c) {
    if (!c->HasKeys() || c->Source != "ProcessProvider") std::abort();
    if (c->Expires && output.find("Expiration") == std::string_view::npos) std::abort();
  } else if (!c.error().Message().starts_with("credential process failed, ")) {
    std::abort();
  }
  // The timestamp reader on its own, as every JSON and XML answer uses it.
  (void)wire::ParseIso8601(output);
  return 0;
}
