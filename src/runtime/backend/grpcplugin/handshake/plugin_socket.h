// The plugin's listening socket path: a fresh name in the socket directory,
// with the group and mode the host asked for.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace runtime::backend::grpcplugin::handshake {

// The directory for the socket: PLUGIN_UNIX_SOCKET_DIR, else TMPDIR, else /tmp.
std::string SocketDir(const base::LookupEnvFunc& lookup);

// Creates an exclusive new file "plugin<random uint32>" in `dir`, closes and
// deletes it, and returns the path, ready for a socket to be bound there.
base::Result<std::string> ReserveSocketPath(const std::string& dir);

// Gives group `group` (a numeric ID or a group name) read and write access
// to the socket file: changes its group (owner unchanged), then its mode to
// 0660. Fails, changing nothing, when `path` is not a socket (a link to one
// included).
base::Error SetSocketGroup(const std::string& path, const std::string& group);

// Creates a new directory "nimbrel-tls-<random>" in `dir` that only this
// user can enter, and returns its path.
base::Result<std::string> MakePrivateDir(const std::string& dir);

// While it lives, files are created for their owner only (umask 0177): a
// socket bound meanwhile can be reached by no one else until its group and
// mode are set. The umask is the process's, so only start-up uses this.
class ScopedOwnerOnlyUmask {
 public:
  ScopedOwnerOnlyUmask();
  ~ScopedOwnerOnlyUmask();
  ScopedOwnerOnlyUmask(const ScopedOwnerOnlyUmask&) = delete;
  ScopedOwnerOnlyUmask& operator=(const ScopedOwnerOnlyUmask&) = delete;

 private:
  mode_t previous_;
};

// A Unix-domain stream socket listening at `path`, for its owner only.
base::Result<base::UniqueFd> ListenUnix(const std::string& path);

}  // namespace runtime::backend::grpcplugin::handshake
