/*
 * Turns the endings of AWS calls into labelled Prometheus series. OutcomeLabel reduces a status
 * and an error code to one of a fixed set of labels. ClientMetrics builds its families once, in
 * the constructor, and hands them out for registration. Operation resolves the series of a service
 * and operation on first use and caches the pointers in a map guarded by a shared mutex; the Count
 * methods look their label values up on every call instead.
 */
#include "platform/aws/metrics.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace platform::aws {

namespace {

// Error codes that name themselves in the outcome label: throttling, clock
// skew, authentication and authorisation, validation, missing resources and
// server faults of the services this client calls. Sorted for the search.
constexpr auto kKnownCodes = [] {
  // The size must follow the list: one string too many does not compile, and one too few leaves an
  // empty view, which the assertion below catches.
  std::array<std::string_view, 63> codes = {
      "AWSOrganizationsNotInUseException",
      "AccessDenied",
      "AccessDeniedException",
      "AuthFailure",
      "BandwidthLimitExceeded",
      "ClusterNotFound",
      "ConflictException",
      "EC2ThrottledException",
      "ExpiredToken",
      "ExpiredTokenException",
      "IDPCommunicationError",
      "IDPRejectedClaim",
      "IncompleteSignature",
      "IncompleteSignatureException",
      "InternalError",
      "InternalFailure",
      "InternalServerError",
      "InternalServerException",
      "InvalidAction",
      "InvalidClientTokenId",
      "InvalidIdentityToken",
      "InvalidInputException",
      "InvalidParameterCombination",
      "InvalidParameterException",
      "InvalidParameterValue",
      "InvalidRequestException",
      "InvalidSignatureException",
      "LimitExceededException",
      "MalformedPolicyDocument",
      "MetadataException",
      "MissingAuthenticationToken",
      "MissingAuthenticationTokenException",
      "NotAuthorized",
      "OptInRequired",
      "PackedPolicyTooLarge",
      "ParentNotFoundException",
      "PriorRequestNotComplete",
      "ProvisionedThroughputExceededException",
      "RegionDisabledException",
      "RequestExpired",
      "RequestInTheFuture",
      "RequestLimitExceeded",
      "RequestThrottled",
      "RequestThrottledException",
      "RequestTimeTooSkewed",
      "RequestTimeout",
      "RequestTimeoutException",
      "ResourceNotFoundException",
      "ServiceQuotaExceededException",
      "ServiceUnavailable",
      "ServiceUnavailableException",
      "SignatureDoesNotMatch",
      "SlowDown",
      "ThrottledException",
      "Throttling",
      "ThrottlingException",
      "TooManyRequestsException",
      "TransactionInProgressException",
      "UnauthorizedOperation",
      "UnrecognizedClientException",
      "UnsupportedOperation",
      "ValidationError",
      "ValidationException",
  };
  // Sorting at compile time gives the binary search its precondition wherever a new code is
  // inserted. The order is by byte, so capitals come before small letters:
  // "AWSOrganizationsNotInUseException" precedes "AccessDenied".
  std::sort(codes.begin(), codes.end());
  return codes;
}();
// Unfilled elements are empty views and sort to the front, so looking at the first one is enough.
static_assert(!kKnownCodes.front().empty(), "the list is shorter than its array");

constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

metrics::Opts CounterOpts(std::string name, std::string help) {
  return metrics::Opts{.name = std::move(name), .help = std::move(help)};
}

}  // namespace

// Status 400 with "ThrottlingException" gives that code, 400 with an unlisted code gives "4xx",
// and status 0 without a code gives "other".
std::string_view OutcomeLabel(int status, std::string_view code) {
  // Success is decided before the code is looked at, so a 2xx answer that carries an error code
  // still counts as "2xx".
  if (status >= 200 && status < 300) return kOutcomeSuccess;
  if (!code.empty()) {
    auto it = std::lower_bound(kKnownCodes.begin(), kKnownCodes.end(), code);
    // lower_bound finds the first entry not less than the code, which need not be equal:
    // "Throttle" lands on "ThrottledException" and must be rejected. The table's own view is
    // returned, not the argument, whose text may not outlive the call.
    if (it != kKnownCodes.end() && *it == code) return *it;
  }
  // The range check keeps the index within 0 to 4: 404 / 100 - 1 is 3, "4xx".
  if (status >= 100 && status < 600) return kStatusClasses[static_cast<size_t>(status / 100 - 1)];
  return "other";
}

// Each bound is 2 to 3 times the one before, which keeps the relative precision similar for fast
// and slow calls.
std::vector<double> CallDurationBuckets() {
  return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10, 30};
}

// WithLabelValues takes its values by position, so the label names listed here and the arguments
// in the methods below must keep the same order.
ClientMetrics::ClientMetrics()
    : requests_(std::make_shared<metrics::CounterVec>(
          CounterOpts("aws_client_requests_total",
                      "AWS API calls by service, operation and outcome, counted when a call ends "
                      "(after its retries)."),
          std::vector<std::string>{"service", "operation", "outcome"})),
      duration_(std::make_shared<metrics::HistogramVec>(
          metrics::HistogramOpts{.name = "aws_client_request_duration_seconds",
                                 .help = "Duration of AWS API calls in seconds, retries and their "
                                         "back-off included.",
                                 .buckets = CallDurationBuckets()},
          std::vector<std::string>{"service", "operation"})),
      retries_(std::make_shared<metrics::CounterVec>(
          CounterOpts("aws_client_retries_total", "Attempts of AWS API calls beyond the first."),
          std::vector<std::string>{"service", "operation"})),
      throttled_(std::make_shared<metrics::CounterVec>(
          CounterOpts("aws_client_throttled_total",
                      "Answers to AWS API calls that refused the call for throttling."),
          std::vector<std::string>{"service", "operation"})),
      refreshes_(std::make_shared<metrics::CounterVec>(
          CounterOpts("aws_client_credential_refreshes_total",
                      "Retrievals of AWS credentials by a credentials cache, by result."),
          std::vector<std::string>{"result"})),
      assume_role_failures_(std::make_shared<metrics::CounterVec>(
          CounterOpts("aws_client_assume_role_failures_total",
                      "STS AssumeRole calls that failed, by outcome."),
          std::vector<std::string>{"reason"})) {}

// The caller shares ownership, so a registry can keep the families beyond the life of this object.
std::vector<std::shared_ptr<metrics::Collector>> ClientMetrics::Collectors() const {
  return {requests_, duration_, retries_, throttled_, refreshes_, assume_role_failures_};
}

const ClientMetrics::OperationSeries& ClientMetrics::Operation(std::string_view service,
                                                               std::string_view operation) {
  // The key is built in a buffer of the thread; nothing waits between here and
  // the lookup, so a fiber cannot move away in between.
  thread_local std::string key;
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" + "c"
  // and "a" + "bc".
  key.assign(service);
  key.push_back('\n');
  key.append(operation);
  {
    // Callers that find their series only share the lock. The block ends before the exclusive lock
    // is taken below, because a shared_mutex cannot be upgraded and would deadlock.
    std::shared_lock lock(mu_);
    auto it = operations_.find(key);
    if (it != operations_.end()) return *it->second;
  }
  // The series are resolved without holding mu_, so a first call does not hold up lookups of other
  // operations.
  auto series = std::make_unique<OperationSeries>();
  series->duration = &duration_->WithLabelValues(service, operation);
  series->retries = &retries_->WithLabelValues(service, operation);
  series->throttled = &throttled_->WithLabelValues(service, operation);
  series->succeeded = &requests_->WithLabelValues(service, operation, kOutcomeSuccess);
  std::unique_lock lock(mu_);
  // Another thread may have added the key since the lookup. try_emplace then keeps the existing
  // entry and this one is discarded, so both callers get the same object. Entries are never
  // erased, and each sits behind its own pointer, so the reference survives later insertions.
  return *operations_.try_emplace(key, std::move(series)).first->second;
}

// The outcome becomes a label value unchecked, so the number of series stays bounded only while
// callers pass results of OutcomeLabel or the fixed outcome constants.
void ClientMetrics::CountRequest(std::string_view service, std::string_view operation,
                                 std::string_view outcome) {
  requests_->WithLabelValues(service, operation, outcome).Inc();
}

void ClientMetrics::CountCredentialRefresh(std::string_view result) {
  refreshes_->WithLabelValues(result).Inc();
}

void ClientMetrics::CountAssumeRoleFailure(std::string_view reason) {
  assume_role_failures_->WithLabelValues(reason).Inc();
}

// The static is initialised once even if several threads make the first call together, so they all
// count into the same families.
ClientMetrics& ProcessClientMetrics() {
  // Never destroyed: calls still running at exit may count.
  static ClientMetrics* metrics = new ClientMetrics();
  return *metrics;
}

}  // namespace platform::aws
