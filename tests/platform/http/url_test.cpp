#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// The fields that are set, in a fixed order, for compact expectations.
std::string Describe(const Url& u) {
  std::string out;
  auto field = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += value;
  };
  field("scheme", u.scheme);
  field("opaque", u.opaque);
  field("user", u.user);
  field("host", u.host);
  field("path", u.path);
  field("raw_path", u.raw_path);
  field("query", u.raw_query);
  field("fragment", u.fragment);
  if (u.force_query) field("force_query", "true");
  return out;
}

TEST(UrlParseTest, Components) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"/p?q", "path=/p query=q"},
      {"https://h/p?q", "scheme=https host=h path=/p query=q"},
      {"HTTP://u%20x@h.example:8080/a/b#frag%21",
       "scheme=http user=u x host=h.example:8080 path=/a/b fragment=frag!"},
      {"/services/prom%65theus/resources?regions=eu-west-1&accounts=",
       "path=/services/prometheus/resources raw_path=/services/prom%65theus/resources "
       "query=regions=eu-west-1&accounts="},
      // An escaped slash decodes in the path; the escaped form is kept beside it.
      {"/a%2Fb", "path=/a/b raw_path=/a%2Fb"},
      // The query stays encoded, even where it would not decode.
      {"/x?a=%zz+b#f", "path=/x query=a=%zz+b fragment=f"},
      {"/x?", "path=/x force_query=true"},
      {"/x??", "path=/x query=?"},
      {"", ""},
      {"*", "path=*"},
      {"regions", "path=regions"},
      {"//h/p", "host=h path=/p"},
      {"///p", "path=///p"},
      {"mailto:a@b", "scheme=mailto opaque=a@b"},
      {"http://[::1]:80/", "scheme=http host=[::1]:80 path=/"},
  };
  for (const auto& c : cases) {
    auto got = Url::Parse(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Message();
    EXPECT_EQ(Describe(*got), c.want) << c.raw;
  }
}

TEST(UrlParseTest, Errors) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"/a%zzb", "parse \"/a%zzb\": invalid URL escape \"%zz\""},
      {"/a%", "parse \"/a%\": invalid URL escape \"%\""},
      {"/a#%x", "parse \"/a#%x\": invalid URL escape \"%x\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b", nullptr},  // a scheme with an opaque part: fine
      {"/a b\n", "parse \"/a b\\n\": invalid control character in URL"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"x/a:b", nullptr},
      {"1a:b/c", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto got = Url::Parse(c.raw);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.raw;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(UrlParseTest, RequestUriForms) {
  EXPECT_EQ(Url::ParseRequestUri("/p?q#x").value().raw_query, "q#x");
  EXPECT_EQ(Url::ParseRequestUri("*").value().path, "*");
  EXPECT_EQ(Url::ParseRequestUri("http://h/p").value().host, "h");
  // In a request line "//x" is a path, not an authority.
  EXPECT_EQ(Url::ParseRequestUri("//x/y").value().path, "//x/y");
  EXPECT_FALSE(Url::ParseRequestUri("").has_value());
  EXPECT_FALSE(Url::ParseRequestUri("p").has_value());
}

TEST(UrlTest, Reassembly) {
  struct Case {
    const char* raw;
    const char* escaped_path;
    const char* request_uri;
    const char* string;
  } cases[] = {
      {"/p?q", "/p", "/p?q", "/p?q"},
      {"https://u@h/p%20q?x=1#f g", "/p%20q", "/p%20q?x=1", "https://u@h/p%20q?x=1#f%20g"},
      {"/a%2Fb?", "/a%2Fb", "/a%2Fb?", "/a%2Fb?"},
      // A needlessly escaped letter is a valid encoding of the path and is kept.
      {"/prom%65theus", "/prom%65theus", "/prom%65theus", "/prom%65theus"},
      {"", "", "/", ""},
      {"http://h", "", "/", "http://h"},
      {"/a:b", "/a:b", "/a:b", "/a:b"},
  };
  for (const auto& c : cases) {
    auto u = Url::Parse(c.raw);
    ASSERT_TRUE(u.has_value()) << c.raw;
    EXPECT_EQ(u->EscapedPath(), c.escaped_path) << c.raw;
    EXPECT_EQ(u->RequestUri(), c.request_uri) << c.raw;
    EXPECT_EQ(u->String(), c.string) << c.raw;
  }
}

TEST(UrlTest, StaleRawPathIsIgnored) {
  Url u = Url::Parse("/a%2Fb").value();
  u.path = "/c d";  // changed without updating raw_path
  EXPECT_EQ(u.EscapedPath(), "/c%20d");
  Url rel;
  rel.path = "a:b";
  // "a:b" would read back as a scheme and an opaque part.
  EXPECT_EQ(rel.String(), "a%3Ab");
  EXPECT_EQ(Url::Parse(rel.String()).value().path, "a:b");
}

}  // namespace
}  // namespace platform::http
