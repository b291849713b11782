/*
 * Chooses the socket's path, binds a listener and opens it to a group, reporting failed system
 * calls as errors with the errno text. SocketDir feeds ReserveSocketPath, which leaves no file
 * behind; the socket is then bound at that path, by ListenUnix or by other code under
 * ScopedOwnerOnlyUmask. SetSocketGroup has to follow the bind, because it works on the existing
 * socket file.
 */
#include "runtime/backend/grpcplugin/handshake/plugin_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/etc_files.h"
#include "base/format.h"
#include "runtime/backend/grpcplugin/handshake/decimal.h"
#include "runtime/status/net_error.h"

namespace runtime::backend::grpcplugin::handshake {

namespace {

base::Error PathError(const char* op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path, status::ErrnoText(err));
}

}  // namespace

// A variable that is set but empty counts as unset and falls through to the next choice.
std::string SocketDir(const base::LookupEnvFunc& lookup) {
  std::string dir = lookup("PLUGIN_UNIX_SOCKET_DIR").value_or("");
  if (!dir.empty()) return dir;
  dir = lookup("TMPDIR").value_or("");
  return dir.empty() ? "/tmp" : dir;
}

base::Result<std::string> ReserveSocketPath(const std::string& dir) {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::uniform_int_distribution<uint32_t> dist;
  std::string sep = !dir.empty() && dir.back() == '/' ? "" : "/";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + sep + "plugin" + std::to_string(dist(rng));
    base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      // O_EXCL makes open fail with EEXIST when the name is taken, even by a dangling link; only
      // then is another number worth trying. Other errors would meet the next name too, so they
      // end the search.
      if (errno == EEXIST) continue;
      return base::Fail(PathError("open", path, errno));
    }
    fd.Reset();
    // The file has to go, as bind refuses a path that already exists.
    if (unlink(path.c_str()) != 0) return base::Fail(PathError("remove", path, errno));
    return path;
  }
  return base::Fail(base::Errorf("open %s: too many existing socket names", dir));
}

base::Result<std::string> MakePrivateDir(const std::string& dir) {
  std::string sep = !dir.empty() && dir.back() == '/' ? "" : "/";
  std::string path = dir + sep + "nimbrel-tls-XXXXXX";
  // mkdtemp writes the random letters over the X's in the string itself and creates the directory
  // with mode 0700.
  if (mkdtemp(path.data()) == nullptr) return base::Fail(PathError("mkdir", path, errno));
  return path;
}

base::Error SetSocketGroup(const std::string& path, const std::string& group) {
  int64_t gid = 0;
  // A number is tried first, so "1000" is taken as an ID and never looked up as a name. "-5"
  // parses as well and is refused by the range check below.
  if (auto n = ParseDecimal(group)) {
    gid = *n;
  } else {
    auto found = base::LookupGroupID(group);
    if (!found) return base::Errorf("failed to find gid from %q: %w", group, found.error());
    auto parsed = ParseDecimal(*found);
    if (!parsed) {
      return base::Errorf("failed to parse %q group's gid as an integer: %w", group,
                          base::Error::New("invalid syntax"));
    }
    gid = *parsed;
  }
  // A number that is no group ID would be cut to one by the cast; -1 would
  // even mean "leave the group", and the mode below would then open the
  // socket to whatever group it has.
  if (gid < 0 || gid >= static_cast<int64_t>(std::numeric_limits<gid_t>::max())) {
    return PathError("chown", path, EINVAL);
  }
  // Act on the socket itself: a path swapped for a link (in a directory
  // others can write to) must not hand the group some other file.
  base::UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return PathError("chown", path, errno);
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return PathError("chown", path, errno);
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so this check is what turns
  // links away, along with ordinary files.
  if (!S_ISSOCK(st.st_mode)) return PathError("chown", path, ENOTSOCK);
  int rc;
  do {
    // The empty path with AT_EMPTY_PATH means the descriptor's own file, and a user ID of -1
    // leaves the owner as it is.
    rc = fchownat(fd.Get(), "", static_cast<uid_t>(-1), static_cast<gid_t>(gid), AT_EMPTY_PATH);
  } while (rc != 0 && errno == EINTR);
  // The mode is widened only once the group is right; the other order would briefly let the old
  // group in.
  if (rc != 0) return PathError("chown", path, errno);
  // A descriptor opened with O_PATH takes no fchmod; its /proc entry names
  // the same socket.
  if (chmod(("/proc/self/fd/" + std::to_string(fd.Get())).c_str(), 0660) != 0) {
    return PathError("chmod", path, errno);
  }
  return base::Error();
}

// Mask 0177 leaves at most 0600 of any requested mode, as 0777 without 0177 is 0600.
ScopedOwnerOnlyUmask::ScopedOwnerOnlyUmask() : previous_(umask(0177)) {}
ScopedOwnerOnlyUmask::~ScopedOwnerOnlyUmask() { umask(previous_); }

base::Result<base::UniqueFd> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  // The terminating null must fit too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::Errorf("listen unix %s: path too long", path));
  }
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Errorf("socket: %s", status::ErrnoText(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind creates the socket file, so the mask must be in place before it; it is restored on every
  // return.
  ScopedOwnerOnlyUmask owner_only;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.Get(), 128) != 0) {
    return base::Fail(base::Errorf("listen unix %s: %s", path, status::ErrnoText(errno)));
  }
  return fd;
}

}  // namespace runtime::backend::grpcplugin::handshake
