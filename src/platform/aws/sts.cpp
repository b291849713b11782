/*
 * Exchanges an identity for temporary role credentials through STS, either with a signed
 * AssumeRole call or with a web identity token sent unsigned. A provider's Retrieve fills an
 * input, the client turns it into query parameters, and a reader passed along with the call picks
 * the result out of the XML. Both paths share the same credential reader and the same final check,
 * which rejects an answer without keys. The providers hold no credentials between calls, so each
 * Retrieve is a new exchange.
 */
#include "platform/aws/sts.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "platform/aws/client.h"
#include "platform/aws/credential_sources.h"
#include "platform/aws/wire.h"

namespace platform::aws {

namespace {

constexpr ServiceInfo kService{
    .ServiceID = sts::kServiceID,
    .EndpointPrefix = "sts",
    .SigningName = "sts",
    .Wire = Protocol::kQuery,
    .JsonVersion = "",
    .TargetPrefix = "",
    .APIVersion = "2011-06-15",
};

// The credentials of a role answer. An expiry that cannot be read fails the
// answer, as any other part of it that cannot be read: credentials that
// seemed never to expire would never be refreshed. An empty one names none,
// as in the other credential documents.
base::Result<sts::Credentials> ReadCredentials(pugi::xml_node result) {
  // If the element is missing, pugixml gives a null node instead of failing. Keys that come out
  // empty are not an error here; FromSts rejects them.
  pugi::xml_node c = result.child("Credentials");
  sts::Credentials out;
  out.AccessKeyId = wire::XmlStr(c, "AccessKeyId");
  out.SecretAccessKey = wire::XmlStr(c, "SecretAccessKey");
  out.SessionToken = wire::XmlStr(c, "SessionToken");
  if (auto exp = wire::XmlOptStr(c, "Expiration"); exp && !exp->empty()) {
    // The field doubles as the parse result: still unset at this point means the text was there
    // but unreadable, and the whole answer fails.
    out.Expiration = wire::ParseIso8601(*exp);
    if (!out.Expiration) return base::Fail(base::Errorf("invalid Expiration %q", *exp));
  }
  return out;
}

sts::AssumedRoleUser ReadUser(pugi::xml_node result) {
  pugi::xml_node u = result.child("AssumedRoleUser");
  return {.Arn = wire::XmlStr(u, "Arn"), .AssumedRoleId = wire::XmlStr(u, "AssumedRoleId")};
}

// Both operations follow one pattern: required parameters first, then the optional ones that are
// set, then a reader for the result element. The inputs are sent as given, without checking them
// here.
class STSClient : public STSAPI {
 public:
  explicit STSClient(const Config& cfg) : client_(cfg, kService) {}

  base::Result<sts::AssumeRoleOutput> AssumeRole(const base::Context& ctx,
                                                 const sts::AssumeRoleInput& in) override {
    OperationRequest op;
    op.Name = "AssumeRole";
    op.Params.emplace_back("RoleArn", in.RoleArn);
    op.Params.emplace_back("RoleSessionName", in.RoleSessionName);
    // An unset option is left out of the request altogether, so the service applies its own
    // default. Only presence is tested from here on: an option set to an empty string is still
    // sent.
    if (in.DurationSeconds)
      op.Params.emplace_back("DurationSeconds", std::to_string(*in.DurationSeconds));
    if (in.ExternalId) op.Params.emplace_back("ExternalId", *in.ExternalId);
    if (in.Policy) op.Params.emplace_back("Policy", *in.Policy);
    if (in.SerialNumber) op.Params.emplace_back("SerialNumber", *in.SerialNumber);
    if (in.TokenCode) op.Params.emplace_back("TokenCode", *in.TokenCode);
    if (in.SourceIdentity) op.Params.emplace_back("SourceIdentity", *in.SourceIdentity);
    return wire::CallXml(client_, ctx, op,
                         [](pugi::xml_node result) -> base::Result<sts::AssumeRoleOutput> {
                           // Read first, so that a bad expiry ends the reader before the rest of
                           // the output is filled.
                           auto credentials = ReadCredentials(result);
                           if (!credentials) return base::Fail(credentials.error());
                           sts::AssumeRoleOutput out;
                           out.Credentials = std::move(*credentials);
                           out.AssumedRoleUser = ReadUser(result);
                           // Set only when the element exists, which keeps "not reported" apart
                           // from a reported 0. Text that is no number reads as 0.
                           if (pugi::xml_node n = result.child("PackedPolicySize"))
                             out.PackedPolicySize = n.text().as_int();
                           out.SourceIdentity = wire::XmlStr(result, "SourceIdentity");
                           return out;
                         });
  }

  base::Result<sts::AssumeRoleWithWebIdentityOutput> AssumeRoleWithWebIdentity(
      const base::Context& ctx, const sts::AssumeRoleWithWebIdentityInput& in) override {
    OperationRequest op;
    op.Name = "AssumeRoleWithWebIdentity";
    // The web identity token is the proof here, so the call goes out unsigned and works for a
    // process that has no AWS credentials yet.
    op.Anonymous = true;
    op.Params.emplace_back("RoleArn", in.RoleArn);
    op.Params.emplace_back("RoleSessionName", in.RoleSessionName);
    op.Params.emplace_back("WebIdentityToken", in.WebIdentityToken);
    // Unlike the assume-role provider, the web identity provider may leave this unset, and then no
    // duration is sent.
    if (in.DurationSeconds)
      op.Params.emplace_back("DurationSeconds", std::to_string(*in.DurationSeconds));
    if (in.ProviderId) op.Params.emplace_back("ProviderId", *in.ProviderId);
    if (in.Policy) op.Params.emplace_back("Policy", *in.Policy);
    return wire::CallXml(
        client_, ctx, op,
        [](pugi::xml_node result) -> base::Result<sts::AssumeRoleWithWebIdentityOutput> {
          auto credentials = ReadCredentials(result);
          if (!credentials) return base::Fail(credentials.error());
          sts::AssumeRoleWithWebIdentityOutput out;
          out.Credentials = std::move(*credentials);
          out.AssumedRoleUser = ReadUser(result);
          out.SubjectFromWebIdentityToken = wire::XmlStr(result, "SubjectFromWebIdentityToken");
          out.Provider = wire::XmlStr(result, "Provider");
          out.Audience = wire::XmlStr(result, "Audience");
          return out;
        });
  }

 private:
  ServiceClient client_;
};

// Appends the nanoseconds since the epoch to the prefix: a `now` of 1.5 seconds after the epoch
// gives the prefix followed by 1500000000. Names differ only as far as the clock does, so two
// calls with the same `now` get the same name.
std::string MadeUpSessionName(WallClock::time_point now) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return std::string(kRoleSessionNamePrefix) + std::to_string(nanos);
}

// The last step of both providers. `source` labels the credentials that are returned, while
// `operation` only appears in the error text. The session token is not checked, and an unset
// expiry is passed on as unset.
base::Result<Credentials> FromSts(const sts::Credentials& c, std::string_view source,
                                  std::string_view operation) {
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
    return base::Fail(base::Errorf("%s answered without credentials", operation));
  }
  return Credentials{.AccessKeyID = c.AccessKeyId,
                     .SecretAccessKey = c.SecretAccessKey,
                     .SessionToken = c.SessionToken,
                     .Expires = c.Expiration,
                     .Source = std::string(source)};
}

// Assumes the role with whatever credentials the given client signs with. Retrieve may run on
// several threads at once: the one option it changes is guarded by mu_.
class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(std::shared_ptr<STSAPI> client, std::string role_arn, AssumeRoleOptions opts)
      : client_(std::move(client)), role_arn_(std::move(role_arn)), opts_(std::move(opts)) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    sts::AssumeRoleInput in;
    in.RoleArn = role_arn_;
    {
      // The session name is fixed when the provider is first used, so every
      // refresh of this provider shows up under the same session.
      std::lock_guard lock(mu_);
      // The made-up name is stored back into the options, so later calls find it set and keep it.
      // Under the lock, two first calls at once cannot each make up their own.
      if (opts_.RoleSessionName.empty()) opts_.RoleSessionName = MadeUpSessionName(opts_.Now());
      in.RoleSessionName = opts_.RoleSessionName;
    }
    // Always sent, so the role's lifetime comes from the options and not from the service's
    // default. The count goes out as it is, and STS reads it as seconds: 900 asks for 15 minutes.
    in.DurationSeconds = static_cast<int32_t>(opts_.Duration.count());
    in.ExternalId = opts_.ExternalId;
    in.SourceIdentity = opts_.SourceIdentity;
    // The lock is released by now, so a slow exchange does not hold up other callers.
    auto out = client_->AssumeRole(ctx, in);
    if (!out) return base::Fail(out.error());
    return FromSts(out->Credentials, "AssumeRoleProvider", "AssumeRole");
  }

 private:
  std::shared_ptr<STSAPI> client_;
  std::string role_arn_;
  // Guards opts_.RoleSessionName. The other options do not change after construction and are read
  // without it.
  std::mutex mu_;
  AssumeRoleOptions opts_;
};

// Trades the token in a file for role credentials. Retrieve changes no member, so there is no
// mutex here.
class WebIdentityProvider : public CredentialsProvider {
 public:
  WebIdentityProvider(std::shared_ptr<STSAPI> client, std::string role_arn, std::string token_file,
                      WebIdentityRoleOptions opts)
      : client_(std::move(client)),
        role_arn_(std::move(role_arn)),
        token_file_(std::move(token_file)),
        opts_(std::move(opts)) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    // The token is rotated on disk (e.g. by Kubernetes), so it is read anew
    // for every exchange.
    std::ifstream in(token_file_, std::ios::binary);
    if (!in) {
      return base::Fail(
          base::Errorf("failed to retrieve credentials, unable to read file at %s", token_file_));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    sts::AssumeRoleWithWebIdentityInput req;
    req.RoleArn = role_arn_;
    // A made-up name is not kept, so each exchange without a configured name gets a new one,
    // unlike in AssumeRoleProvider. Set RoleSessionName to have refreshes share a session name.
    req.RoleSessionName =
        opts_.RoleSessionName.empty() ? MadeUpSessionName(WallClock::now()) : opts_.RoleSessionName;
    // Token files often end in a newline, which is not part of the token: "abc\n" is sent as
    // "abc". The trimmed text is copied within this statement, while the temporary string from
    // ss.str() still exists.
    req.WebIdentityToken = std::string(base::TrimSpace(ss.str()));
    if (opts_.Duration) req.DurationSeconds = static_cast<int32_t>(opts_.Duration->count());
    auto out = client_->AssumeRoleWithWebIdentity(ctx, req);
    // Wrapped with %w, so the service's error stays reachable behind the added text.
    if (!out) return base::Fail(base::Errorf("failed to retrieve credentials, %w", out.error()));
    return FromSts(out->Credentials, "WebIdentityCredentials", "AssumeRoleWithWebIdentity");
  }

 private:
  std::shared_ptr<STSAPI> client_;
  std::string role_arn_;
  std::string token_file_;
  WebIdentityRoleOptions opts_;
};

}  // namespace

// Shared ownership lets one client serve several providers.
std::shared_ptr<STSAPI> NewSTSClient(const Config& cfg) { return std::make_shared<STSClient>(cfg); }

// Nothing is sent here; the first Retrieve makes the first call and fixes the session name.
CredentialsProviderPtr NewAssumeRoleProvider(std::shared_ptr<STSAPI> client, std::string role_arn,
                                             AssumeRoleOptions options) {
  return std::make_shared<AssumeRoleProvider>(std::move(client), std::move(role_arn),
                                              std::move(options));
}

// The token file is not opened here, so it may still be absent at this point; a missing file shows
// up as an error of Retrieve.
CredentialsProviderPtr NewWebIdentityRoleProvider(std::shared_ptr<STSAPI> client,
                                                  std::string role_arn, std::string token_file,
                                                  WebIdentityRoleOptions options) {
  return std::make_shared<WebIdentityProvider>(std::move(client), std::move(role_arn),
                                               std::move(token_file), std::move(options));
}

}  // namespace platform::aws
