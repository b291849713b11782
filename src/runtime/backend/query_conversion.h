// Object conversion for plugins that convert queries: each object of a
// conversion request is read as a data-query request, and the converted
// queries go back as objects. Both directions use the JSON form of the
// protocol messages.
#pragma once

#include "base/error.h"
#include "runtime/backend/conversion.h"
#include "runtime/backend/data.h"
#include "runtime/backend/plugin_context.h"

namespace runtime::backend {

inline constexpr char kJSONContentType[] = "application/json";

// The object as a query request that takes `plugin_context`. Fails with
// "unsupported content type %s" unless the object is "application/json", and
// with "unmarshal: %w" when its bytes are not a query request.
base::Result<QueryDataRequest> QueryDataRequestFromObject(const RawObject& object,
                                                          const PluginContext& plugin_context);

// One converted query as an "application/json" object; "marshal: %w" when it
// cannot be encoded.
base::Result<RawObject> DataQueryToObject(const DataQuery& query);

}  // namespace runtime::backend
