// The request router: routes tried in registration order, each a path template
// with {name:pattern} variables, the methods it admits and the query pairs it
// needs; unmatched requests get 301 (unclean path), 405 or 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace platform::http {

struct RouteSpec {
  // Literal text with variables: "{name}" matches one path segment ("[^/]+"),
  // "{name:pattern}" matches the regular expression. The whole decoded path
  // must match.
  std::string path_template;
  // Methods admitted, compared case-sensitively; none means any method.
  std::vector<std::string> methods;
  // Query key and value template, e.g. {"service", "{service:[a-z]+}"}: the
  // first value of the key must exist, and "key=value" must match in full.
  std::vector<std::pair<std::string, std::string>> queries;
};

class Router : public Handler {
 public:
  Router();
  ~Router() override;
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route after the existing ones. A template with unbalanced braces,
  // an empty or repeated variable name, or a pattern that does not compile is
  // an error, and the route is not added.
  base::Error Handle(RouteSpec spec, HandlerFunc handler);
  base::Error Handle(RouteSpec spec, std::shared_ptr<Handler> handler);

  // Serves the request with the first route that holds, its variables in
  // `r.vars`; otherwise answers 301 with "Location" for a path that is not
  // clean, 405 (no headers, no body) when a route failed only on its method,
  // else 404 "404 page not found".
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

// The canonical form of a request path: rooted, repeated slashes collapsed,
// "." and ".." elements resolved lexically (".." at the root dropped), and a
// trailing slash kept when there was one. "" gives "/".
std::string CleanPath(std::string_view path);

}  // namespace platform::http
