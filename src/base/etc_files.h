// The system's databases read from their files in /etc (groups, users,
// services), directly rather than through the C library's name service: the
// plugin runs as a static executable, on hosts without the C library it was
// built with. Lines match as Go's own user and net packages match them when
// they read these files themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline constexpr const char* kGroupFile = "/etc/group";
inline constexpr const char* kPasswdFile = "/etc/passwd";
inline constexpr const char* kServicesFile = "/etc/services";

// The GID text of the group named `name` in the text of a group file
// ("name:password:gid:members" lines), or nullopt when no line names it.
// Comment lines, lines with fewer than four fields, a GID that is not a
// decimal number and the NIS entries ("+name", "-name") never match.
std::optional<std::string> FindGroupID(std::string_view group_file, std::string_view name);

// The GID text of `name` from the group file at `path`; the error "group:
// unknown group NAME" when no line names it, or the file's open or read error.
Result<std::string> LookupGroupID(std::string_view name, const char* path = kGroupFile);

// The home folder of the user `uid` in the text of a passwd file
// ("name:password:uid:gid:gecos:home:shell" lines), or nullopt.
std::optional<std::string> FindUserHome(std::string_view passwd_file, unsigned uid);

// The home folder of `uid` from the passwd file at `path`, or nullopt when
// the file cannot be read or holds no such user.
std::optional<std::string> LookupUserHome(unsigned uid, const char* path = kPasswdFile);

// The port of the service `name` for `protocol` ("tcp") in the text of a
// services file ("name port/protocol aliases... # comment" lines), matching
// the name or an alias, case-insensitively; nullopt when no line names it.
std::optional<int> FindServicePort(std::string_view services_file, std::string_view name,
                                   std::string_view protocol);

// The port of `name` for `protocol` from the services file at `path`, then
// from the few well-known services every system has (http, https, ssh, ...),
// as Go's resolver falls back to them; nullopt when neither names it.
std::optional<int> LookupServicePort(std::string_view name, std::string_view protocol,
                                     const char* path = kServicesFile);

}  // namespace base
