// STS answers as the role providers read them: any answer gives credentials
// with both keys or an error, and credentials carry an expiry exactly when
// their answer names one (credentials that look permanent would never be
// refreshed).
//
// Input: one byte choosing the operation, one byte choosing an error status
// (bit 0) and its value, then the answer's body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "canned_http.h"
#include "platform/aws/sts.h"

namespace {

using namespace platform::aws;

using fuzzing::CannedHttp;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Whether the answer's credentials name an expiry (an empty element names
// none).
bool NamesExpiry(const std::string& body, const std::string& op) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return false;
  }
  const char* text = doc.child((op + "Response").c_str())
                         .child((op + "Result").c_str())
                         .child("Credentials")
                         .child("Expiration")
                         .text()
                         .get();
  return text[0] != '\0';
}

void CheckCredentials(const base::Result<Credentials>& c, const std::string& body) {
  if (!c) return;
  Check(c->HasKeys());
  Check(c->Expires.has_value() == NamesExpiry(body, "AssumeRole"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool error = (data[1] & 1) != 0;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  auto http = std::make_shared<CannedHttp>();
  http->answer.status = error ? 400 + (data[1] >> 1) % 200 : 200;
  http->answer.body = body;
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.Credentials = NewStaticCredentialsProvider("AKID", "secret");
  cfg.HTTPClient = http;
  cfg.Retry.MaxAttempts = 1;
  base::Context ctx;
  auto client = NewSTSClient(cfg);
  switch (data[0] % 3) {
    case 0: {
      auto provider = NewAssumeRoleProvider(client, "arn:aws:iam::210987654321:role/OrgRole");
      CheckCredentials(provider->Retrieve(ctx), body);
      break;
    }
    case 1: {
      auto out = client->AssumeRole(ctx, {.RoleArn = "r", .RoleSessionName = "s"});
      if (out) Check(out->Credentials.Expiration.has_value() == NamesExpiry(body, "AssumeRole"));
      break;
    }
    default: {
      auto out = client->AssumeRoleWithWebIdentity(
          ctx, {.RoleArn = "r", .RoleSessionName = "s", .WebIdentityToken = "t"});
      if (out) {
        Check(out->Credentials.Expiration.has_value() ==
              NamesExpiry(body, "AssumeRoleWithWebIdentity"));
      }
      break;
    }
  }
  return 0;
}
