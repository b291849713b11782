// One AWS account of the organisation.
#pragma once

#include <string>

#include "app/models/ids.h"

namespace app::models {

struct Account {
  std::string ARN;
  std::string Email;
  AccountID ID;
  std::string Name;
  std::string Status;         // as AWS Organizations reports it, e.g. "ACTIVE"
  bool IsMonitoring = false;  // reserved; nothing sets it
};

}  // namespace app::models
