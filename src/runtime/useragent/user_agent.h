// The host's user-agent text: product version, operating system and
// architecture, e.g. "Halvern/10.4.0-pre (linux; amd64)".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace runtime::useragent {

// "invalid user agent format": the error of every text Parse refuses.
const base::Error& ErrInvalidFormat();

class UserAgent {
 public:
  UserAgent() = default;
  UserAgent(std::string halvern_version, std::string os, std::string arch, bool unknown = false)
      : halvern_version_(std::move(halvern_version)),
        os_(std::move(os)),
        arch_(std::move(arch)),
        unknown_(unknown) {}

  // The whole text must be "Halvern/" + a version of three dot-separated
  // numbers with an optional suffix of non-space characters + " (" + an OS
  // word + "; " + an architecture word + ")", both words ASCII letters and
  // digits only.
  static base::Result<UserAgent> Parse(std::string_view text);

  const std::string& HalvernVersion() const { return halvern_version_; }
  const std::string& os() const { return os_; }
  const std::string& arch() const { return arch_; }
  bool IsUnknown() const { return unknown_; }

  // The text Parse reads back into the same record.
  std::string String() const;

  bool operator==(const UserAgent&) const = default;

 private:
  std::string halvern_version_;
  std::string os_;
  std::string arch_;
  bool unknown_ = false;
};

inline base::Result<UserAgent> Parse(std::string_view text) { return UserAgent::Parse(text); }

}  // namespace runtime::useragent
