// AWS Signature Version 4 for requests sent with the Authorization header.
#pragma once

#include <string>
#include <string_view>

#include "platform/aws/credentials.h"
#include "platform/aws/http.h"

namespace platform::aws {

// Intermediate texts of one signature, for tests and diagnostics (never
// logged: the signature is secret).
struct SigningDetails {
  std::string canonical_request{};
  std::string string_to_sign{};
  std::string signature{};
  std::string signed_headers{};
};

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token), Host when it
// is missing, and Authorization to `req`. Every header present is signed
// except Authorization, User-Agent, Expect and X-Amzn-Trace-Id.
SigningDetails SignRequest(HttpRequest& req, const Credentials& creds, std::string_view region,
                           std::string_view service, WallClock::time_point when);

// Hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace platform::aws
