#include "platform/aws/client.h"

#include <array>

#include "base/core_hooks.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/aws/endpoint_resolution.h"
#include "platform/aws/errors.h"
#include "platform/aws/sigv4.h"

namespace platform::aws {

namespace {

constexpr std::string_view kUserAgent = "nimbrel-aws-sdk/1.0";

// The throttling codes, then two codes of transient failures.
constexpr size_t kThrottlingCount = 14;
constexpr std::array<std::string_view, 16> kRetryableCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
    "RequestTimeout",
    "RequestTimeoutException",
};

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(k);
    out.push_back('=');
    out += UriEncode(v);
  }
  return out;
}

base::Error CanceledCause(const base::Context& ctx) {
  base::Error cause = ctx.Err();
  if (!cause) cause = base::Canceled();
  return base::Error::Wrap("canceled, " + cause.Message(), cause);
}

void ScrubOne(std::string& text, const std::string& secret) {
  if (secret.size() < 4) return;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "[redacted]");
    pos += 10;
  }
}

}  // namespace

void ServiceClient::Scrub(std::string& text, const Secrets& secrets) {
  ScrubOne(text, secrets.access_key_id);
  ScrubOne(text, secrets.secret_key);
  ScrubOne(text, secrets.session_token);
  ScrubOne(text, secrets.signature);
}

bool IsRetryableResponse(int status, std::string_view code) {
  for (std::string_view c : kRetryableCodes) {
    if (c == code) return true;
  }
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool IsThrottlingResponse(int status, std::string_view code) {
  if (status == 429) return true;
  for (size_t i = 0; i < kThrottlingCount; ++i) {
    if (kRetryableCodes[i] == code) return true;
  }
  return false;
}

ServiceClient::ServiceClient(Config cfg, const ServiceInfo& service)
    : cfg_(std::move(cfg)),
      service_(service),
      endpoint_(ResolveEndpoint(cfg_, service_)),
      metrics_(cfg_.Metrics ? cfg_.Metrics.get() : &ProcessClientMetrics()),
      offset_(cfg_.TimeOffset ? cfg_.TimeOffset : std::make_shared<ClockOffset>()),
      quota_(cfg_.Quotas ? cfg_.Quotas->For(service_.ServiceID, cfg_.Region)
                         : std::make_shared<RetryQuota>()) {
  if (!cfg_.HTTPClient) cfg_.HTTPClient = SharedHttpClient();
  if (cfg_.Retry.Mode == RetryMode::kAdaptive) {
    limiter_ = cfg_.RateLimiters
                   ? cfg_.RateLimiters->For(service_.ServiceID, cfg_.Region, cfg_.RateLimitScope)
                   : std::make_shared<AdaptiveRateLimiter>();
  }
}

base::Error ServiceClient::DeserializationError(std::string_view operation,
                                                const HttpResponse& resp,
                                                std::string_view detail) const {
  std::string request_id = resp.Header("x-amzn-requestid");
  if (request_id.empty()) request_id = resp.Header("x-amz-request-id");
  base::Error cause = base::Errorf(
      "https response error StatusCode: %d, RequestID: %s, deserialization failed, failed to "
      "decode response body, %s",
      resp.status, request_id, detail);
  return NewOperationError(service_.ServiceID, operation, cause);
}

base::Result<HttpResponse> ServiceClient::Attempt(const base::Context& ctx,
                                                  const OperationRequest& op,
                                                  const ResolvedEndpoint& ep,
                                                  Secrets& secrets) const {
  HttpRequest req;
  req.method = op.Method;
  std::string base_url = ep.URL;
  if (!ep.Overridden && !op.HostPrefix.empty()) {
    size_t host = base_url.find("://") + 3;
    base_url.insert(host, op.HostPrefix);
  }
  req.url = base_url + (op.Path.empty() ? "/" : op.Path);
  if (!op.Query.empty()) req.url += "?" + EncodeForm(op.Query);
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  req.ca_bundle = cfg_.CABundle;

  switch (service_.Wire) {
    case Protocol::kJson:
      req.method = "POST";
      req.headers.emplace_back("Content-Type",
                               "application/x-amz-json-" + std::string(service_.JsonVersion));
      req.headers.emplace_back("X-Amz-Target", std::string(service_.TargetPrefix) + "." + op.Name);
      req.body = op.Body.empty() ? "{}" : op.Body;
      break;
    case Protocol::kRestJson:
      if (!op.Body.empty()) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = op.Body;
      }
      break;
    case Protocol::kQuery: {
      req.method = "POST";
      std::vector<std::pair<std::string, std::string>> params;
      params.emplace_back("Action", op.Name);
      params.emplace_back("Version", std::string(service_.APIVersion));
      params.insert(params.end(), op.Params.begin(), op.Params.end());
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
      req.body = EncodeForm(params);
      break;
    }
  }

  if (!op.Anonymous) {
    if (!cfg_.Credentials) {
      return base::Fail(base::Error::WithPayload(
          CredentialsError{}, "get identity: get credentials: no credentials provider configured"));
    }
    auto creds = cfg_.Credentials->Retrieve(ctx);
    if (!creds) {
      if (ctx.Done()) return base::Fail(CanceledCause(ctx));
      return base::Fail(base::Error::WithPayload(
          CredentialsError{}, "get identity: get credentials: " + creds.error().Message(),
          creds.error()));
    }
    SigningDetails d =
        SignRequest(req, *creds, ep.SigningRegion, ep.SigningName, cfg_.Now() + offset_->Get());
    secrets = {creds->AccessKeyID, creds->SecretAccessKey, creds->SessionToken, d.signature};
  }
  return cfg_.HTTPClient->Do(ctx, req);
}

base::Result<HttpResponse> ServiceClient::Invoke(const base::Context& ctx,
                                                 const OperationRequest& op) const {
  using SteadyClock = std::chrono::steady_clock;
  const ClientMetrics::OperationSeries& series = metrics_->Operation(service_.ServiceID, op.Name);
  const SteadyClock::time_point call_start = SteadyClock::now();
  // Every way out of the call goes through here: the outcome is counted once.
  auto finish = [&](std::string_view outcome) {
    series.duration->Observe(
        std::chrono::duration<double>(SteadyClock::now() - call_start).count());
    if (outcome == kOutcomeSuccess) {
      series.succeeded->Inc();
      return;
    }
    metrics_->CountRequest(service_.ServiceID, op.Name, outcome);
    if (op.Name == "AssumeRole" && service_.ServiceID == "STS") {
      metrics_->CountAssumeRoleFailure(outcome);
    }
  };
  auto fail = [&](std::string_view outcome, base::Error cause) {
    finish(outcome);
    return base::Fail(NewOperationError(service_.ServiceID, op.Name, std::move(cause)));
  };
  const base::Result<ResolvedEndpoint>& ep = endpoint_;
  if (!ep) return fail(kOutcomeEndpoint, base::Errorf("resolve endpoint: %w", ep.error()));

  std::string span_name;
  if (base::SpansWanted()) span_name = std::string(service_.ServiceID) + "." + op.Name;
  base::Span span(span_name, "aws");
  CallObserver* observer = cfg_.Observer.get();
  const int max_attempts = std::max(1, cfg_.Retry.MaxAttempts);
  // `tries` counts against max_attempts; `attempt` numbers every exchange,
  // the one retry for a skewed clock included.
  bool skew_corrected = false;
  int retry_cost = 0;
  for (int tries = 1, attempt = 1;; ++tries, ++attempt) {
    if (ctx.Done()) return fail(kOutcomeCanceled, CanceledCause(ctx));
    if (limiter_) {
      if (limiter_->Acquire(ctx)) return fail(kOutcomeCanceled, CanceledCause(ctx));
    }
    const SteadyClock::time_point attempt_start = SteadyClock::now();
    Secrets secrets;
    auto resp = Attempt(ctx, op, *ep, secrets);

    AttemptRecord record{.service = service_.ServiceID,
                         .operation = op.Name,
                         .region = cfg_.Region,
                         .attempt = attempt};
    auto observe = [&] {
      if (observer == nullptr) return;
      record.duration = SteadyClock::now() - attempt_start;
      observer->OnAttempt(record);
    };

    if (!resp) {
      const base::Error& err = resp.error();
      if (ctx.Done()) {
        record.outcome = kOutcomeCanceled;
        observe();
        return fail(kOutcomeCanceled, CanceledCause(ctx));
      }
      if (base::As<CredentialsError>(err) != nullptr) {
        record.outcome = kOutcomeCredentials;
        observe();
        return fail(kOutcomeCredentials, err);
      }
      record.outcome = kOutcomeNetwork;
      observe();
      const TransportFailure* tf = base::As<TransportFailure>(err);
      bool retryable = tf == nullptr || tf->retryable;
      retry_cost = RetryQuota::kNoAnswerRetryCost;
      if (!retryable || tries >= max_attempts || !quota_->Acquire(retry_cost)) {
        return fail(kOutcomeNetwork,
                    base::Errorf("https response error StatusCode: 0, RequestID: , request send "
                                 "failed, %w",
                                 err));
      }
    } else if (resp->status >= 200 && resp->status < 300) {
      if (observer != nullptr) {
        record.status = resp->status;
        record.outcome = kOutcomeSuccess;
        std::string request_id = resp->Header("x-amzn-requestid");
        if (request_id.empty()) request_id = resp->Header("x-amz-request-id");
        record.request_id = request_id;
        observe();
      }
      if (limiter_) limiter_->Update(false);
      quota_->Release(attempt > 1 ? retry_cost : 0);
      finish(kOutcomeSuccess);
      return std::move(*resp);
    } else {
      ApiError api;
      std::string request_id = resp->Header("x-amzn-requestid");
      if (request_id.empty()) request_id = resp->Header("x-amz-request-id");
      if (service_.Wire == Protocol::kQuery) {
        api = ParseXmlError(resp->body);
        if (request_id.empty()) request_id = XmlRequestID(resp->body);
      } else {
        api = ParseJsonError(resp->body, resp->Header("x-amzn-errortype"));
      }
      Scrub(api.Code, secrets);
      Scrub(api.Message, secrets);
      Scrub(request_id, secrets);
      const std::string_view outcome = OutcomeLabel(resp->status, api.Code);
      record.status = resp->status;
      record.outcome = outcome;
      record.request_id = request_id;
      observe();
      const bool throttled = IsThrottlingResponse(resp->status, api.Code);
      if (throttled) series.throttled->Inc();
      if (limiter_) limiter_->Update(throttled);

      // A refusal for our clock: once per call, sign again at the servers'
      // time at once. The offset stays for every later call. Only a request
      // we signed can have been refused for its signing time.
      if (!skew_corrected && !op.Anonymous &&
          offset_->Correct(api.Code, resp->Header("date"), cfg_.Now())) {
        skew_corrected = true;
        --tries;
        series.retries->Inc();
        continue;
      }
      bool retryable = IsRetryableResponse(resp->status, api.Code);
      retry_cost = RetryQuota::kRetryCost;
      if (!retryable || tries >= max_attempts || !quota_->Acquire(retry_cost)) {
        return fail(outcome,
                    NewResponseError(resp->status, std::move(request_id),
                                     NewApiError(std::move(api.Code), std::move(api.Message))));
      }
    }
    series.retries->Inc();
    if (base::Error slept =
            ctx.SleepFor(RetryBackoff(cfg_.Retry.BaseDelay, cfg_.Retry.MaxBackoff, tries));
        slept) {
      return fail(kOutcomeCanceled, CanceledCause(ctx));
    }
  }
}

}  // namespace platform::aws
