#include "platform/aws/http.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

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

// Answers larger than this are cut off as failures: no AWS listing we read
// comes close, and it bounds memory against a misbehaving peer.
constexpr size_t kMaxBodyBytes = 64 << 20;

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The TLS session cache and DNS cache shared by every transfer of the
// process. The connection cache is not shared: libcurl cannot use one
// connection cache from several threads at once. Connections are reused
// through the pool of transfer handles below instead.
class CurlShare {
 public:
  CurlShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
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
    size_t i = static_cast<size_t>(data);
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

std::string GoStyleMethod(std::string_view method) {
  // "POST" -> "Post", as the SDKs' transport errors name the request.
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out.push_back(i == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// A transfer handle and the multi handle that drives it. The multi handle
// owns the connections it opened, so a handle taken from the pool for the
// next request finds its open connections again.
struct TransferHandles {
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;
};

class HandlePool {
 public:
  std::unique_ptr<TransferHandles> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(h->easy.get());
        return h;
      }
    }
    auto h = std::make_unique<TransferHandles>();
    h->easy.reset(curl_easy_init());
    h->multi.reset(curl_multi_init());
    if (!h->easy || !h->multi) return nullptr;
    return h;
  }

  void Give(std::unique_ptr<TransferHandles> h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

 private:
  // Enough for the fan-out of a busy request; beyond it handles (and their
  // connections) are closed.
  static constexpr size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<TransferHandles>> idle_;
};

class CurlHttpClient : public HttpClient {
 public:
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    if (ctx.Done()) return base::Fail(CanceledError(ctx));
    std::unique_ptr<TransferHandles> handles = pool_.Take();
    if (!handles) return base::Fail(base::Error::New("cannot create an HTTP transfer"));
    auto result = Perform(ctx, req, *handles);
    // A transfer that did not finish cleanly may leave its connection in an
    // unknown state; only clean ones go back to the pool.
    if (result) pool_.Give(std::move(handles));
    return result;
  }

 private:
  base::Result<HttpResponse> Perform(const base::Context& ctx, const HttpRequest& req,
                                     TransferHandles& handles) {
    CURL* easy_handle = handles.easy.get();
    CURLM* multi_handle = handles.multi.get();

    Transfer transfer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy_handle;
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // A stalled peer: give up after 30 s without a byte.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    long connect_ms = req.connect_timeout.count() > 0 ? req.connect_timeout.count() : 10000;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (!req.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_bundle.c_str());
    if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));

    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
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
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_multi_add_handle(multi_handle, h);
    std::atomic<bool> stop{false};
    CURLM* m = multi_handle;
    base::DoneRegistration reg = ctx.OnDone([&stop, m] {
      stop = true;
      curl_multi_wakeup(m);
    });

    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!stop) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        finished = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) {
        finished = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 500, nullptr);
    }
    reg.Reset();
    curl_multi_remove_handle(m, h);

    if (!finished || ctx.Done()) return base::Fail(CanceledError(ctx));
    if (result != CURLE_OK || transfer.too_large) {
      std::string detail = transfer.too_large  ? "answer too large"
                           : errbuf[0] != '\0' ? std::string(errbuf)
                                               : std::string(curl_easy_strerror(result));
      return base::Fail(base::Error::WithPayload(
          TransportFailure{.retryable = !transfer.too_large},
          base::Sprintf("%s %q: %s", GoStyleMethod(req.method), req.url, detail)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    // The header list dies with this call; the handle must not point at it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    return std::move(transfer.response);
  }

  static base::Error CanceledError(const base::Context& ctx) {
    base::Error cause = ctx.Err();
    if (!cause) cause = base::Canceled();
    return base::Error::WithPayload(TransportFailure{.retryable = false},
                                    "canceled, " + cause.Message(), cause);
  }

  CurlShare share_;
  HandlePool pool_;
};

}  // namespace

std::shared_ptr<HttpClient> SharedHttpClient() {
  // Never destroyed: transfers may still run on other threads at exit.
  static auto* client = new std::shared_ptr<HttpClient>(std::make_shared<CurlHttpClient>());
  return *client;
}

}  // namespace platform::aws
