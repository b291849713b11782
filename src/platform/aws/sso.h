// AWS IAM Identity Center portal: the role credentials of a signed-in user,
// and the credentials provider of SSO profiles built on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/aws/config.h"
#include "platform/aws/credentials.h"
#include "platform/aws/ssooidc.h"

namespace platform::aws {

namespace sso {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "SSO";

struct RoleCredentials {
  std::string AccessKeyId{};
  std::string SecretAccessKey{};
  std::string SessionToken{};
  // Milliseconds since the epoch on the wire.
  std::optional<WallClock::time_point> Expiration{};
};

struct GetRoleCredentialsInput {
  std::string RoleName{};
  std::string AccountId{};
  std::string AccessToken{};
};

struct GetRoleCredentialsOutput {
  sso::RoleCredentials RoleCredentials{};
};

}  // namespace sso

class SSOAPI {
 public:
  virtual ~SSOAPI() = default;
  // Sent unsigned, with the access token in the x-amz-sso_bearer_token header.
  virtual base::Result<sso::GetRoleCredentialsOutput> GetRoleCredentials(
      const base::Context& ctx, const sso::GetRoleCredentialsInput& in) = 0;
};

// `cfg.Region` must be the sso_region of the profile or session.
std::unique_ptr<SSOAPI> NewSSOClient(const Config& cfg);

struct SSOCredentialsOptions {
  std::string AccountID{};
  std::string RoleName{};
  // For error texts, as in SSOTokenProviderOptions.
  std::string SessionLabel{};
  std::string LoginCommand{};
};

// Exchanges the cached SSO access token for the role's credentials on every
// retrieval; wrap it in a CredentialsCache.
CredentialsProviderPtr NewSSOCredentialsProvider(std::unique_ptr<SSOAPI> client,
                                                 std::unique_ptr<SSOTokenProvider> token,
                                                 SSOCredentialsOptions options);

}  // namespace platform::aws
