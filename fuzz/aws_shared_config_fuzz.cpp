// The shared config and credentials files, as operators write them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/aws/shared_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = platform::aws::ParseIni(text, "config");
  if (file) {
    auto merged = platform::aws::MergeSharedFiles(*file, *file);
    (void)merged.Get("default", "region");
  }
  return 0;
}
