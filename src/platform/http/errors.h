// Plain-text error answers, the form every error response of the system takes.
#pragma once

#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// Drops any "Content-Length", sets "Content-Type: text/plain; charset=utf-8"
// and "X-Content-Type-Options: nosniff", writes the status and then the text
// followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

// 404 with the text "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

}  // namespace platform::http
