// A fixed environment for code that reads its variables through a
// base::LookupEnvFunc, and a private directory for the files they name.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"

namespace testing_support {

// An environment holding exactly `vars`.
inline base::LookupEnvFunc EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Variables a test sets, and a temporary directory for files, removed with
// the fixture. HOME names the directory, so that the machine's own files
// under the home directory stay out of every test.
class EnvFixture {
 public:
  EnvFixture() {
    char tmpl[] = "/tmp/env-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    vars["HOME"] = dir_;
  }
  ~EnvFixture() { std::filesystem::remove_all(dir_); }
  EnvFixture(const EnvFixture&) = delete;
  EnvFixture& operator=(const EnvFixture&) = delete;

  // Writes `text` to `name` below the directory (creating folders) and
  // returns its path.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = Path(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The variables as they are now; later changes are not seen.
  base::LookupEnvFunc Env() const { return EnvOf(vars); }

  const std::string& dir() const { return dir_; }

  std::map<std::string, std::string> vars;

 private:
  std::string dir_;
};

}  // namespace testing_support
