// The cost of the AWS calls' transport alone on this machine: libcurl's multi
// interface sending waves of concurrent HTTP/1.1 requests to the stand-in AWS
// server, each wave started when the previous one has been answered, as a
// discovery request's dependent calls are. Nothing is signed, parsed, logged
// or scheduled; connections are kept and reused as the plugin's are. The CPU
// this process spends per call is the floor under the plugin's.
//
// usage: http_floor BASE-URL WAVE[,WAVE...] [ROUNDS]
//   e.g. http_floor http://127.0.0.1:4567 180,180,360 3
// Prints one line per round: calls, wall ms, CPU us per call, connections.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Sends `n` requests at once and waits for all of them; returns how many
// were answered with a status below 500.
int Wave(CURLM* multi, Loop& loop, const std::string& base, int n, curl_slist* headers,
         long* connects) {
  std::vector<Call> calls(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Call& c = calls[static_cast<size_t>(i)];
    c.easy = curl_easy_init();
    std::string url = base + "/workspaces/ws-floor-" + std::to_string(i);
    curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &c.body);
    curl_easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L);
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
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_floor BASE-URL WAVE[,WAVE...] [ROUNDS]\n");
    return 2;
  }
  std::string base = argv[1];
  std::vector<int> waves;
  for (char* p = argv[2]; *p != '\0';) {
    waves.push_back(static_cast<int>(std::strtol(p, &p, 10)));
    if (*p == ',') ++p;
  }
  int rounds = argc > 3 ? std::atoi(argv[3]) : 1;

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
  curl_slist* headers = nullptr;
  headers =
      curl_slist_append(headers,
                        "Authorization: AWS4-HMAC-SHA256 "
                        "Credential=AKIAFLOORFLOORFLOOR0/20260101/us-east-1/aps/aws4_request, "
                        "SignedHeaders=host, Signature=0");
  headers = curl_slist_append(headers, "X-Amz-Date: 20260101T000000Z");

  for (int r = 0; r < rounds; ++r) {
    int calls = 0;
    int ok = 0;
    long connects = 0;
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int n : waves) {
      ok += Wave(multi, loop, base, n, headers, &connects);
      calls += n;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    std::printf("calls %d answered %d wall_ms %.1f cpu_us_per_call %.1f connections %ld\n", calls,
                ok, wall * 1e3, cpu / calls * 1e6, connects);
    std::fflush(stdout);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  close(loop.epoll);
  return 0;
}
