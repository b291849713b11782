// The host user on whose behalf a call runs.
#pragma once

#include <string>

namespace runtime::backend {

struct User {
  std::string Login{};
  std::string Name{};
  std::string Email{};
  std::string Role{};
};

}  // namespace runtime::backend
