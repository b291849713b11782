// AWS Signature Version 4 for requests sent with the Authorization header.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Clock-skew correction. A signed request refused with one of the codes
// below, in an answer whose Date header is at least kClockSkewThreshold away
// from our (corrected) clock, was refused for our clock: the server's time
// minus ours, kept within kMaxClockOffset either way, becomes the offset that
// every later signature sent to the same endpoint host adds to the local
// clock. A real clock is not a day off; a Date further away says nothing
// about ours.
inline constexpr std::chrono::minutes kClockSkewThreshold{4};
inline constexpr std::chrono::hours kMaxClockOffset{24};

// RequestTimeTooSkewed, RequestExpired, RequestInTheFuture,
// InvalidSignatureException, SignatureDoesNotMatch, AuthFailure.
bool IsClockSkewCode(std::string_view code);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"; the obsolete
// RFC 850 and asctime forms too); nullopt when it is none of them or lies
// beyond what WallClock can hold (about 1678 to 2262).
std::optional<WallClock::time_point> ParseHttpDate(std::string_view text);

// The offset between one endpoint's clock and ours. Zero until a skewed
// answer sets it.
class ClockOffset {
 public:
  std::chrono::milliseconds Get() const {
    return std::chrono::milliseconds(ms_.load(std::memory_order_relaxed));
  }
  void Set(std::chrono::milliseconds offset) {
    ms_.store(offset.count(), std::memory_order_relaxed);
  }

  // For an answer refused with `code` at local time `local` whose Date header
  // says `server_date`: when it shows our clock to be skewed (by the rule
  // above, measured against the corrected clock), stores the new offset
  // (server minus local, not added to the old one, within kMaxClockOffset)
  // and returns true; false when the offset stays as it was.
  bool Correct(std::string_view code, std::string_view server_date, WallClock::time_point local);

 private:
  std::atomic<int64_t> ms_{0};
};

// The clock offsets of the endpoints that the clients made from one
// configuration call, one per endpoint host (and port). Each endpoint answers
// by its own clock: an override may point at a stand-in whose clock is off,
// and what its answers say must not move the signatures sent elsewhere.
class ClockOffsets {
 public:
  // The offset of the endpoint at `url` (scheme://host[:port][/path]).
  std::shared_ptr<ClockOffset> For(std::string_view url);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ClockOffset>, std::less<>> offsets_;
};

}  // namespace platform::aws
