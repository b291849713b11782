// The series table shared by the labelled families: label values -> value
// cell. Lookups take a shared lock on one of several shards, so threads
// updating different series rarely touch the same lock; a new series takes
// its shard's lock exclusively once. Cells never move or go away, so callers
// may keep the reference and update it without any lookup at all.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/family.h"

namespace platform::metrics::internal {

// Checks the number and encoding of label values before a series is made.
base::Error CheckLabelValues(const Desc& desc, std::span<const std::string_view> values);

// Label values as one map key. Each value is prefixed by its length so that
// no choice of values can make two different lists look alike.
void EncodeKey(std::span<const std::string_view> values, std::string& key);

// The label pairs of a series in label-name order.
std::vector<LabelPair> SortedLabels(const Desc& desc, std::span<const std::string_view> values);

template <class Cell, class... CellArgs>
class ChildMap {
 public:
  explicit ChildMap(CellArgs... args) : args_(std::move(args)...) {}

  struct Child {
    template <class... A>
    explicit Child(std::vector<LabelPair> l, const A&... a) : labels(std::move(l)), cell(a...) {}
    std::vector<LabelPair> labels;
    Cell cell;
  };

  base::Result<Cell*> Get(const Desc& desc, std::span<const std::string_view> values) {
    if (values.size() != desc.label_names().size())
      return base::Fail(CheckLabelValues(desc, values));
    thread_local std::string key;
    EncodeKey(values, key);
    size_t hash = std::hash<std::string>{}(key);
    Shard& shard = shards_[ShardOf(hash)];
    {
      std::shared_lock lock(shard.mu);
      auto it = shard.children.find(key);
      if (it != shard.children.end()) return &it->second->cell;
    }
    if (base::Error err = CheckLabelValues(desc, values)) return base::Fail(err);
    // Made before taking the lock: another thread may win the race, and then
    // this one is simply dropped.
    auto child = std::apply(
        [&](const CellArgs&... a) {
          return std::make_unique<Child>(SortedLabels(desc, values), a...);
        },
        args_);
    std::unique_lock lock(shard.mu);
    auto it = shard.children.try_emplace(key, std::move(child)).first;
    return &it->second->cell;
  }

  // Calls fn(labels, cell) for every series. Series made while this runs
  // may or may not be seen.
  void ForEach(const std::function<void(const std::vector<LabelPair>&, const Cell&)>& fn) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      for (const auto& [key, child] : shard.children) fn(child->labels, child->cell);
    }
  }

  const std::tuple<CellArgs...>& cell_args() const { return args_; }

 private:
  static constexpr size_t kShards = 16;
  // The map's own bucket choice uses the low bits; the shard uses the top ones.
  static size_t ShardOf(size_t hash) { return (hash >> (sizeof(size_t) * 8 - 4)) % kShards; }

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<Child>> children;
  };

  std::tuple<CellArgs...> args_;
  std::array<Shard, kShards> shards_;
};

}  // namespace platform::metrics::internal
