// What the AWS client tells about its calls: Prometheus families of requests,
// latencies, retries, throttling and credentials, a hook that sees every
// attempt (for a log line) and the first credentials of the default chain,
// and one for warnings.
//
// The families belong to this folder; whoever gathers metrics registers
// Collectors() in its registry. Series of one service and operation are made
// once and kept, so a call costs one table lookup and a few atomic updates.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/metrics/collector.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/histogram.h"

namespace platform::aws {

// The outcome label of an answer: "2xx" for success; a known AWS error code
// ("ThrottlingException", "AccessDenied", ...); otherwise the status class
// ("3xx", "4xx", "5xx"; "other" outside 100..599). Codes outside the fixed
// list of known codes fall back to the class, so a peer that invents codes
// cannot grow the number of series. The view points at static text.
std::string_view OutcomeLabel(int status, std::string_view code);

// Outcomes of calls that got no answer.
inline constexpr std::string_view kOutcomeNetwork = "network";
inline constexpr std::string_view kOutcomeCanceled = "canceled";
inline constexpr std::string_view kOutcomeCredentials = "credentials";
inline constexpr std::string_view kOutcomeEndpoint = "endpoint";
inline constexpr std::string_view kOutcomeSuccess = "2xx";

class ClientMetrics {
 public:
  ClientMetrics();
  ClientMetrics(const ClientMetrics&) = delete;
  ClientMetrics& operator=(const ClientMetrics&) = delete;

  // The families, to be registered in the registry that is gathered.
  std::vector<std::shared_ptr<metrics::Collector>> Collectors() const;

  // The series every call of one operation touches. Pointers stay valid for
  // the life of this object.
  struct OperationSeries {
    metrics::Histogram* duration = nullptr;
    metrics::Counter* retries = nullptr;
    metrics::Counter* throttled = nullptr;
    metrics::Counter* succeeded = nullptr;
  };
  const OperationSeries& Operation(std::string_view service, std::string_view operation);

  // A finished call with an outcome other than success.
  void CountRequest(std::string_view service, std::string_view operation, std::string_view outcome);
  // A retrieval by a credentials cache: "success", "error" or "canceled".
  void CountCredentialRefresh(std::string_view result);
  // A failed AssumeRole call, by its outcome label.
  void CountAssumeRoleFailure(std::string_view reason);

 private:
  std::shared_ptr<metrics::CounterVec> requests_;
  std::shared_ptr<metrics::HistogramVec> duration_;
  std::shared_ptr<metrics::CounterVec> retries_;
  std::shared_ptr<metrics::CounterVec> throttled_;
  std::shared_ptr<metrics::CounterVec> refreshes_;
  std::shared_ptr<metrics::CounterVec> assume_role_failures_;

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<OperationSeries>> operations_;
};

// The process-wide families; made on first use and never destroyed.
ClientMetrics& ProcessClientMetrics();

// The latency buckets, in seconds: 5 ms to 30 s.
std::vector<double> CallDurationBuckets();

// One HTTP exchange (or the attempt that never got to one), as the retry loop
// saw it. Nothing secret: no key, token, signature or message text.
struct AttemptRecord {
  std::string_view service;
  std::string_view operation;
  std::string_view region;
  // HTTP status; 0 without an answer.
  int status = 0;
  std::string_view outcome;
  // 1 for the first attempt of the call.
  int attempt = 1;
  std::chrono::nanoseconds duration{0};
  std::string_view request_id;
};

// Sees what the client does; set on a configuration (and copied with it).
// Called on the calling task, so it must be quick and must not wait.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void OnAttempt(const AttemptRecord& attempt) = 0;
  // The default credentials chain produced credentials for the first time in
  // this process: which provider produced them, the configured region and
  // profile.
  virtual void OnDefaultCredentials(std::string_view source, std::string_view region,
                                    std::string_view profile) = 0;
};

// Hears about trouble the client works around but that its user should
// know of. Unlike a CallObserver, which only debugging sets, it is meant to
// be set at every log level; it is called rarely. Nothing it is handed is
// secret. Called on the calling task, so it must be quick and must not wait.
class WarningObserver {
 public:
  virtual ~WarningObserver() = default;
  // A renewed SSO access token could not be written back to the token cache
  // file: this process goes on with it, but the next process finds a spent
  // refresh token there and must sign in again.
  virtual void OnTokenCacheWriteFailed(std::string_view session, std::string_view cache_file,
                                       std::string_view error) = 0;
};

}  // namespace platform::aws
