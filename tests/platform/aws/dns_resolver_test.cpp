// Host-name lookups of the AWS transport against a DNS server played by the
// test: one lookup per name however many callers wait on it, answers kept for
// their TTL, failures briefly, both families handed on, libcurl's texts for
// failures, and callers that stop waiting when their context ends.
#include "platform/aws/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "platform/aws/http.h"
#include "test_server.h"

namespace platform::aws {
namespace {

using namespace std::chrono_literals;

// A DNS server on 127.0.0.1 (UDP) answering from a table of names; every
// query is recorded.
class FakeDns {
 public:
  // An entry with neither addresses nor `nxdomain` gets a successful reply with zero records,
  // which differs from a name that does not exist.
  struct Name {
    std::vector<std::string> v4, v6;
    uint32_t ttl = 60;
    bool nxdomain = false;
    bool silent = false;  // never answers
    std::chrono::milliseconds delay{0};
  };

  FakeDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses the socket that the lines above set up.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters. The serving thread is joined first because it alone adds to `answers_`,
  // then the answer threads because they still send on the socket, and only then is the socket
  // closed. A delayed answer holds up the destructor until its delay has passed.
  ~FakeDns() {
    stop_ = true;
    thread_.join();
    for (auto& t : answers_) t.join();
    ::close(fd_);
  }

  void Set(const std::string& name, Name n) {
    std::lock_guard lock(mu_);
    names_[name] = std::move(n);
  }
  std::string Servers() const { return "127.0.0.1:" + std::to_string(port_); }
  // Queries received for `name`, of every type.
  int Queries(const std::string& name) {
    std::lock_guard lock(mu_);
    // Indexing adds a zero entry for a name not yet asked about, so such a name reads as 0.
    return queries_[name];
  }

 private:
  void Serve() {
    unsigned char buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice `stop_` when no query arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header is 12 bytes long, so anything shorter cannot be a query.
      if (n < 12) continue;
      std::vector<unsigned char> q(buf, buf + n);
      // Each query gets its own thread, so a delayed name does not hold up others. The bytes and
      // the sender are copied because the next receive overwrites them.
      answers_.emplace_back([this, q, from] { Answer(q, from); });
    }
  }

  void Answer(std::vector<unsigned char> q, sockaddr_in from) {
    // The question: labels, then type and class.
    size_t i = 12;
    std::string name;
    // Each label is a length byte followed by that many characters, up to a zero length: 3 "sts" 4
    // "test" 0 becomes "sts.test".
    while (i < q.size() && q[i] != 0) {
      size_t len = q[i++];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[i]), len);
      i += len;
    }
    // `i` is at the closing zero byte; that byte, two of type and two of class put the end of the
    // question 5 further on.
    size_t qend = i + 5;
    if (qend > q.size()) return;
    uint16_t type = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
    Name entry;
    bool known = false;
    {
      std::lock_guard lock(mu_);
      // Counted before the silent and delay checks, so queries that never get an answer are
      // included.
      ++queries_[name];
      if (auto it = names_.find(name); it != names_.end()) {
        // Copied under the lock, so the sleep below does not block Set, Queries or other answers.
        entry = it->second;
        known = true;
      }
    }
    if (known && entry.silent) return;
    if (entry.delay.count() > 0) std::this_thread::sleep_for(entry.delay);
    // The reply starts as a copy of the query's header and question, which keeps the ID the
    // resolver matches on. Anything after the question is dropped, so the counts for the later
    // sections are zeroed below.
    std::vector<unsigned char> r(q.begin(), q.begin() + static_cast<long>(qend));
    r[2] = 0x81;  // answer, recursion desired
    // The low four bits hold the result code: 3 says that the name does not exist, 0 that there is
    // no error.
    r[3] = (!known || entry.nxdomain) ? 0x83 : 0x80;
    std::vector<std::string> addrs;
    // Type 1 asks for IPv4 and 28 for IPv6 addresses; other types get an empty answer.
    if (known && !entry.nxdomain) addrs = type == 1 ? entry.v4 : type == 28 ? entry.v6 : addrs;
    r[6] = 0;
    r[7] = static_cast<unsigned char>(addrs.size());
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const std::string& a : addrs) {
      unsigned char raw[16];
      int family = type == 1 ? AF_INET : AF_INET6;
      ::inet_pton(family, a.c_str(), raw);
      size_t rlen = type == 1 ? 4 : 16;
      // The record refers back to the name at offset 12 instead of repeating it. The TTL is
      // written high byte first, so 60 becomes 0, 0, 0, 60.
      unsigned char rr[] = {0xc0,
                            0x0c,
                            0,
                            static_cast<unsigned char>(type),
                            0,
                            1,
                            static_cast<unsigned char>(entry.ttl >> 24),
                            static_cast<unsigned char>(entry.ttl >> 16),
                            static_cast<unsigned char>(entry.ttl >> 8),
                            static_cast<unsigned char>(entry.ttl),
                            0,
                            static_cast<unsigned char>(rlen)};
      r.insert(r.end(), rr, rr + sizeof rr);
      r.insert(r.end(), raw, raw + rlen);
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> answers_;  // the serving thread's only
  // Guards `names_` and `queries_`, which the test's thread and the answer threads share.
  std::mutex mu_;
  std::map<std::string, Name> names_;
  std::map<std::string, int> queries_;
};

// Drives a resolver's sockets and timers the way the transfer loop does.
class ResolverLoop {
 public:
  explicit ResolverLoop(const std::string& servers) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Lets other threads interrupt epoll_wait, both for new lookups and for shutdown.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    auto made = DnsResolver::Create(
        {.servers = servers},
        [this](int fd, bool r, bool w) {
          epoll_event e{};
          e.events = (r ? EPOLLIN : 0u) | (w ? EPOLLOUT : 0u);
          e.data.fd = fd;
          // Wanting neither direction removes the socket. Otherwise a change is tried first, and
          // the socket is added if epoll does not know it yet.
          if (!r && !w) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          } else if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e) != 0) {
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
          }
        },
        [this] {
          uint64_t one = 1;
          (void)!::write(wake_, &one, sizeof one);
        });
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion cannot be used in a constructor.
    EXPECT_TRUE(made.has_value());
    resolver_ = std::move(*made);
    thread_ = std::thread([this] { Run(); });
  }
  // The flag is set before the wake-up, so the loop sees it when it returns from waiting. The
  // resolver goes before the descriptors are closed, since its callbacks refer to both.
  ~ResolverLoop() {
    stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    resolver_.reset();
    ::close(wake_);
    ::close(epoll_);
  }
  DnsResolver& resolver() { return *resolver_; }

 private:
  void Run() {
    epoll_event events[16];
    while (!stop_) {
      auto t = resolver_->NextTimeout();
      // A negative timeout means no timer is pending, and the loop then waits at most 100 ms.
      int n = ::epoll_wait(epoll_, events, 16, t.count() < 0 ? 100 : static_cast<int>(t.count()));
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_) {
          // Reading resets the counter; left unread, it would make epoll_wait return at once every
          // time.
          uint64_t c;
          (void)!::read(wake_, &c, sizeof c);
          resolver_->TakeLookups();
        } else {
          resolver_->OnSocketEvent(events[i].data.fd, (events[i].events & EPOLLIN) != 0,
                                   (events[i].events & EPOLLOUT) != 0);
        }
      }
      // Asked again after the events, because handling them may have changed which timer is due.
      if (resolver_->NextTimeout().count() == 0) resolver_->OnTimeout();
    }
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::unique_ptr<DnsResolver> resolver_;
  std::thread thread_;
};

TEST(DnsResolver, ManyCallersShareOneLookupAndItsAnswerIsKept) {
  FakeDns dns;
  // The 50 ms delay holds the lookup open while callers gather. Those who come later get the kept
  // answer, so a single lookup is expected either way.
  dns.Set("sts.region-1.example.test",
          {.v4 = {"127.0.0.1", "127.0.0.2"}, .v6 = {"::1"}, .ttl = 60, .delay = 50ms});
  ResolverLoop loop(dns.Servers());
  // Callers on fibers and on plain threads wait on the same lookup.
  constexpr int kCallers = 200;
  std::atomic<int> answered{0};
  base::TaskGroup group(base::Context{});
  for (int i = 0; i < kCallers; ++i) {
    group.Go([&]() -> base::Error {
      auto got = loop.resolver().Lookup(group.context(), "sts.region-1.example.test", 5s);
      if (!got) return got.error();
      // Three addresses are expected: two IPv4 and one IPv6.
      if (got->size() == 3) ++answered;
      return base::Error();
    });
  }
  // An error tests as true, so this asserts that no caller failed.
  ASSERT_FALSE(group.Wait());
  EXPECT_EQ(answered.load(), kCallers);
  EXPECT_EQ(loop.resolver().LookupsStarted(), 1u);
  // One question per family.
  EXPECT_EQ(dns.Queries("sts.region-1.example.test"), 2);

  // Within the TTL no question is asked again; both families are there, in
  // libcurl's notation.
  auto again = loop.resolver().Lookup(base::Context{}, "sts.region-1.example.test", 5s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(dns.Queries("sts.region-1.example.test"), 2);
  std::vector<std::string> sorted = *again;
  // Sorted so that the check does not depend on the order in which the families arrive; digits
  // sort before "[".
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "[::1]"}));
}

TEST(DnsResolver, AnswerIsAskedAgainOnceItsTtlEnds) {
  FakeDns dns;
  dns.Set("short.example.test", {.v4 = {"127.0.0.1"}, .ttl = 1});
  ResolverLoop loop(dns.Servers());
  ASSERT_TRUE(loop.resolver().Lookup(base::Context{}, "short.example.test", 5s));
  // One query per family, although the name has only an IPv4 address; the empty IPv6 answer does
  // not fail the lookup.
  EXPECT_EQ(dns.Queries("short.example.test"), 2);
  // Just past the one second TTL, so the next lookup asks both questions again and the count goes
  // from 2 to 4.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(loop.resolver().Lookup(base::Context{}, "short.example.test", 5s));
  EXPECT_EQ(dns.Queries("short.example.test"), 4);
}

TEST(DnsResolver, FailuresReadAsLibcurlsAndAreKeptBriefly) {
  FakeDns dns;
  dns.Set("missing.example.test", {.nxdomain = true});
  dns.Set("silent.example.test", {.silent = true});
  ResolverLoop loop(dns.Servers());

  auto missing = loop.resolver().Lookup(base::Context{}, "missing.example.test", 5s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Could not resolve host: missing.example.test");
  // Remembered rather than fixed, since all that matters is that the repeated failure adds no
  // queries.
  const int asked = dns.Queries("missing.example.test");
  auto again = loop.resolver().Lookup(base::Context{}, "missing.example.test", 5s);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "Could not resolve host: missing.example.test");
  EXPECT_EQ(dns.Queries("missing.example.test"), asked);

  auto silent = loop.resolver().Lookup(base::Context{}, "silent.example.test", 200ms);
  ASSERT_FALSE(silent.has_value());
  // The measured time varies from run to run, so only the text around it is compared.
  EXPECT_TRUE(silent.error().Message().starts_with("Resolving timed out after "))
      << silent.error().Message();
  EXPECT_TRUE(silent.error().Message().ends_with(" milliseconds"));
}

TEST(DnsResolver, CallerStopsWaitingWhenItsContextEnds) {
  FakeDns dns;
  // Still unanswered when the cancellation comes at 50 ms, yet well inside the 10 second limit, so
  // only the context can end the first wait.
  dns.Set("slow.example.test", {.v4 = {"127.0.0.1"}, .delay = 3s});
  ResolverLoop loop(dns.Servers());
  auto [ctx, cancel] = base::WithCancel(base::Context{});
  std::thread canceler([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto got = loop.resolver().Lookup(ctx, "slow.example.test", 10s);
  canceler.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::Canceled()));
  // The lookup itself goes on for the callers after this one.
  EXPECT_TRUE(loop.resolver().Lookup(base::Context{}, "slow.example.test", 10s));
}

// Through the transport: a name is looked up with the resolver, the request
// reaches the address it gave, and a name that does not resolve fails the
// request with the text libcurl's own resolver gave.
TEST(DnsResolver, TransportConnectsToTheAddressesItLookedUp) {
  FakeDns dns;
  dns.Set("aps.region-1.example.test", {.v4 = {"127.0.0.1"}});
  dns.Set("gone.example.test", {.nxdomain = true});
  // Never deleted, so the client and its loops outlive the DNS and HTTP servers of this test.
  static auto* client = new std::shared_ptr<HttpClient>(
      NewHttpClient({.loops = 2, .dns = {.servers = dns.Servers()}}));
  testing::TestServer server(nullptr, /*keep_alive=*/true);
  // Takes the digits after the last colon, so the URLs below can pair the server's port with a
  // made-up host name.
  const std::string port = server.URL().substr(server.URL().rfind(':') + 1);

  HttpRequest req;
  req.url = "http://aps.region-1.example.test:" + port + "/workspaces";
  for (int i = 0; i < 3; ++i) {
    auto res = (*client)->Do(base::Context{}, req);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
  }
  // Three requests cost two queries, one per family, as the first answer is kept.
  EXPECT_EQ(dns.Queries("aps.region-1.example.test"), 2);
  ASSERT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "aps.region-1.example.test:" + port);

  req.url = "http://gone.example.test:" + port + "/";
  auto gone = (*client)->Do(base::Context{}, req);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "Get \"http://gone.example.test:" + port +
                                        "/\": Could not resolve host: "
                                        "gone.example.test");
}

}  // namespace
}  // namespace platform::aws
