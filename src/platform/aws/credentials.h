// AWS credentials and the providers that produce them, with the cache that
// every client's provider is wrapped in: one retrieval at a time, reused until
// shortly before the credentials expire.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cond_var.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/aws/metrics.h"

namespace platform::aws {

using WallClock = std::chrono::system_clock;

struct Credentials {
  std::string AccessKeyID{};
  std::string SecretAccessKey{};
  std::string SessionToken{};
  // Absent for credentials that never expire.
  std::optional<WallClock::time_point> Expires{};
  // Which provider produced them (for diagnostics; never secret).
  std::string Source{};

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual base::Result<Credentials> Retrieve(const base::Context& ctx) = 0;
};

using CredentialsProviderPtr = std::shared_ptr<CredentialsProvider>;

struct CredentialsCacheOptions {
  // Credentials are refreshed this long before they expire.
  std::chrono::seconds ExpiryWindow{60};
  std::function<WallClock::time_point()> Now = [] { return WallClock::now(); };
  // Where retrievals are counted; the process-wide families when empty.
  std::shared_ptr<ClientMetrics> Metrics{};
};

// Wraps a provider: the first caller retrieves, concurrent callers wait for
// that result (each for no longer than its own context allows), and the
// credentials are reused until they are about to expire.
class CredentialsCache : public CredentialsProvider {
 public:
  explicit CredentialsCache(CredentialsProviderPtr provider, CredentialsCacheOptions options = {});
  base::Result<Credentials> Retrieve(const base::Context& ctx) override;
  // Drops the cached credentials so that the next call retrieves anew.
  void Invalidate();

 private:
  bool FreshLocked() const;

  CredentialsProviderPtr provider_;
  CredentialsCacheOptions options_;
  std::mutex mu_;
  base::CondVar cv_;
  std::optional<Credentials> cached_;
  bool retrieving_ = false;
  uint64_t generation_ = 0;
  base::Error last_error_;
  bool last_error_from_cancel_ = false;
};

std::shared_ptr<CredentialsCache> NewCredentialsCache(CredentialsProviderPtr provider,
                                                      CredentialsCacheOptions options = {});

// Fixed keys; an error when the key ID or the secret is empty.
CredentialsProviderPtr NewStaticCredentialsProvider(std::string access_key_id,
                                                    std::string secret_access_key,
                                                    std::string session_token = "",
                                                    std::string source = "StaticCredentials");

// Errors of credential retrieval carry this payload, so callers can tell them
// from errors of the operation itself.
struct CredentialsError {};

}  // namespace platform::aws
