// plugin-host: a small stand-in for the dashboard server, for people working
// on the plugin. It starts a plugin binary the way the host does, makes
// resource calls, health checks and metrics collection over the announced
// socket, prints the answers and shuts the plugin down again.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json_writer.h"
#include "client_tls.h"
#include "mux_proxy.h"
#include "plugin_process.h"
#include "pluginv2/backend.grpc.pb.h"

namespace plugin_host {
namespace {

using Clock = std::chrono::steady_clock;

// Printed by --help. The defaults named here are repeated by hand from Options, so the two must
// change together.
constexpr char kUsage[] = R"(usage: plugin-host [options] PLUGIN-BINARY [REQUEST...]
       plugin-host [options] --attach unix:SOCKET [REQUEST...]

Starts PLUGIN-BINARY the way the host does: with the current environment plus
halvern_plugin_type=datasource and PLUGIN_PROTOCOL_VERSIONS=2, reads the
announcement line from its standard output and talks gRPC on the announced
Unix socket. The plugin's log lines go to this program's standard error.

Each REQUEST is a resource call, "METHOD /path[?query]", for example
  "GET /services"  "GET /regions?service=athena"
The answer is printed with its status, headers and body. Afterwards the plugin
is stopped through /plugin.GRPCController/Shutdown and its exit status printed.

options:
  --env KEY=VALUE   add a variable to the plugin's environment (repeatable)
  --tls             automatic mutual TLS: generate a client certificate, pass
                    it in PLUGIN_CLIENT_CERT, trust the announced certificate
  --multiplex       PLUGIN_MULTIPLEX_GRPC=true (unless --env sets it): one
                    connection, one yamux stream per gRPC connection; with
                    --attach, the attached socket must run the plugin's side
                    of the session
  --health          call /pluginv2.Diagnostics/CheckHealth
  --metrics         call /pluginv2.Diagnostics/CollectMetrics and print the
                    number of families, the grpc_server_* samples and the
                    aws_client_* samples (AWS calls, retries, throttling,
                    credentials)
  --load N          instead of single calls: N concurrent connections, each
                    making calls one after another, taking the REQUESTs in
                    turn; prints calls per second and p50/p99 latency of the
                    answered calls
  --duration SECS   length of the load run (default 5)
  --cancel-fraction F
                    under --load, cancel that share of the calls (0 to 1,
                    drawn at random) through their client context after a
                    random delay below --cancel-within; a call that was
                    answered first counts as answered
  --cancel-within MS
                    upper bound of that delay (default 1000)
  --seed N          seed of the random choices under --load (default: the
                    time)
  --answers FILE    under --load, write every call as one JSON line:
                    request, cancelAfterMs (null when not cancelled),
                    cancelled, grpcCode, grpcMessage, code, headers, body, ms
  --plugin-id ID    pluginId of the calls' plugin context (default nimbrel-app)
  --attach unix:P   talk to an already running server at P; nothing is started
                    or shut down
  --quiet           send the plugin's standard error to /dev/null
  --timeout SECS    how long to wait for the announcement (default 20)
  --help            this text

exit status: 0 when every call succeeded and the plugin exited with status 0.
)";

// The command line after parsing. Either `binary` or `attach` says where the server comes from,
// and `attach` is the bare path without "unix:". A `load` of 0 means single calls.
struct Options {
  std::string binary;
  std::string attach;
  std::vector<std::string> env;
  std::vector<std::string> requests;
  bool tls = false;
  bool multiplex = false;
  bool health = false;
  bool metrics = false;
  bool quiet = false;
  int load = 0;
  double duration = 5;
  double cancel_fraction = 0;
  double cancel_within_ms = 1000;
  // Left unset unless --seed is given; Load then takes the current time.
  std::optional<uint64_t> seed;
  std::string answers;
  double timeout = 20;
  std::string plugin_id = "nimbrel-app";
};

// Exits with 2, which keeps a wrong command line apart from the 1 that Run returns for failed
// calls.
[[noreturn]] void UsageError(const std::string& text) {
  std::fprintf(stderr, "plugin-host: %s\n(see plugin-host --help)\n", text.c_str());
  std::exit(2);
}

// Options may stand anywhere, also after the requests: everything that is not an option or its
// value is gathered in order and split into binary and requests at the end. Any error ends the
// program through UsageError, so a returned Options has passed these checks.
Options ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` forward, so the loop does not see the value again as an argument. The next word is
    // taken even if it begins with "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(a + " needs a value");
      return argv[++i];
    };
    auto number = [&]() -> double {
      std::string v = value();
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      // Requiring the whole text to be consumed rejects inputs like "5s".
      if (v.empty() || *end != '\0' || d <= 0) UsageError(a + " needs a positive number");
      return d;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--env") {
      std::string kv = value();
      if (kv.find('=') == std::string::npos) UsageError("--env wants KEY=VALUE");
      o.env.push_back(kv);
    } else if (a == "--tls") {
      o.tls = true;
    } else if (a == "--multiplex") {
      o.multiplex = true;
    } else if (a == "--health") {
      o.health = true;
    } else if (a == "--metrics") {
      o.metrics = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--load") {
      // The fraction is cut off, so 2.7 means 2 connections.
      o.load = static_cast<int>(number());
    } else if (a == "--duration") {
      o.duration = number();
    } else if (a == "--cancel-fraction") {
      std::string v = value();
      char* end = nullptr;
      o.cancel_fraction = std::strtod(v.c_str(), &end);
      // Does not go through number() because 0 is allowed here. The negated range test also
      // refuses NaN.
      if (v.empty() || *end != '\0' || !(o.cancel_fraction >= 0 && o.cancel_fraction <= 1)) {
        UsageError("--cancel-fraction needs a number from 0 to 1");
      }
    } else if (a == "--cancel-within") {
      o.cancel_within_ms = number();
    } else if (a == "--seed") {
      o.seed = static_cast<uint64_t>(number());
    } else if (a == "--answers") {
      o.answers = value();
    } else if (a == "--timeout") {
      o.timeout = number();
    } else if (a == "--plugin-id") {
      o.plugin_id = value();
    } else if (a == "--attach") {
      o.attach = value();
      if (!o.attach.starts_with("unix:")) UsageError("--attach wants unix:PATH");
      // Drops the 5 characters of "unix:"; Connect puts the prefix back when it builds the gRPC
      // target.
      o.attach = o.attach.substr(5);
    } else if (a.starts_with("--")) {
      UsageError("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  // With --attach there is no binary to name, so the first positional argument is already a
  // request.
  size_t first = 0;
  if (o.attach.empty()) {
    if (positional.empty()) UsageError("no plugin binary given");
    o.binary = positional[0];
    first = 1;
  }
  o.requests.assign(positional.begin() + static_cast<long>(first), positional.end());
  if (o.load > 0 && o.requests.empty()) UsageError("--load needs a REQUEST");
  // An explicit --env PLUGIN_MULTIPLEX_GRPC=... wins, to try other spellings.
  bool explicit_multiplex = std::any_of(o.env.begin(), o.env.end(), [](const std::string& e) {
    return e.starts_with("PLUGIN_MULTIPLEX_GRPC=");
  });
  // `multiplex` stays set even when an explicit variable wins, so Connect still insists that the
  // plugin offers multiplexing.
  if (o.multiplex && !explicit_multiplex) o.env.emplace_back("PLUGIN_MULTIPLEX_GRPC=true");
  return o;
}

struct Request {
  std::string method;
  std::string path;   // without the leading slash, as the host sends it
  std::string query;  // without "?"
};

// Splits at the first space and then at the first question mark: "GET /regions?service=athena"
// gives method GET, path "regions" and query "service=athena". Without a space the whole text is
// the target and the method is GET.
Request ParseRequest(const std::string& text) {
  Request r;
  auto space = text.find(' ');
  std::string target = text;
  if (space != std::string::npos) {
    r.method = text.substr(0, space);
    target = text.substr(space + 1);
  } else {
    r.method = "GET";
  }
  auto q = target.find('?');
  if (q != std::string::npos) {
    r.query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  while (!target.empty() && target[0] == '/') target.erase(0, 1);
  r.path = target;
  return r;
}

pluginv2::PluginContext MakePluginContext(const Options& o) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid(o.plugin_id);
  return pc;
}

// The query goes into the URL only, not into the path. With the default plugin id the example
// above becomes "/api/plugins/nimbrel-app/resources/regions?service=athena".
pluginv2::CallResourceRequest MakeCall(const Options& o, const Request& r) {
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = MakePluginContext(o);
  req.set_path(r.path);
  req.set_method(r.method);
  std::string url = "/api/plugins/" + o.plugin_id + "/resources/" + r.path;
  if (!r.query.empty()) url += "?" + r.query;
  req.set_url(url);
  return req;
}

// What came back from one resource call. The code and headers stem from the first message of the
// stream, the body is joined from all of them, and `status` is the gRPC result at its end.
struct Answer {
  grpc::Status status;
  int code = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  std::string body;
  int messages = 0;
  // The call was cancelled before its answer was complete.
  bool cancelled = false;
};

// Cancels client contexts at given times from a thread of its own. A context
// is registered before its call starts and forgotten after the call
// finished, so it is never touched once its owner destroys it.
class Canceller {
 public:
  Canceller() : thread_([this] { Run(); }) {}
  // Entries still pending are dropped without being cancelled.
  ~Canceller() {
    {
      // Setting the flag under the lock keeps the wake-up from falling between the thread's test
      // of `stop_` and its wait, where it would be lost.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // `ctx` must stay alive until Forget has been called for it. The thread is woken because the new
  // entry may be due before the one it is sleeping for.
  void At(Clock::time_point when, grpc::ClientContext* ctx) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, ctx);
    }
    cv_.notify_all();
  }

  // Drops ctx; returns whether it had been cancelled.
  bool Forget(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu_);
    // The map is ordered by time, so finding a context takes a walk through the pending entries.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second == ctx) {
        pending_.erase(it);
        return false;
      }
    }
    // Removing the entry matters because a later call may place its context at the same address
    // and would otherwise be taken for cancelled.
    return fired_.erase(ctx) > 0;
  }

 private:
  // Holds the lock except while waiting, and handles the earliest entry on each pass.
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      // A copy: the entry may be gone once the wait lets go of the lock.
      Clock::time_point when = first->first;
      // After the wait everything is looked up afresh, since the entry may have been forgotten or
      // an earlier one added meanwhile.
      if (when > Clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      // Called with the lock held, so Forget cannot return, and the owner cannot destroy the
      // context, in the middle of the cancellation.
      first->second->TryCancel();
      fired_.insert(first->second);
      pending_.erase(first);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Calls waiting to be cancelled, earliest first; a multimap because two can fall on the same
  // instant.
  std::multimap<Clock::time_point, grpc::ClientContext*> pending_;
  // Contexts already cancelled but not yet forgotten. An entry moves here from `pending_`, so a
  // context is in one of the two at a time.
  std::set<grpc::ClientContext*> fired_;
  bool stop_ = false;
  // Declared last so that the mutex, the condition variable and the containers exist before Run
  // starts using them.
  std::thread thread_;
};

// One resource call; with a canceller and a delay, the call is cancelled
// that long after it started unless it finished first.
Answer CallResource(pluginv2::Resource::Stub& stub, const pluginv2::CallResourceRequest& req,
                    Canceller* canceller = nullptr,
                    std::optional<Clock::duration> cancel_after = std::nullopt) {
  Answer a;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  // Registered before the call starts, so the delay also covers the time spent setting the call
  // up.
  if (canceller && cancel_after) canceller->At(Clock::now() + *cancel_after, &ctx);
  auto reader = stub.CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  // Read returns false at the end of the stream as well as on failure; Finish below tells which it
  // was.
  while (reader->Read(&msg)) {
    if (a.messages++ == 0) {
      a.code = msg.code();
      for (const auto& [k, v] : msg.headers()) {
        a.headers.emplace_back(k, std::vector<std::string>(v.values().begin(), v.values().end()));
      }
      // A protobuf map has no fixed order, so sorting makes the printed and logged headers
      // comparable between calls.
      std::sort(a.headers.begin(), a.headers.end());
    }
    a.body += msg.body();
  }
  a.status = reader->Finish();
  // The condition matches the one for At, so each registered context is forgotten before it goes
  // out of scope. Forget comes first in the && so that it runs whatever the status is.
  if (canceller && cancel_after) {
    // Cancelling a call that has already ended changes nothing.
    a.cancelled = canceller->Forget(&ctx) && a.status.error_code() == grpc::StatusCode::CANCELLED;
  }
  return a;
}

// One line of --answers.
std::string AnswerLine(const std::string& request, std::optional<Clock::duration> cancel_after,
                       const Answer& a, double ms) {
  base::JsonWriter w;
  w.BeginObject().Key("request").String(request).Key("cancelAfterMs");
  if (cancel_after) {
    // Whole milliseconds, rounded down: a delay of 1.9 ms is written as 1.
    w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(*cancel_after).count());
  } else {
    w.Null();
  }
  w.Key("cancelled").Bool(a.cancelled);
  w.Key("grpcCode").Int(static_cast<int>(a.status.error_code()));
  w.Key("grpcMessage").String(a.status.error_message());
  w.Key("code").Int(a.code);
  w.Key("headers").BeginObject();
  for (const auto& [k, values] : a.headers) {
    w.Key(k).BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  w.Key("body").String(a.body);
  w.Key("ms").Double(ms);
  w.EndObject();
  return w.Take() + "\n";
}

std::string StatusText(const grpc::Status& s) {
  return base::Sprintf("gRPC error %d: %s", static_cast<int>(s.error_code()), s.error_message());
}

// One run of the program: connect, make the calls, stop the plugin if it was started here. The
// channel opened by Connect serves the single calls and the shutdown, while Load opens one more
// for each worker.
class Host {
 public:
  Host(Options options) : o_(std::move(options)) {}

  int Run() {
    if (base::Error err = Connect()) {
      std::fprintf(stderr, "plugin-host: %s\n", err.Message().c_str());
      return 1;
    }
    bool ok = true;
    if (o_.load > 0) {
      ok = Load();
    } else {
      // `&=` does not short-circuit, so the remaining requests, the checks and the shutdown still
      // run after a failure.
      for (const auto& r : o_.requests) ok &= Call(r);
      if (o_.health) ok &= Health();
      if (o_.metrics) ok &= Metrics();
    }
    // With --attach no process was started, so there is nothing to stop.
    if (process_) ok &= Stop();
    return ok ? 0 : 1;
  }

 private:
  // Works out which socket to talk to and opens the main channel. `socket` starts as the attached
  // path or the announced address and is replaced by the proxy's address when multiplexing.
  // Everything NewChannel reads must be set before the last step.
  base::Error Connect() {
    std::string socket = o_.attach;
    if (socket.empty()) {
      StartOptions start{.binary = o_.binary, .env = o_.env, .quiet = o_.quiet};
      start.timeout = std::chrono::milliseconds(static_cast<long>(o_.timeout * 1000));
      if (o_.tls) {
        auto id = GenerateClientIdentity();
        if (!id) return id.error();
        // Kept in a member because NewChannel needs the key and certificate for each channel it
        // makes.
        identity_ = *id;
        // Only the certificate is put in the plugin's environment; the private key is not.
        start.env.push_back("PLUGIN_CLIENT_CERT=" + identity_.cert_pem);
      }
      auto p = PluginProcess::Start(start);
      if (!p) return base::Errorf("starting the plugin: %w", p.error());
      process_ = std::move(*p);
      std::printf("plugin started, pid %d\nannouncement: %s\n", static_cast<int>(process_->pid()),
                  process_->line().c_str());
      // Whoever reads this through a pipe may want the pid while the calls run.
      std::fflush(stdout);
      const Announcement& a = process_->announcement();
      if (a.app_version != 2) {
        return base::Errorf("plugin speaks protocol version %d, want 2", a.app_version);
      }
      socket = a.address;
      if (o_.tls) {
        // The announced certificate becomes the root that server certificates are checked against.
        auto pem = ServerCertPem(a.server_cert);
        if (!pem) return pem.error();
        server_pem_ = *pem;
      }
      if (o_.multiplex) {
        if (!a.multiplex) return base::Error::New("the plugin did not offer multiplexing");
        auto proxy = MuxProxy::Start(socket);
        if (!proxy) return proxy.error();
        mux_ = std::move(*proxy);
        socket = mux_->address();
      }
    }
    // Covers the attached case alone. A started plugin got its proxy above, and `attach` is empty
    // then, so no connection is wrapped twice.
    if (o_.multiplex && !o_.attach.empty()) {
      // An attached server that runs the plugin's side of a session.
      auto proxy = MuxProxy::Start(socket);
      if (!proxy) return proxy.error();
      mux_ = std::move(*proxy);
      socket = mux_->address();
    }
    target_ = "unix:" + socket;
    channel_ = NewChannel(false);
    return {};
  }

  // Opens a channel to the chosen target. `own_connection` is for the load workers, which must not
  // share one.
  std::shared_ptr<grpc::Channel> NewChannel(bool own_connection) {
    grpc::ChannelArguments args;
    // -1 lifts gRPC's limit on the size of received messages, so large answers are not refused.
    args.SetMaxReceiveMessageSize(-1);
    // gRPC normally lets channels with the same target and arguments share a connection; a pool
    // local to the channel prevents that.
    if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (o_.tls) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = server_pem_;
      ssl.pem_private_key = identity_.key_pem;
      ssl.pem_cert_chain = identity_.cert_pem;
      creds = grpc::SslCredentials(ssl);
      // The target is a socket path, which gives no host name to verify, so the plugin's
      // certificate is checked against "localhost" instead.
      args.SetSslTargetNameOverride("localhost");
    }
    return grpc::CreateCustomChannel(target_, creds, args);
  }

  // Succeeds as soon as the gRPC status is OK. The answer's own code is printed but does not
  // affect the result, unlike under --load, where a code other than 200 is an error.
  bool Call(const std::string& text) {
    Request r = ParseRequest(text);
    auto stub = pluginv2::Resource::NewStub(channel_);
    Answer a = CallResource(*stub, MakeCall(o_, r));
    std::printf("\n=> %s\n", text.c_str());
    if (!a.status.ok()) {
      std::printf("<= %s\n", StatusText(a.status).c_str());
      return false;
    }
    std::printf("<= %d", a.code);
    // One message is the usual case, so the number is shown only when it differs, including when
    // there was none.
    if (a.messages != 1) std::printf(" (%d messages)", a.messages);
    std::printf("\n");
    for (const auto& [k, values] : a.headers) {
      for (const auto& v : values) std::printf("%s: %s\n", k.c_str(), v.c_str());
    }
    std::printf("\n%s\n", a.body.c_str());
    return true;
  }

  bool Health() {
    auto stub = pluginv2::Diagnostics::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = MakePluginContext(o_);
    pluginv2::CheckHealthResponse resp;
    grpc::Status s = stub->CheckHealth(&ctx, req, &resp);
    std::printf("\n=> health check\n");
    if (!s.ok()) {
      std::printf("<= %s\n", StatusText(s).c_str());
      return false;
    }
    std::printf("<= %s", pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()).c_str());
    if (!resp.message().empty()) std::printf(" message=%s", resp.message().c_str());
    if (!resp.jsondetails().empty()) std::printf(" details=%s", resp.jsondetails().c_str());
    std::printf("\n");
    // A call that went through is not enough; the plugin must also report OK.
    return resp.status() == pluginv2::CheckHealthResponse::OK;
  }

  // Fetches the metrics text and prints a summary picked out by line prefix. The text is not
  // validated, and success depends on the call alone.
  bool Metrics() {
    auto stub = pluginv2::Diagnostics::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pluginv2::CollectMetricsRequest req;
    *req.mutable_plugincontext() = MakePluginContext(o_);
    pluginv2::CollectMetricsResponse resp;
    grpc::Status s = stub->CollectMetrics(&ctx, req, &resp);
    std::printf("\n=> metrics\n");
    if (!s.ok()) {
      std::printf("<= %s\n", StatusText(s).c_str());
      return false;
    }
    std::istringstream in(resp.metrics().prometheus());
    std::string line;
    int families = 0;
    std::vector<std::string> grpc_lines, aws_lines;
    while (std::getline(in, line)) {
      // Each family has one TYPE line, so counting those counts the families.
      if (line.starts_with("# TYPE ")) ++families;
      // Buckets would drown the summary; count and sum say enough.
      if (line.find("_bucket{") != std::string::npos) continue;
      if (line.starts_with("grpc_server_")) grpc_lines.push_back(line);
      if (line.starts_with("aws_client_")) aws_lines.push_back(line);
    }
    std::printf("<= %zu bytes, %d families\n", resp.metrics().prometheus().size(), families);
    for (const auto& l : grpc_lines) std::printf("%s\n", l.c_str());
    if (!aws_lines.empty()) std::printf("-- AWS calls\n");
    for (const auto& l : aws_lines) std::printf("%s\n", l.c_str());
    return true;
  }

  // Runs `load` workers, each with its own connection, and sums up the answered calls. The workers
  // connect first, wait for a common start and then make calls back to back until the time is
  // over. Results are read only after all of them have been joined.
  bool Load() {
    std::vector<std::string> texts = o_.requests;
    std::vector<pluginv2::CallResourceRequest> reqs;
    reqs.reserve(texts.size());
    // Built once up front; the workers only read them, so they can share them without a lock.
    for (const auto& t : texts) reqs.push_back(MakeCall(o_, ParseRequest(t)));
    FILE* answers = nullptr;
    if (!o_.answers.empty()) {
      answers = std::fopen(o_.answers.c_str(), "w");
      if (!answers) {
        std::fprintf(stderr, "plugin-host: cannot write %s: %s\n", o_.answers.c_str(),
                     std::strerror(errno));
        return false;
      }
    }
    uint64_t seed = o_.seed.value_or(
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    // One list per worker, with the outer vector sized beforehand, so each can append to its own
    // without locking.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(o_.load));
    std::atomic<long> errors{0};
    std::atomic<long> cancelled{0};
    // Shared by all workers, so the requests are taken in turn across them: with two requests the
    // calls go 0, 1, 0, 1, whichever worker makes them.
    std::atomic<size_t> next{0};
    // The workers wait for the start without spinning: the load generator's
    // CPU time is part of what the benchmarks report.
    std::mutex go_mu;
    std::condition_variable go_cv;
    bool go = false;
    std::mutex answers_mu;
    Canceller canceller;
    auto duration =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(o_.load));
    for (int i = 0; i < o_.load; ++i) {
      // The channel is created on this thread while the capture is set up, and then belongs to the
      // worker. `i` is captured by value because the loop goes on changing it.
      workers.emplace_back([&, i, channel = NewChannel(true)] {
        auto stub = pluginv2::Resource::NewStub(channel);
        // A separate sequence per worker. The same seed repeats each worker's draws, but which
        // request a worker gets still depends on timing.
        std::mt19937_64 rng(seed + static_cast<uint64_t>(i));
        std::uniform_real_distribution<double> unit(0, 1);
        // One call outside the measurement sets the connection up.
        CallResource(*stub, reqs.front());
        {
          std::unique_lock lock(go_mu);
          // The predicate covers both a spurious wake-up and a worker that arrives after the start
          // was given.
          go_cv.wait(lock, [&] { return go; });
        }
        auto end = Clock::now() + duration;
        auto& mine = latencies[static_cast<size_t>(i)];
        // The time is checked between calls only, so a call under way at the end is still
        // completed and counted.
        while (Clock::now() < end) {
          size_t which = next++ % reqs.size();
          std::optional<Clock::duration> cancel_after;
          // The first draw decides whether to cancel and the second how late: 0.25 with the
          // default limit gives 250 ms. A fraction of 0 cancels nothing, as no draw is below it.
          if (unit(rng) < o_.cancel_fraction) {
            cancel_after = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::milli>(unit(rng) * o_.cancel_within_ms));
          }
          auto t0 = Clock::now();
          Answer a = CallResource(*stub, reqs[which], &canceller, cancel_after);
          auto t1 = Clock::now();
          double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
          if (answers) {
            // The line is put together before taking the lock, which then covers only the write
            // and keeps lines from mixing.
            std::string line = AnswerLine(texts[which], cancel_after, a, us / 1000);
            std::lock_guard lock(answers_mu);
            std::fwrite(line.data(), 1, line.size(), answers);
          }
          // Cancelled calls are counted apart. They are neither errors nor part of the latencies,
          // which a cut-off call would distort.
          if (a.cancelled) {
            ++cancelled;
            continue;
          }
          if (!a.status.ok() || a.code != 200) {
            ++errors;
            continue;
          }
          mine.push_back(us);
        }
      });
    }
    // Give every worker time to connect before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = Clock::now();
    {
      std::lock_guard lock(go_mu);
      go = true;
    }
    go_cv.notify_all();
    // Joining comes before the latencies are read and the file is closed, as the workers write to
    // both.
    for (auto& t : workers) t.join();
    // Measured rather than taken from --duration, because the last calls may run past the end; the
    // rate is worked out from this.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Buffered lines may be written only now, so a full disk can show up here first.
    if (answers && std::fclose(answers) != 0) {
      std::fprintf(stderr, "plugin-host: writing %s failed\n", o_.answers.c_str());
      return false;
    }
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Picks the value nearest to the rank p * (n - 1) in the sorted list: with 101 latencies p99
    // is index 99, with 5 p50 is index 2. An empty list gives 0.
    auto pct = [&](double p) {
      if (all.empty()) return 0.0;
      auto idx = static_cast<size_t>(std::lround(p * static_cast<double>(all.size() - 1)));
      return all[idx];
    };
    std::printf(
        "load: %d connections, %.1f s, %zu calls, %ld cancelled, %ld errors, %.0f calls/s, "
        "p50 %.0f us, p99 %.0f us\n",
        o_.load, elapsed, all.size(), cancelled.load(), errors.load(),
        static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99));
    // A run in which no call was answered fails too, even without errors.
    return errors.load() == 0 && !all.empty();
  }

  // Asks the plugin to shut down and then waits for its process to end. The call goes through a
  // generic stub, by method name and raw bytes, so it needs no generated code for that service. An
  // error from the call is printed at most; the process's exit decides the result.
  bool Stop() {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::CompletionQueue cq;
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1);
    auto call = stub.PrepareUnaryCall(&ctx, "/plugin.GRPCController/Shutdown", req, &cq);
    call->StartCall();
    grpc::ByteBuffer resp;
    grpc::Status status;
    // The tag can be any value, since only one operation is ever on this queue.
    call->Finish(&resp, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    // Blocks until the call has finished, which the 10 second deadline bounds.
    cq.Next(&tag, &ok);
    cq.Shutdown();
    // gRPC requires a completion queue to be shut down and drained before it is destroyed.
    while (cq.Next(&tag, &ok)) {
    }
    std::printf("\n=> shutdown\n");
    // The plugin stops its server at once, so the answer may not arrive.
    if (!status.ok() && status.error_code() != grpc::StatusCode::UNAVAILABLE &&
        status.error_code() != grpc::StatusCode::CANCELLED) {
      std::printf("<= %s\n", StatusText(status).c_str());
    }
    auto st = process_->Wait(std::chrono::seconds(10));
    if (!st) {
      std::printf("plugin: %s\n", st.error().Message().c_str());
      return false;
    }
    std::printf("plugin %s\n", DescribeWaitStatus(*st).c_str());
    // Death by a signal counts as a failure, just like a nonzero exit status.
    return WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  }

  Options o_;
  // Null with --attach. Members are destroyed in reverse order, so the host's channel reference
  // goes before the proxy and the proxy before the process.
  std::unique_ptr<PluginProcess> process_;
  std::unique_ptr<MuxProxy> mux_;
  ClientIdentity identity_;
  std::string server_pem_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace
}  // namespace plugin_host

int main(int argc, char** argv) {
  plugin_host::Host host(plugin_host::ParseArgs(argc, argv));
  int rc = host.Run();
  std::fflush(stdout);
  return rc;
}
