#include "runtime/profiling/server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/unique_fd.h"

namespace runtime::profiling {
namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The port number a port text names: digits, a service name, or nothing.
base::Result<int> ResolvePort(std::string_view port, const std::string& addr) {
  if (port.empty()) return 0;
  bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || v > 65535) {
      return base::Fail(base::Errorf("listen tcp %s: address %s: invalid port", addr, addr));
    }
    return static_cast<int>(v);
  }
  std::string name(port);
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &result, buf, sizeof(buf), &found) == 0 &&
      found != nullptr) {
    return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return base::Fail(base::Errorf("listen tcp: lookup tcp/%s: unknown port", port));
}

// Why binding `port` on all interfaces fails, for the error text; the server
// library only reports that it failed.
std::string BindFailure(int port) {
  base::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int err = 0;
  if (fd) {
    int yes = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_any;
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) err = errno;
  } else {
    err = errno;
  }
  return err == 0 ? std::string("cannot bind") : LowerFirst(std::strerror(err));
}

// The numeric host of a socket address, written the way the server library
// writes a request's addresses.
std::string NumericHost(const sockaddr_storage& sa, socklen_t len, int* port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  *port = std::atoi(serv);
  return host;
}

// The descriptor of the connection a request came on: the server library
// does not hand it to handlers, so it is found by its two addresses. -1 when
// there is none (the connection is gone already).
int ConnectionOf(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    int local_port = -1, peer_port = -1;
    if (NumericHost(peer, peer_len, &peer_port) == req.remote_addr &&
        peer_port == req.remote_port &&
        NumericHost(local, local_len, &local_port) == req.local_addr &&
        local_port == req.local_port) {
      return fd;
    }
  }
  return -1;
}

// True once the client has closed its side of the connection.
bool ClientGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char b;
  return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void Respond(Endpoints& endpoints, const httplib::Request& req, httplib::Response& res) {
  ProfRequest pr;
  pr.method = req.method;
  pr.path = req.path;
  pr.body = req.body;
  // Profiles that take a span stop early when their client goes away, so a
  // forgotten request does not hold the profiler.
  pr.client_gone = [&req, fd = std::optional<int>()]() mutable {
    if (!fd) fd = ConnectionOf(req);
    return ClientGone(*fd);
  };
  for (const auto& [k, v] : req.params) pr.params.emplace(k, v);
  size_t q = req.target.find('?');
  if (q != std::string::npos) pr.raw_query = req.target.substr(q + 1);
  ProfResponse out = endpoints.Serve(pr);
  res.status = out.status;
  std::string content_type = "text/plain; charset=utf-8";
  for (const auto& [k, v] : out.headers) {
    if (k == "Content-Type") {
      content_type = v;
    } else {
      res.set_header(k, v);
    }
  }
  res.set_content(out.body, content_type);
}

}  // namespace

ProfilingServer::ProfilingServer(std::shared_ptr<Endpoints> endpoints)
    : endpoints_(std::move(endpoints)), server_(std::make_unique<httplib::Server>()) {
  auto handler = [eps = endpoints_](const httplib::Request& req, httplib::Response& res) {
    Respond(*eps, req, res);
  };
  const std::string all = ".*";
  server_->Get(all, handler);
  server_->Post(all, handler);
  server_->Put(all, handler);
  server_->Patch(all, handler);
  server_->Delete(all, handler);
  server_->Options(all, handler);
  // The library routes only the methods above; the others it parses
  // (CONNECT, TRACE, ...) are served before routing, without a body (none of
  // the endpoints reads one from them).
  server_->set_pre_routing_handler(
      [eps = endpoints_](const httplib::Request& req, httplib::Response& res) {
        static const std::set<std::string> routed = {"GET",   "HEAD",   "POST",   "PUT",
                                                     "PATCH", "DELETE", "OPTIONS"};
        if (routed.contains(req.method)) return httplib::Server::HandlerResponse::Unhandled;
        Respond(*eps, req, res);
        return httplib::Server::HandlerResponse::Handled;
      });
  // A request body is read whole into memory; the endpoints need at most a
  // symbol lookup's list of addresses. Larger bodies are refused (413)
  // before they are read.
  server_->set_payload_max_length(kMaxRequestBody);
  // CPU profiles and traces keep a request busy for their whole span; writes
  // of large profiles to slow readers get more time than the default.
  server_->set_write_timeout(60, 0);
}

ProfilingServer::~ProfilingServer() { Stop(); }

base::Result<int> ProfilingServer::Listen(std::string_view port) {
  std::string addr = ":" + std::string(port);
  auto number = ResolvePort(port, addr);
  if (!number) return base::Fail(number.error());
  if (*number == 0) {
    int bound = server_->bind_to_any_port("::");
    if (bound <= 0) bound = server_->bind_to_any_port("0.0.0.0");
    if (bound <= 0) return base::Fail(base::Errorf("listen tcp %s: bind: cannot bind", addr));
    return bound;
  }
  if (server_->bind_to_port("::", *number) || server_->bind_to_port("0.0.0.0", *number)) {
    return *number;
  }
  return base::Fail(base::Errorf("listen tcp %s: bind: %s", addr, BindFailure(*number)));
}

base::Error ProfilingServer::Serve() {
  if (!server_->listen_after_bind())
    return base::Error::New("accept tcp: the listening socket failed");
  return {};
}

void ProfilingServer::Stop() {
  if (server_) server_->stop();
}

}  // namespace runtime::profiling
