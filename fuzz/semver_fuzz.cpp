// Version texts from AWS answers: any bytes parse or fail cleanly; a parsed
// version compares equal to itself and constraints never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/semver/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = platform::semver::Parse(text);
  if (v && platform::semver::Compare(*v, *v) != 0) std::abort();
  if (auto c = platform::semver::Constraint::Parse(text); c && v) c->Check(*v);
  if (auto le = platform::semver::Constraint::Parse("<=7.10"); le && v) le->Check(*v);
  return 0;
}
