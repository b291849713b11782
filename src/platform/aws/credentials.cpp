#include "platform/aws/credentials.h"

#include "base/format.h"

namespace platform::aws {

CredentialsCache::CredentialsCache(CredentialsProviderPtr provider, CredentialsCacheOptions options)
    : provider_(std::move(provider)), options_(std::move(options)) {}

bool CredentialsCache::FreshLocked() const {
  if (!cached_) return false;
  if (!cached_->Expires) return true;
  return options_.Now() + options_.ExpiryWindow < *cached_->Expires;
}

void CredentialsCache::Invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

base::Result<Credentials> CredentialsCache::Retrieve(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): only a cached value is fresh
    if (FreshLocked()) return *cached_;
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!retrieving_) break;
    // Another caller is retrieving: wait for its outcome, or for our own
    // context to end.
    uint64_t gen = generation_;
    lock.unlock();
    {
      // Registered without the lock held: the callback may run at once on
      // this thread and takes the lock itself.
      base::DoneRegistration reg = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      lock.lock();
      cv_.wait(lock, [&] { return generation_ != gen || ctx.Done(); });
      lock.unlock();
    }
    lock.lock();
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (generation_ != gen && !retrieving_ && !FreshLocked() && last_error_ &&
        !last_error_from_cancel_) {
      // The retrieval we waited for failed for a reason of its own: share it
      // rather than hammer the source again at once.
      return base::Fail(last_error_);
    }
  }

  retrieving_ = true;
  lock.unlock();
  auto got = provider_->Retrieve(ctx);
  ClientMetrics& metrics = options_.Metrics ? *options_.Metrics : ProcessClientMetrics();
  metrics.CountCredentialRefresh(got ? "success" : ctx.Done() ? "canceled" : "error");
  lock.lock();
  retrieving_ = false;
  ++generation_;
  if (got) {
    cached_ = *got;
    last_error_ = {};
    last_error_from_cancel_ = false;
  } else {
    // A retrieval cut short by its caller's context says nothing about the
    // source; waiters with live contexts then try themselves.
    last_error_from_cancel_ = ctx.Done();
    last_error_ = base::Errorf("failed to refresh cached credentials, %w", got.error());
  }
  cv_.notify_all();
  if (!got) return base::Fail(last_error_);
  return *got;
}

std::shared_ptr<CredentialsCache> NewCredentialsCache(CredentialsProviderPtr provider,
                                                      CredentialsCacheOptions options) {
  return std::make_shared<CredentialsCache>(std::move(provider), std::move(options));
}

namespace {

class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : creds_(std::move(c)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override {
    if (!creds_.HasKeys()) {
      return base::Fail(base::Error::New("static credentials are empty"));
    }
    return creds_;
  }

 private:
  Credentials creds_;
};

}  // namespace

CredentialsProviderPtr NewStaticCredentialsProvider(std::string access_key_id,
                                                    std::string secret_access_key,
                                                    std::string session_token, std::string source) {
  return std::make_shared<StaticProvider>(
      Credentials{.AccessKeyID = std::move(access_key_id),
                  .SecretAccessKey = std::move(secret_access_key),
                  .SessionToken = std::move(session_token),
                  .Expires = std::nullopt,
                  .Source = std::move(source)});
}

}  // namespace platform::aws
