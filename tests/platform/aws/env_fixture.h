// Test fixtures for configuration loading: a fixed environment and files in
// a private temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/env.h"

namespace platform::aws::testing {

class EnvFixture {
 public:
  EnvFixture() {
    char tmpl[] = "/tmp/aws-config-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Keep the real ~/.aws of the machine out of every test.
    vars["HOME"] = dir_;
  }
  ~EnvFixture() { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }

  base::LookupEnvFunc Env() const {
    auto copy = vars;
    return [copy](std::string_view name) -> std::optional<std::string> {
      auto it = copy.find(std::string(name));
      if (it == copy.end()) return std::nullopt;
      return it->second;
    };
  }

  const std::string& dir() const { return dir_; }

  std::map<std::string, std::string> vars;

 private:
  std::string dir_;
};

}  // namespace platform::aws::testing
