// The settings of the app plugin and of a data-source instance, as the host
// sends them with every call that concerns them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runtime/backend/settings/epoch_ms.h"
#include "runtime/backend/settings/group_version.h"

namespace runtime::backend::settings {

// The API group the settings records name their kinds in.
inline constexpr char kSettingsGroup[] = "plugins.halvern.app";

struct AppInstanceSettings {
  // Plain settings: one JSON document, not parsed.
  std::string JSONData{};
  // Secret settings, decrypted. Never log these.
  std::map<std::string, std::string> DecryptedSecureJSONData{};
  Time Updated{};
  std::string APIVersion{};

  GroupVersionKind GVK() const { return {kSettingsGroup, APIVersion, "AppInstanceSettings"}; }
};

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID{};
  // The data source's plugin type; the host does not send it, it is the
  // pluginId of the call's context.
  std::string Type{};
  std::string Name{};
  std::string URL{};
  std::string User{};
  std::string Database{};
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser{};
  std::string JSONData{};
  std::map<std::string, std::string> DecryptedSecureJSONData{};
  Time Updated{};
  std::string APIVersion{};

  GroupVersionKind GVK() const {
    return {kSettingsGroup, APIVersion, "DataSourceInstanceSettings"};
  }
};

}  // namespace runtime::backend::settings
