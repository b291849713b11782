/*
 * Fetches role credentials from the SSO portal over HTTP and offers them as a credentials
 * provider. On each retrieval the provider first asks its token provider for an access token, then
 * has the client trade it for the role's keys, so a missing sign-in is reported before anything is
 * sent to the portal. The client builds one request and repeats it with backoff until it gets an
 * answer, a final error or a cancellation. Its errors name the service and operation, and the
 * provider looks through them for the code of an ended session.
 */
#include "platform/aws/sso.h"

#include "base/format.h"
#include "base/strings.h"
#include "platform/aws/client.h"
#include "platform/aws/endpoint_resolution.h"
#include "platform/aws/errors.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = sso::kServiceID,
    .EndpointPrefix = "portal.sso",
    .SigningName = "awsssoportal",
    .Wire = Protocol::kRestJson,
    .JsonVersion = "1.1",
    .TargetPrefix = "",
    .APIVersion = "2019-06-10",
};

constexpr std::string_view kOperation = "GetRoleCredentials";
constexpr std::string_view kUserAgent = "nimbrel-aws-sdk/1.0";

// The portal call carries its credential in a header of its own, so it is
// sent here rather than through the signing client; endpoints, error values
// and retries follow the same rules.
class SSOClient : public SSOAPI {
 public:
  explicit SSOClient(const Config& cfg) : cfg_(cfg) {
    // cfg_ is a copy, so filling in the shared client leaves the caller's Config as it was.
    if (!cfg_.HTTPClient) cfg_.HTTPClient = SharedHttpClient();
  }

  base::Result<sso::GetRoleCredentialsOutput> GetRoleCredentials(
      const base::Context& ctx, const sso::GetRoleCredentialsInput& in) override {
    // Every failure of the call leaves through here. The cause is wrapped rather than turned into
    // text, because Retrieve still has to find the service's error code in it.
    auto fail = [&](base::Error cause) {
      return base::Fail(NewOperationError(kService.ServiceID, kOperation, std::move(cause)));
    };
    auto ep = ResolveEndpoint(cfg_, kService);
    if (!ep) return fail(base::Errorf("resolve endpoint: %w", ep.error()));
    HttpRequest req;
    req.method = "GET";
    // Both values are encoded because they land in the query: a raw "a&b" would end the role name
    // at "a" and start another parameter.
    req.url = ep->URL + "/federation/credentials?role_name=" + UriEncode(in.RoleName) +
              "&account_id=" + UriEncode(in.AccountId);
    req.headers.emplace_back("User-Agent", std::string(kUserAgent));
    req.headers.emplace_back("x-amz-sso_bearer_token", in.AccessToken);
    req.ca_bundle = cfg_.CABundle;

    // At least one attempt is made even when MaxAttempts is 0 or negative. With 3, the loop waits
    // after the first and second failures and returns the third.
    const int max_attempts = std::max(1, cfg_.Retry.MaxAttempts);
    for (int attempt = 1;; ++attempt) {
      if (ctx.Done()) return fail(base::Errorf("canceled, %w", ctx.Err()));
      auto resp = cfg_.HTTPClient->Do(ctx, req);
      bool retry = false;
      if (!resp) {
        // Checked before the error is classified, so a cancellation during the send is reported as
        // such and not as a transport failure.
        if (ctx.Done()) return fail(base::Errorf("canceled, %w", ctx.Err()));
        const TransportFailure* tf = base::As<TransportFailure>(resp.error());
        // An error that is no TransportFailure counts as retryable; only one marked otherwise ends
        // the loop early.
        retry = tf == nullptr || tf->retryable;
        if (!retry || attempt >= max_attempts) {
          return fail(base::Errorf(
              "https response error StatusCode: 0, RequestID: , request send failed, %w",
              resp.error()));
        }
      } else if (resp->status >= 200 && resp->status < 300) {
        // A 2xx answer is final: a body that cannot be parsed fails the call at once, whatever
        // attempts are left.
        auto doc = wire::ParseJsonObject(resp->body);
        if (!doc) {
          return fail(base::Errorf(
              "https response error StatusCode: %d, RequestID: %s, deserialization failed, "
              "failed to decode response body, %s",
              resp->status, resp->Header("x-amzn-requestid"), doc.error().Message()));
        }
        const wire::Json& c = wire::Object(*doc, "roleCredentials");
        sso::GetRoleCredentialsOutput out;
        out.RoleCredentials.AccessKeyId = wire::Str(c, "accessKeyId");
        out.RoleCredentials.SecretAccessKey = wire::Str(c, "secretAccessKey");
        out.RoleCredentials.SessionToken = wire::Str(c, "sessionToken");
        // An expiration that is absent or not a number leaves Expiration unset and the call still
        // succeeds. The value 1500 becomes 1.5 seconds after the epoch.
        if (c.contains("expiration") && c["expiration"].is_number()) {
          out.RoleCredentials.Expiration =
              WallClock::time_point(std::chrono::milliseconds(c["expiration"].get<int64_t>()));
        }
        return out;
      } else {
        ApiError api = ParseJsonError(resp->body, resp->Header("x-amzn-errortype"));
        std::string request_id = resp->Header("x-amzn-requestid");
        // The service's text may echo the token, so it is removed before both strings go into an
        // error that can end up in logs.
        RedactSecret(api.Code, in.AccessToken);
        RedactSecret(api.Message, in.AccessToken);
        // Throttling and server errors may pass; any other status, such as 401 or 404, is returned
        // after the first attempt.
        retry = resp->status == 429 || resp->status >= 500;
        if (!retry || attempt >= max_attempts) {
          return fail(NewResponseError(resp->status, std::move(request_id),
                                       NewApiError(std::move(api.Code), std::move(api.Message))));
        }
      }
      // A true result means the context ended during the wait, so no further attempt is made.
      if (ctx.SleepFor(RetryBackoff(cfg_.Retry.BaseDelay, cfg_.Retry.MaxBackoff, attempt))) {
        return fail(base::Errorf("canceled, %w", ctx.Err()));
      }
    }
  }

 private:
  Config cfg_;
};

class SSOCredentialsProvider : public CredentialsProvider {
 public:
  SSOCredentialsProvider(std::unique_ptr<SSOAPI> client, std::unique_ptr<SSOTokenProvider> token,
                         SSOCredentialsOptions opts)
      : client_(std::move(client)), token_(std::move(token)), opts_(std::move(opts)) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    auto token = token_->Token(ctx);
    // Passed on unwrapped, since the token provider's errors have their own wording for the user.
    if (!token) return base::Fail(token.error());
    auto out = client_->GetRoleCredentials(ctx, {.RoleName = opts_.RoleName,
                                                 .AccountId = opts_.AccountID,
                                                 .AccessToken = token->AccessToken});
    if (!out) {
      // Only this code gets the sign-in advice; other refusals, such as a role the user may not
      // use, would not be cured by a new login.
      if (ErrorCode(out.error()) == "UnauthorizedException") {
        return base::Fail(base::Errorf(
            "the SSO session of %s is no longer valid: run \"%s\" to sign in again, %w",
            opts_.SessionLabel, opts_.LoginCommand, out.error()));
      }
      return base::Fail(out.error());
    }
    const sso::RoleCredentials& c = out->RoleCredentials;
    // The client does not check for empty keys, so a 2xx answer without them is turned into an
    // error here. An empty session token is let through.
    if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
      return base::Fail(base::Error::New("GetRoleCredentials answered without credentials"));
    }
    return Credentials{.AccessKeyID = c.AccessKeyId,
                       .SecretAccessKey = c.SecretAccessKey,
                       .SessionToken = c.SessionToken,
                       .Expires = c.Expiration,
                       .Source = "SSOProvider"};
  }

 private:
  std::unique_ptr<SSOAPI> client_;
  std::unique_ptr<SSOTokenProvider> token_;
  SSOCredentialsOptions opts_;
};

}  // namespace

std::unique_ptr<SSOAPI> NewSSOClient(const Config& cfg) { return std::make_unique<SSOClient>(cfg); }

CredentialsProviderPtr NewSSOCredentialsProvider(std::unique_ptr<SSOAPI> client,
                                                 std::unique_ptr<SSOTokenProvider> token,
                                                 SSOCredentialsOptions options) {
  return std::make_shared<SSOCredentialsProvider>(std::move(client), std::move(token),
                                                  std::move(options));
}

}  // namespace platform::aws
