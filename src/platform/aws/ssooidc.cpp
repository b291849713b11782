#include "platform/aws/ssooidc.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/format.h"
#include "base/scoped_path.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "platform/aws/client.h"
#include "platform/aws/errors.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = ssooidc::kServiceID,
    .EndpointPrefix = "oidc",
    .SigningName = "sso-oauth",
    .Wire = Protocol::kRestJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "",
    .APIVersion = "2019-06-10",
};

class SSOOIDCClient : public SSOOIDCAPI {
 public:
  explicit SSOOIDCClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<ssooidc::CreateTokenOutput> CreateToken(
      const base::Context& ctx, const ssooidc::CreateTokenInput& in) override {
    wire::Json body = wire::Json::object();
    body["clientId"] = in.ClientId;
    body["clientSecret"] = in.ClientSecret;
    body["grantType"] = in.GrantType;
    if (in.RefreshToken) body["refreshToken"] = *in.RefreshToken;
    OperationRequest op{
        .Name = "CreateToken", .Path = "/token", .Body = body.dump(), .Anonymous = true};
    return wire::CallJson(client_, ctx, op, [](const wire::Json& doc) {
      return ssooidc::CreateTokenOutput{.AccessToken = wire::Str(doc, "accessToken"),
                                        .TokenType = wire::Str(doc, "tokenType"),
                                        .ExpiresIn = wire::Int(doc, "expiresIn"),
                                        .RefreshToken = wire::OptStr(doc, "refreshToken")};
    });
  }

 private:
  ServiceClient client_;
};

std::string Sha1Hex(std::string_view s) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The cache's timestamps: RFC 3339 as the CLI v2 writes them
// ("2024-05-01T12:00:00Z"), and the "...UTC" form of older writers.
std::optional<WallClock::time_point> ParseCacheTime(std::string text) {
  text = std::string(base::TrimSpace(text));
  if (base::HasSuffix(text, "UTC")) text = text.substr(0, text.size() - 3) + "Z";
  return wire::ParseIso8601(text);
}

std::string FormatCacheTime(WallClock::time_point t) {
  std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Replaces `path` with `text` so that readers see the old or the new file,
// never a part: a private temporary file beside it, renamed over it.
base::Error WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmpl = path + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkstemp(tmpl.data()));
  if (!fd) return base::Errorf("cannot create %s: %s", tmpl, std::strerror(errno));
  base::ScopedPath temporary(tmpl);  // removed unless renamed into place
  base::Error err;
  // The file keeps its owner and group: a cache that an operator's tool or
  // an administrator placed stays readable to its owner after a renewal. A
  // replacement that cannot have them is not written.
  struct stat old {};
  struct stat fresh {};
  if (::stat(path.c_str(), &old) == 0 && ::fstat(fd.Get(), &fresh) == 0 &&
      (old.st_uid != fresh.st_uid || old.st_gid != fresh.st_gid) &&
      ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
    err = base::Errorf("chown %s to %d:%d: %s", tmpl, old.st_uid, old.st_gid, std::strerror(errno));
  }
  if (!err && ::fchmod(fd.Get(), 0600) != 0) {
    err = base::Errorf("chmod %s: %s", tmpl, std::strerror(errno));
  }
  size_t done = 0;
  while (!err && done < text.size()) {
    ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errorf("write %s: %s", tmpl, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd.Get()) != 0) {
    err = base::Errorf("sync %s: %s", tmpl, std::strerror(errno));
  }
  fd.Reset();
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    err = base::Errorf("rename %s: %s", tmpl, std::strerror(errno));
  }
  if (!err) temporary.Release();
  return err;
}

// What a token cache file may hold: `aws sso login` writes a few hundred
// bytes, one object of strings.
constexpr size_t kMaxCacheFileBytes = size_t{1} << 20;
constexpr int kMaxCacheDepth = 64;

struct CacheFile {
  enum State { kRead, kMissing, kTooLarge } state = kMissing;
  std::string text;  // when read

  bool operator==(const CacheFile&) const = default;
};

// The file's bytes, read no further than the bound.
CacheFile ReadCacheFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  CacheFile file{.state = CacheFile::kRead};
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};  // a directory, an unreadable file: as if missing
    if (n == 0) return file;
    if (file.text.size() + static_cast<size_t>(n) > kMaxCacheFileBytes) {
      return {.state = CacheFile::kTooLarge};
    }
    file.text.append(buf, static_cast<size_t>(n));
  }
}

// How deep arrays and objects nest in `text`, brackets inside strings left
// out. The parser keeps its own stack, but copying and writing a document
// recurse once per level.
int NestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

class CachedTokenProvider : public SSOTokenProvider {
 public:
  CachedTokenProvider(std::unique_ptr<SSOOIDCAPI> client, SSOTokenProviderOptions opts)
      : client_(std::move(client)), opts_(std::move(opts)) {}

  base::Result<SSOToken> Token(const base::Context& ctx) override {
    const CacheFile file = ReadCacheFile(opts_.CacheFile);
    if (file.state == CacheFile::kMissing) {
      return base::Fail(base::Errorf("no cached SSO token for %s (%s): run \"%s\" to sign in",
                                     opts_.SessionLabel, opts_.CacheFile, opts_.LoginCommand));
    }
    if (file.state == CacheFile::kTooLarge) {
      return base::Fail(base::Errorf(
          "the SSO token cache file %s is larger than 1 MiB: run \"%s\" to sign in again",
          opts_.CacheFile, opts_.LoginCommand));
    }
    const std::string* text = &file.text;
    std::optional<CacheEntry> cached;
    {
      // Our renewal stands while the file is as we left it; a file changed
      // since (a sign-in, a logout) wins.
      std::lock_guard lock(mu_);
      if (renewed_ && renewed_->file == *text) cached = renewed_->entry;
      if (!cached) renewed_.reset();
    }
    if (!cached) {
      auto parsed = Parse(*text);
      if (!parsed) return base::Fail(parsed.error());
      cached = std::move(*parsed);
    }
    const wire::Json& doc = cached->doc;
    SSOToken token = cached->token;
    const WallClock::time_point now = opts_.Now();
    if (now + opts_.RefreshWindow < token.Expires) return token;

    const bool expired = now >= token.Expires;
    const bool refreshable = opts_.Refresh && client_ && !wire::Str(doc, "refreshToken").empty() &&
                             !wire::Str(doc, "clientId").empty() &&
                             !wire::Str(doc, "clientSecret").empty();
    if (!refreshable) {
      if (!expired) return token;
      return base::Fail(base::Errorf(
          "the SSO session of %s expired at %s and cannot be renewed (%s): run \"%s\" to sign "
          "in again",
          opts_.SessionLabel, FormatCacheTime(token.Expires),
          opts_.Refresh ? "the token cache holds no refresh token"
                        : "a profile with sso_start_url and no sso_session is never renewed",
          opts_.LoginCommand));
    }
    if (auto reg = wire::OptStr(doc, "registrationExpiresAt"); reg && !reg->empty()) {
      auto reg_expires = ParseCacheTime(*reg);
      if (reg_expires && now >= *reg_expires) {
        if (!expired) return token;
        return base::Fail(
            base::Errorf("the SSO session of %s expired at %s and cannot be renewed (its client "
                         "registration expired at %s): run \"%s\" to sign in again",
                         opts_.SessionLabel, FormatCacheTime(token.Expires),
                         FormatCacheTime(*reg_expires), opts_.LoginCommand));
      }
    }
    {
      // A renewal that failed a moment ago is not repeated on every call
      // while the old token still works.
      std::lock_guard lock(mu_);
      if (!expired && last_attempt_ && now < *last_attempt_ + opts_.RetryInterval) return token;
      last_attempt_ = now;
    }
    auto renewed = Renew(ctx, doc, now, *text);
    if (renewed) return renewed;
    if (!expired) return token;
    return base::Fail(base::Errorf(
        "the SSO session of %s expired at %s and renewing it failed: %s; run \"%s\" to sign in "
        "again",
        opts_.SessionLabel, FormatCacheTime(token.Expires), renewed.error().Message(),
        opts_.LoginCommand));
  }

 private:
  // The cache file's members and the token they hold.
  struct CacheEntry {
    wire::Json doc;
    SSOToken token;
  };
  // A renewed token, and the file's bytes while it stands.
  struct Renewal {
    std::string file;
    CacheEntry entry;
  };

  base::Result<CacheEntry> Parse(const std::string& text) const {
    if (NestingDepth(text) > kMaxCacheDepth) {
      return base::Fail(base::Errorf(
          "the SSO token cache file %s nests deeper than %d levels: run \"%s\" to sign in again",
          opts_.CacheFile, kMaxCacheDepth, opts_.LoginCommand));
    }
    auto doc = wire::ParseJsonObject(text);
    if (!doc) {
      // The parser's text may quote the file, which holds secrets.
      return base::Fail(base::Errorf(
          "the SSO token cache file %s is not a JSON object: run \"%s\" to sign in again",
          opts_.CacheFile, opts_.LoginCommand));
    }
    if (wire::Str(*doc, "accessToken").empty() || wire::Str(*doc, "expiresAt").empty()) {
      return base::Fail(base::Errorf(
          "the SSO token cache file %s has no accessToken or expiresAt: run \"%s\" to sign in "
          "again",
          opts_.CacheFile, opts_.LoginCommand));
    }
    auto expires = ParseCacheTime(wire::Str(*doc, "expiresAt"));
    if (!expires) {
      return base::Fail(base::Errorf("the SSO token cache file %s has an invalid expiresAt %q",
                                     opts_.CacheFile, wire::Str(*doc, "expiresAt")));
    }
    SSOToken token{.AccessToken = wire::Str(*doc, "accessToken"), .Expires = *expires};
    return CacheEntry{.doc = std::move(*doc), .token = std::move(token)};
  }

  // Renews the token of `doc`, which came from (or stands for) the file's
  // bytes `seen`, and writes it back unless the file changed meanwhile.
  base::Result<SSOToken> Renew(const base::Context& ctx, wire::Json doc, WallClock::time_point now,
                               const std::string& seen) {
    const std::string refresh_token = wire::Str(doc, "refreshToken");
    const std::string client_secret = wire::Str(doc, "clientSecret");
    ssooidc::CreateTokenInput in{.ClientId = wire::Str(doc, "clientId"),
                                 .ClientSecret = client_secret,
                                 .GrantType = "refresh_token",
                                 .RefreshToken = refresh_token};
    auto out = client_->CreateToken(ctx, in);
    if (!out || out->AccessToken.empty() || out->ExpiresIn <= 0) {
      std::string text =
          out ? "CreateToken answered without an access token or lifetime" : out.error().Message();
      RedactSecret(text, refresh_token);
      RedactSecret(text, client_secret);
      return base::Fail(base::Error::New(text));
    }
    SSOToken token{.AccessToken = out->AccessToken,
                   .Expires = now + std::chrono::seconds(out->ExpiresIn)};
    // The other members (client registration, start URL, region and any the
    // writer added) stay as they were.
    doc["accessToken"] = token.AccessToken;
    doc["expiresAt"] = FormatCacheTime(token.Expires);
    if (const auto& refresh = out->RefreshToken; refresh && !refresh->empty()) {
      doc["refreshToken"] = *refresh;
    }
    std::string text = doc.dump();
    // A sign-in (or sign-out) while CreateToken ran wins: its file stays,
    // and the next call reads it. This call still has a good token.
    // Between this check and the rename another writer can still slip in;
    // the CLI takes no lock that could close that gap.
    if (ReadCacheFile(opts_.CacheFile) != CacheFile{.state = CacheFile::kRead, .text = seen}) {
      std::lock_guard lock(mu_);
      renewed_.reset();
      return token;
    }
    base::Error written = WriteFileAtomically(opts_.CacheFile, text);
    // Kept either way: the refresh token in the file is spent now, so when
    // the file could not be written the next renewal needs ours.
    Renewal renewal{.file = std::move(text), .entry = {.doc = std::move(doc), .token = token}};
    if (written) renewal.file = seen;
    {
      std::lock_guard lock(mu_);
      renewed_ = std::move(renewal);
    }
    if (written && opts_.Warnings) {
      opts_.Warnings->OnTokenCacheWriteFailed(opts_.SessionLabel, opts_.CacheFile,
                                              written.Message());
    }
    return token;
  }

  std::unique_ptr<SSOOIDCAPI> client_;
  SSOTokenProviderOptions opts_;
  std::mutex mu_;
  std::optional<WallClock::time_point> last_attempt_;
  std::optional<Renewal> renewed_;
};

}  // namespace

std::unique_ptr<SSOOIDCAPI> NewSSOOIDCClient(const Config& cfg) {
  return std::make_unique<SSOOIDCClient>(cfg);
}

std::string SSOTokenCachePath(const std::string& home_dir, std::string_view key) {
  return home_dir + "/.aws/sso/cache/" + Sha1Hex(key) + ".json";
}

std::unique_ptr<SSOTokenProvider> NewSSOTokenProvider(std::unique_ptr<SSOOIDCAPI> client,
                                                      SSOTokenProviderOptions options) {
  return std::make_unique<CachedTokenProvider>(std::move(client), std::move(options));
}

}  // namespace platform::aws
