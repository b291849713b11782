// Host-name lookups for the AWS transport without a thread per lookup: c-ares
// driven by the transfer loop's own epoll. One lookup is in flight per name,
// shared by every caller waiting on it; answers are kept for their TTL (at
// most a minute), failures for a second. The system's configuration is read as
// the C library's resolver reads it: /etc/hosts, /etc/resolv.conf and its
// options, read again when the file changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform::aws {

struct DnsResolverOptions {
  // Name servers ("127.0.0.1:5353", comma-separated) instead of resolv.conf's:
  // for tests.
  std::string servers{};
};

// The numeric addresses of a name, in the order the resolver sorted them (the
// preferred first, both families), as libcurl's host list takes them: IPv6
// addresses in brackets.
using DnsAddresses = std::vector<std::string>;

class DnsResolver {
 public:
  // How the resolver asks its event loop to watch a socket: both flags false
  // stops watching it.
  using WatchFn = std::function<void(int fd, bool readable, bool writable)>;
  // Wakes the loop so that it calls TakeLookups (from any thread).
  using WakeFn = std::function<void()>;

  static base::Result<std::unique_ptr<DnsResolver>> Create(const DnsResolverOptions& options,
                                                           WatchFn watch, WakeFn wake);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // Any thread or fiber: the addresses of `host`, from the cache or after a
  // lookup (shared with every other caller waiting on the same name). Waits
  // at most `timeout`, and no longer than `ctx` lasts; the error texts are
  // libcurl's for the same failures ("Could not resolve host: <host>",
  // "Resolving timed out after <n> milliseconds"), or the context's error.
  base::Result<DnsAddresses> Lookup(const base::Context& ctx, const std::string& host,
                                    std::chrono::milliseconds timeout);

  // The loop's side, on its thread only.
  void TakeLookups();
  void OnSocketEvent(int fd, bool readable, bool writable);
  // When the loop must call OnTimeout next, or a negative count for never.
  std::chrono::milliseconds NextTimeout();
  void OnTimeout();

  // Lookups started so far (each asks for both address families).
  uint64_t LookupsStarted() const;

 private:
  struct Impl;
  explicit DnsResolver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::aws
