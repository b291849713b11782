// The registry: the set of collectors whose families are gathered together,
// and the process-wide default instance the diagnostics service reads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/metrics/collector.h"

namespace platform::metrics {

// Payload of the error Register returns when an equal description is already
// registered: the collector that holds it, so a caller can use that one.
struct AlreadyRegistered {
  std::shared_ptr<Collector> existing;
};

class Registry final : public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. Fails, and adds nothing, when one of its descriptions is
  // malformed, names a family twice, or names a family that is registered
  // already: with an AlreadyRegistered payload when the description is equal,
  // with a plain error when help, type or label names differ.
  base::Error Register(std::shared_ptr<Collector> collector);

  // Builds a C from `args` and registers it.
  template <class C, class... A>
  base::Result<std::shared_ptr<C>> New(A&&... args) {
    auto c = std::make_shared<C>(std::forward<A>(args)...);
    if (base::Error err = Register(c)) return base::Fail(err);
    return c;
  }

  // Builds a C from `args` and registers it, for families a process sets up
  // once: registration fails only on a clash of names, a programming error,
  // and the collector then works unregistered instead, so that recording a
  // value never fails a call.
  template <class C, class... A>
  std::shared_ptr<C> NewOrDetached(A&&... args) {
    auto c = std::make_shared<C>(std::forward<A>(args)...);
    (void)Register(c);
    return c;
  }

  // Removes a collector; false when it was not registered.
  bool Unregister(const Collector& collector);

  // Collects every registered collector and checks and orders the result:
  // families merged by name (help and type must agree), series sorted by
  // label values, families without series left out, families sorted by name.
  // Safe concurrently with updates, registration and other gatherings.
  base::Result<std::vector<MetricFamily>> Gather() const override;

 private:
  struct Entry {
    Desc desc;
    const Collector* owner;
  };

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, Entry, std::less<>> descs_;
};

// The process-wide registry, made on first use with the process collector and
// the runtime-statistics collector registered in it.
Registry& DefaultRegistry();

}  // namespace platform::metrics
