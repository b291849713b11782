// The receiving end of a hand-off queue: one task that appends every item it
// takes to a list, in the order of receipt, until the queue is closed.
#pragma once

#include <utility>
#include <vector>

#include "base/handoff_queue.h"
#include "base/task_group.h"

namespace app::client::aws {

template <class T>
class Collector {
 public:
  Collector() {
    base::Error err = receiver_.TryGo([this] {
      while (auto item = queue_.Receive()) items_.push_back(std::move(*item));
      return base::Error();
    });
    // Senders would wait for a collector that never runs: they get the error.
    if (err) queue_.CloseWithError(err);
  }
  // Closes the queue and waits for the collector if that was not done yet, so
  // that no task outlives the call that made it, even on an early exit.
  ~Collector() { (void)Finish(); }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  base::HandoffQueue<T>& queue() { return queue_; }

  // Closes the queue (call only once every sender ended) and waits until the
  // collector has taken everything; then items() may be read. The error
  // says the collector could not run: nothing was collected.
  base::Error Finish() {
    if (!finished_) {
      finished_ = true;
      queue_.Close();
      err_ = receiver_.Wait();
    }
    return err_;
  }

  std::vector<T>& items() { return items_; }

 private:
  base::HandoffQueue<T> queue_;
  std::vector<T> items_;
  bool finished_ = false;
  base::Error err_;
  // Last: its task starts after the queue and the list exist, and it is
  // joined before they go.
  base::TaskGroup receiver_{base::Context::Background()};
};

}  // namespace app::client::aws
