// The values of the per-call context: the endpoint, the host's plugin
// context and the parts handlers ask for most. Absent values read as none.
#pragma once

#include <memory>

#include "base/context.h"
#include "runtime/backend/endpoint.h"
#include "runtime/backend/plugin_context.h"

namespace runtime::backend {

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint);
Endpoint EndpointFromContext(const base::Context& ctx);

base::Context WithPluginContext(const base::Context& ctx, PluginContext plugin_context);
// The plugin context of the call; an empty one when none was added.
PluginContext PluginConfigFromContext(const base::Context& ctx);

base::Context WithUser(const base::Context& ctx, std::shared_ptr<User> user);
std::shared_ptr<User> UserFromContext(const base::Context& ctx);

base::Context WithUserAgent(const base::Context& ctx,
                            std::shared_ptr<const useragent::UserAgent> user_agent);
std::shared_ptr<const useragent::UserAgent> UserAgentFromContext(const base::Context& ctx);

// The six values every call gets, in their order: a new error source slot
// ("plugin"), the endpoint, the plugin context, the host configuration, the
// user and the user agent.
base::Context SetupPluginContext(const base::Context& ctx, const PluginContext& plugin_context,
                                 Endpoint endpoint);

}  // namespace runtime::backend
