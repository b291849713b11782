#include "platform/http/transport/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/curl/library.h"
#include "platform/curl/trust_store.h"

namespace platform::http::transport {

namespace {

// libcurl's functions; every use follows the exchange's Load.
const curl::Library& C() { return curl::Loaded(); }

// Pumps bytes between a dialed connection and a loopback TCP connection the
// HTTP library opens itself: the library connects to a one-shot listener on
// 127.0.0.1, from a socket bound beforehand so that only that very socket is
// accepted. Each direction has its own thread; when either ends, both are
// shut down.
struct Relay {
  std::unique_ptr<Conn> conn;
  base::UniqueFd listener;
  base::UniqueFd fd;  // the library's connection, once accepted
};

// How long the listener waits for the library's connection.
constexpr auto kRelayAcceptTimeout = std::chrono::seconds(30);

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

void Pump(const std::shared_ptr<Relay>& relay) {
  base::Error err = base::StartDetachedThread("relay-in", [relay] {
    std::vector<char> buf(16384);
    for (;;) {
      auto n = relay->conn->Read(buf);
      if (!n || *n == 0 || !WriteAllFd(relay->fd.Get(), std::string_view(buf.data(), *n))) break;
    }
    ::shutdown(relay->fd.Get(), SHUT_RDWR);
    relay->conn->Close();
  });
  if (err) {
    // Half a relay carries nothing back: the library sees the connection
    // end and fails the transfer.
    relay->conn->Close();
    ::shutdown(relay->fd.Get(), SHUT_RDWR);
    return;
  }
  std::vector<char> buf(16384);
  for (;;) {
    ssize_t n = ::recv(relay->fd.Get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || relay->conn->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      break;
    }
  }
  relay->conn->Close();
  ::shutdown(relay->fd.Get(), SHUT_RDWR);
}

// Returns the socket for the library, bound and ready to connect to
// `*target`, which is set to the listener's address.
base::Result<base::UniqueFd> StartRelay(std::unique_ptr<Conn> conn, sockaddr_in* target) {
  auto fail = [](std::string_view what) {
    return base::Fail(base::Errorf("connection relay: %s: %s", what, std::strerror(errno)));
  };
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof loopback;

  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail("socket");
  *target = loopback;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(target), len) != 0 ||
      ::listen(listener.Get(), 4) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(target), &len) != 0) {
    return fail("listen");
  }
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return fail("socket");
  sockaddr_in from = loopback;
  len = sizeof from;
  if (::bind(client.Get(), reinterpret_cast<sockaddr*>(&from), len) != 0 ||
      ::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&from), &len) != 0) {
    return fail("bind");
  }
  auto relay =
      std::make_shared<Relay>(Relay{.conn = std::move(conn), .listener = std::move(listener)});
  base::Error err = base::StartDetachedThread("relay-out", [relay, from] {
    auto until = base::Clock::now() + kRelayAcceptTimeout;
    while (!relay->fd) {
      if (WaitFd(relay->listener.Get(), POLLIN, until, nullptr, "accept", "relay")) return;
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      base::UniqueFd fd(::accept4(relay->listener.Get(), reinterpret_cast<sockaddr*>(&peer),
                                  &peer_len, SOCK_CLOEXEC));
      if (!fd) continue;
      if (!SameAddress(peer, from)) continue;  // not the library's socket
      relay->fd = std::move(fd);
    }
    relay->listener.Reset();
    Pump(relay);
  });
  // The dial fails with the reason; the dialed connection closes with the
  // relay.
  if (err) return base::Fail(base::Errorf("connection relay: %w", err));
  return client;
}
struct Exchange {
  const base::Context* ctx = nullptr;
  std::shared_ptr<ContextDialer> dialer;
  std::string dial_address;
  base::Error dial_error;
  OutboundResponse response;
};

// Opens the connection through the dialer, and gives the library a socket
// that reaches it through a relay: the library connects to the relay
// instead of the address it resolved.
curl_socket_t OpenSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(clientp);
  auto conn = ex->dialer->DialContext(*ex->ctx, "tcp", ex->dial_address);
  if (!conn) {
    ex->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  sockaddr_in target{};
  auto fd = StartRelay(std::move(*conn), &target);
  if (!fd) {
    ex->dial_error = fd.error();
    return CURL_SOCKET_BAD;
  }
  address->family = AF_INET;
  address->socktype = SOCK_STREAM;
  address->protocol = IPPROTO_TCP;
  address->addrlen = sizeof target;
  std::memcpy(&address->addr, &target, sizeof target);
  return fd->Release();  // the library closes it
}

size_t OnBody(char* data, size_t size, size_t count, void* userp) {
  static_cast<Exchange*>(userp)->response.body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->response.header = Header();  // a new response (after an interim one)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex->response.header.Add(base::TrimSpace(line.substr(0, colon)),
                            std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * count;
}

int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(clientp)->ctx->Done() ? 1 : 0;
}

}  // namespace

void Transport::SetDialContext(std::shared_ptr<ContextDialer> dialer) {
  std::lock_guard lock(mu_);
  dialer_ = std::move(dialer);
}

std::shared_ptr<ContextDialer> Transport::DialContext() const {
  std::lock_guard lock(mu_);
  return dialer_;
}

bool Transport::IsShared() const { return this == &DefaultTransport(); }

base::Result<OutboundResponse> Transport::RoundTrip(const base::Context& ctx,
                                                    const OutboundRequest& request) const {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("%s %q: %w", request.method, request.url, cause));
  };
  if (ctx.Done()) return fail(ctx.Err());
  if (auto library = curl::Load(); !library) return fail(library.error());

  Exchange ex;
  ex.ctx = &ctx;
  ex.dialer = DialContext();

  std::unique_ptr<CURL, decltype(C().easy_cleanup)> curl(C().easy_init(), C().easy_cleanup);
  if (!curl) return fail(base::Error::New("creating the HTTP client failed"));
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  C().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  C().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  C().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  C().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  C().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (base::ToLower(request.url.substr(0, 6)) == "https:") {
    // The system's trust store, wherever the distribution keeps it.
    const auto& trust = curl::SystemTrustStore();
    if (!trust) return fail(trust.error());
    C().easy_setopt(h, CURLOPT_CAINFO, trust->file.empty() ? nullptr : trust->file.c_str());
    C().easy_setopt(h, CURLOPT_CAPATH, trust->folders.empty() ? nullptr : trust->folders.c_str());
  }
  if (request.method == "HEAD") C().easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!request.body.empty()) {
    C().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    C().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  C().easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  C().easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  C().easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  C().easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  C().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  C().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  C().easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // Each exchange gets its own connection: a dialed connection must not be
  // shared with a later request that may use another dialer.
  C().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
    C().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }

  std::unique_ptr<curl_slist, decltype(C().slist_free_all)> headers(nullptr, C().slist_free_all);
  for (const auto& [name, values] : request.header.entries()) {
    for (const auto& value : values) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers.reset(C().slist_append(headers.release(), line.c_str()));
    }
  }
  if (headers) C().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_slist, decltype(C().slist_free_all)> resolve(nullptr, C().slist_free_all);
  if (ex.dialer) {
    std::unique_ptr<CURLU, decltype(C().url_cleanup)> url(C().url(), C().url_cleanup);
    char* host = nullptr;
    char* port = nullptr;
    if (C().url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK ||
        C().url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
        C().url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      C().free(host);
      C().free(port);
      return fail(base::Error::New("invalid URL"));
    }
    std::string host_text = host;
    std::string port_text = port;
    C().free(host);
    C().free(port);
    ex.dial_address = host_text + ":" + port_text;
    // The dialer resolves the name (a proxy does so on its side); keep the
    // library from looking it up here, where it may not resolve at all.
    if (!base::IsIPLiteral(host_text)) {
      std::string entry = host_text + ":" + port_text + ":127.0.0.1";
      resolve.reset(C().slist_append(nullptr, entry.c_str()));
      C().easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    }
    C().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    C().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  }

  CURLcode rc = C().easy_perform(h);
  if (rc != CURLE_OK) {
    if (ex.dial_error) return fail(ex.dial_error);
    if (ctx.Done()) return fail(ctx.Err());
    return fail(base::Error::New(errbuf[0] != 0 ? errbuf : C().easy_strerror(rc)));
  }
  long code = 0;
  C().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  ex.response.status_code = static_cast<int>(code);
  return std::move(ex.response);
}

Transport& DefaultTransport() {
  static Transport* const kShared = new Transport();
  return *kShared;
}

}  // namespace platform::http::transport
