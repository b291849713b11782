// The profiling endpoint's request handling, independent of the HTTP server:
// the standard profile paths under /debug/pprof/ and the three delta
// profiles. Any method is accepted; other paths answer 404. Paths are matched
// as a standard request multiplexer matches them: one that is not clean (or
// names the index without its slash) is answered 301 with the clean path.
//
//   /debug/pprof/               index of the profiles (HTML)
//   /debug/pprof/{heap,allocs}  cumulative heap profile ("gc" accepted, ignored)
//   /debug/pprof/block, mutex   cumulative blocking and lock-contention profiles
//   /debug/pprof/cmdline        the command line, arguments separated by NUL
//   /debug/pprof/profile        CPU profile over ?seconds=N (default 30)
//   /debug/pprof/symbol         GET: "num_symbols: 1"; POST or query: "0x.. name" lines
//   /debug/pprof/trace          Chrome trace-event JSON over ?seconds=N (default 1)
//   /debug/pprof/delta_{heap,block,mutex}  growth since the previous request
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/profiling/profiles.h"

namespace runtime::profiling {

struct ProfRequest {
  std::string method = "GET";
  std::string path;
  // Query and form values, by name.
  std::multimap<std::string, std::string> params;
  // The raw query text (after "?"), used by symbol lookups.
  std::string raw_query;
  std::string body;
  // True once the client has gone away; profiles taken over a span stop then.
  std::function<bool()> client_gone;
};

// The longest span a CPU profile or a trace may ask for.
inline constexpr int64_t kMaxProfileSeconds = 3600;

struct ProfResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* Header(std::string_view name) const;
};

class Endpoints {
 public:
  Endpoints();

  ProfResponse Serve(const ProfRequest& req);

 private:
  ProfResponse Index(const ProfRequest& req);
  ProfResponse Cmdline();
  ProfResponse Profile(const ProfRequest& req);
  ProfResponse Symbol(const ProfRequest& req);
  ProfResponse Trace(const ProfRequest& req);
  ProfResponse Named(const std::string& name, const ProfRequest& req);
  ProfResponse Delta(const std::string& kind);

  const std::vector<base::MemoryMapping>& Mappings();

  HeapDeltaProfiler delta_heap_;
  ContentionDeltaProfiler delta_block_;
  ContentionDeltaProfiler delta_mutex_;
  std::mutex mappings_mu_;
  std::optional<std::vector<base::MemoryMapping>> mappings_;
};

}  // namespace runtime::profiling
