// AWS STS: role assumption, and the credentials providers built on it.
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

namespace sts {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "STS";

struct Credentials {
  std::string AccessKeyId{};
  std::string SecretAccessKey{};
  std::string SessionToken{};
  std::optional<WallClock::time_point> Expiration{};
};

struct AssumedRoleUser {
  std::string Arn{};
  std::string AssumedRoleId{};
};

struct AssumeRoleInput {
  std::string RoleArn{};
  std::string RoleSessionName{};
  std::optional<int32_t> DurationSeconds{};
  std::optional<std::string> ExternalId{};
  std::optional<std::string> Policy{};
  std::optional<std::string> SerialNumber{};
  std::optional<std::string> TokenCode{};
  std::optional<std::string> SourceIdentity{};
};

struct AssumeRoleOutput {
  sts::Credentials Credentials{};
  sts::AssumedRoleUser AssumedRoleUser{};
  std::optional<int32_t> PackedPolicySize{};
  std::string SourceIdentity{};
};

struct AssumeRoleWithWebIdentityInput {
  std::string RoleArn{};
  std::string RoleSessionName{};
  std::string WebIdentityToken{};
  std::optional<int32_t> DurationSeconds{};
  std::optional<std::string> ProviderId{};
  std::optional<std::string> Policy{};
};

struct AssumeRoleWithWebIdentityOutput {
  sts::Credentials Credentials{};
  sts::AssumedRoleUser AssumedRoleUser{};
  std::string SubjectFromWebIdentityToken{};
  std::string Provider{};
  std::string Audience{};
};

}  // namespace sts

class STSAPI {
 public:
  virtual ~STSAPI() = default;
  virtual base::Result<sts::AssumeRoleOutput> AssumeRole(const base::Context& ctx,
                                                         const sts::AssumeRoleInput& in) = 0;
  // Sent unsigned: the web identity token is the proof.
  virtual base::Result<sts::AssumeRoleWithWebIdentityOutput> AssumeRoleWithWebIdentity(
      const base::Context& ctx, const sts::AssumeRoleWithWebIdentityInput& in) = 0;
};

std::shared_ptr<STSAPI> NewSTSClient(const Config& cfg);

struct AssumeRoleOptions {
  // Made up from kRoleSessionNamePrefix and the time in nanoseconds, fixed
  // on first use, when empty.
  std::string RoleSessionName{};
  // 900 seconds (15 minutes) unless set.
  std::chrono::seconds Duration{900};
  std::optional<std::string> ExternalId{};
  std::optional<std::string> SourceIdentity{};
  std::function<WallClock::time_point()> Now = [] { return WallClock::now(); };
};

// Assumes `role_arn` with the credentials of `client`'s configuration on every
// retrieval; wrap it in a CredentialsCache.
CredentialsProviderPtr NewAssumeRoleProvider(std::shared_ptr<STSAPI> client, std::string role_arn,
                                             AssumeRoleOptions options = {});

struct WebIdentityRoleOptions {
  // AWS_ROLE_SESSION_NAME, or made up like the assume-role session name.
  std::string RoleSessionName{};
  std::optional<std::chrono::seconds> Duration{};
};

// Reads the token file anew on every retrieval.
CredentialsProviderPtr NewWebIdentityRoleProvider(std::shared_ptr<STSAPI> client,
                                                  std::string role_arn, std::string token_file,
                                                  WebIdentityRoleOptions options = {});

}  // namespace platform::aws
