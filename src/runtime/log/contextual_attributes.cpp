/*
 * Keeps logging pairs in a call context under one private key, each addition storing a complete
 * list in a derived context.
 */
#include "runtime/log/contextual_attributes.h"

namespace runtime::log {

namespace {
const base::ContextKey<std::vector<Value>> kAttributesKey;
}  // namespace

base::Context WithContextualAttributes(const base::Context& ctx, std::span<const Value> pairs) {
  // Works on a copy, so the list held by `ctx` stays as it was; new pairs go last.
  std::vector<Value> all = ContextualAttributesFromContext(ctx);
  all.insert(all.end(), pairs.begin(), pairs.end());
  return base::WithValue(ctx, kAttributesKey, std::move(all));
}

base::Context WithContextualAttributes(const base::Context& ctx,
                                       std::initializer_list<Value> pairs) {
  return WithContextualAttributes(ctx, std::span<const Value>(pairs.begin(), pairs.size()));
}

std::vector<Value> ContextualAttributesFromContext(const base::Context& ctx) {
  const auto* attrs = ctx.Value(kAttributesKey);
  return attrs ? *attrs : std::vector<Value>{};
}

}  // namespace runtime::log
