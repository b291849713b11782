// Percent-encoding of URL components and the decoding and encoding of query
// strings ("a=1&b=2") into a map of keys to their values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::http {

// Decodes a query component: "+" is a space and %XX is the byte XX. A "%" not
// followed by two hexadecimal digits is an error naming the bad escape.
base::Result<std::string> QueryUnescape(std::string_view s);
// Encodes a query component: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// Decodes a path segment: like QueryUnescape, except that "+" stays "+".
base::Result<std::string> PathUnescape(std::string_view s);
// Encodes a path segment: letters, digits, "-_.~" and "$&+:=@" stay, a space is
// %20, and "/", ";", "," and everything else are escaped.
std::string PathEscape(std::string_view s);

// Keys to their values in the order they appeared.
using Values = std::map<std::string, std::vector<std::string>>;

// Decodes a raw query into `out`. Both "&" and ";" separate pairs; empty pairs
// are skipped; a pair splits at its first "=" (none gives an empty value); key
// and value are decoded as query components. A pair whose key or value does not
// decode is skipped, and the first such failure is returned; every good pair
// is kept in `out` either way.
base::Error ParseQueryInto(std::string_view raw, Values& out);

// ParseQueryInto into a fresh map: the map when every pair decoded, otherwise
// the first decoding error. Callers that want the good pairs despite a bad one
// use ParseQueryInto.
base::Result<Values> ParseQuery(std::string_view raw);

// Encodes the values as "k=v&k=v2&k2=v", sorted by key, each key's values in
// order, every key and value query-escaped.
std::string EncodeQuery(const Values& values);

}  // namespace platform::http
