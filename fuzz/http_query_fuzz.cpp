// Query decoding over arbitrary input: escaping round-trips, and the pairs
// that decoded encode into a query that decodes to the same pairs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace platform::http;

  auto q = QueryUnescape(input);
  auto p = PathUnescape(input);
  // The two decoders differ only in "+": they fail on the same inputs.
  if (q.has_value() != p.has_value()) std::abort();

  if (QueryUnescape(QueryEscape(input)).value() != input) std::abort();
  if (PathUnescape(PathEscape(input)).value() != input) std::abort();

  Values values;
  base::Error err = ParseQueryInto(input, values);
  auto strict = ParseQuery(input);
  if (strict.has_value() == static_cast<bool>(err)) std::abort();
  auto again = ParseQuery(EncodeQuery(values));
  if (!again.has_value() || *again != values) std::abort();
  return 0;
}
