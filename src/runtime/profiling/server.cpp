#include "runtime/profiling/server.h"

#include <netdb.h>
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

#include "base/format.h"

namespace runtime::profiling {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may stay silent while a request is due, and how long
// writing an answer may take (large profiles to slow readers).
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(60);

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (a malformed one stays as it is), and "+" as a space
// when `plus` is set, as in query and form text.
std::string Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (plus && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// name=value pairs separated by "&"; pairs without a name are skipped.
void ParseQueryText(std::string_view text, std::multimap<std::string, std::string>& params) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!key.empty()) params.emplace(Unescape(key, true), Unescape(value, true));
  }
}

bool IsToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kExtra.find(c) != kExtra.npos;
  });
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

// One request as read from the connection.
struct Request {
  std::string method;
  std::string target;
  bool http10 = false;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  const std::string* Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
  bool KeepAlive() const {
    const std::string* c = Header("connection");
    std::string v = c ? Lower(*c) : "";
    return http10 ? v == "keep-alive" : v != "close";
  }
};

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
    if (Lower(k) == "content-length" || Lower(k) == "connection") continue;
    if (Lower(k) == "content-type") typed = true;
    head += k + ": " + v + "\r\n";
  }
  if (!typed) head += "Content-Type: text/plain; charset=utf-8\r\n";
  head += base::Sprintf("Content-Length: %d\r\n", length);
  if (close) head += "Connection: close\r\n";
  return head + "\r\n";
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
      bool keep = req->KeepAlive();
      if (!Answer(*req, !keep)) return;
      if (!keep) {
        LingeringClose();
        return;
      }
    }
  }

 private:
  std::optional<Request> ReadRequest(ReadFailure* failure) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxRequestHead) {
        failure->status = 431;
        return std::nullopt;
      }
      // Bytes of a request that stop coming end the connection silently.
      if (!ReadMore(fd_, buf_, Clock::now() + kReadTimeout)) return std::nullopt;
    }
    if (end > kMaxRequestHead) {
      failure->status = 431;
      return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);

    Request req;
    size_t line_end = head.find("\r\n");
    std::string_view line = std::string_view(head).substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
      failure->status = 400;
      return std::nullopt;
    }
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(req.method) || req.target.empty() ||
        (version != "HTTP/1.1" && version != "HTTP/1.0")) {
      failure->status = 400;
      return std::nullopt;
    }
    req.http10 = version == "HTTP/1.0";
    std::string_view rest = line_end == std::string::npos
                                ? std::string_view()
                                : std::string_view(head).substr(line_end + 2);
    while (!rest.empty()) {
      size_t next = rest.find("\r\n");
      std::string_view field = rest.substr(0, next);
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
      size_t colon = field.find(':');
      if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
        failure->status = 400;
        return std::nullopt;
      }
      req.headers.emplace(Lower(field.substr(0, colon)),
                          std::string(Trim(field.substr(colon + 1))));
    }

    if (const std::string* te = req.Header("transfer-encoding")) {
      if (Lower(*te) != "chunked") {
        failure->status = 501;
        return std::nullopt;
      }
      Continue(req);
      if (!ReadChunked(&req.body, failure)) return std::nullopt;
    } else if (const std::string* cl = req.Header("content-length")) {
      uint64_t length = 0;
      auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (cl->empty() || ec != std::errc() || ptr != cl->data() + cl->size()) {
        failure->status = 400;
        return std::nullopt;
      }
      // A body larger than the endpoints need is refused before it is read.
      if (length > kMaxRequestBody) {
        failure->status = 413;
        return std::nullopt;
      }
      Continue(req);
      if (!ReadExactly(static_cast<size_t>(length), &req.body)) return std::nullopt;
    }
    return req;
  }

  // A client that waits for leave to send its body gets it.
  void Continue(const Request& req) {
    const std::string* expect = req.Header("expect");
    if (expect && Lower(*expect) == "100-continue" && !req.http10) {
      WriteAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }

  bool ReadExactly(size_t length, std::string* out) {
    while (buf_.size() < length) {
      if (!ReadMore(fd_, buf_, Clock::now() + kReadTimeout)) return false;
    }
    out->assign(buf_, 0, length);
    buf_.erase(0, length);
    return true;
  }

  bool ReadLine(std::string* line) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxRequestHead) return false;
      if (!ReadMore(fd_, buf_, Clock::now() + kReadTimeout)) return false;
    }
    line->assign(buf_, 0, end);
    buf_.erase(0, end + 2);
    return true;
  }

  bool ReadChunked(std::string* body, ReadFailure* failure) {
    for (;;) {
      std::string line;
      if (!ReadLine(&line)) return false;
      std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
      uint64_t size = 0;
      auto [ptr, ec] =
          std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || ec != std::errc() || ptr != size_text.data() + size_text.size()) {
        failure->status = 400;
        return false;
      }
      if (size == 0) break;
      if (size > kMaxRequestBody - body->size()) {
        failure->status = 413;
        return false;
      }
      std::string chunk;
      if (!ReadExactly(static_cast<size_t>(size) + 2, &chunk)) return false;
      if (!chunk.ends_with("\r\n")) {
        failure->status = 400;
        return false;
      }
      body->append(chunk, 0, static_cast<size_t>(size));
    }
    // Trailer fields, up to the empty line.
    for (std::string line; ReadLine(&line);) {
      if (line.empty()) return true;
    }
    return false;
  }

  bool Answer(const Request& req, bool close) {
    ProfRequest pr;
    pr.method = req.method;
    size_t q = req.target.find('?');
    pr.path = Unescape(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) {
      pr.raw_query = req.target.substr(q + 1);
      ParseQueryText(pr.raw_query, pr.params);
    }
    const std::string* type = req.Header("content-type");
    if (type && type->starts_with("application/x-www-form-urlencoded")) {
      ParseQueryText(req.body, pr.params);
    }
    pr.body = req.body;
    // Profiles that take a span stop early when their client goes away, so a
    // forgotten request does not hold the profiler.
    pr.client_gone = [fd = fd_] { return ClientGone(fd); };
    ProfResponse out = endpoints_.Serve(pr);
    std::string text = HeadText(out.status, out.headers, out.body.size(), close);
    if (req.method != "HEAD") text += out.body;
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

ProfilingServer::ProfilingServer(std::shared_ptr<Endpoints> endpoints)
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
    std::lock_guard lock(mu_);
    if (connections_.size() >= static_cast<size_t>(kMaxConnections)) continue;  // closed
    int fd = conn.Get();
    auto& slot = connections_[fd];
    slot.first = std::move(conn);
    slot.second = std::thread([this, fd] {
      Connection(fd, *endpoints_).Run();
      std::lock_guard lock(mu_);
      auto it = connections_.find(fd);
      finished_.push_back(std::move(it->second.second));
      connections_.erase(it);  // closes the connection
      ended_.notify_all();
    });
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
