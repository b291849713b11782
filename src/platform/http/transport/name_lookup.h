// Host names looked up for the dialers with c-ares, never through the C
// library's name service: /etc/hosts, then the name servers and options of
// /etc/resolv.conf, as the C library's own resolver reads them. The plugin
// runs as a static executable, where the C library's lookups would need its
// shared modules at run time.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform::http::transport {

struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of `host` (AF_UNSPEC for both families, AF_INET or AF_INET6)
// with `port` set, in the order to try them. An IP literal is its own
// address; an empty host is the local system (loopback). Waits until
// `deadline` at most ("lookup HOST: i/o timeout") and no longer than `ctx`
// lasts ("lookup HOST: operation was canceled", or the time-out when the
// context's deadline passed); a name that does not exist fails with
// "lookup HOST: no such host".
base::Result<std::vector<SocketAddress>> LookupHost(
    const base::Context& ctx, const std::string& host, uint16_t port, int family,
    std::optional<base::Clock::time_point> deadline);

}  // namespace platform::http::transport
