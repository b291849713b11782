#include "platform/http/errors.h"

#include <string>

namespace platform::http {

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  // The status is already on its way; a failed write has nowhere to go.
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

}  // namespace platform::http
