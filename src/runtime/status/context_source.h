// The error source slot of a call's context: one changeable Source per call,
// shared by everything that runs with that call's context, so that code deep
// in a handler can mark the call's failure as a dependency's fault.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "runtime/status/source.h"

namespace runtime::status {

// `ctx` with a new slot holding DefaultSource.
base::Context InitSource(const base::Context& ctx);
// The slot's current source; DefaultSource when `ctx` has no slot.
Source SourceFromContext(const base::Context& ctx);
// Changes the slot's source; fails with "no error source slot in context"
// when `ctx` has none.
base::Error WithSource(const base::Context& ctx, Source source);
base::Error WithDownstreamSource(const base::Context& ctx);

}  // namespace runtime::status
