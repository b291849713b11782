// AWS IAM Identity Center OIDC: renewing the access token that `aws sso
// login` left in the SSO token cache, and the token provider built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/aws/config.h"
#include "platform/aws/credentials.h"

namespace platform::aws {

namespace ssooidc {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "SSO OIDC";

struct CreateTokenInput {
  std::string ClientId{};
  std::string ClientSecret{};
  std::string GrantType{};
  std::optional<std::string> RefreshToken{};
};

struct CreateTokenOutput {
  std::string AccessToken{};
  std::string TokenType{};
  int32_t ExpiresIn = 0;
  std::optional<std::string> RefreshToken{};
};

}  // namespace ssooidc

class SSOOIDCAPI {
 public:
  virtual ~SSOOIDCAPI() = default;
  // Sent unsigned: the client secret and the refresh token are the proof.
  virtual base::Result<ssooidc::CreateTokenOutput> CreateToken(
      const base::Context& ctx, const ssooidc::CreateTokenInput& in) = 0;
};

// `cfg.Region` must be the sso_region of the session.
std::unique_ptr<SSOOIDCAPI> NewSSOOIDCClient(const Config& cfg);

// The file of the SSO token cache that holds the token of an sso-session
// (by its name) or of a legacy profile (by its start URL):
// <home>/.aws/sso/cache/<sha1 hex of the key>.json.
std::string SSOTokenCachePath(const std::string& home_dir, std::string_view key);

struct SSOToken {
  std::string AccessToken{};
  WallClock::time_point Expires{};
};

struct SSOTokenProviderOptions {
  // The cache file to read (and to write a renewed token back to).
  std::string CacheFile{};
  // For error texts: what the session is called ("sso-session \"corp\"") and
  // the command that signs in again ("aws sso login --sso-session corp").
  std::string SessionLabel{};
  std::string LoginCommand{};
  // Renew the token through CreateToken when it is within RefreshWindow of
  // its expiry and the cache holds a refresh token; never when false (the
  // legacy sso_start_url form, which the SDKs never renew).
  bool Refresh = true;
  std::chrono::seconds RefreshWindow{15 * 60};
  // After a renewal attempt, the next one waits this long (a minute, as
  // botocore's token refresher); an unexpired token is used meanwhile.
  std::chrono::seconds RetryInterval{60};
  std::function<WallClock::time_point()> Now = [] { return WallClock::now(); };
  // Told when a renewed token cannot be written back; nothing when empty.
  std::shared_ptr<WarningObserver> Warnings{};
};

class SSOTokenProvider {
 public:
  virtual ~SSOTokenProvider() = default;
  virtual base::Result<SSOToken> Token(const base::Context& ctx) = 0;
};

// The token of the SSO token cache, whose file is read on every call. A
// renewed token is kept in memory as well as written back, and used for as
// long as the file stays as this provider last saw it: also when writing it
// back failed, since the refresh token in the file is spent by then. A file
// that changed on disk meanwhile (a concurrent `aws sso login`) wins: it is
// never overwritten with a renewal of the token it replaced, and its own
// token is used from then on. `client` may be null when options.Refresh is
// false.
std::unique_ptr<SSOTokenProvider> NewSSOTokenProvider(std::unique_ptr<SSOOIDCAPI> client,
                                                      SSOTokenProviderOptions options);

}  // namespace platform::aws
