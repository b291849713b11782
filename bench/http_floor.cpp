// The cost of the AWS calls' transport alone on this machine: libcurl's multi
// interface sending waves of concurrent HTTP/1.1 requests to the stand-in AWS
// server, each wave started when the previous one has been answered, as a
// discovery request's dependent calls are. Nothing is signed, parsed, logged
// or scheduled; connections are kept and reused, and TLS sessions shared, as
// the plugin's are. The CPU this process spends per call is the floor under
// the plugin's.
//
// usage: http_floor [--cacert FILE] [--regions R1,R2,... [--resolve-all ADDR]]
//                   BASE-URL[,BASE-URL...] WAVE[,WAVE...] [ROUNDS]
//   e.g. http_floor http://127.0.0.1:4567 180,180,360 3
//        http_floor --cacert ca.pem --regions us-east-1,eu-west-1 --resolve-all 127.0.0.1
//          https://sts.{region}.amazonaws.com,https://aps.{region}.amazonaws.com 180,180,360
// Wave i goes to the i-th base URL (the last one for the waves after it).
// With --regions, "{region}" in a base URL names the regions in turn, call by
// call, and each call's credential scope names its region as the plugin's
// would; --resolve-all gives every such host's address ahead (no lookups).
// --cacert trusts that CA file for https.
// Prints one line per round: calls, wall ms, CPU us per call, connections.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

size_t Discard(char*, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(size * n, '\0');
  return size * n;
}

// The event loop: libcurl's socket interface on epoll, as the plugin drives it,
// so a wakeup costs what its ready sockets cost, not the number of handles.
struct Loop {
  int epoll = -1;
  long timeout_ms = -1;
};

int OnSocket(CURL*, curl_socket_t s, int what, void* loop_ptr, void*) {
  auto* loop = static_cast<Loop*>(loop_ptr);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (epoll_ctl(loop->epoll, EPOLL_CTL_MOD, s, &ev) != 0) {
    epoll_ctl(loop->epoll, EPOLL_CTL_ADD, s, &ev);
  }
  return 0;
}

int OnTimer(CURLM*, long timeout_ms, void* loop_ptr) {
  static_cast<Loop*>(loop_ptr)->timeout_ms = timeout_ms;
  return 0;
}

struct Call {
  CURL* easy = nullptr;
  std::string body;
};

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Substitute(std::string url, const std::string& region) {
  static const std::string kField = "{region}";
  for (size_t at = url.find(kField); at != std::string::npos; at = url.find(kField)) {
    url.replace(at, kField.size(), region);
  }
  return url;
}

// What every call of a run shares: where the calls go and how.
struct Setup {
  std::vector<std::string> bases;    // one per wave, the last one repeated
  std::vector<std::string> regions;  // empty: one region, us-east-1
  std::vector<curl_slist*> headers;  // per region: a credential scope of its own
  std::string cacert;
  curl_slist* resolve = nullptr;
  CURLSH* share = nullptr;
};

// Sends `n` requests at once and waits for all of them; returns how many
// were answered with a status below 500.
int Wave(CURLM* multi, Loop& loop, const Setup& setup, int wave, int n, long* connects) {
  const std::string& base =
      setup.bases[std::min(static_cast<size_t>(wave), setup.bases.size() - 1)];
  std::vector<Call> calls(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Call& c = calls[static_cast<size_t>(i)];
    c.easy = curl_easy_init();
    size_t region = setup.regions.empty() ? 0 : static_cast<size_t>(i) % setup.regions.size();
    std::string url = (setup.regions.empty() ? base : Substitute(base, setup.regions[region])) +
                      "/workspaces/ws-floor-" + std::to_string(i);
    curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, setup.headers[region]);
    curl_easy_setopt(c.easy, CURLOPT_SHARE, setup.share);
    if (!setup.cacert.empty()) curl_easy_setopt(c.easy, CURLOPT_CAINFO, setup.cacert.c_str());
    if (setup.resolve != nullptr) curl_easy_setopt(c.easy, CURLOPT_RESOLVE, setup.resolve);
    curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &c.body);
    curl_easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L);
    // The plugin's connect timeout (TLS handshake included): a floor that
    // cannot connect in time says so in its count of answers.
    curl_easy_setopt(c.easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_multi_add_handle(multi, c.easy);
  }
  int running = n;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  epoll_event events[256];
  while (running > 0) {
    int ready = epoll_wait(loop.epoll, events, 256, static_cast<int>(loop.timeout_ms));
    if (ready <= 0) {
      loop.timeout_ms = -1;  // fired; libcurl sets the next one
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    for (int i = 0; i < ready; ++i) {
      int mask = (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                 (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                 (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, events[i].data.fd, mask, &running);
    }
  }
  int ok = 0;
  for (Call& c : calls) {
    long status = 0;
    long conns = 0;
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c.easy, CURLINFO_NUM_CONNECTS, &conns);
    *connects += conns;
    if (status > 0 && status < 500) ++ok;
    curl_multi_remove_handle(multi, c.easy);
    curl_easy_cleanup(c.easy);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  std::string resolve_addr;
  int arg = 1;
  for (; arg + 1 < argc && std::strncmp(argv[arg], "--", 2) == 0; arg += 2) {
    std::string flag = argv[arg];
    if (flag == "--cacert") {
      setup.cacert = argv[arg + 1];
    } else if (flag == "--regions") {
      setup.regions = Split(argv[arg + 1]);
    } else if (flag == "--resolve-all") {
      resolve_addr = argv[arg + 1];
    } else {
      std::fprintf(stderr, "http_floor: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (argc - arg < 2) {
    std::fprintf(stderr,
                 "usage: http_floor [--cacert FILE] [--regions R1,R2,... [--resolve-all ADDR]] "
                 "BASE-URL[,BASE-URL...] WAVE[,WAVE...] [ROUNDS]\n");
    return 2;
  }
  setup.bases = Split(argv[arg]);
  std::vector<int> waves;
  for (const std::string& w : Split(argv[arg + 1])) waves.push_back(std::atoi(w.c_str()));
  int rounds = argc > arg + 2 ? std::atoi(argv[arg + 2]) : 1;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  Loop loop;
  loop.epoll = epoll_create1(EPOLL_CLOEXEC);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);
  // As many connections as calls in flight, kept for the next wave.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100000L);
  // TLS sessions and DNS answers shared by every call, as the plugin shares
  // them; one thread, so no locks.
  setup.share = curl_share_init();
  curl_share_setopt(setup.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(setup.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);

  std::vector<std::string> scopes = setup.regions;
  if (scopes.empty()) scopes.emplace_back("us-east-1");
  for (const std::string& region : scopes) {
    std::string auth = "Authorization: AWS4-HMAC-SHA256 Credential=AKIAFLOORFLOORFLOOR0/20260101/" +
                       region + "/aps/aws4_request, SignedHeaders=host, Signature=0";
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    setup.headers.push_back(curl_slist_append(headers, "X-Amz-Date: 20260101T000000Z"));
  }
  if (!resolve_addr.empty()) {
    // Every host the calls name, with the port of its URL (443 unless given).
    std::vector<std::string> seen;
    for (const std::string& base : setup.bases) {
      for (const std::string& region : scopes) {
        std::string url = Substitute(base, region);
        size_t host_start = url.find("://");
        host_start = host_start == std::string::npos ? 0 : host_start + 3;
        std::string host = url.substr(host_start, url.find('/', host_start) - host_start);
        std::string port = url.starts_with("http:") ? "80" : "443";
        if (size_t colon = host.rfind(':'); colon != std::string::npos) {
          port = host.substr(colon + 1);
          host.resize(colon);
        }
        std::string entry = host + ":" + port + ":" + resolve_addr;
        if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
        seen.push_back(entry);
        setup.resolve = curl_slist_append(setup.resolve, entry.c_str());
      }
    }
  }

  for (int r = 0; r < rounds; ++r) {
    int calls = 0;
    int ok = 0;
    long connects = 0;
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (size_t w = 0; w < waves.size(); ++w) {
      ok += Wave(multi, loop, setup, static_cast<int>(w), waves[w], &connects);
      calls += waves[w];
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    std::printf("calls %d answered %d wall_ms %.1f cpu_us_per_call %.1f connections %ld\n", calls,
                ok, wall * 1e3, cpu / calls * 1e6, connects);
    std::fflush(stdout);
  }
  for (curl_slist* headers : setup.headers) curl_slist_free_all(headers);
  curl_slist_free_all(setup.resolve);
  curl_multi_cleanup(multi);
  curl_share_cleanup(setup.share);
  curl_global_cleanup();
  close(loop.epoll);
  return 0;
}
