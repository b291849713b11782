/*
 * Turns a parsed request into a complete in-memory response. Serve normalises the path, then
 * redirects it, rejects it, or passes the remaining name to one handler. The binary profiles are
 * written through Collect, which gathers the pieces into the response body; text, HTML and trace
 * answers are plain strings. The delta profilers and the cached memory mappings live in the
 * Endpoints object and carry over between requests, so a delta has meaning only when the same
 * object answers successive requests.
 */
#include "runtime/profiling/endpoints.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/format.h"
#include "runtime/profiling/http_request.h"
#include "runtime/profiling/trace.h"

namespace runtime::profiling {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

// The name is both the link text and a relative link target, so it has to equal a name that Serve
// or Named recognises.
struct IndexEntry {
  const char* name;
  const char* description;
};

// Every profile served, in the order the index lists them.
constexpr IndexEntry kIndex[] = {
    {"allocs", "Sampled memory allocations since start, with allocation counts."},
    {"block", "Stack traces that led to blocking, with the time spent blocked."},
    {"cmdline", "The command line invocation of the current program."},
    {"delta_block", "Blocking since the previous request of this profile."},
    {"delta_heap", "Allocations since the previous request, with live objects now."},
    {"delta_mutex", "Lock contention since the previous request of this profile."},
    {"heap", "Sampled live objects and allocations since start."},
    {"mutex", "Stack traces of contended locks, with the time waited."},
    {"profile",
     "CPU profile. The span is given by the seconds parameter (default 30). Open the "
     "downloaded file with the pprof tool."},
    {"symbol", "Function names of program addresses."},
    {"trace",
     "Trace of the program's own events in the Chrome trace-event JSON format over the "
     "span given by the seconds parameter (default 1)."},
};

ProfResponse Text(int status, std::string body) {
  ProfResponse res;
  res.status = status;
  res.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
  res.body = std::move(body);
  return res;
}

ProfResponse Attachment(std::string body, std::string_view filename) {
  ProfResponse res;
  res.headers = {{"X-Content-Type-Options", "nosniff"},
                 {"Content-Type", "application/octet-stream"},
                 {"Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\""}};
  res.body = std::move(body);
  return res;
}

std::string Param(const ProfRequest& req, const std::string& name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? std::string() : it->second;
}

// Covers element text and double-quoted attributes. A single quote passes through unchanged, which
// is why Redirect replaces it in a separate pass.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Reads an unsigned number the way program addresses are written: "0x" hex,
// a leading "0" octal, otherwise decimal.
std::optional<uint64_t> ParseAddress(std::string_view word) {
  int base = 10;
  // std::from_chars accepts no base prefix, so it is removed here: "0x1F" gives 31 and "017" gives
  // 15. A lone "0" stays decimal, and a bare "0x" falls to the octal branch, where "x" fails to
  // parse.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  } else if (word.size() > 1 && word[0] == '0') {
    base = 8;
    word.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v, base);
  // The whole word must be digits of the chosen base and fit in 64 bits: "12z" and "08" are both
  // refused.
  if (ec != std::errc() || ptr != word.data() + word.size() || word.empty()) return std::nullopt;
  return v;
}

// The answer that sends the client to `path` (with the request's query),
// as a standard request multiplexer writes it.
ProfResponse Redirect(std::string_view path, std::string_view raw_query) {
  // EscapePath also escapes '%', so it is applied to the path alone; run over the raw query it
  // would turn "%20" into "%2520".
  std::string url = EscapePath(path);
  if (!raw_query.empty()) url += "?" + std::string(raw_query);
  // The query is the client's own text: bytes that are not printable ASCII
  // are escaped in the header, so none can end it.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string location;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) {
      location += '%';
      location += kHex[b >> 4];
      location += kHex[b & 15];
    } else {
      location += c;
    }
  }
  std::string href;
  // Built from url rather than location: an ampersand between parameters must be an entity in the
  // HTML body but stay plain in the header.
  for (char c : HtmlEscape(url)) {
    if (c == '\'') {
      href += "&#39;";
    } else {
      href += c;
    }
  }
  ProfResponse res;
  res.status = 301;
  res.headers = {{"Location", std::move(location)}, {"Content-Type", "text/html; charset=utf-8"}};
  res.body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
  return res;
}

// The sink never refuses a piece, so a writer cannot stop early because of its destination. It
// refers to the local body, so write must finish all its output before it returns.
std::string Collect(const std::function<void(const GzipWriter::Sink&)>& write) {
  std::string body;
  write([&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  return body;
}

}  // namespace

const std::string* ProfResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return &v;
    }
  }
  return nullptr;
}

Endpoints::Endpoints()
    : delta_block_(ContentionKind::kBlock), delta_mutex_(ContentionKind::kMutex) {}

// The first call reads the mappings and later calls reuse that copy. Callers use the reference
// after the lock is released, which works because mappings_ is filled once and not assigned again.
const std::vector<base::MemoryMapping>& Endpoints::Mappings() {
  std::lock_guard lock(mappings_mu_);
  if (!mappings_) mappings_ = base::ReadMemoryMappings();
  return *mappings_;
}

ProfResponse Endpoints::Serve(const ProfRequest& req) {
  // Paths are matched as a standard request multiplexer matches them: a path
  // is cleaned first (a tunnel's target is left as it is), and one that was
  // not clean, or that names the index without its slash, is redirected.
  std::string clean =
      req.method == "CONNECT" || !req.path.starts_with('/') ? req.path : CleanPath(req.path);
  // The index links are relative: seen from "/debug/pprof", a link to "heap" would lead to
  // "/debug/heap". This step applies to CONNECT as well.
  if (clean == kPrefix.substr(0, kPrefix.size() - 1)) clean = kPrefix;
  // This comes before the prefix test, so an unclean path outside the prefix gets 301, not 404.
  // "/debug/pprof//heap" is sent on to "/debug/pprof/heap".
  if (clean != req.path) return Redirect(clean, req.raw_query);
  const std::string& path = req.path;
  if (!path.starts_with(kPrefix)) return Text(404, "404 page not found\n");
  std::string name = path.substr(kPrefix.size());
  if (name == "cmdline") return Cmdline();
  if (name == "profile") return Profile(req);
  if (name == "symbol") return Symbol(req);
  if (name == "trace") return Trace(req);
  if (name == "delta_heap") return Delta("heap");
  if (name == "delta_block") return Delta("block");
  if (name == "delta_mutex") return Delta("mutex");
  if (name.empty()) return Index(req);
  return Named(name, req);
}

ProfResponse Endpoints::Index(const ProfRequest&) {
  std::string body =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Profile</td></thead>\n";
  for (const auto& e : kIndex) {
    body += "<tr><td><a href=\"" + std::string(e.name) + "\">" + HtmlEscape(e.name) +
            "</a></td><td>" + HtmlEscape(e.description) + "</td></tr>\n";
  }
  body += "</table>\n</body>\n</html>\n";
  ProfResponse res;
  res.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
  res.body = std::move(body);
  return res;
}

ProfResponse Endpoints::Cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends each argument with a NUL; without the last one they act as separators. An
  // unreadable file gives an empty body, still with status 200.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return Text(200, std::move(args));
}

ProfResponse Endpoints::Profile(const ProfRequest& req) {
  int64_t seconds = 0;
  std::string text = Param(req, "seconds");
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Tested before the fallback below, so "7200" or a number too large for 64 bits is refused
  // instead of quietly becoming 30 seconds.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && seconds > kMaxProfileSeconds)) {
    return Text(400, base::Sprintf("profile duration exceeds the limit of %d seconds\n",
                                   kMaxProfileSeconds));
  }
  // Anything but a whole positive number takes the default: an empty value, "10x", "1.5" and "-5"
  // all give 30.
  if (ec != std::errc() || ptr != text.data() + text.size() || seconds <= 0) seconds = 30;
  auto data = CollectCpuProfile(std::chrono::seconds(seconds), req.client_gone);
  if (!data) {
    return Text(500, "Could not enable CPU profiling: " + data.error().Message() + "\n");
  }
  const auto& mappings = Mappings();
  GzipWriter gz;
  std::string body = Collect([&](const GzipWriter::Sink& sink) {
    gz.Reset(sink);
    WriteCpuProfile(gz, *data, mappings);
  });
  return Attachment(std::move(body), "profile");
}

ProfResponse Endpoints::Symbol(const ProfRequest& req) {
  std::string out = "num_symbols: 1\n";
  // The query is used raw because form decoding would turn the '+' between addresses into a space.
  // "0x401000+0x402000" gives two lookups.
  std::string_view input =
      req.method == "POST" ? std::string_view(req.body) : std::string_view(req.raw_query);
  auto& symbolizer = base::Symbolizer::Instance();
  while (!input.empty()) {
    size_t plus = input.find('+');
    std::string_view word = input.substr(0, plus);
    input = plus == std::string_view::npos ? std::string_view() : input.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) {
      word.remove_suffix(1);
    }
    auto pc = ParseAddress(word);
    // A malformed or zero address is skipped and the rest are still answered. input has already
    // moved past the word, so the loop advances.
    if (!pc || *pc == 0) continue;
    if (auto sym = symbolizer.Lookup(*pc)) {
      out += base::Sprintf("0x%x %s\n", *pc, sym->name);
    }
  }
  return Text(200, std::move(out));
}

ProfResponse Endpoints::Trace(const ProfRequest& req) {
  std::string text = Param(req, "seconds");
  char* end = nullptr;
  // For an empty text, end stays null, so the limit test below is false and the default applies.
  double seconds = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  if (end == text.c_str() + text.size() && seconds > kMaxProfileSeconds) {
    return Text(
        400, base::Sprintf("trace duration exceeds the limit of %d seconds\n", kMaxProfileSeconds));
  }
  // Written as a negation so that NaN, which compares false with everything, also falls back to 1
  // second. Trailing text, as in "5s", does the same.
  if (text.empty() || end != text.c_str() + text.size() || !(seconds > 0)) seconds = 1;
  // Fractions count: 0.5 becomes 500000000 ns. The limit above keeps the product at or below
  // 3.6e12, well within int64_t.
  auto json =
      CollectTrace(std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)), req.client_gone);
  if (!json) return Text(500, "Could not enable tracing: " + json.error().Message() + "\n");
  ProfResponse res;
  res.headers = {{"X-Content-Type-Options", "nosniff"},
                 {"Content-Type", "application/json"},
                 {"Content-Disposition", "attachment; filename=\"trace.json\""}};
  res.body = std::move(*json);
  return res;
}

ProfResponse Endpoints::Named(const std::string& name, const ProfRequest&) {
  const auto& mappings = Mappings();
  GzipWriter gz;
  auto write = [&](auto&& fn) {
    return Collect([&](const GzipWriter::Sink& sink) {
      gz.Reset(sink);
      fn();
    });
  };
  // "gc" is accepted for the heap and ignored: there is no collector to run.
  if (name == "heap" || name == "allocs") {
    return Attachment(write([&] { WriteHeapProfile(gz, HeapRecords, MemProfileRate, mappings); }),
                      name);
  }
  if (name == "block") {
    return Attachment(write([&] { WriteContentionProfile(gz, BlockRecords, 1, mappings); }), name);
  }
  if (name == "mutex") {
    // A fraction of zero or less is raised to 1, so the period handed on is positive.
    int64_t period = std::max<int64_t>(MutexProfileFraction(), 1);
    return Attachment(write([&] { WriteContentionProfile(gz, MutexRecords, period, mappings); }),
                      name);
  }
  return Text(404, "Unknown profile\n");
}

// Each kind has its own profiler object that persists between requests. Any kind other than heap
// or block selects mutex; Serve passes just these three.
ProfResponse Endpoints::Delta(const std::string& kind) {
  std::string body = Collect([&](const GzipWriter::Sink& sink) {
    if (kind == "heap") {
      delta_heap_.Write(sink);
    } else if (kind == "block") {
      delta_block_.Write(sink);
    } else {
      delta_mutex_.Write(sink);
    }
  });
  return Attachment(std::move(body), kind + ".pprof.gz");
}

}  // namespace runtime::profiling
