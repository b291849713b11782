// The shared `config` and `credentials` files (INI style) that the AWS CLI and
// SDKs read: sections, profiles and nested sub-sections such as the entries
// under `s3 =` or the `[services name]` sections.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::aws {

// One section's keys (lower case) and values; a nested block such as
//   s3 =
//     endpoint_url = ...
// is stored under "s3.endpoint_url".
using IniSection = std::map<std::string, std::string>;

struct IniFile {
  // Section names as written between brackets, trimmed (e.g. "profile dev",
  // "default", "services local").
  std::map<std::string, IniSection> sections{};
};

// Parses the text of a shared file; `path` names it in error texts.
base::Result<IniFile> ParseIni(std::string_view text, std::string_view path);

// The profiles of both files merged the way the SDKs merge them: in the
// config file a profile is "[profile NAME]" (or "[default]"), in the
// credentials file "[NAME]"; the credentials file wins key by key.
struct SharedConfig {
  std::map<std::string, IniSection> profiles{};
  // "[services NAME]" sections of the config file.
  std::map<std::string, IniSection> services{};
  // "[sso-session NAME]" sections of the config file (IAM Identity Center).
  std::map<std::string, IniSection> sso_sessions{};
  std::string config_path{};
  std::string credentials_path{};
  // The home directory the files were found under; the SSO token cache lives
  // in its .aws/sso/cache.
  std::string home_dir{};

  const IniSection* Profile(std::string_view name) const;
  // The value of `key` in profile `name`, if set.
  std::optional<std::string> Get(std::string_view profile, std::string_view key) const;
};

// Merges parsed files (either may be absent because the file does not exist).
SharedConfig MergeSharedFiles(const std::optional<IniFile>& config,
                              const std::optional<IniFile>& credentials);

}  // namespace platform::aws
