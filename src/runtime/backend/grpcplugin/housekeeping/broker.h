// The connection broker: the host's stream of connection information. Each
// message received is filed as pending under its service ID until it is taken
// or, for connection information, until it expires. This process never asks
// for a brokered connection, so entries are only filed and removed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "plugin/grpc_broker.grpc.pb.h"

namespace runtime::backend::grpcplugin::housekeeping {

// The pending messages, at most one per service ID. Not locked: the broker
// guards it.
class PendingTable {
 public:
  using Clock = std::function<base::Clock::time_point()>;

  // Connection information is removed `ttl` after it was filed.
  explicit PendingTable(base::Clock::duration ttl = std::chrono::seconds(5),
                        Clock now = base::Clock::now)
      : ttl_(ttl), now_(std::move(now)) {}

  // A knock (knock set and not an acknowledgement) or connection information.
  static bool IsKnock(const plugin::ConnInfo& message);

  // Files `message` under its service ID; false (the message is dropped) when
  // one is pending there already.
  bool File(const plugin::ConnInfo& message);
  // Takes the message pending under `id`.
  std::optional<plugin::ConnInfo> Take(uint32_t id);
  // Removes the connection information filed `ttl` ago or earlier, and says
  // when the next one is due.
  std::optional<base::Clock::time_point> RemoveExpired();
  bool Has(uint32_t id) const { return entries_.contains(id); }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    plugin::ConnInfo message;
    std::optional<base::Clock::time_point> expires;
  };

  base::Clock::duration ttl_;
  Clock now_;
  std::map<uint32_t, Entry> entries_;
};

class Broker {
 public:
  explicit Broker(base::Clock::duration ttl = std::chrono::seconds(5));
  // Closes the broker and waits for its receive task.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the receive task, which files what the streams deliver; once only.
  // The error says it could not start.
  [[nodiscard]] base::Error Start();
  // Ends the broker: the receive task stops and open streams end with
  // "broker closed". Safe to call more than once.
  void Close();

  // A message received on a stream, for the receive task; dropped once the
  // broker is closed. Does not block.
  void Deliver(plugin::ConnInfo message);
  // Queues a message for whichever stream sends next.
  void Send(plugin::ConnInfo message);

  // What a stream's sending task waits for.
  enum class Next { kMessage, kStopped, kClosed };
  // Waits for an outgoing message (stored in `out`), for `stopped()` to hold
  // (re-checked on Wake) or for the broker to close.
  Next NextOutgoing(const std::function<bool()>& stopped, plugin::ConnInfo* out);
  // Makes NextOutgoing re-check its `stopped`.
  void Wake();

  // A look at the pending table under the broker's lock.
  void WithPending(const std::function<void(PendingTable&)>& fn);

 private:
  void ReceiveLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<plugin::ConnInfo> incoming_;
  std::deque<plugin::ConnInfo> outgoing_;
  PendingTable pending_;
  std::thread receiver_;
};

// The broker service: one StartStream call per host connection.
class BrokerService final : public plugin::GRPCBroker::CallbackService {
 public:
  explicit BrokerService(Broker& broker) : broker_(broker) {}

  grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* StartStream(
      grpc::CallbackServerContext* ctx) override;

 private:
  Broker& broker_;
};

}  // namespace runtime::backend::grpcplugin::housekeeping
