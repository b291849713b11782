// Records of object conversion: the host asks for objects in another version
// of their kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/backend/admission.h"
#include "runtime/backend/plugin_context.h"
#include "runtime/backend/settings/group_version.h"

namespace runtime::backend {

struct RawObject {
  std::string Raw{};
  // The media type of Raw, for example "application/json".
  std::string ContentType{};
};

struct ConversionRequest {
  backend::PluginContext PluginContext{};
  std::string UID{};
  settings::GroupVersion TargetVersion{};
  std::vector<RawObject> Objects{};
};

struct ConversionResponse {
  std::string UID{};
  std::shared_ptr<StatusResult> Result{};
  std::vector<RawObject> Objects{};
};

}  // namespace runtime::backend
