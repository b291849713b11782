// A parsed URL reference: scheme, user, host, decoded path (with its escaped
// form when that is not the default one), raw query and fragment.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::http {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string opaque;  // the part after "scheme:" when it does not begin with "/"
  std::string user;    // decoded user information, without "@"
  std::string host;    // host or host:port
  std::string path;    // decoded
  // The escaped form of `path`, set only when it differs from the default
  // encoding of `path` (e.g. "/a%2Fb" for the path "/a/b").
  std::string raw_path;
  std::string raw_query;     // as given, still percent-encoded, without "?"
  std::string fragment;      // decoded, without "#"
  bool force_query = false;  // a "?" with nothing after it

  // Parses a URL reference: an absolute URL ("https://h/p?q"), an absolute
  // path ("/p?q"), a relative reference, or "*". A malformed percent escape in
  // the path or fragment, a control character, or a bad port is an error of
  // the form: parse "<raw>": <reason>.
  static base::Result<Url> Parse(std::string_view raw);

  // Parses the target of an HTTP request line: an absolute path, an absolute
  // URL or "*"; a fragment is not split off and relative references are
  // refused.
  static base::Result<Url> ParseRequestUri(std::string_view raw);

  // `raw_path` when it is a valid encoding of `path`, otherwise the default
  // encoding of `path`.
  std::string EscapedPath() const;
  // The escaped path (or "/" when empty) followed by "?" and the raw query
  // when there is one: the form used in a request line.
  std::string RequestUri() const;
  // The whole reference reassembled.
  std::string String() const;
  // Replaces the path, keeping `raw_path` only when `escaped` is not its
  // default encoding. Fails on a malformed escape.
  base::Error SetPath(std::string_view escaped);
};

}  // namespace platform::http
