/*
 * Reads the environment through getenv, copying the name because a view may lack a terminator.
 */
#include "base/env.h"

#include <cstdlib>

namespace base {

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace base
