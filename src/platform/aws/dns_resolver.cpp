#include "platform/aws/dns_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/cond_var.h"
#include "base/format.h"

namespace platform::aws {

namespace {

using Clock = std::chrono::steady_clock;

// Answers are kept for their TTL, within these bounds: at least a second, so
// that a wave of calls shares one lookup even for names whose answers carry
// no TTL (the hosts file's), and at most a minute, so that a moved endpoint
// is found again soon.
constexpr std::chrono::seconds kMinAnswerLife{1};
constexpr std::chrono::seconds kMaxAnswerLife{60};
// A failed lookup is not repeated for this long: a wave of calls to a name
// that does not resolve fails at once instead of sending a query each.
constexpr std::chrono::seconds kFailureLife{1};
// How often the system's configuration is checked for changes, at most.
constexpr std::chrono::seconds kConfigCheckInterval{5};
// Kept names beyond this are dropped once expired.
constexpr size_t kMaxNames = 1024;
constexpr const char* kResolvConf = "/etc/resolv.conf";

std::once_flag library_once;
int library_status = ARES_SUCCESS;

struct FileStamp {
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp StampOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  return FileStamp{.inode = st.st_ino, .size = st.st_size, .mtime = st.st_mtim};
}

base::Error NotResolved(const std::string& host) {
  return base::Error::New("Could not resolve host: " + host);
}

}  // namespace

struct DnsResolver::Impl {
  // A caller waiting for a lookup: on its stack, linked in the name's entry
  // until the lookup ends or the caller stops waiting.
  struct Waiter {
    std::mutex mu;
    base::CondVar cv;
    bool done = false;
    bool ok = false;
    DnsAddresses addresses;
  };

  struct Entry {
    bool pending = false;
    bool ok = false;
    Clock::time_point expires{};
    DnsAddresses addresses;
    std::vector<Waiter*> waiters;
  };

  // One lookup handed to c-ares.
  struct Query {
    Impl* impl;
    std::string host;
  };

  DnsResolverOptions options;
  WatchFn watch;
  WakeFn wake;

  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::vector<std::string> queued;
  std::atomic<uint64_t> lookups{0};

  // Loop thread only.
  ares_channel channel = nullptr;
  size_t in_flight = 0;
  FileStamp config_stamp;
  Clock::time_point config_checked{};

  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Impl*>(data)->watch(fd, readable != 0, writable != 0);
  }

  base::Error OpenChannel() {
    ares_options opts{};
    opts.sock_state_cb = &Impl::OnSocketState;
    opts.sock_state_cb_data = this;
    ares_channel made = nullptr;
    int status = ares_init_options(&made, &opts, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
      return base::Error::New(std::string("cannot start the DNS resolver: ") +
                              ares_strerror(status));
    }
    if (!options.servers.empty()) {
      status = ares_set_servers_ports_csv(made, options.servers.c_str());
      if (status != ARES_SUCCESS) {
        ares_destroy(made);
        return base::Error::New(std::string("cannot set the DNS servers: ") +
                                ares_strerror(status));
      }
    }
    channel = made;
    return base::Error();
  }

  // Reads the system's configuration again when resolv.conf changed, as the
  // C library's resolver does; only between lookups, which a new channel
  // would cancel.
  void CheckConfig(Clock::time_point now) {
    if (!options.servers.empty() || now - config_checked < kConfigCheckInterval) return;
    config_checked = now;
    FileStamp stamp = StampOf(kResolvConf);
    if (stamp == config_stamp || in_flight > 0) return;
    ares_channel old = channel;
    channel = nullptr;
    if (OpenChannel()) {
      channel = old;  // keep what worked
      return;
    }
    config_stamp = stamp;
    ares_destroy(old);
  }

  void Start(const std::string& host) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ++in_flight;
    // May answer at once (the hosts file), calling OnAnswer before it returns.
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &Impl::OnAnswer,
                     new Query{this, host});
  }

  static void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    Impl& self = *query->impl;
    --self.in_flight;
    DnsAddresses addresses;
    int ttl = -1;
    if (status == ARES_SUCCESS && result != nullptr) {
      for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        if (n->ai_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(n->ai_addr);
          if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
          addresses.emplace_back(text);
        } else if (n->ai_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
          if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) == nullptr) continue;
          addresses.push_back(base::Sprintf("[%s]", text));
        } else {
          continue;
        }
        if (ttl < 0 || n->ai_ttl < ttl) ttl = n->ai_ttl;
      }
    }
    if (result != nullptr) ares_freeaddrinfo(result);
    // One name may come back twice (from both families' answers or the hosts
    // file); libcurl would try it twice.
    DnsAddresses unique;
    for (auto& a : addresses) {
      if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
    }
    self.Finish(query->host, std::move(unique), ttl);
  }

  void Finish(const std::string& host, DnsAddresses addresses, int ttl) {
    const bool ok = !addresses.empty();
    const auto now = Clock::now();
    std::chrono::seconds life = kFailureLife;
    if (ok)
      life = std::clamp<std::chrono::seconds>(std::chrono::seconds(ttl), kMinAnswerLife,
                                              kMaxAnswerLife);
    std::lock_guard lock(mu);
    Entry& e = entries[host];
    e.pending = false;
    e.ok = ok;
    e.expires = now + life;
    e.addresses = std::move(addresses);
    for (Waiter* w : e.waiters) {
      // Under both locks: the waiter cannot leave (and free itself) before
      // this thread is done with it.
      std::lock_guard wl(w->mu);
      w->done = true;
      w->ok = ok;
      w->addresses = e.addresses;
      w->cv.notify_one();
    }
    e.waiters.clear();
  }

  void PruneLocked(Clock::time_point now) {
    if (entries.size() < kMaxNames) return;
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->second.pending && it->second.expires <= now) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
};

DnsResolver::DnsResolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DnsResolver::~DnsResolver() {
  if (impl_ && impl_->channel) ares_destroy(impl_->channel);
}

base::Result<std::unique_ptr<DnsResolver>> DnsResolver::Create(const DnsResolverOptions& options,
                                                               WatchFn watch, WakeFn wake) {
  std::call_once(library_once, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library_status != ARES_SUCCESS) {
    return base::Fail(base::Error::New(std::string("cannot start the DNS resolver: ") +
                                       ares_strerror(library_status)));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->watch = std::move(watch);
  impl->wake = std::move(wake);
  impl->config_stamp = StampOf(kResolvConf);
  impl->config_checked = Clock::now();
  if (base::Error err = impl->OpenChannel(); err) return base::Fail(err);
  return std::unique_ptr<DnsResolver>(new DnsResolver(std::move(impl)));
}

base::Result<DnsAddresses> DnsResolver::Lookup(const base::Context& ctx, const std::string& host,
                                               std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  const auto start = Clock::now();
  Impl::Waiter w;
  bool wake = false;
  {
    std::lock_guard lock(s.mu);
    auto it = s.entries.find(host);
    if (it != s.entries.end() && !it->second.pending && start < it->second.expires) {
      if (!it->second.ok) return base::Fail(NotResolved(host));
      return it->second.addresses;
    }
    if (it == s.entries.end()) {
      s.PruneLocked(start);
      it = s.entries.emplace(host, Impl::Entry{}).first;
    }
    Impl::Entry& e = it->second;
    e.waiters.push_back(&w);
    if (!e.pending) {
      e.pending = true;
      s.queued.push_back(host);
      s.lookups.fetch_add(1, std::memory_order_relaxed);
      wake = true;
    }
  }
  if (wake) s.wake();
  {
    base::DoneRegistration reg = ctx.OnDone([&w] {
      std::lock_guard wl(w.mu);
      w.cv.notify_one();
    });
    std::unique_lock wl(w.mu);
    w.cv.wait_until(wl, start + timeout, [&] { return w.done || ctx.Done(); });
  }
  {
    std::lock_guard lock(s.mu);
    if (!w.done) {
      auto it = s.entries.find(host);
      if (it != s.entries.end()) std::erase(it->second.waiters, &w);
    }
  }
  if (w.done) {
    if (!w.ok) return base::Fail(NotResolved(host));
    return std::move(w.addresses);
  }
  if (ctx.Done()) return base::Fail(ctx.Err() ? ctx.Err() : base::Canceled());
  return base::Fail(base::Error::New(base::Sprintf(
      "Resolving timed out after %d milliseconds",
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())));
}

void DnsResolver::TakeLookups() {
  Impl& s = *impl_;
  std::vector<std::string> hosts;
  {
    std::lock_guard lock(s.mu);
    hosts.swap(s.queued);
  }
  if (hosts.empty()) return;
  s.CheckConfig(Clock::now());
  for (const std::string& host : hosts) s.Start(host);
}

void DnsResolver::OnSocketEvent(int fd, bool readable, bool writable) {
  ares_process_fd(impl_->channel, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
}

std::chrono::milliseconds DnsResolver::NextTimeout() {
  if (impl_->in_flight == 0) return std::chrono::milliseconds(-1);
  struct timeval tv {};
  if (ares_timeout(impl_->channel, nullptr, &tv) == nullptr) return std::chrono::milliseconds(-1);
  // Round up: waking early would only spin.
  return std::chrono::milliseconds(int64_t{tv.tv_sec} * 1000 + (tv.tv_usec + 999) / 1000);
}

void DnsResolver::OnTimeout() { ares_process_fd(impl_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); }

uint64_t DnsResolver::LookupsStarted() const {
  return impl_->lookups.load(std::memory_order_relaxed);
}

}  // namespace platform::aws
