#include "platform/http/router.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/http/errors.h"

namespace platform::http {
namespace {

// A template compiled to one regular expression; variable i is capture group
// `groups[i]`.
struct CompiledTemplate {
  std::unique_ptr<RE2> re;
  std::vector<std::string> names;
  std::vector<int> groups;
  int group_count = 0;
};

RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Compiles `tmpl`, whose literal text is matched exactly and whose variables
// match their pattern (`default_pattern` when none is given). `prefix` is
// literal text put in front of the template.
base::Result<CompiledTemplate> CompileTemplate(std::string_view prefix, std::string_view tmpl,
                                               std::string_view default_pattern) {
  CompiledTemplate out;
  std::string expr = RE2::QuoteMeta(prefix);
  int next_group = 1;
  size_t literal_start = 0;
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '}') return base::Fail(base::Errorf("unbalanced braces in %q", tmpl));
    if (tmpl[i] != '{') {
      ++i;
      continue;
    }
    // A variable runs to its matching brace; patterns may hold braces of their
    // own ("[0-9]{3}").
    size_t open = i;
    int depth = 0;
    for (; i < tmpl.size(); ++i) {
      if (tmpl[i] == '{') ++depth;
      if (tmpl[i] == '}' && --depth == 0) break;
    }
    if (i == tmpl.size()) return base::Fail(base::Errorf("unbalanced braces in %q", tmpl));
    expr += RE2::QuoteMeta(tmpl.substr(literal_start, open - literal_start));
    std::string_view var = tmpl.substr(open + 1, i - open - 1);
    ++i;
    literal_start = i;

    size_t colon = var.find(':');
    std::string_view name = var.substr(0, colon);
    std::string_view pattern =
        colon == std::string_view::npos ? default_pattern : var.substr(colon + 1);
    if (name.empty() || pattern.empty()) {
      return base::Fail(base::Errorf("missing name or pattern in %q", tmpl));
    }
    if (std::find(out.names.begin(), out.names.end(), name) != out.names.end()) {
      return base::Fail(base::Errorf("duplicated route variable %q in %q", name, tmpl));
    }
    RE2 alone(re2::StringPiece(pattern.data(), pattern.size()), PatternOptions());
    if (!alone.ok()) {
      return base::Fail(
          base::Errorf("invalid pattern for variable %q in %q: %s", name, tmpl, alone.error()));
    }
    out.names.emplace_back(name);
    out.groups.push_back(next_group);
    next_group += 1 + alone.NumberOfCapturingGroups();
    expr += '(';
    expr += pattern;
    expr += ')';
  }
  expr += RE2::QuoteMeta(tmpl.substr(literal_start));
  out.re = std::make_unique<RE2>(expr, PatternOptions());
  if (!out.re->ok()) {
    return base::Fail(base::Errorf("invalid route template %q: %s", tmpl, out.re->error()));
  }
  out.group_count = out.re->NumberOfCapturingGroups();
  return out;
}

// The patterns work on characters, and a byte that is not valid UTF-8 would
// match no character at all. Such bytes are matched as U+FFFD instead, and the
// variables still receive the bytes of `text`: `origin[i]` is the offset in
// `text` of byte i of the returned copy.
std::string ReplaceInvalidUtf8(std::string_view text, std::vector<size_t>& origin) {
  std::string out;
  out.reserve(text.size() + 8);
  origin.clear();
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    if (r == base::kRuneError && n == 1) {
      out += "\xEF\xBF\xBD";
      origin.insert(origin.end(), 3, i);
    } else {
      out.append(text.substr(i, n));
      for (size_t k = 0; k < n; ++k) origin.push_back(i + k);
    }
    i += n;
  }
  origin.push_back(text.size());
  return out;
}

// Matches `text` in full and adds the captured variables to `vars`.
bool MatchTemplate(const CompiledTemplate& t, std::string_view text,
                   std::map<std::string, std::string>& vars) {
  std::string replaced;
  std::vector<size_t> origin;
  std::string_view subject = text;
  if (!base::ValidUtf8(text)) {
    replaced = ReplaceInvalidUtf8(text, origin);
    subject = replaced;
  }
  std::vector<re2::StringPiece> groups(static_cast<size_t>(t.group_count) + 1);
  re2::StringPiece input(subject.data(), subject.size());
  if (!t.re->Match(input, 0, input.size(), RE2::ANCHOR_BOTH, groups.data(),
                   static_cast<int>(groups.size()))) {
    return false;
  }
  for (size_t v = 0; v < t.names.size(); ++v) {
    const auto& g = groups[static_cast<size_t>(t.groups[v])];
    std::string value;
    if (g.data() != nullptr) {
      auto begin = static_cast<size_t>(g.data() - subject.data());
      auto end = begin + g.size();
      if (!origin.empty()) {
        // A group ends on a character boundary, so both ends map back.
        begin = origin[begin];
        end = origin[end];
      }
      value = std::string(text.substr(begin, end - begin));
    }
    vars[t.names[v]] = std::move(value);
  }
  return true;
}

}  // namespace

struct Router::Route {
  CompiledTemplate path;
  std::vector<std::string> methods;
  struct QueryPair {
    std::string key;
    CompiledTemplate value;
  };
  std::vector<QueryPair> queries;
  std::shared_ptr<Handler> handler;
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

base::Error Router::Handle(RouteSpec spec, HandlerFunc handler) {
  return Handle(std::move(spec), MakeHandler(std::move(handler)));
}

base::Error Router::Handle(RouteSpec spec, std::shared_ptr<Handler> handler) {
  auto route = std::make_unique<Route>();
  auto path = CompileTemplate("", spec.path_template, "[^/]+");
  if (!path) return path.error();
  route->path = std::move(*path);
  std::vector<std::string> names = route->path.names;
  for (auto& [key, value_template] : spec.queries) {
    // The value template is matched against "key=value", so the key takes part
    // in the match as literal text.
    auto value = CompileTemplate(key + "=", value_template, ".*");
    if (!value) return value.error();
    for (const auto& name : value->names) {
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        return base::Errorf("duplicated route variable %q in %q", name, value_template);
      }
      names.push_back(name);
    }
    route->queries.push_back({std::move(key), std::move(*value)});
  }
  route->methods = std::move(spec.methods);
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
  return {};
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  const std::string& path = r.url.path;
  std::string clean = CleanPath(path);
  if (clean != path) {
    Url location = r.url;
    location.path = std::move(clean);
    location.raw_path.clear();
    location.opaque.clear();
    w.header().Set("Location", location.String());
    w.WriteHeader(301);
    return;
  }

  Values query;
  bool query_parsed = false;
  bool method_mismatch = false;
  std::map<std::string, std::string> vars;
  for (const auto& route : routes_) {
    vars.clear();
    if (!MatchTemplate(route->path, path, vars)) continue;
    bool queries_hold = true;
    for (const auto& pair : route->queries) {
      if (!query_parsed) {
        // Pairs that do not decode are skipped; the rest still count.
        (void)ParseQueryInto(r.url.raw_query, query);
        query_parsed = true;
      }
      auto it = query.find(pair.key);
      if (it == query.end() ||
          !MatchTemplate(pair.value, pair.key + "=" + it->second.front(), vars)) {
        queries_hold = false;
        break;
      }
    }
    if (!queries_hold) continue;
    if (!route->methods.empty() &&
        std::find(route->methods.begin(), route->methods.end(), r.method) == route->methods.end()) {
      method_mismatch = true;
      continue;
    }
    r.vars = std::move(vars);
    route->handler->ServeHTTP(w, r);
    return;
  }
  if (method_mismatch) {
    w.WriteHeader(405);
    return;
  }
  NotFound(w, r);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Resolve the elements of the rooted path one by one.
  std::vector<std::string_view> elements;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    if (element.empty() || element == ".") {
      // Repeated slashes and "." add nothing.
    } else if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else {
      elements.push_back(element);
    }
    i = end + 1;
  }
  std::string out;
  for (auto element : elements) {
    out += '/';
    out += element;
  }
  if (out.empty()) out.push_back('/');
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace platform::http
