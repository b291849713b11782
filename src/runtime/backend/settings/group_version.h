// Names of an object's API group, version and kind, as used by admission,
// object conversion and the settings records.
#pragma once

#include <string>

namespace runtime::backend::settings {

struct GroupVersion {
  std::string Group{};
  std::string Version{};
};

struct GroupVersionKind {
  std::string Group{};
  std::string Version{};
  std::string Kind{};
};

}  // namespace runtime::backend::settings
