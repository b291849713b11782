#include "platform/aws/http.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/aws/curl_handles.h"
#include "platform/aws/dns_resolver.h"
#include "platform/aws/transfer_loop.h"
#include "platform/curl/library.h"
#include "platform/curl/trust_store.h"

namespace platform::aws {

std::string HttpResponse::Header(std::string_view name) const {
  std::string lower = base::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return {};
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Answers larger than this are cut off as failures: no AWS listing we read
// comes close, and it bounds memory against a misbehaving peer.
constexpr size_t kMaxBodyBytes = 64 << 20;
// At most this many loops, whatever the machine: past it, transfers are not
// what limits discovery.
constexpr uint32_t kMaxLoops = 8;
// Multi handles in all, shared out between the loops.
constexpr uint32_t kShardsInAll = 16;
constexpr long kDefaultConnectTimeoutMs = 10000;

// The TLS session cache and DNS cache of one endpoint, shared by every
// transfer to it on every loop. One per endpoint because libcurl keeps only a
// few sessions per cache: one cache for the process would hold the sessions
// of eight hosts, while a fan-out calls two hosts per region.
class CurlShare {
 public:
  CurlShare() {
    share_ = C().share_init();
    if (share_ == nullptr) return;
    C().share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    C().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    C().share_setopt(share_, CURLSHOPT_USERDATA, this);
    C().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    C().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlShare*>(user)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

struct Transfer {
  HttpResponse response;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->response.body.size() + len > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new status line (after an interim answer such as 100 Continue)
    // starts a fresh header set.
    t->response.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.emplace_back(base::ToLower(base::TrimSpace(line.substr(0, colon))),
                                   std::string(base::TrimSpace(line.substr(colon + 1))));
  return len;
}

// Every TLS context libcurl makes: buffers are released while a connection
// is idle (some 34 KiB each), which a fan-out's thousands of kept
// connections would otherwise hold.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  if (C().ssl_ctx_ctrl != nullptr) {
    C().ssl_ctx_ctrl(ssl_ctx, SSL_CTRL_MODE, SSL_MODE_RELEASE_BUFFERS, nullptr);
  }
  return CURLE_OK;
}

std::string GoStyleMethod(std::string_view method) {
  // "POST" -> "Post", as the SDKs' transport errors name the request.
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out.push_back(i == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The parts of an absolute URL a connection is for.
struct Endpoint {
  std::string origin;  // "https://host:port" as written
  std::string host;    // without brackets
  long port = 0;
  bool https = false;
};

Endpoint EndpointOf(std::string_view url) {
  Endpoint e;
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::string_view scheme = scheme_end == std::string_view::npos ? "" : url.substr(0, scheme_end);
  e.https = base::ToLower(scheme) == "https";
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  e.origin = std::string(url.substr(0, end));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < authority.size() &&
        authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  e.host = std::string(host);
  e.port = e.https ? 443 : 80;
  if (!port.empty()) {
    long p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) {
        p = -1;
        break;
      }
      p = p * 10 + (c - '0');
    }
    if (p > 0 && p <= 65535) e.port = p;
  }
  return e;
}

// Whether libcurl will send requests of this scheme through a proxy named by
// the environment (it reads the same variables): the proxy then resolves the
// names, as it did before the transport resolved any.
bool ProxyConfigured(bool https) {
  // libcurl reads "http_proxy" in lower case only.
  static constexpr std::array<const char*, 4> kHttps{"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                     "ALL_PROXY"};
  static constexpr std::array<const char*, 3> kHttp{"http_proxy", "all_proxy", "ALL_PROXY"};
  const std::span<const char* const> names =
      https ? std::span<const char* const>(kHttps) : std::span<const char* const>(kHttp);
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The first setopt that failed, for requests that must not go out without a
// setting (a weaker transfer than asked for is worse than none).
class Setup {
 public:
  explicit Setup(CURL* h) : h_(h) {}
  template <class T>
  void Set(CURLoption option, T value) {
    CURLcode rc = C().easy_setopt(h_, option, value);
    if (rc != CURLE_OK && first_ == CURLE_OK) first_ = rc;
  }
  base::Error Error() const {
    if (first_ == CURLE_OK) return base::Error();
    return base::Error::New(std::string("cannot set up the HTTP transfer: ") +
                            C().easy_strerror(first_));
  }

 private:
  CURL* h_;
  CURLcode first_ = CURLE_OK;
};

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(TransportOptions options) : options_(std::move(options)) {}

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    if (ctx.Done()) return base::Fail(CanceledError(ctx));
    auto engine = GetEngine();
    if (!engine) return base::Fail(engine.error());
    Engine& e = **engine;
    CurlEasy easy = e.pool.Take();
    if (!easy) return base::Fail(base::Error::New("cannot create an HTTP transfer"));
    auto result = Perform(ctx, req, easy.get(), e);
    e.pool.Give(std::move(easy));
    return result;
  }

 private:
  // What transfers need, made for the first one: libcurl is loaded then.
  struct Engine {
    HandlePool pool;
    std::vector<std::unique_ptr<TransferLoop>> loops;
    std::unique_ptr<DnsResolver> resolver;
    bool proxy_http = false;
    bool proxy_https = false;

    std::mutex mu;
    std::unordered_map<std::string, std::unique_ptr<CurlShare>> shares;
    // Transfers in flight per endpoint and loop.
    std::unordered_map<std::string, std::array<uint32_t, kMaxLoops>> placed;

    CURLSH* ShareFor(const std::string& origin) {
      std::lock_guard lock(mu);
      auto& share = shares[origin];
      if (!share) share = std::make_unique<CurlShare>();
      return share->get();
    }

    // The loop with the fewest transfers in flight to the endpoint, the
    // endpoint's own loop first: calls one after the other stay on one loop
    // and reuse its connection, while a wave is spread over every loop.
    uint32_t Place(const std::string& origin) {
      const auto n = static_cast<uint32_t>(loops.size());
      const auto first = static_cast<uint32_t>(std::hash<std::string>{}(origin) % n);
      std::lock_guard lock(mu);
      auto& counts = placed[origin];
      uint32_t best = first;
      for (uint32_t k = 1; k < n; ++k) {
        uint32_t i = (first + k) % n;
        if (counts[i] < counts[best]) best = i;
      }
      ++counts[best];
      return best;
    }

    void Unplace(const std::string& origin, uint32_t loop) {
      std::lock_guard lock(mu);
      auto it = placed.find(origin);
      if (it == placed.end()) return;
      --it->second[loop];
      if (std::all_of(it->second.begin(), it->second.end(), [](uint32_t c) { return c == 0; })) {
        placed.erase(it);
      }
    }
  };

  // The engine, made on the first request; a failure (libcurl missing, or no
  // descriptor for an epoll set at that moment) is tried again by the next.
  base::Result<Engine*> GetEngine() {
    if (Engine* e = engine_.load(std::memory_order_acquire)) return e;
    std::lock_guard lock(engine_mu_);
    if (Engine* e = engine_.load(std::memory_order_relaxed)) return e;
    auto library = curl::Load();
    if (!library) return base::Fail(library.error());
    auto made = std::make_unique<Engine>();
    uint32_t n = options_.loops;
    if (n == 0) n = std::thread::hardware_concurrency();
    n = std::clamp<uint32_t>(n, 1, kMaxLoops);
    const uint32_t shards = std::max<uint32_t>(1, kShardsInAll / n);
    for (uint32_t i = 0; i < n; ++i) {
      auto loop = std::make_unique<TransferLoop>(
          i, shards, made->pool, options_.max_new_connections_per_loop,
          options_.meter_plain_connections, options_.idle_share_to_grow);
      // The loops made so far have no thread yet: they go with `made`.
      if (base::Error err = loop->Init(); err) return base::Fail(err);
      made->loops.push_back(std::move(loop));
    }
    made->proxy_http = ProxyConfigured(false);
    made->proxy_https = ProxyConfigured(true);
    TransferLoop* host = made->loops[0].get();
    auto resolver = DnsResolver::Create(
        options_.dns,
        [host](int fd, bool readable, bool writable) {
          host->WatchResolverSocket(fd, readable, writable);
        },
        [host] { host->WakeResolver(); });
    // Without a resolver of our own, libcurl resolves names itself.
    if (resolver) {
      made->resolver = std::move(*resolver);
      host->AttachResolver(made->resolver.get());
    }
    Engine* e = made.release();  // lives until exit, as the loops' threads do
    engine_.store(e, std::memory_order_release);
    return e;
  }

  base::Result<HttpResponse> Perform(const base::Context& ctx, const HttpRequest& req, CURL* h,
                                     Engine& engine) {
    const auto start = Clock::now();
    const Endpoint endpoint = EndpointOf(req.url);
    long connect_ms = kDefaultConnectTimeoutMs;
    if (req.connect_timeout.count() > 0) {
      connect_ms = static_cast<long>(req.connect_timeout.count());
    } else if (options_.connect_timeout.count() > 0) {
      connect_ms = static_cast<long>(options_.connect_timeout.count());
    }

    // The endpoint's addresses, unless a proxy resolves names or the host
    // is an address already. Looked up before the transfer starts, so that
    // a wave of calls to one host shares one lookup, and handed to libcurl
    // as its host list.
    CurlSlist resolve;
    const bool proxied = endpoint.https ? engine.proxy_https : engine.proxy_http;
    if (engine.resolver && !proxied && !endpoint.host.empty() &&
        !base::IsIPLiteral(endpoint.host)) {
      auto addresses =
          engine.resolver->Lookup(ctx, endpoint.host, std::chrono::milliseconds(connect_ms));
      if (ctx.Done()) return base::Fail(CanceledError(ctx));
      if (!addresses) {
        return base::Fail(
            base::Error::WithPayload(TransportFailure{.retryable = true},
                                     base::Sprintf("%s %q: %s", GoStyleMethod(req.method), req.url,
                                                   addresses.error().Message())));
      }
      std::string entry = base::Sprintf("%s:%d:", endpoint.host, endpoint.port);
      for (size_t i = 0; i < addresses->size(); ++i) {
        if (i > 0) entry += ',';
        entry += (*addresses)[i];
      }
      resolve.reset(C().slist_append(nullptr, entry.c_str()));
      if (!resolve) return base::Fail(base::Error::New("cannot create an HTTP transfer"));
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      connect_ms = std::max<long>(1, connect_ms - static_cast<long>(spent.count()));
    }

    Transfer transfer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    TransferRequest op;
    op.id = next_id_.fetch_add(1, std::memory_order_relaxed);
    op.easy = h;
    op.origin = endpoint.origin;
    op.errbuf = errbuf;
    op.tls = endpoint.https;
    op.timeout_ms = static_cast<long>(req.timeout.count());
    op.connect_timeout_ms = connect_ms;

    Setup set(h);
    // What the transfer's safety rests on: only HTTP(S), no redirects, no
    // signals, the trust asked for, time limits and the body bound.
    set.Set(CURLOPT_PRIVATE, static_cast<void*>(&op));
    set.Set(CURLOPT_URL, req.url.c_str());
    set.Set(CURLOPT_PROTOCOLS_STR, "http,https");
    set.Set(CURLOPT_FOLLOWLOCATION, 0L);
    set.Set(CURLOPT_NOSIGNAL, 1L);
    set.Set(CURLOPT_ERRORBUFFER, errbuf);
    set.Set(CURLOPT_WRITEFUNCTION, &OnBody);
    set.Set(CURLOPT_WRITEDATA, &transfer);
    set.Set(CURLOPT_HEADERFUNCTION, &OnHeader);
    set.Set(CURLOPT_HEADERDATA, &transfer);
    // A stalled peer: give up after 30 s without a byte.
    set.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set.Set(CURLOPT_LOW_SPEED_TIME, 30L);
    set.Set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (!req.ca_bundle.empty()) {
      // The bundle alone is trusted, as the SDKs trust it.
      set.Set(CURLOPT_CAINFO, req.ca_bundle.c_str());
      set.Set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else if (endpoint.https) {
      // The system's store, wherever the distribution keeps it. A bundle
      // file holds what the folder holds; without the folder, libcurl
      // builds the store once per multi handle and keeps it, instead of
      // reading the bundle again for every connection.
      const auto& trust = curl::SystemTrustStore();
      if (!trust) {
        return base::Fail(
            base::Error::WithPayload(TransportFailure{.retryable = false},
                                     base::Sprintf("%s %q: %s", GoStyleMethod(req.method), req.url,
                                                   trust.error().Message())));
      }
      set.Set(CURLOPT_CAINFO, trust->file.empty() ? nullptr : trust->file.c_str());
      set.Set(CURLOPT_CAPATH, trust->folders.empty() ? nullptr : trust->folders.c_str());
    }
    if (req.timeout.count() > 0) set.Set(CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
    if (resolve) set.Set(CURLOPT_RESOLVE, resolve.get());
    if (req.method == "GET") {
      set.Set(CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      set.Set(CURLOPT_NOBODY, 1L);
    } else {
      set.Set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      set.Set(CURLOPT_POSTFIELDS, req.body.data());
      if (req.method != "POST") set.Set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (base::Error err = set.Error(); err) return base::Fail(err);

    // What only costs or saves resources: failures leave the defaults.
    C().easy_setopt(h, CURLOPT_SHARE, engine.ShareFor(endpoint.origin));
    C().easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    C().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // AWS answers are small, and a wide fan-out holds a transfer per call in
    // flight: 4 KiB reads rather than libcurl's 16 KiB buffer per transfer.
    C().easy_setopt(h, CURLOPT_BUFFERSIZE, 4096L);
    if (endpoint.https) C().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);

    CurlSlist headers;
    auto add = [&](const std::string& line) {
      curl_slist* next = C().slist_append(headers.get(), line.c_str());
      if (next) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    bool has_content_type = false;
    for (const auto& [k, v] : req.headers) {
      if (base::ToLower(k) == "content-type") has_content_type = true;
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      add(v.empty() ? k + ";" : k + ": " + v);
    }
    // No interim 100 Continue round trip, and no form content type that
    // curl would otherwise invent for bodies we send without one.
    add("Expect:");
    if (!has_content_type) add("Content-Type:");
    if (C().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK) {
      return base::Fail(base::Error::New("cannot set up the HTTP transfer: headers"));
    }

    const uint32_t loop_index = engine.Place(endpoint.origin);
    TransferLoop& loop = *engine.loops[loop_index];
    if (base::Error err = loop.Submit(&op); err) {
      engine.Unplace(endpoint.origin, loop_index);
      Detach(h);
      return base::Fail(err);
    }
    {
      base::DoneRegistration reg = ctx.OnDone([&loop, id = op.id] { loop.Cancel(id); });
      std::unique_lock lock(op.mu);
      op.cv.wait(lock, [&] { return op.done; });
    }
    engine.Unplace(endpoint.origin, loop_index);
    Detach(h);

    if (op.canceled || ctx.Done()) return base::Fail(CanceledError(ctx));
    if (op.result != CURLE_OK || transfer.too_large) {
      std::string detail = transfer.too_large  ? "answer too large"
                           : errbuf[0] != '\0' ? std::string(errbuf)
                                               : std::string(C().easy_strerror(op.result));
      return base::Fail(base::Error::WithPayload(
          TransportFailure{.retryable = !transfer.too_large},
          base::Sprintf("%s %q: %s", GoStyleMethod(req.method), req.url, detail)));
    }
    long status = 0;
    C().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }

  // The lists and buffers given to the handle die with this call; the
  // handle must not point at them when it is used again.
  static void Detach(CURL* h) {
    C().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    C().easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    C().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  }

  static base::Error CanceledError(const base::Context& ctx) {
    base::Error cause = ctx.Err();
    if (!cause) cause = base::Canceled();
    return base::Error::WithPayload(TransportFailure{.retryable = false},
                                    "canceled, " + cause.Message(), cause);
  }

  const TransportOptions options_;
  std::mutex engine_mu_;
  std::atomic<Engine*> engine_{nullptr};
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace

std::shared_ptr<HttpClient> SharedHttpClient() {
  // Never destroyed: transfers may still run on other threads at exit.
  static auto* client = new std::shared_ptr<HttpClient>(NewHttpClient({}));
  return *client;
}

std::shared_ptr<HttpClient> NewHttpClient(TransportOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace platform::aws
