#include "platform/aws/transfer_loop.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "base/thread.h"
#include "base/thread_signals.h"
#include "platform/aws/curl_handles.h"
#include "platform/aws/dns_resolver.h"

namespace platform::aws {

namespace {

using Clock = std::chrono::steady_clock;

// epoll tags: the shard in the upper half and the descriptor in the lower;
// these upper halves mark the loop's own descriptors instead.
constexpr uint64_t kWakeTag = ~uint64_t{0};
constexpr uint32_t kResolverShard = 0xfffffffeu;

// Once no transfer has run for this long, a shard holding more than a few
// connections closes them, and the pool of transfer handles shrinks to a
// few: a fan-out's burst of connections would otherwise stay open, each with
// its buffers, until the peer drops it.
constexpr std::chrono::milliseconds kRestDelay{500};
constexpr int64_t kConnectionsKeptAtRest = 8;
constexpr size_t kHandlesKeptAtRest = 8;
// Idle connections a shard keeps for reuse. libcurl's default keeps four per
// transfer still running, so as a wave of transfers ends it closes the
// connections the next wave would take; the rest above bounds them instead.
constexpr long kMaxConnectionsPerShard = 1024;
// In a burst (this many transfers running on the loop), a connection idle for
// a couple of seconds is closed when the next transfer of its shard starts:
// a fan-out's waves move from host to host (STS, then the service), and the
// last wave's connections would otherwise sit beside the next wave's, each
// with its TLS state. Outside a burst connections stay as libcurl keeps them.
constexpr size_t kBurstTransfers = 256;
constexpr long kBurstMaxIdleSeconds = 2;
constexpr long kMaxIdleSeconds = 118;  // libcurl's default

// How busy a loop is, judged over windows of this length: busy when it
// waited for events less than a share of a window (a tenth by default). New
// connections are also counted per window.
constexpr std::chrono::milliseconds kLoadWindow{20};

// While transfers wait for a descriptor, a shard keeps no idle connection
// beyond this: each transfer that ends gives its descriptor to a waiting one.
constexpr long kMaxConnectionsUnderPressure = 1;
// A loop whose transfers wait for a descriptor that nothing it knows of will
// free (the process's other files hold them) tries one again this often.
constexpr std::chrono::milliseconds kDescriptorRetry{100};

}  // namespace

DescriptorBudget& DescriptorBudget::Get() {
  static auto* budget = new DescriptorBudget();  // lives until exit
  return *budget;
}

DescriptorBudget::DescriptorBudget() {
  int64_t limit = int64_t{1} << 30;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const auto cur = static_cast<int64_t>(rl.rlim_cur);
    limit = std::max<int64_t>(8, cur - std::max<int64_t>(32, cur / 8));
  }
  limit_ = limit;
}

bool DescriptorBudget::TryTake() {
  if (open_.fetch_add(1, std::memory_order_acq_rel) >= limit_.load(std::memory_order_relaxed)) {
    open_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

void DescriptorBudget::Give() {
  open_.fetch_sub(1, std::memory_order_acq_rel);
  if (!Pressed()) return;
  std::lock_guard lock(mu_);
  for (TransferLoop* loop : loops_) loop->DescriptorsChanged();
}

int64_t DescriptorBudget::Available() const {
  return limit_.load(std::memory_order_relaxed) - open_.load(std::memory_order_acquire);
}

void DescriptorBudget::SetLimitForTesting(int64_t limit) { limit_ = limit; }

void DescriptorBudget::Waiting(TransferLoop* loop, bool waiting) {
  std::lock_guard lock(mu_);
  if (waiting) {
    if (std::find(loops_.begin(), loops_.end(), loop) == loops_.end()) loops_.push_back(loop);
    ++waiting_loops_;
  } else if (waiting_loops_ > 0) {
    --waiting_loops_;
  }
  const bool pressed = waiting_loops_ > 0;
  if (pressed_.exchange(pressed, std::memory_order_acq_rel) != pressed) {
    // Every loop adjusts: idle connections close while someone waits.
    for (TransferLoop* l : loops_) l->DescriptorsChanged();
  }
}

TransferLoop::TransferLoop(uint32_t index, uint32_t shards, HandlePool& handles,
                           size_t max_new_connections, bool meter_plain, double idle_share_to_grow)
    : index_(index),
      shard_count_(std::clamp<uint32_t>(shards, 1, kMaxShards)),
      max_new_connections_(max_new_connections == 0 ? kDefaultMaxNewConnections
                                                    : max_new_connections),
      meter_plain_(meter_plain),
      idle_share_to_grow_(idle_share_to_grow > 0 ? idle_share_to_grow : kDefaultIdleShareToGrow),
      handles_(handles) {}

TransferLoop::~TransferLoop() {
  for (uint32_t i = 0; i < shard_count_; ++i) {
    if (shards_[i].multi != nullptr) C().multi_cleanup(shards_[i].multi);
  }
}

base::Error TransferLoop::Init() {
  epoll_ = base::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_)
    return base::Error::New(std::string("cannot start the HTTP event loop: ") +
                            std::strerror(errno));
  wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_)
    return base::Error::New(std::string("cannot start the HTTP event loop: ") +
                            std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) != 0) {
    return base::Error::New(std::string("cannot start the HTTP event loop: ") +
                            std::strerror(errno));
  }
  for (uint32_t i = 0; i < shard_count_; ++i) {
    Shard& sh = shards_[i];
    sh.loop = this;
    sh.index = i;
    if (!OpenMulti(sh)) return base::Error::New("cannot start the HTTP event loop: out of memory");
  }
  return base::Error();
}

base::Error TransferLoop::Submit(TransferRequest* req) {
  std::lock_guard lock(mu_);
  if (!running_) {
    base::Error err = base::StartDetachedThread(ThreadName(), [this] { Run(); });
    if (err) return base::Error::Wrap("cannot start the HTTP event loop: " + err.Message(), err);
    running_ = true;
  }
  adds_.push_back(req);
  Wake();
  return base::Error();
}

std::string TransferLoop::ThreadName() const { return "aws-transfers-" + std::to_string(index_); }

void TransferLoop::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  cancels_.push_back(id);
  Wake();
}

void TransferLoop::DescriptorsChanged() {
  std::lock_guard lock(mu_);
  descriptors_changed_ = true;
  if (running_) Wake();
}

void TransferLoop::WakeResolver() {
  std::lock_guard lock(mu_);
  resolver_wanted_ = true;
  if (!running_) {
    // The resolver's first lookup may come before the first transfer.
    if (base::StartDetachedThread(ThreadName(), [this] { Run(); })) {
      // No thread: the lookup's callers time out with the resolver's error
      // text; the next lookup tries again.
      resolver_wanted_ = false;
      return;
    }
    running_ = true;
  }
  Wake();
}

void TransferLoop::WatchResolverSocket(int fd, bool readable, bool writable) {
  if (!readable && !writable) {
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  epoll_event ev{};
  ev.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  ev.data.u64 = (uint64_t{kResolverShard} << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev);
  }
}

bool TransferLoop::OpenMulti(Shard& sh) {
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
curl_socket_t TransferLoop::OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* req = static_cast<TransferRequest*>(user);
  Shard& sh = req->loop->shards_[req->shard];
  DescriptorBudget& budget = DescriptorBudget::Get();
  if (!budget.TryTake()) {
    req->refused_descriptor = true;
    return CURL_SOCKET_BAD;
  }
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) {
    const int err = errno;
    budget.open_.fetch_sub(1, std::memory_order_acq_rel);
    if (err == EMFILE || err == ENFILE) {
      req->refused_descriptor = true;
      req->loop->retry_at_ = Clock::now() + kDescriptorRetry;
    }
    errno = err;
    return fd;
  }
  sh.sockets.fetch_add(1);
  TransferLoop& loop = *req->loop;
  auto it = loop.in_flight_.find(req->origin);
  if (it != loop.in_flight_.end()) {
    ++it->second.sockets[req->shard];
    loop.socket_owner_[fd] = &it->second;
  }
  return fd;
}

int TransferLoop::OnCloseSocket(void* user, curl_socket_t fd) {
  auto* sh = static_cast<Shard*>(user);
  sh->sockets.fetch_sub(1);
  if (auto it = sh->loop->socket_owner_.find(fd); it != sh->loop->socket_owner_.end()) {
    --it->second->sockets[sh->index];
    sh->loop->socket_owner_.erase(it);
  }
  int rc = ::close(fd);
  DescriptorBudget::Get().Give();
  return rc;
}

int TransferLoop::OnSocket(CURL*, curl_socket_t fd, int what, void* user, void* socketp) {
  auto* sh = static_cast<Shard*>(user);
  const int epoll = sh->loop->epoll_.Get();
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    C().multi_assign(sh->multi, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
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

int TransferLoop::OnTimer(CURLM*, long timeout_ms, void* user) {
  auto* sh = static_cast<Shard*>(user);
  if (timeout_ms < 0) {
    sh->timer.reset();
  } else {
    sh->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// Called with mu_ held. One wake-up serves every request queued before the
// loop takes the queue, so a burst of submissions costs one write.
void TransferLoop::Wake() {
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

int TransferLoop::NextWaitMs(Clock::time_point now) {
  int wait_ms = -1;
  auto consider = [&](Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    // Round up: waking early would only spin.
    int ms = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 60000));
    if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
  };
  for (uint32_t i = 0; i < shard_count_; ++i) {
    const std::optional<Clock::time_point>& timer = shards_[i].timer;
    if (timer.has_value()) consider(*timer);
  }
  if (rest_at_) consider(*rest_at_);
  // Held-back transfers are looked at again when the next window starts, or
  // when the first of them stops waiting.
  if (queued_count_ > 0) consider(window_start_ + kLoadWindow);
  if (queued_count_ > 0 && !held_until_.empty()) consider(held_until_.top().when);
  if (!waiting_.empty()) consider(now + kDescriptorRetry);
  if (resolver_ != nullptr) {
    auto ms = resolver_->NextTimeout();
    if (ms.count() >= 0) consider(now + ms);
  }
  return wait_ms;
}

void TransferLoop::Run() {
  // A known signal mask whichever thread started the loop: SIGPIPE held back
  // (a peer that closes while libcurl writes must not end the process), the
  // rest delivered as to any other thread.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &pipe_only, nullptr);
  base::BlockSigpipeOnThisThread();
  {
    DescriptorBudget& budget = DescriptorBudget::Get();
    std::lock_guard lock(budget.mu_);
    budget.loops_.push_back(this);
  }

  // The first window is judged like every other, from the loop's start.
  window_start_ = Clock::now();
  std::array<epoll_event, 256> events;
  for (;;) {
    const auto now = Clock::now();
    int n =
        ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), NextWaitMs(now));
    MeasureLoad(now, Clock::now());
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<size_t>(i)];
      if (ev.data.u64 == kWakeTag) {
        uint64_t count;
        (void)!::read(wake_.Get(), &count, sizeof count);
        // Before the queue is taken: what is queued after it wakes again.
        wake_pending_.store(false, std::memory_order_release);
        TakeRequests();
        continue;
      }
      const auto shard = static_cast<uint32_t>(ev.data.u64 >> 32);
      const auto fd = static_cast<curl_socket_t>(ev.data.u64 & 0xffffffffu);
      if (shard == kResolverShard) {
        const bool error = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
        if (resolver_ != nullptr) {
          resolver_->OnSocketEvent(fd, (ev.events & EPOLLIN) != 0 || error,
                                   (ev.events & EPOLLOUT) != 0);
        }
        continue;
      }
      Shard& sh = shards_[shard];
      int flags = 0;
      if (ev.events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (ev.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (ev.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      C().multi_socket_action(sh.multi, fd, flags, &running);
    }
    const auto after = Clock::now();
    if (resolver_ != nullptr) {
      auto ms = resolver_->NextTimeout();
      if (ms.count() == 0) resolver_->OnTimeout();
    }
    for (uint32_t i = 0; i < shard_count_; ++i) {
      Shard& sh = shards_[i];
      if (sh.multi == nullptr) continue;
      if (sh.timer && after >= *sh.timer) {
        sh.timer.reset();
        C().multi_socket_action(sh.multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      CollectFinished(sh);
    }
    AdjustToBudget();
    StartQueued();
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

void TransferLoop::TakeRequests() {
  std::vector<TransferRequest*> adds;
  std::vector<uint64_t> cancels;
  bool resolve = false;
  {
    std::lock_guard lock(mu_);
    adds.swap(adds_);
    cancels.swap(cancels_);
    resolve = std::exchange(resolver_wanted_, false);
    descriptors_changed_ = false;
  }
  if (resolve && resolver_ != nullptr) resolver_->TakeLookups();
  for (TransferRequest* req : adds) {
    active_.emplace(req->id, req);
    Start(req);
  }
  // A cancellation may name a request that finished meanwhile: IDs are
  // never reused, so it then finds nothing.
  for (uint64_t id : cancels) {
    auto it = active_.find(id);
    if (it == active_.end()) continue;
    TransferRequest* req = it->second;
    active_.erase(it);
    if (req->waiting_for_descriptor) {
      req->waiting_for_descriptor = false;
      std::erase(waiting_, req);
      if (waiting_.empty()) DescriptorBudget::Get().Waiting(this, false);
    } else if (req->queued) {
      Dequeue(req);
      Forget(req->origin);
    } else {
      C().multi_remove_handle(shards_[req->shard].multi, req->easy);
      Finished(req);
    }
    Complete(req, CURLE_ABORTED_BY_CALLBACK, true);
  }
}

// `req` is in active_. It runs at once on a shard holding an idle connection
// to its endpoint, or on a new connection if its endpoint may have one;
// otherwise it waits for a connection to come free or to be allowed a new
// one.
void TransferLoop::Start(TransferRequest* req) {
  req->loop = this;
  EndpointLoad& load = in_flight_[req->origin];
  if (auto idle = IdleShard(req->origin, load)) {
    Add(req, load, *idle);
  } else if ((!req->tls && !meter_plain_) || req->timeout_ms > 0) {
    Add(req, load, ChooseShard(req->origin, load));
  } else if (MayGrow(load)) {
    ++new_connections_;
    Add(req, load, ChooseShard(req->origin, load));
  } else {
    Queue(req, load);
  }
}

void TransferLoop::Add(TransferRequest* req, EndpointLoad& load, uint32_t shard) {
  req->shard = shard;
  Shard& sh = shards_[shard];
  C().easy_setopt(req->easy, CURLOPT_OPENSOCKETFUNCTION, &TransferLoop::OnOpenSocket);
  C().easy_setopt(req->easy, CURLOPT_OPENSOCKETDATA, req);
  C().easy_setopt(req->easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferLoop::OnCloseSocket);
  C().easy_setopt(req->easy, CURLOPT_CLOSESOCKETDATA, &sh);
  C().easy_setopt(req->easy, CURLOPT_MAXAGE_CONN,
                  active_.size() >= kBurstTransfers ? kBurstMaxIdleSeconds : kMaxIdleSeconds);
  if (sh.multi == nullptr || C().multi_add_handle(sh.multi, req->easy) != CURLM_OK) {
    active_.erase(req->id);
    Forget(req->origin);
    Complete(req, CURLE_FAILED_INIT, false);
    return;
  }
  ++load.per_shard[shard];
  ++load.total;
  ++sh.active;
}

void TransferLoop::Queue(TransferRequest* req, EndpointLoad& load) {
  req->queued = true;
  ++load.queued;
  load.queue.push_back(req->id);
  ++queued_count_;
  if (!load.in_turn) {
    load.in_turn = true;
    turns_.push_back(req->origin);
  }
  if (req->connect_timeout_ms > 0) {
    req->held_until = Clock::now() + std::chrono::milliseconds(req->connect_timeout_ms);
    held_until_.push({req->held_until, req->id});
  }
}

void TransferLoop::Dequeue(TransferRequest* req) {
  req->queued = false;
  --queued_count_;
  auto it = in_flight_.find(req->origin);
  if (it != in_flight_.end() && --it->second.queued == 0) it->second.queue.clear();
}

// The oldest transfer of `queue` still waiting, taken off it.
TransferRequest* TransferLoop::NextQueued(std::deque<uint64_t>& queue) {
  while (!queue.empty()) {
    const uint64_t id = queue.front();
    queue.pop_front();
    auto it = active_.find(id);
    if (it != active_.end() && it->second->queued) return it->second;
  }
  return nullptr;
}

// Waiting transfers first take the connections that came free at their
// endpoints, and those that have waited as long as a connection may take to
// set up open their own; then the endpoints that may have a new connection
// get one each in turn, while the window allows. An endpoint served goes to
// the back, so the next window starts with those this one did not reach.
void TransferLoop::StartQueued() {
  if (queued_count_ == 0) {
    freed_.clear();
    // Nothing waits: every turn and time to wait left is stale.
    for (const std::string& origin : turns_) {
      if (auto it = in_flight_.find(origin); it != in_flight_.end()) it->second.in_turn = false;
      Forget(origin);
    }
    turns_.clear();
    held_until_ = {};
    return;
  }
  std::vector<std::string> freed;
  freed.swap(freed_);
  for (const std::string& origin : freed) {
    // Looked up again each time: a transfer that fails to start may take
    // the endpoint's entry with it.
    for (;;) {
      auto it = in_flight_.find(origin);
      if (it == in_flight_.end() || it->second.queued == 0) break;
      auto idle = IdleShard(origin, it->second);
      if (!idle) break;
      TransferRequest* req = NextQueued(it->second.queue);
      if (req == nullptr) break;
      Dequeue(req);
      Add(req, it->second, *idle);
    }
  }
  StartOverdue(Clock::now());
  size_t passed = 0;  // endpoints looked at since the last start
  while (queued_count_ > 0 && !turns_.empty() && new_connections_ < max_new_connections_ &&
         passed < turns_.size()) {
    std::string origin = std::move(turns_.front());
    turns_.pop_front();
    auto it = in_flight_.find(origin);
    if (it == in_flight_.end()) continue;
    EndpointLoad& load = it->second;
    if (load.queued == 0) {
      load.in_turn = false;
      Forget(origin);
      continue;
    }
    TransferRequest* req = MayGrow(load) ? NextQueued(load.queue) : nullptr;
    if (req == nullptr) {
      ++passed;
    } else {
      Dequeue(req);
      ++new_connections_;
      passed = 0;
      Add(req, load, ChooseShard(origin, load));
    }
    turns_.push_back(std::move(origin));
  }
}

// Held transfers whose time to wait is up open a connection of their own,
// whatever the window allows: they have waited as long as setting one up may
// take.
void TransferLoop::StartOverdue(Clock::time_point now) {
  while (!held_until_.empty() && held_until_.top().when <= now) {
    const HeldUntil due = held_until_.top();
    held_until_.pop();
    auto active = active_.find(due.id);
    if (active == active_.end()) continue;
    TransferRequest* req = active->second;
    if (!req->queued || req->held_until != due.when) continue;
    auto it = in_flight_.find(req->origin);
    if (it == in_flight_.end()) continue;
    Dequeue(req);
    ++new_connections_;
    Add(req, it->second, ChooseShard(req->origin, it->second));
  }
}

// Whether a transfer that finds no idle connection to its endpoint sets up
// a new one now: not beyond the window's allowance of new connections, and
// on a busy loop only if none of the endpoint's transfers runs. A handshake
// there would delay every transfer the loop runs, while each answer that
// comes back frees a connection for the next transfer waiting.
bool TransferLoop::MayGrow(const EndpointLoad& load) const {
  return new_connections_ < max_new_connections_ && (load.total == 0 || !busy_);
}

// Time spent waiting for events, per window: a loop that hardly waited is
// busy, and a new connection would only take time from the transfers it
// runs.
void TransferLoop::MeasureLoad(Clock::time_point wait_start, Clock::time_point wait_end) {
  waited_ += wait_end - wait_start;
  const auto span = wait_end - window_start_;
  if (span < kLoadWindow) return;
  busy_ = std::chrono::duration<double>(waited_).count() <
          idle_share_to_grow_ * std::chrono::duration<double>(span).count();
  window_start_ = wait_end;
  waited_ = Clock::duration::zero();
  new_connections_ = 0;
}

void TransferLoop::CollectFinished(Shard& sh) {
  int queued = 0;
  while (CURLMsg* msg = C().multi_info_read(sh.multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    TransferRequest* req = nullptr;
    C().easy_getinfo(easy, CURLINFO_PRIVATE, &req);
    C().multi_remove_handle(sh.multi, easy);
    if (req == nullptr) continue;
    Finished(req);
    if (result != CURLE_OK && req->refused_descriptor) {
      WaitForDescriptor(req);
      continue;
    }
    active_.erase(req->id);
    Complete(req, result, false);
  }
}

// The transfer failed for want of a descriptor before it sent anything: it
// starts again from the beginning once one is free.
void TransferLoop::WaitForDescriptor(TransferRequest* req) {
  req->refused_descriptor = false;
  req->waiting_for_descriptor = true;
  if (req->errbuf != nullptr) req->errbuf[0] = '\0';
  waiting_.push_back(req);
  if (waiting_.size() == 1) DescriptorBudget::Get().Waiting(this, true);
}

// While some transfer of the process waits for a descriptor, shards keep no
// idle connections, and those with no transfer running close theirs; this
// loop's waiting transfers start as descriptors come free.
void TransferLoop::AdjustToBudget() {
  DescriptorBudget& budget = DescriptorBudget::Get();
  const bool pressed = budget.Pressed();
  if (pressed != pressed_) {
    pressed_ = pressed;
    const long keep = pressed ? kMaxConnectionsUnderPressure : kMaxConnectionsPerShard;
    for (uint32_t i = 0; i < shard_count_; ++i) {
      if (shards_[i].multi != nullptr)
        C().multi_setopt(shards_[i].multi, CURLMOPT_MAXCONNECTS, keep);
    }
  }
  if (pressed) {
    for (uint32_t i = 0; i < shard_count_; ++i) {
      Shard& sh = shards_[i];
      if (sh.active > 0 || sh.sockets.load() == 0 || sh.multi == nullptr) continue;
      C().multi_cleanup(sh.multi);
      sh.timer.reset();
      if (!OpenMulti(sh)) sh.multi = nullptr;
      if (sh.multi != nullptr) {
        C().multi_setopt(sh.multi, CURLMOPT_MAXCONNECTS, kMaxConnectionsUnderPressure);
      }
    }
  }
  if (waiting_.empty()) return;
  // A descriptor closing anywhere wakes the loop; after the system itself
  // refused one (the process's other files hold the rest), not before the
  // retry time.
  int64_t free = budget.Available();
  if (free <= 0 || Clock::now() < retry_at_) return;
  while (free-- > 0 && !waiting_.empty()) {
    TransferRequest* req = waiting_.front();
    waiting_.pop_front();
    req->waiting_for_descriptor = false;
    Start(req);
  }
  if (waiting_.empty()) budget.Waiting(this, false);
}

void TransferLoop::Finished(const TransferRequest* req) {
  --shards_[req->shard].active;
  auto it = in_flight_.find(req->origin);
  if (it == in_flight_.end()) return;
  EndpointLoad& load = it->second;
  --load.per_shard[req->shard];
  --load.total;
  if (load.queued > 0) {
    freed_.push_back(req->origin);
  } else {
    Forget(req->origin);
  }
}

// Drops what the loop knows of an endpoint once nothing of it is left.
void TransferLoop::Forget(const std::string& origin) {
  auto it = in_flight_.find(origin);
  if (it == in_flight_.end()) return;
  const EndpointLoad& load = it->second;
  if (load.total > 0 || load.queued > 0 || load.in_turn) return;
  if (std::any_of(load.sockets.begin(), load.sockets.end(), [](int64_t n) { return n > 0; }))
    return;
  in_flight_.erase(it);
}

// Endpoints whose connections libcurl closed on its own (aged out, or dropped
// by the peer) while nothing ran to them.
void TransferLoop::ForgetUnused() {
  std::erase_if(in_flight_, [](const auto& entry) {
    const EndpointLoad& load = entry.second;
    return load.total == 0 && load.queued == 0 && !load.in_turn &&
           std::all_of(load.sockets.begin(), load.sockets.end(), [](int64_t n) { return n == 0; });
  });
}

// Once every transfer has ended: closes the connections of shards that hold
// many and the transfer handles beyond a few, and gives the memory they held
// back to the system.
void TransferLoop::Rest() {
  if (!BurstLeftovers()) return;
  for (uint32_t i = 0; i < shard_count_; ++i) {
    Shard& sh = shards_[i];
    if (sh.sockets.load() <= kConnectionsKeptAtRest) continue;
    C().multi_cleanup(sh.multi);
    sh.timer.reset();
    if (!OpenMulti(sh)) {
      // Out of memory: the shard's transfers fail until a later rest
      // manages to open it again.
      sh.multi = nullptr;
    }
  }
  ForgetUnused();
  handles_.Trim(kHandlesKeptAtRest);
  ::malloc_trim(0);
}

// What a burst of transfers leaves to clear once they have all ended.
bool TransferLoop::BurstLeftovers() {
  if (handles_.Idle() > kHandlesKeptAtRest) return true;
  for (uint32_t i = 0; i < shard_count_; ++i) {
    if (shards_[i].sockets.load() > kConnectionsKeptAtRest) return true;
  }
  return false;
}

// The endpoint's first shard, in its own order, with room for another
// transfer. A transfer that ends frees its connection in its shard, so the
// next transfer to the endpoint goes where that connection waits rather than
// opening one elsewhere. Past kPerShard in every shard, the least loaded
// takes it.
uint32_t TransferLoop::ChooseShard(const std::string& origin, const EndpointLoad& load) const {
  const size_t first = std::hash<std::string>{}(origin);
  auto best = static_cast<uint32_t>(first % shard_count_);
  for (size_t k = 0; k < shard_count_; ++k) {
    auto s = static_cast<uint32_t>((first + k) % shard_count_);
    if (load.per_shard[s] < kPerShard) return s;
    if (load.per_shard[s] < load.per_shard[best]) best = s;
  }
  return best;
}

// A shard where the endpoint has more sockets than transfers running: one of
// its connections is idle.
std::optional<uint32_t> TransferLoop::IdleShard(const std::string& origin,
                                                const EndpointLoad& load) const {
  const size_t first = std::hash<std::string>{}(origin);
  for (size_t k = 0; k < shard_count_; ++k) {
    auto s = static_cast<uint32_t>((first + k) % shard_count_);
    if (load.sockets[s] > static_cast<int64_t>(load.per_shard[s])) return s;
  }
  return std::nullopt;
}

void TransferLoop::Complete(TransferRequest* req, CURLcode result, bool canceled) {
  // Under the request's lock: its owner cannot return (and free it) before
  // this thread is done with it.
  std::lock_guard lock(req->mu);
  req->result = result;
  req->canceled = canceled;
  req->done = true;
  req->cv.notify_one();
}

}  // namespace platform::aws
