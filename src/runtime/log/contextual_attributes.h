// Key/value pairs that travel with a call context and that FromContext adds
// to a logger's implied pairs.
#pragma once

#include <span>
#include <vector>

#include "base/context.h"
#include "runtime/log/value.h"

namespace runtime::log {

// A context whose contextual attributes are those of `ctx` followed by
// `pairs` (alternating keys and values).
base::Context WithContextualAttributes(const base::Context& ctx, std::span<const Value> pairs);
base::Context WithContextualAttributes(const base::Context& ctx,
                                       std::initializer_list<Value> pairs);

// The pairs stored in `ctx`, oldest first; empty when there are none.
std::vector<Value> ContextualAttributesFromContext(const base::Context& ctx);

}  // namespace runtime::log
