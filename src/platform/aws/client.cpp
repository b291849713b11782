/*
 * Runs one AWS operation from request to final result. Invoke creates a Call, whose Run loops over
 * RunAttempt; each attempt builds and signs a fresh request, sends it, and hands the outcome to
 * AfterNoAnswer, AfterSuccess or AfterErrorAnswer, which either end the call or ask for another
 * attempt. Per-call counters live in Call, while the endpoint, clock offset, retry quota and
 * optional rate limiter belong to ServiceClient and carry over between calls. Error answers are
 * scrubbed of the attempt's secrets before an observer or caller sees them. Each finished call
 * passes through Finish once, which keeps the outcome metrics consistent.
 */
#include "platform/aws/client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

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
// Order matters: IsThrottlingResponse looks at the first kThrottlingCount entries only. A new
// throttling code goes before "RequestTimeout", and both kThrottlingCount and the array size grow
// with it.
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

// Keeps the order of the pairs and escapes keys and values separately, so an '=' or '&' inside a
// value cannot be taken for a separator. Pairs (Action, ListUsers) and (Version, 1) give
// "Action=ListUsers&Version=1"; no pairs give an empty string.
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

// Falls back to a plain cancellation when the context holds no error, so the result is a real
// error in either case. The cause stays wrapped for callers that inspect the chain.
base::Error CanceledCause(const base::Context& ctx) {
  base::Error cause = ctx.Err();
  if (!cause) cause = base::Canceled();
  return base::Error::Wrap("canceled, " + cause.Message(), cause);
}

// The request's ID from an answer's headers, or empty.
std::string RequestID(const HttpResponse& resp) {
  std::string id = resp.Header("x-amzn-requestid");
  if (id.empty()) id = resp.Header("x-amz-request-id");
  return id;
}

// What an error answer says: the service's error and the request's ID.
struct ErrorAnswer {
  ApiError api;
  std::string request_id;
};

}  // namespace

void ServiceClient::Scrub(std::string& text, const Secrets& secrets) {
  RedactSecret(text, secrets.access_key_id);
  RedactSecret(text, secrets.secret_key);
  RedactSecret(text, secrets.session_token);
  RedactSecret(text, secrets.signature);
}

// The code is checked before the status, so a 400 carrying "ThrottlingException" is retried
// although 400 itself is not in the list. An unknown code with status 503 is retried for its
// status.
bool IsRetryableResponse(int status, std::string_view code) {
  for (std::string_view c : kRetryableCodes) {
    if (c == code) return true;
  }
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// A 503 with an unknown code is retryable but not throttling, and so is "RequestTimeout", which
// sits at index 14, just past the range searched here.
bool IsThrottlingResponse(int status, std::string_view code) {
  if (status == 429) return true;
  for (size_t i = 0; i < kThrottlingCount; ++i) {
    if (kRetryableCodes[i] == code) return true;
  }
  return false;
}

// The initialisers read cfg_ and service_, not the moved-from parameter, and rely on the members'
// declaration order: endpoint_ needs both of them, and offset_ needs endpoint_. With a shared
// TimeOffsets and a resolved endpoint, clients of the same URL ask the same table for their clock
// offset; otherwise the client has its own. A failed resolution is not reported here but by each
// Run.
ServiceClient::ServiceClient(Config cfg, const ServiceInfo& service)
    : cfg_(std::move(cfg)),
      service_(service),
      endpoint_(ResolveEndpoint(cfg_, service_)),
      metrics_(cfg_.Metrics ? cfg_.Metrics.get() : &ProcessClientMetrics()),
      offset_(cfg_.TimeOffsets && endpoint_ ? cfg_.TimeOffsets->For(endpoint_->URL)
                                            : std::make_shared<ClockOffset>()),
      quota_(std::make_shared<RetryQuota>()) {
  if (!cfg_.HTTPClient) cfg_.HTTPClient = SharedHttpClient();
  // Stays null in standard mode, which is why every use of limiter_ tests it first.
  if (cfg_.Retry.Mode == RetryMode::kAdaptive) {
    limiter_ = cfg_.RateLimiters
                   ? cfg_.RateLimiters->For(service_.ServiceID, cfg_.Region, cfg_.RateLimitScope)
                   : std::make_shared<AdaptiveRateLimiter>();
  }
}

// For a 2xx answer that Invoke already returned and counted as a success: this only builds the
// error and touches no metric, quota or retry state.
base::Error ServiceClient::DeserializationError(std::string_view operation,
                                                const HttpResponse& resp,
                                                std::string_view detail) const {
  base::Error cause = base::Errorf(
      "https response error StatusCode: %d, RequestID: %s, deserialization failed, failed to "
      "decode response body, %s",
      resp.status, RequestID(resp), detail);
  return NewOperationError(service_.ServiceID, operation, cause);
}

HttpRequest ServiceClient::WireRequest(const OperationRequest& op,
                                       const ResolvedEndpoint& ep) const {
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

  // The JSON and query protocols force POST whatever op.Method says; REST-JSON keeps the
  // operation's own method.
  switch (service_.Wire) {
    case Protocol::kJson:
      req.method = "POST";
      req.headers.emplace_back("Content-Type",
                               "application/x-amz-json-" + std::string(service_.JsonVersion));
      req.headers.emplace_back("X-Amz-Target", std::string(service_.TargetPrefix) + "." + op.Name);
      // The JSON protocol sends an object even for an operation without input.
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
  return req;
}

// Failures to get credentials carry a CredentialsError payload, by which AfterNoAnswer tells them
// from network errors and ends the call without a retry. Cancellation is tested first, so that a
// provider interrupted by the context is not reported as a credentials problem.
base::Error ServiceClient::Sign(const base::Context& ctx, HttpRequest& req,
                                const ResolvedEndpoint& ep, Secrets& secrets) const {
  if (!cfg_.Credentials) {
    return base::Error::WithPayload(
        CredentialsError{}, "get identity: get credentials: no credentials provider configured");
  }
  auto creds = cfg_.Credentials->Retrieve(ctx);
  if (!creds) {
    if (ctx.Done()) return CanceledCause(ctx);
    return base::Error::WithPayload(CredentialsError{},
                                    "get identity: get credentials: " + creds.error().Message(),
                                    creds.error());
  }
  // Signs at the local time plus the learned offset, which is how a correction made after one
  // attempt reaches the next. The request must be complete by now, since later changes to signed
  // parts would invalidate the signature.
  SigningDetails d =
      SignRequest(req, *creds, ep.SigningRegion, ep.SigningName, cfg_.Now() + offset_->Get());
  secrets = {creds->AccessKeyID, creds->SecretAccessKey, creds->SessionToken, d.signature};
  return base::Error();
}

// The request is built and signed anew for each attempt, so a retry uses a current timestamp, a
// corrected clock offset and freshly retrieved credentials. For an anonymous operation `secrets`
// stays empty.
base::Result<HttpResponse> ServiceClient::Attempt(const base::Context& ctx,
                                                  const OperationRequest& op,
                                                  const ResolvedEndpoint& ep,
                                                  Secrets& secrets) const {
  HttpRequest req = WireRequest(op, ep);
  if (!op.Anonymous) {
    if (base::Error err = Sign(ctx, req, ep, secrets)) return base::Fail(std::move(err));
  }
  return cfg_.HTTPClient->Do(ctx, req);
}

// One run of an operation: its attempts and the retries between them, each
// attempt shown to the observer and the call's outcome counted once.
class ServiceClient::Call {
 public:
  // Client, context and operation are held by reference, so a Call must not outlive the Invoke
  // that made it. At least one attempt is made even if MaxAttempts is zero or negative.
  Call(const ServiceClient& client, const base::Context& ctx, const OperationRequest& op)
      : client_(client),
        ctx_(ctx),
        op_(op),
        series_(client.metrics_->Operation(client.service_.ServiceID, op.Name)),
        observer_(client.cfg_.Observer.get()),
        max_attempts_(std::max(1, client.cfg_.Retry.MaxAttempts)) {}

  base::Result<HttpResponse> Run();

 private:
  using SteadyClock = std::chrono::steady_clock;
  // How the call goes on after an attempt that did not end it.
  enum class Retry { kAfterBackoff, kAtOnce };
  // What an attempt leaves: the call's result, or another attempt.
  using Next = std::variant<base::Result<HttpResponse>, Retry>;

  Next RunAttempt(const ResolvedEndpoint& ep);
  Next AfterNoAnswer(const base::Error& err, AttemptRecord& record,
                     SteadyClock::time_point attempt_start);
  Next AfterSuccess(HttpResponse resp, AttemptRecord& record,
                    SteadyClock::time_point attempt_start);
  Next AfterErrorAnswer(const HttpResponse& resp, const Secrets& secrets, AttemptRecord& record,
                        SteadyClock::time_point attempt_start);
  // The error and request ID of an error answer, with the attempt's secrets
  // scrubbed from them.
  ErrorAnswer ReadErrorAnswer(const HttpResponse& resp, const Secrets& secrets) const;
  // Whether another attempt may follow a failure: it is worth one, attempts
  // are left, and the retry quota grants `cost`.
  bool MayRetry(bool retryable, int cost);
  void Observe(AttemptRecord& record, SteadyClock::time_point attempt_start) const;
  // Counts the call's outcome: every way out of the call goes through here.
  void Finish(std::string_view outcome) const;
  base::Result<HttpResponse> Fail(std::string_view outcome, base::Error cause) const;

  const ServiceClient& client_;
  const base::Context& ctx_;
  const OperationRequest& op_;
  const ClientMetrics::OperationSeries& series_;
  CallObserver* const observer_;
  const int max_attempts_;
  const SteadyClock::time_point call_start_ = SteadyClock::now();
  // `tries_` counts against max_attempts_; `attempt_` numbers every
  // exchange, the one retry for a skewed clock included.
  int tries_ = 1;
  int attempt_ = 1;
  bool skew_corrected_ = false;
  // What the latest retry took from the quota, given back on success.
  int retry_cost_ = 0;
};

base::Result<HttpResponse> ServiceClient::Invoke(const base::Context& ctx,
                                                 const OperationRequest& op) const {
  return Call(*this, ctx, op).Run();
}

// An endpoint that could not be resolved ends the call before any attempt, yet is still counted
// through Fail.
base::Result<HttpResponse> ServiceClient::Call::Run() {
  const base::Result<ResolvedEndpoint>& ep = client_.endpoint_;
  if (!ep) return Fail(kOutcomeEndpoint, base::Errorf("resolve endpoint: %w", ep.error()));
  std::string span_name;
  // The name is put together only when spans are wanted, which saves the allocation otherwise.
  if (base::SpansWanted()) span_name = std::string(client_.service_.ServiceID) + "." + op_.Name;
  base::Span span(span_name, "aws");
  for (;;) {
    Next next = RunAttempt(*ep);
    if (auto* result = std::get_if<base::Result<HttpResponse>>(&next)) return std::move(*result);
    series_.retries->Inc();
    // A retry at once, for a corrected clock, raises attempt_ but not tries_. With max_attempts_ 3
    // a call can therefore make four exchanges: one refused for its clock and three counted tries.
    if (std::get<Retry>(next) == Retry::kAfterBackoff) {
      const RetryOptions& retry = client_.cfg_.Retry;
      // SleepFor gives a true value when the context ends the wait. The backoff uses tries_ before
      // it is raised, so the first wait is computed for 1.
      if (ctx_.SleepFor(RetryBackoff(retry.BaseDelay, retry.MaxBackoff, tries_))) {
        return Fail(kOutcomeCanceled, CanceledCause(ctx_));
      }
      ++tries_;
    }
    ++attempt_;
  }
}

// Does the checks that need no exchange first: neither a finished context nor an interrupted wait
// for the rate limiter produces an attempt record, though both count as a canceled call.
ServiceClient::Call::Next ServiceClient::Call::RunAttempt(const ResolvedEndpoint& ep) {
  if (ctx_.Done()) return Fail(kOutcomeCanceled, CanceledCause(ctx_));
  if (client_.limiter_ && client_.limiter_->Acquire(ctx_)) {
    return Fail(kOutcomeCanceled, CanceledCause(ctx_));
  }
  // Taken after the limiter's wait, so an attempt's duration covers signing and sending but not
  // the time spent held back.
  const SteadyClock::time_point attempt_start = SteadyClock::now();
  Secrets secrets;
  auto resp = client_.Attempt(ctx_, op_, ep, secrets);
  AttemptRecord record{.service = client_.service_.ServiceID,
                       .operation = op_.Name,
                       .region = client_.cfg_.Region,
                       .attempt = attempt_};
  if (!resp) return AfterNoAnswer(resp.error(), record, attempt_start);
  if (resp->status >= 200 && resp->status < 300) {
    return AfterSuccess(std::move(*resp), record, attempt_start);
  }
  // Everything outside 200 to 299 lands here, redirects included.
  return AfterErrorAnswer(*resp, secrets, record, attempt_start);
}

// The order of the tests decides the outcome label: a canceled context comes before the error
// itself, since cancellation often shows up as a transport failure, and credentials come before
// the network case, because those failures are never retried here.
ServiceClient::Call::Next ServiceClient::Call::AfterNoAnswer(
    const base::Error& err, AttemptRecord& record, SteadyClock::time_point attempt_start) {
  if (ctx_.Done()) {
    record.outcome = kOutcomeCanceled;
    Observe(record, attempt_start);
    return Fail(kOutcomeCanceled, CanceledCause(ctx_));
  }
  if (base::As<CredentialsError>(err) != nullptr) {
    record.outcome = kOutcomeCredentials;
    Observe(record, attempt_start);
    return Fail(kOutcomeCredentials, err);
  }
  record.outcome = kOutcomeNetwork;
  Observe(record, attempt_start);
  const TransportFailure* tf = base::As<TransportFailure>(err);
  // An error without a TransportFailure payload is taken as retryable; one with the payload is
  // retried only if it says so.
  if (!MayRetry(tf == nullptr || tf->retryable, RetryQuota::kNoAnswerRetryCost)) {
    return Fail(kOutcomeNetwork,
                base::Errorf("https response error StatusCode: 0, RequestID: , request send "
                             "failed, %w",
                             err));
  }
  return Retry::kAfterBackoff;
}

// Fills the record only when someone observes, which spares the header lookup on the common path.
// The limiter, quota and metrics are updated either way.
ServiceClient::Call::Next ServiceClient::Call::AfterSuccess(HttpResponse resp,
                                                            AttemptRecord& record,
                                                            SteadyClock::time_point attempt_start) {
  std::string request_id;
  if (observer_ != nullptr) {
    request_id = RequestID(resp);
    record.status = resp.status;
    record.outcome = kOutcomeSuccess;
    record.request_id = request_id;
    Observe(record, attempt_start);
  }
  if (client_.limiter_) client_.limiter_->Update(false);
  // Only MayRetry sets retry_cost_, so a success on the first attempt, or after nothing but a
  // clock correction, passes 0.
  client_.quota_->Release(attempt_ > 1 ? retry_cost_ : 0);
  Finish(kOutcomeSuccess);
  return base::Result<HttpResponse>(std::move(resp));
}

// Reports the attempt and feeds the limiter before deciding on a retry, so both see each error
// answer, including those retried later. Observe must also precede the final Fail, which moves the
// strings out of `answer`.
ServiceClient::Call::Next ServiceClient::Call::AfterErrorAnswer(
    const HttpResponse& resp, const Secrets& secrets, AttemptRecord& record,
    SteadyClock::time_point attempt_start) {
  ErrorAnswer answer = ReadErrorAnswer(resp, secrets);
  const std::string_view outcome = OutcomeLabel(resp.status, answer.api.Code);
  record.status = resp.status;
  record.outcome = outcome;
  record.request_id = answer.request_id;
  Observe(record, attempt_start);
  const bool throttled = IsThrottlingResponse(resp.status, answer.api.Code);
  if (throttled) series_.throttled->Inc();
  if (client_.limiter_) client_.limiter_->Update(throttled);

  // A refusal for our clock: once per call, sign again at the server's time
  // at once. The offset stays for every later call to the same endpoint
  // host. Only a request we signed can have been refused for its signing
  // time.
  if (!skew_corrected_ && !op_.Anonymous &&
      client_.offset_->Correct(answer.api.Code, resp.Header("date"), client_.cfg_.Now())) {
    // Comes before MayRetry, so this retry takes nothing from the quota and is possible even when
    // the counted tries are used up. The flag stops a second correction in the same call; a
    // further refusal is treated as an ordinary error.
    skew_corrected_ = true;
    return Retry::kAtOnce;
  }
  if (!MayRetry(IsRetryableResponse(resp.status, answer.api.Code), RetryQuota::kRetryCost)) {
    return Fail(outcome, NewResponseError(resp.status, std::move(answer.request_id),
                                          NewApiError(std::move(answer.api.Code),
                                                      std::move(answer.api.Message))));
  }
  return Retry::kAfterBackoff;
}

// The header's request ID wins; only the query protocol falls back to the one in the XML body.
ErrorAnswer ServiceClient::Call::ReadErrorAnswer(const HttpResponse& resp,
                                                 const Secrets& secrets) const {
  ErrorAnswer answer{.api = {}, .request_id = RequestID(resp)};
  if (client_.service_.Wire == Protocol::kQuery) {
    answer.api = ParseXmlError(resp.body);
    if (answer.request_id.empty()) answer.request_id = XmlRequestID(resp.body);
  } else {
    answer.api = ParseJsonError(resp.body, resp.Header("x-amzn-errortype"));
  }
  // An error answer may quote parts of the signed request, so all three texts are scrubbed before
  // they reach records, labels or error values.
  Scrub(answer.api.Code, secrets);
  Scrub(answer.api.Message, secrets);
  Scrub(answer.request_id, secrets);
  return answer;
}

bool ServiceClient::Call::MayRetry(bool retryable, int cost) {
  retry_cost_ = cost;
  // The quota comes last because Acquire spends from it: nothing is taken for a failure that is
  // not retryable or has no tries left. With max_attempts_ 3 and tries_ 3 the quota is not asked.
  return retryable && tries_ < max_attempts_ && client_.quota_->Acquire(cost);
}

void ServiceClient::Call::Observe(AttemptRecord& record,
                                  SteadyClock::time_point attempt_start) const {
  if (observer_ == nullptr) return;
  record.duration = SteadyClock::now() - attempt_start;
  observer_->OnAttempt(record);
}

// The duration runs from the creation of the Call, so it includes backoff and limiter waits.
// Success uses the counter already held in series_, whereas failures are counted by outcome label.
// A failed STS AssumeRole is counted in both failure metrics.
void ServiceClient::Call::Finish(std::string_view outcome) const {
  series_.duration->Observe(
      std::chrono::duration<double>(SteadyClock::now() - call_start_).count());
  if (outcome == kOutcomeSuccess) {
    series_.succeeded->Inc();
    return;
  }
  const std::string_view service = client_.service_.ServiceID;
  client_.metrics_->CountRequest(service, op_.Name, outcome);
  if (op_.Name == "AssumeRole" && service == "STS") {
    client_.metrics_->CountAssumeRoleFailure(outcome);
  }
}

// Counts the outcome and wraps the cause with service and operation. Calling it means the call is
// over; returning a Retry after it would count the call twice.
base::Result<HttpResponse> ServiceClient::Call::Fail(std::string_view outcome,
                                                     base::Error cause) const {
  Finish(outcome);
  return base::Fail(NewOperationError(client_.service_.ServiceID, op_.Name, std::move(cause)));
}

}  // namespace platform::aws
