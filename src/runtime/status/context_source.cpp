/*
 * Puts a changeable source behind a shared pointer in the context, so a change made through one
 * context is seen through others holding the same slot; InitSource must come first, or WithSource
 * fails.
 */
#include "runtime/status/context_source.h"

#include <memory>
#include <mutex>

namespace runtime::status {
namespace {

struct Slot {
  std::mutex mu;
  Source source = DefaultSource;
};

const base::ContextKey<std::shared_ptr<Slot>> kSlotKey;

}  // namespace

base::Context InitSource(const base::Context& ctx) {
  return base::WithValue(ctx, kSlotKey, std::make_shared<Slot>());
}

Source SourceFromContext(const base::Context& ctx) {
  const auto* slot = ctx.Value(kSlotKey);
  if (slot == nullptr) return DefaultSource;
  std::lock_guard lock((*slot)->mu);
  // Copied out while the lock is held, so a later WithSource cannot change what the caller got.
  return (*slot)->source;
}

base::Error WithSource(const base::Context& ctx, Source source) {
  const auto* slot = ctx.Value(kSlotKey);
  if (slot == nullptr) return base::Error::New("no error source slot in context");
  std::lock_guard lock((*slot)->mu);
  (*slot)->source = std::move(source);
  return {};
}

base::Error WithDownstreamSource(const base::Context& ctx) {
  return WithSource(ctx, SourceDownstream);
}

}  // namespace runtime::status
