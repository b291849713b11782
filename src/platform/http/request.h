// An HTTP request as handlers see it in process: method, parsed URL, headers,
// the whole body, the call's context, and the variables a route captured.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/header.h"
#include "platform/http/query.h"
#include "platform/http/url.h"

namespace platform::http {

struct Request {
  std::string method = "GET";
  Url url;
  // The request target as it was given, unparsed.
  std::string request_uri;
  std::string proto = "HTTP/1.1";
  Header header;
  std::string body;
  // The length of `body`; 0 when there is no body.
  int64_t content_length = 0;
  base::Context context;
  // Route variables, filled by the router.
  std::map<std::string, std::string> vars;

  // The decoded query, skipping pairs that do not decode.
  Values Query() const;
};

// Whether `method` is a valid HTTP method: a non-empty token.
bool ValidMethod(std::string_view method);

// Builds a request for in-process serving. An empty method means "GET"; any
// other method is kept as given, with its case, and must be a token. The target
// is parsed as a URL reference ("/path?query" or an absolute URL).
base::Result<Request> NewRequest(base::Context ctx, std::string_view method,
                                 std::string_view target, std::string body = {});

}  // namespace platform::http
