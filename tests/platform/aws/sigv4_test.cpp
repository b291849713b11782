/*
 * Checks request signing against three kinds of evidence: fixed signatures from a published suite,
 * the intermediate texts the signature is built from, and a second signer run as a separate
 * process. SignRequest is the one entry point; it adds headers to the request it is given and
 * returns the details it computed, so tests read both the changed request and the returned value.
 * Time, region and service are passed in, which keeps results repeatable. The last test needs
 * Python with botocore, while the others are self-contained.
 */
#include "platform/aws/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json_writer.h"

namespace platform::aws {
namespace {

// The expected signatures in the suite table were computed with exactly this key pair, so changing
// either constant breaks those rows.
constexpr char kKey[] = "AKIDEXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Passed to the signer in place of the current time. The timestamp is part of what gets signed,
// and its day is part of the signing key, so the expected signatures hold for this instant only.
WallClock::time_point SuiteTime() {
  // 2015-08-30T12:36:00Z, the time of AWS's Signature Version 4 test suite.
  return WallClock::from_time_t(1440938160);
}

// Matches the exact spelling, although HTTP header names ignore case, so these tests also fix how
// the signer writes the names it adds. The first match wins, and a missing header gives the same
// empty string as an empty one.
std::string HeaderValue(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "";
}

// Request parts come first, then the two results that are compared. The token is an empty string,
// never null, when there is no session token, because the loop reads its first character.
struct VectorCase {
  const char* name;
  const char* method;
  const char* url;
  HeaderList headers;
  const char* body;
  const char* token;
  const char* signed_headers;
  const char* signature;
};

TEST(SigV4, TestSuiteVectors) {
  // The rows single out one rule each. In the key-case row, Param2 comes first in the URL but must
  // be sorted after Param1 for signing. In the value row the names are equal, so values decide,
  // and "Value1" sorts before "value2" because capitals have lower byte values. The trim row
  // covers spaces around and inside header values, and the last row a session token.
  const VectorCase cases[] = {
      {"get-vanilla",
       "GET",
       "https://example.amazonaws.com/",
       {},
       "",
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       {},
       "",
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-order-value",
       "GET",
       "https://example.amazonaws.com/?Param1=value2&Param1=Value1",
       {},
       "",
       "",
       "host;x-amz-date",
       "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
      {"post-x-www-form-urlencoded",
       "POST",
       "https://example.amazonaws.com/",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"get-header-value-trim",
       "GET",
       "https://example.amazonaws.com/",
       {{"My-Header1", " value1"}, {"My-Header2", "\"a   b   c\""}},
       "",
       "",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-with-session-token",
       "POST",
       "https://example.amazonaws.com/",
       {},
       "",
       "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmx"
       "fpSPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0K"
       "PkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZb"
       "qBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==",
       "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    req.body = c.body;
    Credentials creds{.AccessKeyID = kKey, .SecretAccessKey = kSecret, .SessionToken = c.token};
    // Changes req in place: the Authorization and date headers checked below are added by this
    // call.
    SigningDetails d = SignRequest(req, creds, "us-east-1", "service", SuiteTime());
    EXPECT_EQ(d.signed_headers, c.signed_headers);
    EXPECT_EQ(d.signature, c.signature);
    // The header must agree with the returned details, and its scope uses only the day from the
    // timestamp.
    EXPECT_EQ(HeaderValue(req, "Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                          "aws4_request, SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature);
    EXPECT_EQ(HeaderValue(req, "X-Amz-Date"), "20150830T123600Z");
    // With a token, the header must be present and also be covered by the signature, which the
    // row's signed_headers list shows.
    if (*c.token) {
      EXPECT_EQ(HeaderValue(req, "X-Amz-Security-Token"), c.token);
    }
  }
}

TEST(SigV4, CanonicalRequestOfTrimmedHeaders) {
  HttpRequest req{.method = "GET", .url = "https://example.amazonaws.com/"};
  // The same headers as in the trim row above. Checking the text itself shows where a mismatch
  // arises, which a differing hash can't.
  req.headers = {{"My-Header1", " value1"}, {"My-Header2", "\"a   b   c\""}};
  Credentials creds{.AccessKeyID = kKey, .SecretAccessKey = kSecret};
  SigningDetails d = SignRequest(req, creds, "us-east-1", "service", SuiteTime());
  // The leading space of the first value is dropped, and each run of three spaces in the second
  // shrinks to one, even between quotes. The empty line after the path is the empty query, and the
  // last line is the SHA-256 of an empty body.
  EXPECT_EQ(d.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
            "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Algorithm, timestamp, scope and the hash of the canonical request, joined by newlines. The
  // hash is computed from the returned text, so this checks the link between the two steps.
  EXPECT_EQ(d.string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n" +
                Sha256Hex(d.canonical_request));
}

TEST(SigV4, UnsignedHeadersAndPortInHost) {
  HttpRequest req{.method = "GET", .url = "http://127.0.0.1:8080/x"};
  // Headers like these can be added or changed between client and service, and a signature that
  // covered them would then no longer match. They must stay out of the signed list.
  req.headers = {{"User-Agent", "test"}, {"X-Amzn-Trace-Id", "t"}, {"Expect", "100-continue"}};
  Credentials creds{.AccessKeyID = kKey, .SecretAccessKey = kSecret};
  SigningDetails d = SignRequest(req, creds, "us-east-1", "service", SuiteTime());
  EXPECT_EQ(d.signed_headers, "host;x-amz-date");
  // A port that isn't the scheme's default stays in Host, as it is part of what the server
  // receives and verifies.
  EXPECT_EQ(HeaderValue(req, "Host"), "127.0.0.1:8080");

  // Port 443 is the default for https, so it is dropped from Host. Signing it while an HTTP client
  // sends the short form would break the signature.
  HttpRequest https{.method = "GET", .url = "https://example.amazonaws.com:443/"};
  SignRequest(https, creds, "us-east-1", "service", SuiteTime());
  EXPECT_EQ(HeaderValue(https, "Host"), "example.amazonaws.com");
}

// Requests shaped like the ones our clients send, signed by us and by
// botocore's independent signer; the two must agree byte for byte.
TEST(SigV4, AgreesWithBotocore) {
  struct Gen {
    std::string method, url;
    HeaderList headers;
    std::string body, region, service, token;
    int64_t time;
  };
  // The requests vary what canonicalization must handle: escaped slashes and spaces in a path,
  // repeated and empty query parameters, non-ASCII text, padded header values, an explicit port,
  // and runs with and without a token. Each has its own time, so a signer that ignored the time
  // would be caught.
  std::vector<Gen> gens = {
      {"GET",
       "https://aps.eu-west-1.amazonaws.com/workspaces?maxResults=1000&nextToken=abc%2Bdef%3D%3D",
       {},
       "",
       "eu-west-1",
       "aps",
       "",
       1700000000},
      {"GET",
       "https://aps.us-east-2.amazonaws.com/workspaces/ws-0a1b2c3d-4e5f",
       {},
       "",
       "us-east-2",
       "aps",
       "FwoGZXIvYXdzEC0aD",
       1700000001},
      {"POST",
       "https://athena.us-east-1.amazonaws.com/",
       {{"Content-Type", "application/x-amz-json-1.1"},
        {"X-Amz-Target", "AmazonAthena.ListDatabases"}},
       "{\"CatalogName\":\"AwsDataCatalog\",\"NextToken\":\"t/1+2\"}",
       "us-east-1",
       "athena",
       "",
       1700000002},
      {"POST",
       "https://redshift.cn-north-1.amazonaws.com.cn/",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=DescribeClusters&Version=2012-12-01",
       "cn-north-1",
       "redshift",
       "",
       1700000003},
      {"POST",
       "https://api.iottwinmaker.us-gov-west-1.amazonaws.com/tags-list",
       {{"Content-Type", "application/json"}},
       "{\"resourceARN\":\"arn:aws-us-gov:iottwinmaker:us-gov-west-1:123456789012:workspace/w\"}",
       "us-gov-west-1",
       "iottwinmaker",
       "tok==",
       1700000004},
      {"GET",
       "https://es.ap-south-1.amazonaws.com/2015-01-01/domain?engineType=OpenSearch",
       {{"X-Custom", "  spaced    value  "}},
       "",
       "ap-south-1",
       "es",
       "",
       1700000005},
      {"POST",
       "http://127.0.0.1:4566/ListSinks",
       {{"Content-Type", "application/json"}},
       "{}",
       "eu-central-1",
       "oam",
       "",
       1700000006},
      {"GET",
       "https://aps.eu-west-1.amazonaws.com/workspaces/ws%2Fslash%20space",
       {},
       "",
       "eu-west-1",
       "aps",
       "",
       1700000007},
      {"GET",
       "https://aps.eu-west-1.amazonaws.com/workspaces?alias=a%20b&alias=%C3%A9t%C3%A9&z=",
       {},
       "",
       "eu-west-1",
       "aps",
       "",
       1700000008},
      {"POST",
       "https://organizations.us-east-1.amazonaws.com/",
       {{"Content-Type", "application/x-amz-json-1.1"},
        {"X-Amz-Target", "AWSOrganizationsV20161128.ListAccountsForParent"}},
       "{\"ParentId\":\"ou-ab12-cdef3456\"}",
       "us-east-1",
       "organizations",
       "session/token+with=chars",
       1700000009},
  };
  std::string path = ::testing::TempDir() + "sigv4_requests.json";
  base::JsonWriter w;
  w.BeginArray();
  std::vector<std::string> ours;
  for (const auto& g : gens) {
    HttpRequest req{.method = g.method, .url = g.url, .headers = g.headers, .body = g.body};
    Credentials creds{
        .AccessKeyID = "AKIDEXAMPLE", .SecretAccessKey = kSecret, .SessionToken = g.token};
    SignRequest(req, creds, g.region, g.service, WallClock::from_time_t(g.time));
    // The Authorization value alone is enough to compare, since it contains the scope, the signed
    // header list and a signature that depends on everything signed.
    ours.push_back(HeaderValue(req, "Authorization"));
    char when[32];
    std::time_t t = g.time;
    std::tm tm{};
    // Converted in UTC because the format below ends in a literal Z. The text takes 16 characters
    // plus the terminator, well within the buffer.
    gmtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &tm);
    w.BeginObject().Key("method").String(g.method).Key("url").String(g.url);
    w.Key("headers").BeginArray();
    // Taken from g.headers and not from req.headers, which by now also holds what our signer
    // added; the other signer must start from the same unsigned request. Pairs in an array keep
    // the order of the headers.
    for (const auto& [k, v] : g.headers) w.BeginArray().String(k).String(v).EndArray();
    w.EndArray();
    w.Key("body").String(g.body).Key("region").String(g.region).Key("service").String(g.service);
    w.Key("key").String("AKIDEXAMPLE").Key("secret").String(kSecret).Key("token").String(g.token);
    w.Key("time").String(when).EndObject();
  }
  w.EndArray();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(path) << w.str();

  // The directory macro has to expand to a string literal, as it is joined to its neighbours at
  // compile time.
  std::string cmd = "/usr/bin/python3 " NIMBREL_AWS_TEST_DIR "/botocore_sign.py " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Called after reading to the end of the output, so the child can't block on a full pipe. A
  // non-zero exit, such as from a failed import, fails the test here and shows whatever was
  // printed.
  ASSERT_EQ(pclose(pipe), 0) << out;
  auto theirs = nlohmann::json::parse(out);
  // Must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    // Results are paired by position, so the script has to answer in the order of the input array.
    EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << gens[i].url;
  }
}

}  // namespace
}  // namespace platform::aws
