// One event-loop thread of the AWS transport: libcurl multi handles driven
// through their socket interface by epoll. The transport runs one loop per
// core; connections and TLS state stay on the loop that opened them, so they
// are reused per endpoint without locks, and a caller waits for its answer
// suspended rather than holding a thread. A loop may also drive the DNS
// resolver's sockets.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // Loop's use: the loop running it, and whether it waits for a descriptor
  // (the process had none for a new connection: rather than fail, the
  // transfer starts again once connections close).
  class TransferLoop* loop = nullptr;
  char* errbuf = nullptr;
  bool refused_descriptor = false;
  bool waiting_for_descriptor = false;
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
  TransferLoop(uint32_t index, uint32_t shards, HandlePool& handles);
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

  // Transfers in flight to one endpoint, in all and per shard.
  struct EndpointLoad {
    size_t total = 0;
    std::array<size_t, kMaxShards> per_shard{};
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
  void CollectFinished(Shard& sh);
  void Finished(const TransferRequest* req);
  void WaitForDescriptor(TransferRequest* req);
  void AdjustToBudget();
  void Rest();
  bool BurstLeftovers();
  uint32_t ChooseShard(const std::string& origin, const EndpointLoad& load) const;
  static void Complete(TransferRequest* req, CURLcode result, bool canceled);

  const uint32_t index_;
  const uint32_t shard_count_;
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
  std::deque<TransferRequest*> waiting_;  // for a descriptor, oldest first
  bool pressed_ = false;
  std::chrono::steady_clock::time_point retry_at_{};
  std::optional<std::chrono::steady_clock::time_point> rest_at_;
  bool rested_ = true;
};

}  // namespace platform::aws
