// A small HTTP server on 127.0.0.1 for tests of the AWS client: records every
// request and answers through a handler the test sets.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::aws::testing {

struct Recorded {
  std::string method;
  std::string path;
  std::string query;  // raw, as sent
  std::multimap<std::string, std::string> headers;
  std::string body;
  int remote_port = 0;

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

class TestServer {
 public:
  using Handler = std::function<void(const Recorded&, httplib::Response&)>;

  // With `keep_alive`, connections stay open between requests, until idle
  // for `idle_timeout` (the server's shutdown waits that long for idle
  // ones). `threads` answer at once (the library's default is a few).
  explicit TestServer(Handler handler = nullptr, bool keep_alive = false, size_t threads = 0,
                      std::chrono::seconds idle_timeout = std::chrono::seconds(1))
      : handler_(std::move(handler)) {
    if (threads > 0)
      server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r;
      r.method = req.method;
      r.path = req.path;
      auto q = req.target.find('?');
      if (q != std::string::npos) r.query = req.target.substr(q + 1);
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      r.body = req.body;
      r.remote_port = req.remote_port;
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        h = handler_;
      }
      if (h) {
        h(r, res);
      } else {
        res.status = 200;
        res.set_content("{}", "application/json");
      }
    };
    for (auto* m : {"GET", "POST", "PUT"}) {
      std::string method = m;
      if (method == "GET") server_.Get(".*", route);
      if (method == "POST") server_.Post(".*", route);
      if (method == "PUT") server_.Put(".*", route);
    }
    // One request per connection: a kept-alive connection would hold the
    // server's shutdown for its idle timeout.
    server_.set_keep_alive_max_count(keep_alive ? 1000 : 1);
    server_.set_keep_alive_timeout(idle_timeout.count());
    port_ = server_.bind_to_any_port("127.0.0.1");
    WidenBacklog(port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    Release();
    server_.stop();
    thread_.join();
  }

  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<Recorded> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Blocks a handler until Release (or the end of the server), for tests of
  // calls cut short while the server is still "working".
  void Hold() {
    std::unique_lock lock(hold_mu_);
    hold_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
  }
  void Release() {
    std::lock_guard lock(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }

 private:
  // The library listens with a backlog of 5: a burst of connections beyond
  // it loses handshakes, which stall the clients for seconds. Listening
  // again on the bound socket raises it.
  static void WidenBacklog(int port) {
    for (int fd = 0; fd < 1024; ++fd) {
      int listening = 0;
      socklen_t len = sizeof listening;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
        continue;
      }
      sockaddr_in addr{};
      len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
        ::listen(fd, 1024);
        return;
      }
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Handler handler_;
  std::vector<Recorded> requests_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

}  // namespace platform::aws::testing
