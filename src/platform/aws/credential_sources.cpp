/*
 * Builds the provider that supplies AWS credentials by default, and implements the environment,
 * container, instance metadata and process sources behind it. NewDefaultCredentialsChain tests the
 * sources in a fixed order and returns one provider for the first that is configured. ChainBuilder
 * does the choosing below the environment: it turns a profile into a provider, following
 * source_profile recursively and wrapping the result in a role assumption. The provider classes
 * here do their reading, HTTP calls and process starts in Retrieve, so a source that does not
 * answer shows up on first use and not while the chain is built. JSON answers from endpoints and
 * processes end in CredentialsFromJson, which sets the common rules for keys and expiry.
 */
#include "platform/aws/credential_sources.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/fiber.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "platform/aws/config.h"
#include "platform/aws/sso.h"
#include "platform/aws/ssooidc.h"
#include "platform/aws/sts.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

// Only the word "true" counts, in any case and with blanks around it: " TRUE " is true, while "1",
// "yes" and an unset variable are false.
bool IsTrue(std::optional<std::string> v) {
  return v && base::ToLower(base::TrimSpace(*v)) == "true";
}

// Treats a variable that is set but blank as unset, so that an empty export neither selects a
// source nor hides the fallback name.
std::optional<std::string> NonEmpty(const base::LookupEnvFunc& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Returns the bytes untouched, trailing newline included; a caller that wants a bare token trims
// it.
base::Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("unable to read file at %s", path));
  std::stringstream ss;
  // An empty file inserts nothing, which sets the failbit of ss. That bit is not looked at, so the
  // result is an empty string and not an error.
  ss << in.rdbuf();
  return ss.str();
}

// A provider that fails with a fixed text: for sources we cannot use, so
// that the failure shows up on first use, as for any other source.
class FailingProvider : public CredentialsProvider {
 public:
  explicit FailingProvider(std::string text) : text_(std::move(text)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override {
    return base::Fail(base::Error::New(text_));
  }

 private:
  std::string text_;
};

// The JSON credential documents of the container and instance endpoints and
// of credential processes share their member names, except the token.
base::Result<Credentials> CredentialsFromJson(const wire::Json& doc, std::string_view token_key,
                                              std::string source) {
  Credentials c;
  c.AccessKeyID = wire::Str(doc, "AccessKeyId");
  c.SecretAccessKey = wire::Str(doc, "SecretAccessKey");
  c.SessionToken = wire::Str(doc, token_key);
  // An absent or empty Expiration leaves Expires unset. One that is present but unreadable is an
  // error, since dropping it would make expiring keys look as if they had no end.
  if (auto exp = wire::OptStr(doc, "Expiration"); exp && !exp->empty()) {
    c.Expires = wire::ParseIso8601(*exp);
    if (!c.Expires) return base::Fail(base::Errorf("invalid Expiration %q", *exp));
  }
  c.Source = std::move(source);
  if (!c.HasKeys())
    return base::Fail(base::Error::New("answer without AccessKeyId or SecretAccessKey"));
  return c;
}

// ---- environment ----

class EnvProvider : public CredentialsProvider {
 public:
  explicit EnvProvider(base::LookupEnvFunc env) : env_(std::move(env)) {}
  // The variables are looked up anew on each call, so a change in the environment is seen by the
  // next Retrieve.
  base::Result<Credentials> Retrieve(const base::Context&) override {
    Credentials c;
    // The first name wins when it is not blank, otherwise the second is used: a blank
    // AWS_ACCESS_KEY_ID with AWS_ACCESS_KEY=AK gives AK. Identifier and secret fall back
    // independently of each other.
    c.AccessKeyID =
        NonEmpty(env_, "AWS_ACCESS_KEY_ID").value_or(env_("AWS_ACCESS_KEY").value_or(""));
    c.SecretAccessKey =
        NonEmpty(env_, "AWS_SECRET_ACCESS_KEY").value_or(env_("AWS_SECRET_KEY").value_or(""));
    c.SessionToken = env_("AWS_SESSION_TOKEN").value_or("");
    c.Source = "EnvConfigCredentials";
    if (c.AccessKeyID.empty()) {
      return base::Fail(
          base::Error::New("AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment"));
    }
    if (c.SecretAccessKey.empty()) {
      return base::Fail(
          base::Error::New("AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment"));
    }
    return c;
  }

 private:
  base::LookupEnvFunc env_;
};

// Accepts the same name pairs as EnvProvider, so the chain picks the environment only when
// Retrieve can find both halves. With just an identifier set this is false and the chain moves on
// to the next source; keep the two in step.
bool EnvHasKeys(const base::LookupEnvFunc& env) {
  bool id = NonEmpty(env, "AWS_ACCESS_KEY_ID") || NonEmpty(env, "AWS_ACCESS_KEY");
  bool secret = NonEmpty(env, "AWS_SECRET_ACCESS_KEY") || NonEmpty(env, "AWS_SECRET_KEY");
  return id && secret;
}

// ---- container endpoint ----

bool AllowedHttpHost(std::string_view url) {
  // Plain http only to the container agent's addresses or to this host.
  std::string_view rest = url.substr(std::string_view("http://").size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Anything up to the last '@' is user information and not the host. Without this step the text
  // before it could be judged in place of the host that is really contacted.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    // An IPv6 host stands in brackets and has colons of its own, so it is cut at the bracket and
    // not at a colon. For "[::1]" the closing bracket is at index 4, so 3 characters are taken,
    // giving "::1".
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // Addresses are read as IP literals: a name that merely starts with
  // "127." is anybody's host. "localhost" is never looked up by libcurl.
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view into the middle of the URL is not.
  std::string literal(host);
  in_addr v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    // In host byte order the first octet is the top byte, so the shift by 24 compares just that
    // octet and the whole 127 block passes.
    uint32_t addr = ntohl(v4.s_addr);
    return (addr >> 24) == 127 || literal == "169.254.170.2" || literal == "169.254.170.23";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    // The addresses are compared as bytes and not as text, so another spelling of the same
    // address, such as one with its zeros written out, matches as well.
    in6_addr agent{};
    inet_pton(AF_INET6, "fd00:ec2::23", &agent);
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_ARE_ADDR_EQUAL(&v6, &agent);
  }
  return false;
}

class ContainerProvider : public CredentialsProvider {
 public:
  ContainerProvider(std::shared_ptr<HttpClient> http, ContainerCredentialsOptions opts)
      : http_(std::move(http)), opts_(std::move(opts)) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    auto got = Fetch(ctx);
    if (!got) return base::Fail(base::Errorf("failed to load credentials, %w", got.error()));
    return got;
  }

 private:
  base::Result<Credentials> Fetch(const base::Context& ctx) {
    // The endpoint is checked before the token is read and before a request is made, so a refused
    // host never receives the authorization token. With https the host is not restricted.
    if (base::HasPrefix(opts_.Endpoint, "http://")) {
      if (!AllowedHttpHost(opts_.Endpoint)) {
        return base::Fail(base::Errorf(
            "unsupported container credentials endpoint %q: plain http is allowed only for the "
            "loopback and container agent addresses",
            opts_.Endpoint));
      }
    } else if (!base::HasPrefix(opts_.Endpoint, "https://")) {
      return base::Fail(base::Errorf("invalid container credentials endpoint %q", opts_.Endpoint));
    }
    HttpRequest req;
    req.method = "GET";
    req.url = opts_.Endpoint;
    req.timeout = opts_.Timeout;
    req.connect_timeout = opts_.Timeout;
    req.headers.emplace_back("Accept", "application/json");
    std::string token = opts_.AuthorizationToken;
    // The file takes precedence over the fixed token and is read at each Retrieve, so a token that
    // is rotated on disk is picked up. If the file holds only blanks, the token becomes empty and
    // no Authorization header is sent, even when a fixed token was given.
    if (!opts_.AuthorizationTokenFile.empty()) {
      auto text = ReadFileText(opts_.AuthorizationTokenFile);
      if (!text) return base::Fail(text.error());
      token = std::string(base::TrimSpace(*text));
    }
    if (!token.empty()) {
      // A line break inside a header value would end the header and start another. The file's text
      // was trimmed above, so only an inner break fails there; a fixed token is not trimmed and
      // fails for a trailing newline too.
      if (token.find_first_of("\r\n") != std::string::npos) {
        return base::Fail(base::Error::New("authorization token contains a line break"));
      }
      req.headers.emplace_back("Authorization", token);
    }
    base::Result<HttpResponse> resp;
    // One quick second try for a transient failure of the local agent.
    for (int attempt = 0; attempt < 2; ++attempt) {
      resp = http_->Do(ctx, req);
      // A cancelled or expired context makes a second try pointless; the result of the first one
      // stands.
      if (ctx.Done()) break;
      // Any status below 500 is final, a 4xx included. A transport error or a 5xx is tried once
      // more without a pause, and the outcome of the second try is reported whatever it is.
      if (resp && resp->status < 500) break;
    }
    if (!resp) return base::Fail(resp.error());
    // Parsed before the status is checked because an error answer may carry a code and a message
    // in its body. A body that does not parse matters only for a 2xx status; otherwise those
    // details are just left out.
    auto doc = wire::ParseJsonObject(resp->body);
    if (resp->status < 200 || resp->status >= 300) {
      std::string code = doc ? wire::Str(*doc, "code") : "";
      std::string message = doc ? wire::Str(*doc, "message") : "";
      // With status 400, code "Denied" and message "no role" the text ends in "status 400, Denied:
      // no role".
      return base::Fail(base::Errorf("container credentials endpoint answered with status %d%s%s",
                                     resp->status, code.empty() ? "" : ", " + code,
                                     message.empty() ? "" : ": " + message));
    }
    if (!doc) return base::Fail(base::Errorf("invalid credentials document, %w", doc.error()));
    return CredentialsFromJson(*doc, "Token", "ContainerCredentials");
  }

  std::shared_ptr<HttpClient> http_;
  ContainerCredentialsOptions opts_;
};

// ---- EC2 instance metadata ----

class ImdsProvider : public CredentialsProvider {
 public:
  ImdsProvider(std::shared_ptr<HttpClient> http, ImdsOptions opts)
      : http_(std::move(http)), opts_(std::move(opts)) {
    while (!opts_.Endpoint.empty() && opts_.Endpoint.back() == '/') opts_.Endpoint.pop_back();
  }

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    auto got = Fetch(ctx);
    if (!got) return base::Fail(base::Errorf("no EC2 IMDS role found, %w", got.error()));
    return got;
  }

 private:
  // Every metadata request goes through here, each with the full timeout of its own. One Retrieve
  // makes up to three of them, so it can take about three times opts_.Timeout.
  base::Result<HttpResponse> Send(const base::Context& ctx, std::string method,
                                  const std::string& path, HeaderList headers) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = opts_.Endpoint + path;
    req.headers = std::move(headers);
    req.timeout = opts_.Timeout;
    req.connect_timeout = opts_.Timeout;
    return http_->Do(ctx, req);
  }

  base::Result<Credentials> Fetch(const base::Context& ctx) {
    // IMDSv2: a session token first. A service that refuses tokens (403,
    // 404, 405) is an IMDSv1 service; then go on without one.
    HeaderList auth;
    auto token =
        Send(ctx, "PUT", "/latest/api/token",
             {{"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(opts_.TokenTTLSeconds)}});
    // Only an answer that refuses tokens leads to going on without one. A transport error ends the
    // attempt here, with no further requests to a service that may not exist.
    if (!token) return base::Fail(base::Errorf("failed to get API token, %w", token.error()));
    if (token->status == 200) {
      // The token is sent back as a header value, so the surrounding blanks go and an inner line
      // break is refused.
      std::string value(base::TrimSpace(token->body));
      if (value.find_first_of("\r\n") != std::string::npos) {
        return base::Fail(base::Error::New("invalid API token"));
      }
      auth.emplace_back("X-aws-ec2-metadata-token", std::move(value));
    } else if (token->status != 403 && token->status != 404 && token->status != 405) {
      return base::Fail(base::Errorf("failed to get API token, status code %d", token->status));
    }

    // The path with its trailing slash lists role names. The token header in auth is empty for a
    // service without tokens, and it is copied because the credentials request below needs it
    // again.
    auto role = Send(ctx, "GET", "/latest/meta-data/iam/security-credentials/", auth);
    if (!role) return base::Fail(role.error());
    if (role->status != 200) {
      return base::Fail(
          base::Errorf("instance role request failed with status code %d", role->status));
    }
    // Only the first line of the listing is used: "role-a\nrole-b" gives "role-a". Trimming also
    // removes a carriage return left at the end of the line.
    std::string role_name(base::TrimSpace(base::Split(role->body, '\n').front()));
    if (role_name.empty()) return base::Fail(base::Error::New("no instance role attached"));

    auto creds = Send(ctx, "GET",
                      "/latest/meta-data/iam/security-credentials/" + UriEncode(role_name), auth);
    if (!creds) return base::Fail(creds.error());
    if (creds->status != 200) {
      return base::Fail(
          base::Errorf("credentials request failed with status code %d", creds->status));
    }
    auto doc = wire::ParseJsonObject(creds->body);
    if (!doc) return base::Fail(base::Errorf("invalid credentials document, %w", doc.error()));
    // The service can answer with status 200 and still report a failure inside the document, so
    // Code is checked as well. A document without Code is accepted.
    if (auto code = wire::OptStr(*doc, "Code"); code && *code != "Success") {
      return base::Fail(base::Errorf("instance credentials not available, code %s", *code));
    }
    return CredentialsFromJson(*doc, "Token", "EC2RoleProvider");
  }

  std::shared_ptr<HttpClient> http_;
  ImdsOptions opts_;
};

}  // namespace

// ---- credential_process ----

base::Result<Credentials> ParseProcessCredentials(std::string_view output) {
  auto doc = wire::ParseJsonObject(output);
  if (!doc) {
    return base::Fail(base::Errorf("credential process failed, invalid output, %w", doc.error()));
  }
  // The member is looked up only if it is present; otherwise a null value takes its place and
  // fails the check below. The conditional yields a temporary, whose lifetime the const reference
  // extends to the end of the function.
  const wire::Json& version = (*doc).contains("Version") ? (*doc)["Version"] : wire::Json();
  // The version must be a JSON integer: the string "1" and the number 1.0 are refused, as is a
  // missing member.
  if (!version.is_number_integer() || version.get<int64_t>() != 1) {
    return base::Fail(base::Error::New("credential process failed, output Version must be 1"));
  }
  // Process output names its token "SessionToken", where the container and instance endpoints use
  // "Token".
  auto c = CredentialsFromJson(*doc, "SessionToken", "ProcessProvider");
  if (!c) return base::Fail(base::Errorf("credential process failed, %w", c.error()));
  return c;
}

namespace {

class ProcessProvider : public CredentialsProvider {
 public:
  ProcessProvider(std::string command, ProcessCredentialsOptions opts)
      : command_(std::move(command)), opts_(opts) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    // The child is waited for on a thread of its own, so that a fiber's
    // worker keeps running other tasks meanwhile.
    base::Result<std::string> out;
    base::RunBlocking([&] { out = Run(ctx); });
    if (!out) return base::Fail(base::Errorf("credential process failed, %w", out.error()));
    // The parser puts "credential process failed" before its errors itself, so they are passed on
    // without a second prefix.
    return ParseProcessCredentials(*out);
  }

 private:
  base::Result<std::string> Run(const base::Context& ctx) {
    int fds[2];
    // With O_CLOEXEC the pipe's own descriptors close in the child at exec, and the copy made on
    // its standard output stays open. A child spawned by another thread meanwhile does not inherit
    // the write end either, which would hold back the end of file.
    if (pipe2(fds, O_CLOEXEC) != 0)
      return base::Fail(base::Errorf("pipe: %s", std::strerror(errno)));
    base::UniqueFd output_read(fds[0]), output_write(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Its diagnostics must not mix into our own log stream.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A command that asks for input gets end of file at once and does not wait on our terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A process group of its own, so that a kill reaches whatever the shell
    // started too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the child's own pid; the kill of -pid further down
    // depends on this.
    posix_spawnattr_setpgroup(&attr, 0);
    // The command is run by the shell, so quoting, variables and pipes in it work as on a command
    // line.
    const char* argv[] = {"/bin/sh", "-c", command_.c_str(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number and does not report it through errno, hence
    // strerror(rc) below. The child gets the real process environment, not the lookup function the
    // chain was built with.
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end must be closed before reading starts. While it is open the pipe
    // still has a writer, and read would not report end of file after the child is done.
    output_write.Reset();
    if (rc != 0) {
      return base::Fail(base::Errorf("cannot start process: %s", std::strerror(rc)));
    }
    std::string output;
    base::Error failure;
    // One deadline covers both reading the output and waiting for the exit; the second phase gets
    // only the time the first has left.
    auto deadline = base::Clock::now() + opts_.Timeout;
    char buf[4096];
    for (;;) {
      if (ctx.Done()) {
        failure = ctx.Err();
        break;
      }
      if (base::Clock::now() >= deadline) {
        failure = base::Error::New("process timed out");
        break;
      }
      pollfd p{output_read.Get(), POLLIN, 0};
      // Waiting in slices of 50 ms lets a cancelled context or a passed deadline be noticed soon,
      // even when the process prints nothing.
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) {
        failure = base::Errorf("poll: %s", std::strerror(errno));
        break;
      }
      // Zero is a slice without output and a negative value here is an interrupted call; both go
      // back to the checks above. When the last writer closes, poll wakes up too, and the read
      // that returns 0 ends the loop.
      if (n <= 0) continue;
      ssize_t got = ::read(output_read.Get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output.append(buf, static_cast<size_t>(got));
      // The limit is 1048576 bytes, tested after each append, so exactly that much still passes
      // and the buffer exceeds it by at most one read of 4096 bytes.
      if (output.size() > 1 << 20) {
        failure = base::Error::New("process output too large");
        break;
      }
    }
    // Nothing is read from here on. With the read end closed, a process that still writes gets an
    // error and does not block on a full pipe.
    output_read.Reset();
    // A process may close its output and go on running: its exit is waited
    // for against the same deadline and context.
    int status = 0;
    // Skipped when reading has already failed; a failure set inside the loop ends it as well. It
    // is left without a failure only when the child has been reaped and status is filled in.
    while (!failure) {
      // WNOHANG returns 0 while the child is running. The context and the deadline are then
      // checked, and the poll without descriptors serves as a 20 ms sleep before the next look.
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) {
        failure = base::Errorf("wait: %s", std::strerror(errno));
        break;
      }
      if (ctx.Done()) {
        failure = ctx.Err();
      } else if (base::Clock::now() >= deadline) {
        failure = base::Error::New("process timed out");
      } else {
        ::poll(nullptr, 0, 20);
      }
    }
    if (failure) {
      ::kill(-pid, SIGKILL);
      // The killed child must still be reaped or it would stay as a zombie. Only an interrupted
      // call is repeated, so a child that is already gone does not keep the loop going.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return base::Fail(failure);
    }
    // Output counts only if the command exited normally with status 0. A death by signal has no
    // exit status and is reported as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return base::Fail(base::Errorf("process exited with status %d",
                                     WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    return output;
  }

  std::string command_;
  ProcessCredentialsOptions opts_;
};

// ---- the chain ----

struct ChainBuilder {
  // Both references are borrowed: the builder lives only as long as the call that builds the
  // chain. What a provider needs later is copied into it, as the environment function and the
  // configuration for STS are.
  const Config& cfg;
  const base::LookupEnvFunc& env;

  // Chooses the container endpoint when either URI variable is set and the instance metadata
  // service otherwise, so it yields a provider in every case.
  CredentialsProviderPtr Remote() const {
    auto relative = NonEmpty(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    auto full = NonEmpty(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (relative || full) {
      ContainerCredentialsOptions opts;
      // The relative form wins when both are set. It is appended as it stands, its leading slash
      // separating host and path: "/v2/creds" becomes a path on the agent's host.
      opts.Endpoint = relative ? "http://169.254.170.2" + *relative : *full;
      opts.AuthorizationToken = env("AWS_CONTAINER_AUTHORIZATION_TOKEN").value_or("");
      opts.AuthorizationTokenFile = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE").value_or("");
      return NewContainerCredentialsProvider(cfg.HTTPClient, std::move(opts));
    }
    return Imds();
  }

  CredentialsProviderPtr Imds() const {
    // Being disabled gives a provider that fails when used, so loading a configuration still
    // succeeds for programs that never need credentials.
    if (IsTrue(env("AWS_EC2_METADATA_DISABLED"))) {
      return std::make_shared<FailingProvider>(
          "no credentials found: EC2 instance metadata is disabled by AWS_EC2_METADATA_DISABLED");
    }
    ImdsOptions opts;
    // For both settings the environment comes before the profile. An explicit endpoint then beats
    // the mode, and a mode other than "ipv6" leaves the default endpoint of ImdsOptions in place.
    std::optional<std::string> endpoint = NonEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (!endpoint && cfg.Shared)
      endpoint = cfg.Shared->Get(cfg.Profile, "ec2_metadata_service_endpoint");
    std::optional<std::string> mode = NonEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    if (!mode && cfg.Shared)
      mode = cfg.Shared->Get(cfg.Profile, "ec2_metadata_service_endpoint_mode");
    if (endpoint && !endpoint->empty()) {
      opts.Endpoint = *endpoint;
    } else if (mode && base::ToLower(*mode) == "ipv6") {
      opts.Endpoint = "http://[fd00:ec2::254]";
    }
    return NewImdsCredentialsProvider(cfg.HTTPClient, std::move(opts));
  }

  // An STS client for role assumption: the configuration's region (the
  // commercial partition's home region when none is set) and `base` as its
  // credentials.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved into the cache below
  std::shared_ptr<STSAPI> Sts(CredentialsProviderPtr base) const {
    // Works on a copy, so the region and credentials set here do not reach the caller's
    // configuration, while the transport, retry and endpoint settings carry over.
    Config sts_cfg = cfg;
    if (sts_cfg.Region.empty()) sts_cfg.Region = "us-east-1";
    // A null base is meant for web identity, where the token in the request proves the identity.
    // Any other base is wrapped in a cache of its own, apart from whatever caches the assumed
    // role.
    sts_cfg.Credentials = base ? NewCredentialsCache(std::move(base)) : nullptr;
    return NewSTSClient(sts_cfg);
  }

  base::Result<CredentialsProviderPtr> AssumeFromProfile(const IniSection& p,
                                                         const std::string& role,
                                                         CredentialsProviderPtr base) const {
    // The mere presence of the key counts, even with an empty value. The configuration still loads
    // and the message appears on first use, unlike a bad duration below, which fails the load.
    if (p.contains("mfa_serial")) {
      return CredentialsProviderPtr(std::make_shared<FailingProvider>(
          "assume role with MFA is not supported: no token code source is configured"));
    }
    AssumeRoleOptions opts;
    if (auto it = p.find("role_session_name"); it != p.end()) opts.RoleSessionName = it->second;
    if (auto it = p.find("external_id"); it != p.end()) opts.ExternalId = it->second;
    if (auto it = p.find("duration_seconds"); it != p.end()) {
      char* end = nullptr;
      long n = std::strtol(it->second.c_str(), &end, 10);
      // The whole value must be a number from 900 to 43200, that is 15 minutes to 12 hours.
      // "3600s" stops at the 's' and is refused, an empty value reads as 0 and is too small, and
      // an overflowing one becomes LONG_MAX and is too large.
      if (end == nullptr || *end != '\0' || n < 900 || n > 43200) {
        return base::Fail(base::Errorf("invalid duration_seconds %q", it->second));
      }
      opts.Duration = std::chrono::seconds(n);
    }
    return NewAssumeRoleProvider(Sts(std::move(base)), role, std::move(opts));
  }

  // IAM Identity Center: the role credentials of the user signed in with
  // `aws sso login`, either through an [sso-session] section (whose token is
  // renewed) or through the legacy sso_start_url keys of the profile.
  base::Result<CredentialsProviderPtr> Sso(const std::string& name, const IniSection& p) const {
    // A key with an empty value counts as absent, in the profile as well as in the session
    // section.
    auto get = [](const IniSection& s, const char* key) -> std::optional<std::string> {
      auto it = s.find(key);
      if (it == s.end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
    // Collects every absent key, so that the error below names all of them at once and not one per
    // attempt.
    std::vector<std::string> missing;
    std::optional<std::string> start_url = get(p, "sso_start_url");
    std::optional<std::string> region = get(p, "sso_region");
    std::optional<std::string> session_name = get(p, "sso_session");
    SSOTokenProviderOptions token_opts;
    if (session_name) {
      // cfg.Shared is not null here: Profile calls this only with a section it found in the shared
      // files.
      auto it = cfg.Shared->sso_sessions.find(*session_name);
      if (it == cfg.Shared->sso_sessions.end()) {
        return base::Fail(
            base::Errorf("profile %s names sso_session %q, but %s has no [sso-session %s] section",
                         name, *session_name, cfg.Shared->config_path, *session_name));
      }
      // Keys set in both places must agree, as with the SDKs.
      for (const char* key : {"sso_start_url", "sso_region"}) {
        auto in_session = get(it->second, key);
        auto in_profile = get(p, key);
        if (in_session && in_profile && *in_session != *in_profile) {
          return base::Fail(base::Errorf("profile %s: %s %q differs from %s %q of sso-session %s",
                                         name, key, *in_profile, key, *in_session, *session_name));
        }
        // One of the two places is enough. A key absent from both is recorded here, which is what
        // permits the unchecked dereferences further down.
        if (!in_session && !in_profile) {
          missing.push_back(std::string(key) + " (in [sso-session " + *session_name + "])");
        }
      }
      if (!start_url) start_url = get(it->second, "sso_start_url");
      if (!region) region = get(it->second, "sso_region");
      token_opts.SessionLabel = base::Sprintf("sso-session %q", *session_name);
      token_opts.LoginCommand = "aws sso login --sso-session " + *session_name;
      token_opts.Refresh = true;
    } else {
      if (!start_url) missing.emplace_back("sso_start_url");
      if (!region) missing.emplace_back("sso_region");
      token_opts.SessionLabel = base::Sprintf("profile %q", name);
      token_opts.LoginCommand = "aws sso login --profile " + name;
      // The legacy form has no session to renew its token with, which matches the null OIDC client
      // passed for it below.
      token_opts.Refresh = false;
    }
    auto account = get(p, "sso_account_id");
    auto role = get(p, "sso_role_name");
    if (!account) missing.emplace_back("sso_account_id");
    if (!role) missing.emplace_back("sso_role_name");
    if (!missing.empty()) {
      return base::Fail(
          base::Errorf("profile %s is configured for IAM Identity Center (SSO) but lacks %s", name,
                       base::Join(missing, ", ")));
    }

    // Every key read above is set here: each one absent is in `missing`.
    // NOLINTBEGIN(bugprone-unchecked-optional-access)
    std::string home = cfg.Shared->home_dir;
    if (home.empty()) home = env("HOME").value_or("");
    // The cache file is found by the session name, or by the start URL in the legacy form. This
    // has to be the key under which `aws sso login` stores its token, or a valid login would not
    // be found.
    token_opts.CacheFile = SSOTokenCachePath(home, session_name ? *session_name : *start_url);
    token_opts.Warnings = cfg.Warnings;
    // Both portal calls go to the session's own region, unsigned.
    Config sso_cfg = cfg;
    sso_cfg.Region = *region;
    sso_cfg.Credentials = nullptr;
    std::unique_ptr<SSOOIDCAPI> oidc = session_name ? NewSSOOIDCClient(sso_cfg) : nullptr;
    // Copies the two labels out of token_opts, so it must stay ahead of the return statement,
    // which moves token_opts away.
    SSOCredentialsOptions opts{.AccountID = *account,
                               .RoleName = *role,
                               .SessionLabel = token_opts.SessionLabel,
                               .LoginCommand = token_opts.LoginCommand};
    // NOLINTEND(bugprone-unchecked-optional-access)
    return NewSSOCredentialsProvider(NewSSOClient(sso_cfg),
                                     NewSSOTokenProvider(std::move(oidc), std::move(token_opts)),
                                     std::move(opts));
  }

  // The credentials a profile names itself; nullptr when it names none.
  base::Result<CredentialsProviderPtr> Profile(const std::string& name, std::set<std::string>& seen,
                                               bool as_source) const {
    const IniSection* p = cfg.Shared ? cfg.Shared->Profile(name) : nullptr;
    if (p == nullptr) {
      // A profile named by another one must exist. The starting profile may be absent: the null
      // result then lets the chain go on to its next source.
      if (as_source)
        return base::Fail(base::Errorf("failed to get shared config profile, %s", name));
      return CredentialsProviderPtr();
    }
    // The set holds the profiles visited so far. If a names b and b names a, the second visit to a
    // fails to insert and the recursion ends with an error.
    if (!seen.insert(name).second) {
      return base::Fail(base::Errorf("source profile cycle detected at profile %s", name));
    }
    auto get = [&](const char* key) -> std::optional<std::string> {
      auto it = p->find(key);
      if (it == p->end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
    auto static_keys = [&]() -> CredentialsProviderPtr {
      auto id = get("aws_access_key_id");
      auto secret = get("aws_secret_access_key");
      // Keys count only as a pair; one alone is treated as if neither were there, and the search
      // goes on.
      if (!id || !secret) return nullptr;
      return NewStaticCredentialsProvider(*id, *secret, get("aws_session_token").value_or(""),
                                          "SharedConfigCredentials");
    };

    auto role = get("role_arn");
    // A role is looked at before the static keys of the same profile, since those may be just the
    // base credentials for assuming it. Once role_arn is set, the profile ends in a role provider
    // or an error and never falls through to the checks below.
    if (role) {
      if (auto source = get("source_profile")) {
        CredentialsProviderPtr base;
        // A profile may name itself as its source, meaning its own static keys. This is settled
        // without recursion, which would report it as a cycle.
        if (*source == name) {
          base = static_keys();
          if (!base)
            return base::Fail(
                base::Errorf("profile %s is its own source_profile but has no static keys", name));
        } else {
          // The source may have a role of its own. If a takes its source from b, and b from c,
          // then c's credentials assume b's role, and the result assumes a's.
          auto src = Profile(*source, seen, /*as_source=*/true);
          if (!src) return base::Fail(src.error());
          base = *src;
        }
        return AssumeFromProfile(*p, *role, base);
      }
      if (auto source = get("credential_source")) {
        CredentialsProviderPtr base;
        // The names are matched exactly, case included. The environment is not checked for keys
        // here, so missing ones are reported on first use.
        if (*source == "Environment") {
          base = NewEnvCredentialsProvider(env);
        } else if (*source == "Ec2InstanceMetadata") {
          base = Imds();
        } else if (*source == "EcsContainer") {
          base = Remote();
        } else {
          return base::Fail(
              base::Errorf("profile %s: unsupported credential_source %q", name, *source));
        }
        return AssumeFromProfile(*p, *role, base);
      }
      if (auto token_file = get("web_identity_token_file")) {
        WebIdentityRoleOptions opts;
        opts.RoleSessionName = get("role_session_name").value_or("");
        return NewWebIdentityRoleProvider(Sts(nullptr), *role, *token_file, std::move(opts));
      }
      return base::Fail(base::Errorf(
          "profile %s: role_arn needs source_profile, credential_source or web_identity_token_file",
          name));
    }
    if (auto s = static_keys()) return s;
    // Any one of these keys marks the profile as an SSO one, so a half-filled profile gets an
    // error listing what it lacks and is not passed over in silence.
    if (get("sso_session") || get("sso_start_url") || get("sso_account_id") ||
        get("sso_role_name")) {
      return Sso(name, *p);
    }
    if (auto process = get("credential_process")) return NewProcessCredentialsProvider(*process);
    // A source without credentials is an error, because the role that refers to it would have
    // nothing to sign with. For the starting profile the null below means only that it names no
    // source.
    if (as_source) {
      return base::Fail(base::Errorf("source profile %s has no credentials", name));
    }
    return CredentialsProviderPtr();
  }
};

}  // namespace

// The provider classes are private to this file, so these four functions are the way for other
// code to create them, each behind the common interface.
CredentialsProviderPtr NewEnvCredentialsProvider(base::LookupEnvFunc env) {
  return std::make_shared<EnvProvider>(std::move(env));
}

CredentialsProviderPtr NewContainerCredentialsProvider(std::shared_ptr<HttpClient> http,
                                                       ContainerCredentialsOptions options) {
  return std::make_shared<ContainerProvider>(std::move(http), std::move(options));
}

CredentialsProviderPtr NewImdsCredentialsProvider(std::shared_ptr<HttpClient> http,
                                                  ImdsOptions options) {
  return std::make_shared<ImdsProvider>(std::move(http), std::move(options));
}

CredentialsProviderPtr NewProcessCredentialsProvider(std::string command,
                                                     ProcessCredentialsOptions options) {
  return std::make_shared<ProcessProvider>(std::move(command), options);
}

// Reads the profile, shared files, transport and warning observer from cfg, so they must be set
// beforehand; cfg.Credentials is not consulted. Environment keys come first, even when AWS_PROFILE
// names a profile with keys of its own.
base::Result<CredentialsProviderPtr> NewDefaultCredentialsChain(const Config& cfg,
                                                                const base::LookupEnvFunc& env) {
  ChainBuilder b{cfg, env};
  // The first source that is configured is the one used; a failure of that
  // source is final, as with the SDKs' default chain.
  if (EnvHasKeys(env)) return NewEnvCredentialsProvider(env);
  if (auto token_file = NonEmpty(env, "AWS_WEB_IDENTITY_TOKEN_FILE")) {
    auto role = NonEmpty(env, "AWS_ROLE_ARN");
    // A token file without a role is an error and not a reason to try the next source, which could
    // quietly run the program under another identity.
    if (!role) {
      return base::Fail(
          base::Error::New("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not"));
    }
    WebIdentityRoleOptions opts;
    opts.RoleSessionName = env("AWS_ROLE_SESSION_NAME").value_or("");
    return NewWebIdentityRoleProvider(b.Sts(nullptr), *role, *token_file, std::move(opts));
  }
  std::set<std::string> seen;
  auto from_profile = b.Profile(cfg.Profile, seen, /*as_source=*/false);
  // An error in the profile, such as a cycle or a bad duration, ends the load. Only a null result,
  // for a profile that is absent or names no credentials, leads on to the container or instance
  // endpoint.
  if (!from_profile) return base::Fail(from_profile.error());
  if (*from_profile) return *from_profile;
  return b.Remote();
}

}  // namespace platform::aws
