// Records of admission control: the host asks whether a change to an object
// may happen (validation) and how the object should look (mutation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/backend/plugin_context.h"
#include "runtime/backend/settings/group_version.h"

namespace runtime::backend {

// The numbers are those of the wire.
enum class AdmissionOperation : int { kCreate = 0, kUpdate = 1, kDelete = 2 };

struct AdmissionRequest {
  backend::PluginContext PluginContext{};
  AdmissionOperation Operation = AdmissionOperation::kCreate;
  settings::GroupVersionKind Kind{};
  std::string ObjectBytes{};
  std::string OldObjectBytes{};
};

// Details of an admission or conversion decision, copied through to the host.
struct StatusResult {
  std::string Status{};
  std::string Message{};
  std::string Reason{};
  int32_t Code = 0;
};

struct ValidationResponse {
  bool Allowed = false;
  std::shared_ptr<StatusResult> Result{};
  std::vector<std::string> Warnings{};
};

struct MutationResponse {
  bool Allowed = false;
  std::shared_ptr<StatusResult> Result{};
  std::vector<std::string> Warnings{};
  std::string ObjectBytes{};
};

}  // namespace runtime::backend
