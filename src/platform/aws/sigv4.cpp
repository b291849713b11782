/*
 * Signs HTTP requests with AWS Signature Version 4 and works out clock corrections from refused
 * ones. SignRequest first completes the headers, then reduces URL, headers and body to one
 * canonical text, hashes it, and signs the hash with a key derived from the secret, date, region
 * and service. The service rebuilds the same text, so a single byte of difference in order,
 * escaping or spacing makes it refuse the call. Separately, ClockOffsets hands out one shared
 * ClockOffset per endpoint, and Correct updates it from the Date of a refused answer; SignRequest
 * itself applies no offset, so its time must arrive already corrected.
 */
#include "platform/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "base/strings.h"

namespace platform::aws {

namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// Returns the raw 32 bytes, which may include zeros, not hex text. The key derivation feeds each
// result into the next call as a key, so only the final signature is turned into hex.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes complete escapes only: "%2F" gives 2 * 16 + 15 = 47, a slash, while a '%' without two
// hex digits after it is copied as it is. A '+' stays a plus and does not become a space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct UrlParts {
  std::string host;  // with a non-default port
  std::string path;
  std::string query;
};

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  size_t scheme_end = url.find("://");
  std::string_view scheme = scheme_end == std::string_view::npos ? "" : url.substr(0, scheme_end);
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  rest = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  // User information is not part of the Host header, so everything up to the last '@' goes.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string host(authority);
  // The port belongs in Host only when it is not the scheme's default.
  if (auto colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    // A ']' after the last colon means the colon lies inside an IPv6 literal: "[::1]" has no port,
    // while "[::1]:443" has one. With https, "host:443" becomes "host", but "host:8443" is kept.
    std::string_view port = std::string_view(host).substr(colon + 1);
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) {
      host.resize(colon);
    }
  }
  parts.host = std::move(host);
  size_t q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  if (auto hash = parts.query.find('#'); hash != std::string::npos) parts.query.resize(hash);
  return parts;
}

// Brings a query to the one form both sides agree on: "b=2&a=1&a" becomes "a=&a=1&b=2". A name
// without '=' gets an empty value, and empty items between ampersands vanish.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query.empty()) {
    for (const auto& item : base::Split(query, '&')) {
      if (item.empty()) continue;
      auto eq = item.find('=');
      std::string key = item.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
      // Decoding first keeps a value that is already escaped from being escaped twice, and gives
      // equivalent spellings such as "%2f" and "%2F" one result.
      pairs.emplace_back(UriEncode(PercentDecode(key)), UriEncode(PercentDecode(value)));
    }
  }
  // Sorts the encoded pairs, by name and then value. Sorting joined "name=value" texts would
  // differ: '-' comes before '=', so "a-b=" would land ahead of "a=".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

// Trims the value and folds runs of spaces into one, as the canonical form
// asks.
std::string CanonicalHeaderValue(std::string_view v) {
  v = base::TrimSpace(v);
  std::string out;
  out.reserve(v.size());
  bool in_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  return out;
}

// Expects a lower-case name. Authorization cannot cover itself, and an old one may still be
// present when a request is signed again; the others may be changed or added on the way to the
// service.
bool Unsigned(std::string_view lower_name) {
  return lower_name == "authorization" || lower_name == "user-agent" || lower_name == "expect" ||
         lower_name == "x-amzn-trace-id";
}

// Removes every header of that name, whatever its case, before adding the new one. Signing the
// same request again therefore replaces the old date, token and signature and leaves no
// duplicates.
void SetHeader(HeaderList& headers, std::string_view name, std::string value) {
  std::string lower = base::ToLower(name);
  std::erase_if(headers, [&](const auto& h) { return base::ToLower(h.first) == lower; });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

// Method, URL, body and signed headers must be final before this call, since a later change to any
// of them invalidates the signature. Signing again with a new time is fine.
SigningDetails SignRequest(HttpRequest& req, const Credentials& creds, std::string_view region,
                           std::string_view service, WallClock::time_point when) {
  std::time_t t = WallClock::to_time_t(when);
  std::tm tm{};
  // The signature is defined in UTC, so local time must not be used. The text has the form
  // YYYYMMDDTHHMMSSZ, and its first eight characters are the date that the scope and key use.
  gmtime_r(&t, &tm);
  char amz_date[32];
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
  std::string date(amz_date, 8);

  UrlParts url = SplitUrl(req.url);
  bool has_host = std::any_of(req.headers.begin(), req.headers.end(),
                              [](const auto& h) { return base::ToLower(h.first) == "host"; });
  // A Host set by the caller is kept and signed as it is, even when it differs from the URL.
  if (!has_host) req.headers.emplace_back("Host", url.host);
  SetHeader(req.headers, "X-Amz-Date", amz_date);
  if (!creds.SessionToken.empty())
    SetHeader(req.headers, "X-Amz-Security-Token", creds.SessionToken);

  // The ordered map sorts the lower-case names, as the canonical form requires, and keeps the
  // header block and the signed list in the same order. Values of a repeated header are gathered
  // in request order and joined with commas.
  std::map<std::string, std::vector<std::string>> canonical;
  for (const auto& [k, v] : req.headers) {
    std::string lower = base::ToLower(k);
    if (Unsigned(lower)) continue;
    canonical[lower].push_back(CanonicalHeaderValue(v));
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, values] : canonical) {
    canonical_headers += name;
    canonical_headers.push_back(':');
    canonical_headers += base::Join(values, ",");
    canonical_headers.push_back('\n');
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }

  // Services other than S3 sign the path escaped once more.
  std::string path = url.path.empty() ? "/" : url.path;
  // A path that is already escaped gets its percent signs escaped here: "/a%20b" is signed as
  // "/a%2520b", while req.url stays unchanged.
  std::string canonical_uri = UriEncode(path, /*keep_slash=*/true);

  SigningDetails d;
  d.signed_headers = signed_headers;
  // Each header line already ends in a newline, so the one added after the block makes the blank
  // line the format demands. An empty body still contributes its hash.
  d.canonical_request = req.method + "\n" + canonical_uri + "\n" + CanonicalQuery(url.query) +
                        "\n" + canonical_headers + "\n" + signed_headers + "\n" +
                        Sha256Hex(req.body);
  std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  d.string_to_sign = std::string("AWS4-HMAC-SHA256\n") + amz_date + "\n" + scope + "\n" +
                     Sha256Hex(d.canonical_request);
  // Each step narrows the key to a date, region and service, and the order is fixed by the
  // standard. These values must match the scope, or the service derives another key.
  std::string key = HmacSha256("AWS4" + creds.SecretAccessKey, date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  std::string sig = HmacSha256(key, d.string_to_sign);
  d.signature = Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  // Added last, since it holds the signature over all the headers gathered above.
  SetHeader(req.headers, "Authorization",
            "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyID + "/" + scope +
                ", SignedHeaders=" + signed_headers + ", Signature=" + d.signature);
  return d;
}

// Some of these codes also come from wrong credentials, so a match alone proves nothing about the
// clock; Correct checks the Date as well.
bool IsClockSkewCode(std::string_view code) {
  static constexpr std::array<std::string_view, 6> kCodes = {
      "RequestTimeTooSkewed",      "RequestExpired",        "RequestInTheFuture",
      "InvalidSignatureException", "SignatureDoesNotMatch", "AuthFailure",
  };
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

std::optional<WallClock::time_point> ParseHttpDate(std::string_view text) {
  std::string s(base::TrimSpace(text));
  // IMF-fixdate, RFC 850, asctime.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, because a failed strptime may already have filled some fields.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // The whole text must match, so trailing characters rule a format out.
    if (end == nullptr || *end != '\0') continue;
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    // from_time_t counts in the clock's nanoseconds, which overflow beyond
    // about 292 years from the epoch.
    using Seconds = std::chrono::duration<int64_t>;
    // The limit is the clock's largest value in whole seconds, less one as a margin. It is
    // compared in seconds, before the conversion that could overflow.
    constexpr auto kLimit =
        std::chrono::duration_cast<Seconds>(WallClock::duration::max()).count() - 1;
    if (t > kLimit || t < -kLimit) return std::nullopt;
    return WallClock::from_time_t(t);
  }
  return std::nullopt;
}

// With no offset yet and a server 10 minutes ahead, the skew of 600 s passes the 240 s threshold,
// so 600000 ms is stored and the result is true. If the next answer shows the same gap, the
// corrected clock agrees, the skew is 0 and the result is false.
bool ClockOffset::Correct(std::string_view code, std::string_view server_date,
                          WallClock::time_point local) {
  if (!IsClockSkewCode(code)) return false;
  auto server = ParseHttpDate(server_date);
  if (!server) return false;
  // In seconds: both ends may be near the clock's limits, where a
  // difference in nanoseconds would overflow.
  using std::chrono::seconds;
  const seconds server_s = std::chrono::floor<seconds>(server->time_since_epoch());
  const seconds local_s = std::chrono::floor<seconds>(local.time_since_epoch());
  // The skew is measured with the current offset added, but the new offset below is taken from the
  // uncorrected local time, so it replaces the old one instead of adding to it.
  const seconds corrected_s = local_s + std::chrono::floor<seconds>(Get());
  const seconds skew = server_s > corrected_s ? server_s - corrected_s : corrected_s - server_s;
  if (skew < kClockSkewThreshold) return false;
  const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::clamp<seconds>(server_s - local_s, -kMaxClockOffset, kMaxClockOffset));
  // Matters at the clamp: a server 48 hours ahead sets 24 hours, and the same answer again still
  // shows a large skew but changes nothing. Returning false then tells the caller that another try
  // would be signed with the same offset.
  if (offset == Get()) return false;
  Set(offset);
  return true;
}

// Callers with the same authority share one object, so a correction made through one is seen by
// all. The scheme and path play no part in the key, but a written port does: "host" and "host:443"
// have separate offsets.
std::shared_ptr<ClockOffset> ClockOffsets::For(std::string_view url) {
  // The authority: host and port, without user information, in lower case.
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  const std::string key = base::ToLower(authority);
  // The lock guards only the table; the offset itself is atomic, so holders read and set it
  // without the lock.
  std::lock_guard lock(mu_);
  auto it = offsets_.find(key);
  if (it == offsets_.end()) it = offsets_.emplace(key, std::make_shared<ClockOffset>()).first;
  return it->second;
}

size_t ClockOffsets::Size() const {
  std::lock_guard lock(mu_);
  return offsets_.size();
}

}  // namespace platform::aws
