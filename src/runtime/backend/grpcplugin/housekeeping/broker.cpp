/*
 * Moves messages between broker streams and one shared broker. Reads from a stream go into the
 * incoming queue, which a single receive thread drains into the pending table, also sweeping out
 * expired entries. In the other direction, each stream's own thread waits in NextOutgoing and
 * writes what it takes from the outgoing queue, so a queued message goes out on one stream only.
 * One mutex and one condition variable guard both queues, the table and the closed flag, and
 * closing the broker releases every waiter.
 */
#include "runtime/backend/grpcplugin/housekeeping/broker.h"

#include <atomic>

#include "base/thread.h"
#include "runtime/backend/grpcplugin/threaded_reactor.h"

namespace runtime::backend::grpcplugin::housekeeping {

bool PendingTable::IsKnock(const plugin::ConnInfo& message) {
  return message.has_knock() && message.knock().knock() && !message.knock().ack();
}

// The first message for an ID wins and a duplicate leaves its expiry untouched. A knock gets no
// expiry, so it stays until taken; a knock acknowledgement counts as connection information and
// does expire.
bool PendingTable::File(const plugin::ConnInfo& message) {
  if (entries_.contains(message.service_id())) return false;
  Entry entry{message, std::nullopt};
  if (!IsKnock(message)) entry.expires = now_() + ttl_;
  entries_.emplace(message.service_id(), std::move(entry));
  return true;
}

std::optional<plugin::ConnInfo> PendingTable::Take(uint32_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  plugin::ConnInfo message = std::move(it->second.message);
  entries_.erase(it);
  return message;
}

// An entry due exactly now is removed. With entries due at 12 s and 15 s and the clock at 12 s,
// the first goes and 15 s is returned; the result is empty when only knocks, or nothing, remain.
std::optional<base::Clock::time_point> PendingTable::RemoveExpired() {
  base::Clock::time_point now = now_();
  std::optional<base::Clock::time_point> next;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& expires = it->second.expires;
    if (expires && *expires <= now) {
      it = entries_.erase(it);
      continue;
    }
    if (expires && (!next || *expires < *next)) next = expires;
    ++it;
  }
  return next;
}

Broker::Broker(base::Clock::duration ttl) : pending_(ttl) {}

Broker::~Broker() {
  Close();
  // Joining is required: the thread uses this object's members, and destroying a joinable
  // std::thread terminates the process.
  if (receiver_.joinable()) receiver_.join();
}

base::Error Broker::Start() {
  std::lock_guard lock(mu_);
  // A repeated start, or one after Close, does nothing and reports no error. The new thread blocks
  // on the mutex held here until receiver_ is assigned.
  if (receiver_.joinable() || closed_) return base::Error();
  auto started = base::StartThread("broker", [this] { ReceiveLoop(); });
  if (!started) return started.error();
  receiver_ = std::move(*started);
  return base::Error();
}

void Broker::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Broker::Deliver(plugin::ConnInfo message) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  incoming_.push_back(std::move(message));
  cv_.notify_all();
}

void Broker::Send(plugin::ConnInfo message) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  outgoing_.push_back(std::move(message));
  // The receive thread and all streams wait on the same condition variable, so waking just one
  // could pick a waiter that has no use for this message.
  cv_.notify_all();
}

Broker::Next Broker::NextOutgoing(const std::function<bool()>& stopped, plugin::ConnInfo* out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || stopped() || !outgoing_.empty(); });
  // Closing outranks stopping, and both outrank a queued message, which then stays in the queue
  // for another stream.
  if (closed_) return Next::kClosed;
  if (stopped()) return Next::kStopped;
  *out = std::move(outgoing_.front());
  outgoing_.pop_front();
  return Next::kMessage;
}

void Broker::Wake() {
  // Callers change their stop condition without this lock. Taking it before notifying keeps the
  // wake-up from falling between a waiter's check and its sleep.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Broker::WithPending(const std::function<void(PendingTable&)>& fn) {
  std::lock_guard lock(mu_);
  fn(pending_);
}

void Broker::ReceiveLoop() {
  std::unique_lock lock(mu_);
  std::optional<base::Clock::time_point> next_expiry;
  for (;;) {
    auto ready = [&] { return closed_ || !incoming_.empty(); };
    if (next_expiry) {
      cv_.wait_until(lock, *next_expiry, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (closed_) return;
    while (!incoming_.empty()) {
      // A message for an ID with one pending already is dropped.
      pending_.File(incoming_.front());
      incoming_.pop_front();
    }
    // Runs after filing, so the next deadline covers the entries just added. With none due, the
    // loop waits without a timeout.
    next_expiry = pending_.RemoveExpired();
  }
}

namespace {

// One broker stream: reads are delivered to the broker as they complete; a
// thread of the call's own sends the broker's outgoing messages and ends the
// call when the client stops sending, the call is cancelled or the broker
// closes.
using BrokerReactor =
    ThreadedReactor<grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>, plugin::ConnInfo>;

class BrokerStreamReactor final : public BrokerReactor {
 public:
  BrokerStreamReactor(grpc::CallbackServerContext* server_context, Broker& broker)
      : BrokerReactor(server_context), broker_(broker) {
    StartRead(&in_);
    Run(NamedThread("broker-stream"), [this] { return Forward(); });
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      broker_.Deliver(in_);
      // Checking the flag and starting the read under one lock keeps BeforeFinish from slipping in
      // between the two.
      std::lock_guard lock(mu_);
      if (!finished_) StartRead(&in_);
      return;
    }
    read_ended_ = true;
    broker_.Wake();
  }
  void OnCancel() override {
    // The base class goes first so that the sending thread, once woken, can find the context done.
    BrokerReactor::OnCancel();
    broker_.Wake();
  }

 private:
  // The read under way starts no other once the call is being finished.
  void BeforeFinish() override {
    std::lock_guard lock(mu_);
    finished_ = true;
  }

  grpc::Status Forward() {
    auto stopped = [this] { return read_ended_.load() || context().Done(); };
    plugin::ConnInfo out;
    for (;;) {
      switch (broker_.NextOutgoing(stopped, &out)) {
        case Broker::Next::kMessage:
          if (!Write(out)) return Ended();
          break;
        case Broker::Next::kStopped:
          return Ended();
        case Broker::Next::kClosed:
          return grpc::Status(grpc::StatusCode::UNKNOWN, "broker closed");
      }
    }
  }
  // Tells a cancelled call from a client that merely stopped sending, which ends with OK.
  grpc::Status Ended() const {
    if (context().Done()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    return grpc::Status::OK;
  }

  Broker& broker_;
  plugin::ConnInfo in_;
  std::atomic<bool> read_ended_{false};
  std::mutex mu_;
  bool finished_ = false;
};

}  // namespace

grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* BrokerService::StartStream(
    grpc::CallbackServerContext* ctx) {
  return new BrokerStreamReactor(ctx, broker_);
}

}  // namespace runtime::backend::grpcplugin::housekeeping
