// The context the host sends with every call: who calls, in which
// organisation, with which settings and host configuration. Every request
// record holds one by value; the objects it refers to are shared by its
// copies and belong to the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/backend/settings/settings.h"
#include "runtime/backend/user.h"
#include "runtime/config/halvern_cfg.h"
#include "runtime/useragent/user_agent.h"

namespace runtime::backend {

struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID{};
  std::string PluginVersion{};
  // None when the host sent no user.
  std::shared_ptr<backend::User> User{};
  // None when the call does not concern the app's settings.
  std::shared_ptr<settings::AppInstanceSettings> AppInstanceSettings{};
  // None when the call does not concern a data source.
  std::shared_ptr<settings::DataSourceInstanceSettings> DataSourceInstanceSettings{};
  // Always set by the conversion, possibly over an empty map.
  std::shared_ptr<const config::HalvernCfg> HalvernConfig{};
  // None when the host sent no user agent or one that does not parse.
  std::shared_ptr<const useragent::UserAgent> UserAgent{};
  std::string APIVersion{};
  std::string Namespace{};
};

}  // namespace runtime::backend
