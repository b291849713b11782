#include "runtime/profiling/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "base/etc_files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/thread.h"
#include "runtime/profiling/http_request.h"

namespace runtime::profiling {
namespace {

using Clock = std::chrono::steady_clock;

// How long reading a request's head may take, from when the server starts
// waiting for it, and reading its body, from the end of the head; and how
// long writing an answer may take (large profiles to slow readers).
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(60);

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
  // A service name, from the services file as Go's resolver reads it.
  if (auto found = base::LookupServicePort(port, "tcp")) return *found;
  return base::Fail(base::Errorf("listen tcp: lookup tcp/%s: unknown port", port));
}

// A listening socket on every interface: IPv6 with IPv4 mapped into it, or
// IPv4 alone where the system has no IPv6. errno tells why when it fails.
base::UniqueFd ListenAny(int port) {
  int yes = 1;
  int no = 0;
  base::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd) {
    setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_any;
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        listen(fd.Get(), 128) == 0) {
      return fd;
    }
    if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) return {};
  } else if (errno != EAFNOSUPPORT) {
    return {};
  }
  fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd.Get(), 128) != 0) {
    return {};
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Appends what arrives on `fd` to `buf`; false at the end of the stream, on
// an error, or when nothing came before the deadline.
bool ReadMore(int fd, std::string& buf, Clock::time_point deadline) {
  char chunk[8192];
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

bool WriteAll(int fd, std::string_view data) {
  auto deadline = Clock::now() + kWriteTimeout;
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// True once the client has closed its side of the connection.
bool ClientGone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char b;
  return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Why a request could not be read: the status to answer with, or none when
// the connection just ended.
struct ReadFailure {
  int status = 0;
};

std::string HeadText(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     size_t length, bool close) {
  std::string head = base::Sprintf("HTTP/1.1 %d %s\r\n", status, Reason(status));
  bool typed = false;
  for (const auto& [k, v] : headers) {
    const std::string name = base::ToLower(k);
    if (name == "content-length" || name == "connection") continue;
    if (name == "content-type") typed = true;
    head += k + ": " + v + "\r\n";
  }
  if (!typed) head += "Content-Type: text/plain; charset=utf-8\r\n";
  head += base::Sprintf("Content-Length: %d\r\n", length);
  if (close) head += "Connection: close\r\n";
  return head + "\r\n";
}

}  // namespace

size_t DropReceived(int fd, size_t limit, std::chrono::steady_clock::duration budget) {
  const auto deadline = Clock::now() + budget;
  char sink[4096];
  size_t dropped = 0;
  while (dropped < limit && Clock::now() < deadline) {
    ssize_t n = recv(fd, sink, std::min(sizeof sink, limit - dropped), MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  return dropped;
}

namespace {

// Answers a connection that cannot be served 503 and ends it, without
// waiting for its client: the answer is small enough for the socket's send
// buffer. What the client already sent is dropped first, so that closing
// does not reset the connection before the answer is read.
void Refuse(int fd) {
  std::string body = std::string(Reason(503)) + "\n";
  std::string text = HeadText(503, {}, body.size(), true) + body;
  [[maybe_unused]] ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  DropReceived(fd, kRefusalDrainLimit, kRefusalDrainTime);
}

class Connection {
 public:
  Connection(int fd, Endpoints& endpoints) : fd_(fd), endpoints_(endpoints) {}

  void Run() {
    for (;;) {
      ReadFailure failure;
      std::optional<Request> req = ReadRequest(&failure);
      if (!req) {
        if (failure.status != 0) {
          std::string body = std::string(Reason(failure.status)) + "\n";
          WriteAll(fd_, HeadText(failure.status, {}, body.size(), true) + body);
          LingeringClose();
        }
        return;
      }
      bool keep = req->head.KeepAlive();
      if (!Answer(*req, !keep)) return;
      if (!keep) {
        LingeringClose();
        return;
      }
    }
  }

 private:
  struct Request {
    HttpRequestHead head;
    std::string body;
  };

  std::optional<Request> ReadRequest(ReadFailure* failure) {
    // A request that does not come whole in time ends the connection
    // silently; bytes that trickle in do not extend the time.
    auto deadline = Clock::now() + kReadTimeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxRequestHead) {
        failure->status = 431;
        return std::nullopt;
      }
      if (!ReadMore(fd_, buf_, deadline)) return std::nullopt;
    }
    if (end > kMaxRequestHead) {
      failure->status = 431;
      return std::nullopt;
    }
    std::optional<HttpRequestHead> head = ParseRequestHead(std::string_view(buf_).substr(0, end));
    buf_.erase(0, end + 4);
    if (!head) {
      failure->status = 400;
      return std::nullopt;
    }
    Request req{std::move(*head), {}};

    BodyFraming framing = FramingOf(req.head);
    if (framing.status != 0) {
      failure->status = framing.status;
      return std::nullopt;
    }
    // A body larger than the endpoints need is refused before it is read.
    if (framing.kind == BodyFraming::Kind::kLength && framing.length > kMaxRequestBody) {
      failure->status = 413;
      return std::nullopt;
    }
    if (framing.kind == BodyFraming::Kind::kNone) return req;
    Continue(req.head);
    deadline = Clock::now() + kReadTimeout;
    bool read = framing.kind == BodyFraming::Kind::kChunked
                    ? ReadChunked(&req.body, deadline, failure)
                    : ReadExactly(static_cast<size_t>(framing.length), &req.body, deadline);
    if (!read) return std::nullopt;
    return req;
  }

  // A client that waits for leave to send its body gets it.
  void Continue(const HttpRequestHead& req) {
    const std::string* expect = req.Header("expect");
    if (expect && base::ToLower(*expect) == "100-continue" && !req.http10) {
      WriteAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }

  bool ReadExactly(size_t length, std::string* out, Clock::time_point deadline) {
    while (buf_.size() < length) {
      if (!ReadMore(fd_, buf_, deadline)) return false;
    }
    out->assign(buf_, 0, length);
    buf_.erase(0, length);
    return true;
  }

  bool ReadChunked(std::string* body, Clock::time_point deadline, ReadFailure* failure) {
    ChunkedDecoder decoder(kMaxRequestBody);
    size_t used = 0;  // bytes of the body decoded and dropped from buf_
    for (;;) {
      size_t consumed = 0;
      ChunkedBody state = decoder.Decode(buf_, body, &consumed);
      buf_.erase(0, consumed);
      used += consumed;
      switch (state) {
        case ChunkedBody::kComplete:
          return true;
        case ChunkedBody::kMalformed:
          failure->status = 400;
          return false;
        case ChunkedBody::kTooLarge:
          failure->status = 413;
          return false;
        case ChunkedBody::kIncomplete:
          break;
      }
      // Chunk lines and trailers take little room beside the content.
      if (used + buf_.size() > kMaxRequestBody + kMaxRequestHead) {
        failure->status = 413;
        return false;
      }
      if (!ReadMore(fd_, buf_, deadline)) return false;
    }
  }

  bool Answer(const Request& req, bool close) {
    ProfRequest pr;
    pr.method = req.head.method;
    const std::string& target = req.head.target;
    size_t q = target.find('?');
    pr.path = Unescape(std::string_view(target).substr(0, q), false);
    if (q != std::string::npos) {
      pr.raw_query = target.substr(q + 1);
      ParseQueryText(pr.raw_query, pr.params);
    }
    const std::string* type = req.head.Header("content-type");
    if (type && type->starts_with("application/x-www-form-urlencoded")) {
      ParseQueryText(req.body, pr.params);
    }
    pr.body = req.body;
    // Profiles that take a span stop early when their client goes away, so a
    // forgotten request does not hold the profiler.
    pr.client_gone = [fd = fd_] { return ClientGone(fd); };
    ProfResponse out = endpoints_.Serve(pr);
    std::string text = HeadText(out.status, out.headers, out.body.size(), close);
    if (req.head.method != "HEAD") text += out.body;
    return WriteAll(fd_, text);
  }

  // Ends the connection after an answer without resetting it: what the
  // client still sends is read and dropped for a moment, so the answer is
  // not lost to a reset when the request was not read whole.
  void LingeringClose() {
    shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::seconds(1);
    std::string sink;
    size_t dropped = 0;
    while (dropped < (1u << 20) && ReadMore(fd_, sink, deadline)) {
      dropped += sink.size();
      sink.clear();
    }
  }

  int fd_;
  Endpoints& endpoints_;
  std::string buf_;  // read and not yet used
};

}  // namespace

ProfilingServer::ProfilingServer(std::unique_ptr<Endpoints> endpoints)
    : endpoints_(std::move(endpoints)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ProfilingServer::~ProfilingServer() { Stop(); }

base::Result<int> ProfilingServer::Listen(std::string_view port) {
  std::string addr = ":" + std::string(port);
  auto number = ResolvePort(port, addr);
  if (!number) return base::Fail(number.error());
  base::UniqueFd fd = ListenAny(*number);
  if (!fd) {
    return base::Fail(
        base::Errorf("listen tcp %s: bind: %s", addr, LowerFirst(std::strerror(errno))));
  }
  int bound = BoundPort(fd.Get());
  listener_ = std::move(fd);
  return bound;
}

base::Error ProfilingServer::Serve() {
  if (!listener_ || !wake_) return base::Error::New("accept tcp: the server is not listening");
  base::Error result;
  auto join_finished = [&] {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
  };
  while (!stopping_.load()) {
    pollfd p[2] = {{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    join_finished();
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Errorf("accept tcp: %s", LowerFirst(std::strerror(errno)));
      break;
    }
    if (p[1].revents != 0) break;
    if (p[0].revents == 0) continue;
    base::UniqueFd conn(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      result = base::Errorf("accept tcp: %s", LowerFirst(std::strerror(errno)));
      break;
    }
    std::unique_lock lock(mu_);
    if (connections_.size() >= static_cast<size_t>(kMaxConnections)) continue;  // closed
    int fd = conn.Get();
    // The thread finds its connection under the lock, which is held until
    // the connection is in the table.
    auto thread = base::StartThread("pprof-conn", [this, fd] {
      Connection(fd, *endpoints_).Run();
      std::lock_guard lock(mu_);
      auto it = connections_.find(fd);
      finished_.push_back(std::move(it->second.second));
      connections_.erase(it);  // closes the connection
      ended_.notify_all();
    });
    if (!thread) {
      lock.unlock();
      Refuse(fd);  // and closed as `conn` goes
      continue;
    }
    connections_.emplace(fd, std::pair(std::move(conn), std::move(*thread)));
  }
  // Every connection is ended; their threads see it at their next read or
  // write, or when their profile next looks at its client.
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    for (auto& [fd, slot] : connections_) shutdown(fd, SHUT_RDWR);
    ended_.wait(lock, [&] { return connections_.empty(); });
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
  return result;
}

void ProfilingServer::Stop() {
  stopping_.store(true);
  if (wake_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_.Get(), &one, sizeof one);
  }
}

}  // namespace runtime::profiling
