/*
 * Resolves a host name to socket addresses with the port filled in, driving one c-ares query to
 * its end on the calling thread. LookupHost starts the query and then loops: it checks the context
 * and the deadline, polls the channel's sockets and passes the ready ones back to c-ares. c-ares
 * reports through OnAnswer, which fills the Answer on LookupHost's stack and sets the flag that
 * ends the loop. Each call has its own channel, so calls share nothing here but the one-time
 * library initialisation. An empty host skips c-ares altogether.
 */
#include "platform/http/transport/name_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace platform::http::transport {

namespace {

// Context checks happen at least this often while a lookup waits.
constexpr auto kPollSlice = std::chrono::milliseconds(20);

// Needs no lock: OnAnswer runs inside c-ares calls made by the waiting thread. The status means
// something only once `done` is set.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SocketAddress> addresses;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_addr == nullptr || n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    // SetPort treats whatever is not AF_INET as IPv6, so other families must be dropped here.
    if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
    SocketAddress a;
    std::memcpy(&a.addr, n->ai_addr, n->ai_addrlen);
    a.len = static_cast<socklen_t>(n->ai_addrlen);
    answer->addresses.push_back(a);
  }
  // The callback owns the result list; the addresses were copied out above, so nothing points into
  // it.
  ares_freeaddrinfo(result);
}

void SetPort(SocketAddress& a, uint16_t port) {
  if (a.addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
  }
}

std::vector<SocketAddress> Loopback(int family) {
  std::vector<SocketAddress> out;
  if (family != AF_INET6) {
    SocketAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.len = sizeof(sockaddr_in);
    out.push_back(a);
  }
  if (family != AF_INET) {
    SocketAddress a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    a.len = sizeof(sockaddr_in6);
    out.push_back(a);
  }
  return out;
}

std::string StatusText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    default: {
      std::string text = ares_strerror(status);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
      return text;
    }
  }
}

struct Channel {
  ares_channel channel = nullptr;
  ~Channel() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

}  // namespace

base::Result<std::vector<SocketAddress>> LookupHost(
    const base::Context& ctx, const std::string& host, uint16_t port, int family,
    std::optional<base::Clock::time_point> deadline) {
  auto fail = [&](const std::string& text) {
    return base::Fail(base::Error::New(base::Sprintf("lookup %s: %s", host, text)));
  };
  std::vector<SocketAddress> addresses;
  if (host.empty()) {
    addresses = Loopback(family);
  } else {
    // Runs once per process, even with concurrent first calls; a failure is remembered and fails
    // every later lookup of a non-empty host.
    static const int init_status = ares_library_init(ARES_LIB_INIT_ALL);
    if (init_status != ARES_SUCCESS) return fail(StatusText(init_status));
    // Declared before the channel: destroying a channel with a lookup still
    // in flight answers it.
    Answer answer;
    Channel ch;
    ares_options options{};
    if (int rc = ares_init_options(&ch.channel, &options, 0); rc != ARES_SUCCESS) {
      return fail(StatusText(rc));
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // No service name: the port is set below, so nothing consults the
    // services database.
    ares_getaddrinfo(ch.channel, host.c_str(), nullptr, &hints, &OnAnswer, &answer);
    // c-ares may call back before ares_getaddrinfo returns, for an IP literal for instance; the
    // loop is then skipped.
    while (!answer.done) {
      if (ctx.Done()) {
        return fail(base::Is(ctx.Err(), base::DeadlineExceeded()) ? "i/o timeout"
                                                                  : "operation was canceled");
      }
      auto now = base::Clock::now();
      if (deadline && now >= *deadline) return fail("i/o timeout");
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
      if (deadline) {
        // Rounded up so that a remainder under a millisecond does not become a zero wait: 0.3 ms
        // left gives 1 ms, where truncation would make the loop spin.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      timeval max{0, static_cast<suseconds_t>(wait.count() * 1000)};
      timeval next{};
      // Gives the earlier of our own wait and c-ares's next retry time, so retries are not held
      // back by the slice.
      if (timeval* t = ares_timeout(ch.channel, &max, &next)) {
        wait = std::chrono::milliseconds(t->tv_sec * 1000 + t->tv_usec / 1000);
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(ch.channel, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t count = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        // A slot with neither flag is unused, and its entry in `socks` must not be read.
        if (events == 0) continue;
        fds[count++] = pollfd{socks[i], events, 0};
      }
      int ready = ::poll(fds, count, static_cast<int>(wait.count()));
      if (ready <= 0) {
        // Time-outs and retries to the next server.
        ares_process_fd(ch.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        // Errors and hang-ups count as readable so that c-ares touches the socket and notices
        // them; otherwise poll would keep returning at once.
        bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        bool writable = (fds[i].revents & POLLOUT) != 0;
        ares_process_fd(ch.channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
    if (answer.status != ARES_SUCCESS) return fail(StatusText(answer.status));
    addresses = std::move(answer.addresses);
    // The query can succeed with no usable node, so this keeps a successful result from being
    // empty.
    if (addresses.empty()) return fail("no such host");
  }
  for (auto& a : addresses) SetPort(a, port);
  return addresses;
}

}  // namespace platform::http::transport
