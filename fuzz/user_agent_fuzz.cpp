// The host's user agent and PEM text from the host configuration: any bytes
// parse or fail cleanly, and an accepted user agent reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/config/pem.h"
#include "runtime/useragent/user_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ua = runtime::useragent::UserAgent::Parse(text)) {
    auto again = runtime::useragent::UserAgent::Parse(ua->String());
    if (!again || !(*again == *ua)) std::abort();
  }
  runtime::config::DecodeFirstPemBlock(text);
  return 0;
}
