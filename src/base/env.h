// The process environment behind a seam, so tests can fix it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Looks a variable up: nullopt when it is unset, its value (maybe empty) when set.
using LookupEnvFunc = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment.
std::optional<std::string> LookupEnv(std::string_view name);

}  // namespace base
