/*
 * Stores per-call values in a context under typed keys and reads them back. Contexts are extended
 * by deriving a new one, so each setter returns the context to use from then on.
 * SetupPluginContext chains the setters for a whole call.
 */
#include "runtime/backend/request_context.h"

#include "runtime/config/halvern_cfg.h"
#include "runtime/status/context_source.h"

namespace runtime::backend {

namespace {

// The keys are local to this file, so other code reaches these values only through the functions
// below.
const base::ContextKey<Endpoint> kEndpointKey;
const base::ContextKey<PluginContext> kPluginContextKey;
const base::ContextKey<std::shared_ptr<User>> kUserKey;
const base::ContextKey<std::shared_ptr<const useragent::UserAgent>> kUserAgentKey;

}  // namespace

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint) {
  return base::WithValue(ctx, kEndpointKey, std::move(endpoint));
}

Endpoint EndpointFromContext(const base::Context& ctx) {
  // Value gives a pointer that is null when nothing was stored; callers get a copy, or a default
  // Endpoint.
  const Endpoint* e = ctx.Value(kEndpointKey);
  return e ? *e : Endpoint();
}

base::Context WithPluginContext(const base::Context& ctx, PluginContext plugin_context) {
  return base::WithValue(ctx, kPluginContextKey, std::move(plugin_context));
}

PluginContext PluginConfigFromContext(const base::Context& ctx) {
  const PluginContext* p = ctx.Value(kPluginContextKey);
  return p ? *p : PluginContext();
}

base::Context WithUser(const base::Context& ctx, std::shared_ptr<User> user) {
  return base::WithValue(ctx, kUserKey, std::move(user));
}

std::shared_ptr<User> UserFromContext(const base::Context& ctx) {
  const auto* u = ctx.Value(kUserKey);
  // A stored null user and no user at all both read as null.
  return u ? *u : nullptr;
}

base::Context WithUserAgent(const base::Context& ctx,
                            std::shared_ptr<const useragent::UserAgent> user_agent) {
  return base::WithValue(ctx, kUserAgentKey, std::move(user_agent));
}

std::shared_ptr<const useragent::UserAgent> UserAgentFromContext(const base::Context& ctx) {
  const auto* ua = ctx.Value(kUserAgentKey);
  return ua ? *ua : nullptr;
}

base::Context SetupPluginContext(const base::Context& ctx, const PluginContext& plugin_context,
                                 Endpoint endpoint) {
  // Each step builds on `c`; going back to `ctx` would lose the values added before. The user is
  // stored twice, inside the plugin context and under its own key, so code that replaces the
  // plugin context later must call WithUser as well.
  base::Context c = status::InitSource(ctx);
  c = WithEndpoint(c, std::move(endpoint));
  c = WithPluginContext(c, plugin_context);
  c = config::WithHalvernConfig(c, plugin_context.HalvernConfig);
  c = WithUser(c, plugin_context.User);
  c = WithUserAgent(c, plugin_context.UserAgent);
  return c;
}

}  // namespace runtime::backend
