// The providers of the default credentials chain: environment keys, profiles
// of the shared files (static keys, roles, processes, web identity), the
// container credentials endpoint and the EC2 instance metadata service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "platform/aws/credentials.h"
#include "platform/aws/http.h"
#include "platform/aws/shared_config.h"

namespace platform::aws {

struct Config;

// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or
// AWS_SECRET_KEY), AWS_SESSION_TOKEN.
CredentialsProviderPtr NewEnvCredentialsProvider(base::LookupEnvFunc env);

struct ContainerCredentialsOptions {
  // Full URL; from AWS_CONTAINER_CREDENTIALS_FULL_URI or
  // http://169.254.170.2 + AWS_CONTAINER_CREDENTIALS_RELATIVE_URI.
  std::string Endpoint{};
  // Value of the Authorization header, read anew on every retrieval from the
  // file when one is named (AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE).
  std::string AuthorizationToken{};
  std::string AuthorizationTokenFile{};
  std::chrono::milliseconds Timeout{2000};
};
CredentialsProviderPtr NewContainerCredentialsProvider(std::shared_ptr<HttpClient> http,
                                                       ContainerCredentialsOptions options);

struct ImdsOptions {
  // Base URL of the metadata service.
  std::string Endpoint = "http://169.254.169.254";
  std::chrono::milliseconds Timeout{1000};
  int TokenTTLSeconds = 21600;
};
CredentialsProviderPtr NewImdsCredentialsProvider(std::shared_ptr<HttpClient> http,
                                                  ImdsOptions options);

struct ProcessCredentialsOptions {
  std::chrono::milliseconds Timeout{60000};
};
// Runs `command` through /bin/sh and reads the JSON document it prints.
CredentialsProviderPtr NewProcessCredentialsProvider(std::string command,
                                                     ProcessCredentialsOptions options = {});

// Reads the JSON document a credential process printed: "Version" 1, the
// keys, and optionally "SessionToken" and "Expiration". Failures read
// "credential process failed, ...".
base::Result<Credentials> ParseProcessCredentials(std::string_view output);

// Builds the chain for a loaded configuration (whose Credentials is not used):
// environment keys, web identity from the environment, the profile's own
// sources, then container or instance credentials. `env` is the environment
// the configuration was loaded from.
base::Result<CredentialsProviderPtr> NewDefaultCredentialsChain(const Config& cfg,
                                                                const base::LookupEnvFunc& env);

// The fixed prefix of the role session names our client makes up.
inline constexpr std::string_view kRoleSessionNamePrefix = "nimbrel-aws-sdk-";

}  // namespace platform::aws
