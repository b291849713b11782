/*
 * Builds requests from a method, target and body, and reads their query values on demand.
 * NewRequest reports a bad method or URL before it fills in a request.
 */
#include "platform/http/request.h"

#include "base/format.h"
#include "platform/http/token.h"

namespace platform::http {

Values Request::Query() const {
  // Parsed afresh on each call; pairs that do not decode are dropped silently.
  Values values;
  (void)ParseQueryInto(url.raw_query, values);
  return values;
}

bool ValidMethod(std::string_view method) { return IsToken(method); }

base::Result<Request> NewRequest(base::Context ctx, std::string_view method,
                                 std::string_view target, std::string body) {
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return base::Fail(base::Errorf("invalid method %q", method));
  auto url = Url::Parse(target);
  if (!url) return base::Fail(url.error());
  Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  req.request_uri = std::string(target);
  // Must be read before the body is moved from on the next line.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::move(body);
  req.context = std::move(ctx);
  return req;
}

}  // namespace platform::http
