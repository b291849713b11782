// One event-loop thread of the AWS transport: libcurl multi handles driven
// through their socket interface by epoll. The transport runs one loop per
// core; connections and TLS state stay on the loop that opened them, so they
// are reused per endpoint without locks, and a caller waits for its answer
// suspended rather than holding a thread. A loop may also drive the DNS
// resolver's sockets.
//
// A transfer takes an idle connection to its endpoint when there is one.
// Otherwise, over TLS, it sets up a new one within a few dozen per loop
// every 20 ms, unless the loop is busy (it hardly waited for events over the
// last 20 ms) and the endpoint already has transfers running: then it waits
// for one of their connections to come free, but never longer than its
// connection may take to set up (its connect time-out): then it opens its
// own, so a running transfer that trickles cannot hold it for ever. Endpoints
// that wait share the window's new connections in turn. A TLS handshake
// costs a few milliseconds of this thread; thousands started at once all
// finish late, while each answer that comes back frees a connection for the
// next transfer. On the network, where answers take round trips, the loop is
// seldom busy and a wave gets its connections as before.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cond_var.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace platform::aws {

class DnsResolver;
class HandlePool;

// One request in flight: handed to a loop, which signals `done`.
struct TransferRequest {
  uint64_t id = 0;
  CURL* easy = nullptr;
  std::string origin;  // scheme, host and port: what a connection serves
  uint32_t shard = 0;  // chosen by the loop
  std::mutex mu;
  base::CondVar cv;
  bool done = false;
  bool canceled = false;
  CURLcode result = CURLE_OK;
  // Whether the endpoint is reached over TLS, and the transfer's own time
  // limit (CURLOPT_TIMEOUT_MS) or zero. Only TLS transfers without a limit
  // of their own are ever held back waiting for a connection: a plain
  // connection costs next to nothing to set up.
  bool tls = false;
  long timeout_ms = 0;
  // How long its connection may take to set up (CURLOPT_CONNECTTIMEOUT_MS):
  // the longest it is held back, counted from when it was; zero, no bound.
  long connect_timeout_ms = 0;
  // Loop's use: the loop running it, and whether it waits for a descriptor
  // (the process had none for a new connection: rather than fail, the
  // transfer starts again once connections close).
  class TransferLoop* loop = nullptr;
  char* errbuf = nullptr;
  bool refused_descriptor = false;
  bool waiting_for_descriptor = false;
  // Waiting for a connection to its endpoint, or for leave to set one up,
  // and when it stops waiting and opens its own.
  bool queued = false;
  std::chrono::steady_clock::time_point held_until{};
};

// Descriptors the transport's connections may hold, process-wide: the soft
// limit on open descriptors less a reserve for the rest of the process (the
// host's connection, logs, files read for credentials). A fan-out wider than
// that waits for connections to close rather than failing its calls.
class DescriptorBudget {
 public:
  static DescriptorBudget& Get();
  bool TryTake();
  void Give();
  // Whether some transfer waits for a descriptor: loops then close idle
  // connections instead of keeping them.
  bool Pressed() const { return pressed_.load(std::memory_order_acquire); }
  int64_t Available() const;

  int64_t Open() const { return open_.load(std::memory_order_acquire); }
  int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimitForTesting(int64_t limit);

 private:
  friend class TransferLoop;
  DescriptorBudget();
  void Waiting(class TransferLoop* loop, bool waiting);

  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> limit_;
  std::atomic<bool> pressed_{false};
  std::mutex mu_;
  std::vector<class TransferLoop*> loops_;  // every started loop
  size_t waiting_loops_ = 0;
};

class TransferLoop {
 public:
  // `max_new_connections`: new connections per 20 ms (zero: the default);
  // `meter_plain`: plain HTTP connections are metered as TLS ones are;
  // `idle_share_to_grow`: the loop is busy over a window in which it waited
  // for events less than this share of it (zero: the default).
  TransferLoop(uint32_t index, uint32_t shards, HandlePool& handles, size_t max_new_connections = 0,
               bool meter_plain = false, double idle_share_to_grow = 0);
  // Only for a loop whose thread never started: a running loop lives until
  // exit, as its thread does.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Opens the loop's epoll set, wake-up descriptor and multi handles.
  base::Error Init();

  // Drives `resolver`'s sockets and timers on this loop (before the first
  // Submit). The resolver calls back through WatchResolverSocket and
  // WakeResolver.
  void AttachResolver(DnsResolver* resolver) { resolver_ = resolver; }
  void WatchResolverSocket(int fd, bool readable, bool writable);
  void WakeResolver();

  // Hands `req` to the loop; an error when the loop's thread cannot start
  // (tried again on the next Submit).
  base::Error Submit(TransferRequest* req);
  void Cancel(uint64_t id);
  // Some descriptor came free, or the budget came under pressure.
  void DescriptorsChanged();

  // New connections a loop starts per 20 ms by default: 1,600 a second, more
  // TLS handshakes than a core completes. It meters the first wave of a
  // fan-out until the loop can tell whether it is busy.
  static constexpr size_t kDefaultMaxNewConnections = 32;
  static constexpr double kDefaultIdleShareToGrow = 0.1;

 private:
  static constexpr uint32_t kMaxShards = 16;
  // Transfers to one endpoint in flight per shard before the next is used.
  static constexpr size_t kPerShard = 64;

  struct Shard {
    TransferLoop* loop = nullptr;
    uint32_t index = 0;
    CURLM* multi = nullptr;
    std::optional<std::chrono::steady_clock::time_point> timer;
    // Sockets opened by this shard's transfers and not yet closed: its
    // connections, busy or kept for reuse.
    std::atomic<int64_t> sockets{0};
    // Transfers running on it (loop thread only).
    size_t active = 0;
    long max_connections = 0;
  };

  // One endpoint on this loop: its transfers running, in all and per shard,
  // its open sockets per shard (connections busy, idle or being set up), and
  // the transfers waiting for one of its connections, oldest first. An
  // endpoint in the turn of those waiting for a new connection stays known
  // until its turn comes and finds nothing waiting.
  struct EndpointLoad {
    size_t total = 0;
    std::array<size_t, kMaxShards> per_shard{};
    std::array<int64_t, kMaxShards> sockets{};
    size_t queued = 0;
    std::deque<uint64_t> queue;  // IDs; those no longer queued are skipped
    bool in_turn = false;
  };

  // When a held transfer stops waiting: the earliest first. Entries of
  // transfers no longer held (or held again since) are skipped.
  struct HeldUntil {
    std::chrono::steady_clock::time_point when;
    uint64_t id;
    bool operator>(const HeldUntil& o) const { return when > o.when; }
  };

  static bool OpenMulti(Shard& sh);
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr);
  static int OnCloseSocket(void* user, curl_socket_t fd);
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void* socketp);
  static int OnTimer(CURLM*, long timeout_ms, void* user);

  std::string ThreadName() const;
  void Wake();
  void Run();
  int NextWaitMs(std::chrono::steady_clock::time_point now);
  void TakeRequests();
  void Start(TransferRequest* req);
  void Add(TransferRequest* req, EndpointLoad& load, uint32_t shard);
  void Queue(TransferRequest* req, EndpointLoad& load);
  void Dequeue(TransferRequest* req);
  void StartQueued();
  void StartOverdue(std::chrono::steady_clock::time_point now);
  TransferRequest* NextQueued(std::deque<uint64_t>& queue);
  bool MayGrow(const EndpointLoad& load) const;
  void MeasureLoad(std::chrono::steady_clock::time_point wait_start,
                   std::chrono::steady_clock::time_point wait_end);
  void CollectFinished(Shard& sh);
  void Finished(const TransferRequest* req);
  void Forget(const std::string& origin);
  void ForgetUnused();
  void WaitForDescriptor(TransferRequest* req);
  void AdjustToBudget();
  void Rest();
  bool BurstLeftovers();
  uint32_t ChooseShard(const std::string& origin, const EndpointLoad& load) const;
  std::optional<uint32_t> IdleShard(const std::string& origin, const EndpointLoad& load) const;
  static void Complete(TransferRequest* req, CURLcode result, bool canceled);

  const uint32_t index_;
  const uint32_t shard_count_;
  const size_t max_new_connections_;
  const bool meter_plain_;
  const double idle_share_to_grow_;
  HandlePool& handles_;
  base::UniqueFd epoll_;
  base::UniqueFd wake_;
  DnsResolver* resolver_ = nullptr;

  std::mutex mu_;
  bool running_ = false;
  std::vector<TransferRequest*> adds_;
  std::vector<uint64_t> cancels_;
  bool resolver_wanted_ = false;
  std::atomic<bool> wake_pending_{false};
  bool descriptors_changed_ = false;

  // Loop thread only.
  std::array<Shard, kMaxShards> shards_;
  std::unordered_map<uint64_t, TransferRequest*> active_;
  std::unordered_map<std::string, EndpointLoad> in_flight_;
  // Whose endpoint each open socket serves; an endpoint is kept while it has
  // a socket, so these stay valid.
  std::unordered_map<curl_socket_t, EndpointLoad*> socket_owner_;
  std::deque<TransferRequest*> waiting_;  // for a descriptor, oldest first
  // Transfers waiting for a connection, and the endpoints where a transfer
  // ended since the last look, whose waiting transfers may take its
  // connection.
  size_t queued_count_ = 0;
  std::vector<std::string> freed_;
  // Endpoints with transfers waiting, in the order they next get a new
  // connection; and when each held transfer stops waiting.
  std::deque<std::string> turns_;
  std::priority_queue<HeldUntil, std::vector<HeldUntil>, std::greater<>> held_until_;
  // Whether the loop hardly waited for events over its last window, and the
  // connections started in this one. The first window starts with the loop.
  bool busy_ = false;
  size_t new_connections_ = 0;
  std::chrono::steady_clock::time_point window_start_{};
  std::chrono::steady_clock::duration waited_{};
  bool pressed_ = false;
  std::chrono::steady_clock::time_point retry_at_{};
  std::optional<std::chrono::steady_clock::time_point> rest_at_;
  bool rested_ = true;
};

}  // namespace platform::aws
