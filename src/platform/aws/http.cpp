#include "platform/aws/http.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cond_var.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/curl/library.h"

namespace platform::aws {

std::string HttpResponse::Header(std::string_view name) const {
  std::string lower = base::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return {};
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// Answers larger than this are cut off as failures: no AWS listing we read
// comes close, and it bounds memory against a misbehaving peer.
constexpr size_t kMaxBodyBytes = 64 << 20;

// libcurl's functions; every use follows the first transfer's Load (see Engine).
const curl::Library& C() { return curl::Loaded(); }

struct CurlEasyDeleter {
  void operator()(CURL* h) const { C().easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { C().slist_free_all(l); }
};

// The TLS session cache and DNS cache shared by every transfer of the
// process. Transfers run on the event loop's thread; the locks guard the
// moments a handle is set up on a caller's thread.
class CurlShare {
 public:
  CurlShare() {
    share_ = C().share_init();
    C().share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    C().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    C().share_setopt(share_, CURLSHOPT_USERDATA, this);
    C().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    C().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlShare*>(user)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

struct Transfer {
  HttpResponse response;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->response.body.size() + len > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new status line (after an interim answer such as 100 Continue)
    // starts a fresh header set.
    t->response.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.emplace_back(base::ToLower(base::TrimSpace(line.substr(0, colon))),
                                   std::string(base::TrimSpace(line.substr(colon + 1))));
  return len;
}

std::string GoStyleMethod(std::string_view method) {
  // "POST" -> "Post", as the SDKs' transport errors name the request.
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out.push_back(i == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Transfer handles of finished requests, kept for the next ones. A handle
// holds no connection of its own: connections live in the event loop's
// multi handle and are reused from there.
class HandlePool {
 public:
  std::unique_ptr<CURL, CurlEasyDeleter> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        C().easy_reset(h.get());
        return h;
      }
    }
    return std::unique_ptr<CURL, CurlEasyDeleter>(C().easy_init());
  }

  void Give(std::unique_ptr<CURL, CurlEasyDeleter> h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

  size_t Idle() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  // Keeps at most `keep` idle handles. The handles a burst leaves behind are
  // scattered over the heap its transfers freed, and hold its pages.
  void Trim(size_t keep) {
    std::vector<std::unique_ptr<CURL, CurlEasyDeleter>> drop;
    {
      std::lock_guard lock(mu_);
      while (idle_.size() > keep) {
        drop.push_back(std::move(idle_.back()));
        idle_.pop_back();
      }
    }
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<CURL, CurlEasyDeleter>> idle_;
};

// One request in flight: handed to the event loop, which signals `done`.
struct Operation {
  uint64_t id = 0;
  CURL* easy = nullptr;
  std::string origin;  // scheme, host and port: what a connection serves
  uint32_t shard = 0;  // chosen by the loop
  std::mutex mu;
  base::CondVar cv;
  bool done = false;
  bool canceled = false;
  CURLcode result = CURLE_OK;
};

// Every transfer of the process runs on one event-loop thread: libcurl multi
// handles driven through their socket interface by epoll. Connections and TLS
// state stay on that thread, so they are reused per endpoint without locks,
// and a caller waits for its answer suspended rather than holding a thread.
//
// Transfers are spread over several multi handles (shards), each with its own
// connection cache: libcurl scans a host's connections on every new transfer
// and every finished one, and with thousands of connections open to one
// endpoint during a wide fan-out that scan would cost more than the request.
// An endpoint's transfers stay in one shard while few are in flight, so its
// connections are reused; beyond that they spill over to the next shards.
class TransferLoop {
 public:
  explicit TransferLoop(HandlePool& handles) : handles_(handles) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    for (uint32_t i = 0; i < kShards; ++i) {
      Shard& sh = shards_[i];
      sh.loop = this;
      sh.index = i;
      if (!OpenMulti(sh)) return;
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }

  // Hands `op` to the loop; an error when the loop's thread cannot start.
  base::Error Submit(Operation* op) {
    std::lock_guard lock(mu_);
    if (!running_) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error& e) {
        return base::Error::New("cannot start the HTTP event loop: " + e.code().message());
      }
      running_ = true;
    }
    adds_.push_back(op);
    Wake();
    return base::Error();
  }

  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    cancels_.push_back(id);
    Wake();
  }

 private:
  static constexpr uint32_t kShards = 16;
  // Transfers to one endpoint in flight per shard before the next is used.
  static constexpr size_t kPerShard = 64;
  static constexpr uint64_t kWakeTag = ~uint64_t{0};

  // Once no transfer has run for this long, a shard holding more than a few
  // connections closes them, and the pool of transfer handles shrinks to a
  // few: a fan-out's burst of connections would otherwise stay open, each
  // with its buffers, until the peer drops it.
  static constexpr std::chrono::milliseconds kRestDelay{500};
  static constexpr int64_t kConnectionsKeptAtRest = 8;
  static constexpr size_t kHandlesKeptAtRest = 8;
  // Idle connections a shard keeps for reuse. libcurl's default keeps four
  // per transfer still running, so as a wave of transfers ends it closes the
  // connections the next wave would take; the rest above bounds them instead.
  static constexpr long kMaxConnectionsPerShard = 1024;

  struct Shard {
    TransferLoop* loop = nullptr;
    uint32_t index = 0;
    CURLM* multi = nullptr;
    std::optional<std::chrono::steady_clock::time_point> timer;
    // Sockets opened by this shard's transfers and not yet closed: its
    // connections, busy or kept for reuse.
    std::atomic<int64_t> sockets{0};
  };

  // Transfers in flight to one endpoint, in all and per shard.
  struct EndpointLoad {
    size_t total = 0;
    std::array<size_t, kShards> per_shard{};
  };

  static bool OpenMulti(Shard& sh) {
    sh.multi = C().multi_init();
    if (sh.multi == nullptr) return false;
    C().multi_setopt(sh.multi, CURLMOPT_SOCKETFUNCTION, &TransferLoop::OnSocket);
    C().multi_setopt(sh.multi, CURLMOPT_SOCKETDATA, &sh);
    C().multi_setopt(sh.multi, CURLMOPT_TIMERFUNCTION, &TransferLoop::OnTimer);
    C().multi_setopt(sh.multi, CURLMOPT_TIMERDATA, &sh);
    C().multi_setopt(sh.multi, CURLMOPT_MAXCONNECTS, kMaxConnectionsPerShard);
    return true;
  }

  // libcurl opens and closes every connection's socket through these, with
  // the shard of the transfer that made the connection.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Shard*>(user)->sockets.fetch_add(1);
    return fd;
  }
  static int OnCloseSocket(void* user, curl_socket_t fd) {
    static_cast<Shard*>(user)->sockets.fetch_sub(1);
    return ::close(fd);
  }

  // Once every transfer has ended: closes the connections of shards that
  // hold many and the transfer handles beyond a few, and gives the memory
  // they held back to the system.
  void Rest() {
    if (!BurstLeftovers()) return;
    for (Shard& sh : shards_) {
      if (sh.sockets.load() <= kConnectionsKeptAtRest) continue;
      C().multi_cleanup(sh.multi);
      sh.timer.reset();
      if (!OpenMulti(sh)) {
        // Out of memory: the shard's transfers fail until a later rest
        // manages to open it again.
        sh.multi = nullptr;
      }
    }
    handles_.Trim(kHandlesKeptAtRest);
    ::malloc_trim(0);
  }

  // What a burst of transfers leaves to clear once they have all ended.
  bool BurstLeftovers() {
    if (handles_.Idle() > kHandlesKeptAtRest) return true;
    for (const Shard& sh : shards_) {
      if (sh.sockets.load() > kConnectionsKeptAtRest) return true;
    }
    return false;
  }

  // Called with mu_ held. One wake-up serves every request queued before the
  // loop takes the queue, so a burst of submissions costs one write.
  void Wake() {
    if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void* socketp) {
    auto* sh = static_cast<Shard*>(user);
    const int epoll = sh->loop->epoll_;
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
      C().multi_assign(sh->multi, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    // The shard in the upper half, the descriptor in the lower.
    ev.data.u64 = (uint64_t{sh->index} << 32) | static_cast<uint32_t>(fd);
    if (socketp == nullptr) {
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
      }
      C().multi_assign(sh->multi, fd, sh);
    } else {
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* sh = static_cast<Shard*>(user);
    if (timeout_ms < 0) {
      sh->timer.reset();
    } else {
      sh->timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  void Run() {
    pthread_setname_np(pthread_self(), "aws-transfers");
    std::array<epoll_event, 256> events;
    for (;;) {
      int wait_ms = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const Shard& sh : shards_) {
        if (!sh.timer) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*sh.timer - now).count();
        // Round up: waking early would only spin.
        int ms = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 60000));
        if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
      }
      if (rest_at_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*rest_at_ - now).count();
        int ms = left <= 0 ? 0 : static_cast<int>(left + 1);
        if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
      }
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
      int running = 0;
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<size_t>(i)];
        if (ev.data.u64 == kWakeTag) {
          uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          // Before the queue is taken: what is queued after it wakes again.
          wake_pending_.store(false, std::memory_order_release);
          TakeRequests();
          continue;
        }
        Shard& sh = shards_[ev.data.u64 >> 32];
        const auto fd = static_cast<curl_socket_t>(ev.data.u64 & 0xffffffffu);
        int flags = 0;
        if (ev.events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (ev.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (ev.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        C().multi_socket_action(sh.multi, fd, flags, &running);
      }
      const auto after = std::chrono::steady_clock::now();
      for (Shard& sh : shards_) {
        if (sh.timer && after >= *sh.timer) {
          sh.timer.reset();
          C().multi_socket_action(sh.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        CollectFinished(sh);
      }
      // One look at what the transfers left, a moment after the last ended
      // (their handles come back to the pool after that).
      if (!active_.empty()) {
        rest_at_.reset();
        rested_ = false;
      } else if (rest_at_ && after >= *rest_at_) {
        rest_at_.reset();
        rested_ = true;
        Rest();
      } else if (!rest_at_ && !rested_) {
        rest_at_ = after + kRestDelay;
      }
    }
  }

  void TakeRequests() {
    std::vector<Operation*> adds;
    std::vector<uint64_t> cancels;
    {
      std::lock_guard lock(mu_);
      adds.swap(adds_);
      cancels.swap(cancels_);
    }
    for (Operation* op : adds) {
      EndpointLoad& load = in_flight_[op->origin];
      op->shard = ChooseShard(op->origin, load);
      Shard& sh = shards_[op->shard];
      C().easy_setopt(op->easy, CURLOPT_OPENSOCKETFUNCTION, &TransferLoop::OnOpenSocket);
      C().easy_setopt(op->easy, CURLOPT_OPENSOCKETDATA, &sh);
      C().easy_setopt(op->easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferLoop::OnCloseSocket);
      C().easy_setopt(op->easy, CURLOPT_CLOSESOCKETDATA, &sh);
      if (sh.multi == nullptr || C().multi_add_handle(sh.multi, op->easy) != CURLM_OK) {
        if (load.total == 0) in_flight_.erase(op->origin);
        Complete(op, CURLE_FAILED_INIT, false);
        continue;
      }
      ++load.per_shard[op->shard];
      ++load.total;
      active_.emplace(op->id, op);
    }
    // A cancellation may name a request that finished meanwhile: IDs are
    // never reused, so it then finds nothing.
    for (uint64_t id : cancels) {
      auto it = active_.find(id);
      if (it == active_.end()) continue;
      Operation* op = it->second;
      active_.erase(it);
      C().multi_remove_handle(shards_[op->shard].multi, op->easy);
      Finished(op);
      Complete(op, CURLE_ABORTED_BY_CALLBACK, true);
    }
  }

  void CollectFinished(Shard& sh) {
    int queued = 0;
    while (CURLMsg* msg = C().multi_info_read(sh.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      Operation* op = nullptr;
      C().easy_getinfo(easy, CURLINFO_PRIVATE, &op);
      C().multi_remove_handle(sh.multi, easy);
      if (op == nullptr) continue;
      active_.erase(op->id);
      Finished(op);
      Complete(op, result, false);
    }
  }

  void Finished(const Operation* op) {
    auto it = in_flight_.find(op->origin);
    if (it == in_flight_.end()) return;
    --it->second.per_shard[op->shard];
    if (--it->second.total == 0) in_flight_.erase(it);
  }

  // The endpoint's first shard, in its own order, with room for another
  // transfer. A transfer that ends frees its connection in its shard, so the
  // next transfer to the endpoint goes where that connection waits rather
  // than opening one elsewhere. Past kPerShard in every shard, the least
  // loaded takes it.
  static uint32_t ChooseShard(const std::string& origin, const EndpointLoad& load) {
    const size_t first = std::hash<std::string>{}(origin);
    uint32_t best = static_cast<uint32_t>(first % kShards);
    for (size_t k = 0; k < kShards; ++k) {
      auto s = static_cast<uint32_t>((first + k) % kShards);
      if (load.per_shard[s] < kPerShard) return s;
      if (load.per_shard[s] < load.per_shard[best]) best = s;
    }
    return best;
  }

  static void Complete(Operation* op, CURLcode result, bool canceled) {
    // Under the operation's lock: its owner cannot return (and free it)
    // before this thread is done with it.
    std::lock_guard lock(op->mu);
    op->result = result;
    op->canceled = canceled;
    op->done = true;
    op->cv.notify_one();
  }

  HandlePool& handles_;
  int epoll_ = -1;
  int wake_ = -1;
  bool ok_ = false;
  std::mutex mu_;
  bool running_ = false;
  std::vector<Operation*> adds_;
  std::vector<uint64_t> cancels_;
  std::atomic<bool> wake_pending_{false};
  // Loop thread only.
  std::array<Shard, kShards> shards_;
  std::unordered_map<uint64_t, Operation*> active_;
  std::unordered_map<std::string, EndpointLoad> in_flight_;
  std::optional<std::chrono::steady_clock::time_point> rest_at_;
  bool rested_ = true;
};

// "https://host:port" of an absolute URL: the part a connection is for.
std::string Origin(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return std::string(url.substr(0, end));
}

class CurlHttpClient : public HttpClient {
 public:
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    if (ctx.Done()) return base::Fail(CanceledError(ctx));
    auto engine = GetEngine();
    if (!engine) return base::Fail(engine.error());
    Engine& e = **engine;
    if (!e.loop.ok()) return base::Fail(base::Error::New("cannot start the HTTP event loop"));
    std::unique_ptr<CURL, CurlEasyDeleter> easy = e.pool.Take();
    if (!easy) return base::Fail(base::Error::New("cannot create an HTTP transfer"));
    auto result = Perform(ctx, req, easy.get(), e);
    e.pool.Give(std::move(easy));
    return result;
  }

 private:
  // What transfers need, made for the first one: libcurl is loaded then.
  struct Engine {
    CurlShare share;
    HandlePool pool;
    TransferLoop loop{pool};
  };

  base::Result<Engine*> GetEngine() {
    std::call_once(engine_once_, [this] {
      auto library = curl::Load();
      if (!library) {
        engine_error_ = library.error();
        return;
      }
      engine_ = std::make_unique<Engine>();
    });
    if (!engine_) return base::Fail(engine_error_);
    return engine_.get();
  }

  base::Result<HttpResponse> Perform(const base::Context& ctx, const HttpRequest& req, CURL* h,
                                     Engine& engine) {
    Transfer transfer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Operation op;
    op.id = next_id_.fetch_add(1, std::memory_order_relaxed);
    op.easy = h;
    op.origin = Origin(req.url);
    C().easy_setopt(h, CURLOPT_PRIVATE, &op);
    C().easy_setopt(h, CURLOPT_URL, req.url.c_str());
    C().easy_setopt(h, CURLOPT_SHARE, engine.share.get());
    C().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    C().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    C().easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    C().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    C().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    C().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // AWS answers are small, and a wide fan-out holds a transfer per call in
    // flight: 4 KiB reads rather than libcurl's 16 KiB buffer per transfer.
    C().easy_setopt(h, CURLOPT_BUFFERSIZE, 4096L);
    C().easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    C().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    C().easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    C().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // A stalled peer: give up after 30 s without a byte.
    C().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    C().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    long connect_ms = req.connect_timeout.count() > 0 ? req.connect_timeout.count() : 10000;
    C().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (!req.ca_bundle.empty()) C().easy_setopt(h, CURLOPT_CAINFO, req.ca_bundle.c_str());
    if (req.timeout.count() > 0) C().easy_setopt(h, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));

    if (req.method == "GET") {
      C().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      C().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      C().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      C().easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      if (req.method != "POST") C().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
    auto add = [&](const std::string& line) {
      curl_slist* next = C().slist_append(headers.get(), line.c_str());
      if (next) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    bool has_content_type = false;
    for (const auto& [k, v] : req.headers) {
      if (base::ToLower(k) == "content-type") has_content_type = true;
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      add(v.empty() ? k + ";" : k + ": " + v);
    }
    // No interim 100 Continue round trip, and no form content type that
    // curl would otherwise invent for bodies we send without one.
    add("Expect:");
    if (!has_content_type) add("Content-Type:");
    C().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (base::Error err = engine.loop.Submit(&op); err) {
      C().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      return base::Fail(err);
    }
    {
      base::DoneRegistration reg = ctx.OnDone([&engine, id = op.id] { engine.loop.Cancel(id); });
      std::unique_lock lock(op.mu);
      op.cv.wait(lock, [&] { return op.done; });
    }
    // The header list dies with this call; the handle must not point at it.
    C().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    if (op.canceled || ctx.Done()) return base::Fail(CanceledError(ctx));
    if (op.result != CURLE_OK || transfer.too_large) {
      std::string detail = transfer.too_large  ? "answer too large"
                           : errbuf[0] != '\0' ? std::string(errbuf)
                                               : std::string(C().easy_strerror(op.result));
      return base::Fail(base::Error::WithPayload(
          TransportFailure{.retryable = !transfer.too_large},
          base::Sprintf("%s %q: %s", GoStyleMethod(req.method), req.url, detail)));
    }
    long status = 0;
    C().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }

  static base::Error CanceledError(const base::Context& ctx) {
    base::Error cause = ctx.Err();
    if (!cause) cause = base::Canceled();
    return base::Error::WithPayload(TransportFailure{.retryable = false},
                                    "canceled, " + cause.Message(), cause);
  }

  std::once_flag engine_once_;
  std::unique_ptr<Engine> engine_;
  base::Error engine_error_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace

std::shared_ptr<HttpClient> SharedHttpClient() {
  // Never destroyed: transfers may still run on other threads at exit.
  static auto* client = new std::shared_ptr<HttpClient>(std::make_shared<CurlHttpClient>());
  return *client;
}

}  // namespace platform::aws
