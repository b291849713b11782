/*
 * Checks how a request is read: where its body ends, which heads are refused, whether the
 * connection stays open, and how paths are cleaned and escaped. The tables pair raw text with the
 * expected result, and a trace or message names the row that fails. Text for the framing and
 * keep-alive checks first passes through ParseRequestHead, and the parsed head is then asked for
 * the answer. Chunked bodies go through a decoder that keeps state between calls, while its caller
 * holds on to the unconsumed bytes and hands them in again with the next ones.
 */
#include "runtime/profiling/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime::profiling {
namespace {

// `fields` must bring its own leading CRLF, since the Host line before it is left open, and an
// empty string leaves Host as the last field. A refused head is recorded as a failure and replaced
// by an empty one, so the caller's table goes on to its next row instead of reading an empty
// optional.
HttpRequestHead Head(const std::string& fields) {
  auto head = ParseRequestHead("POST /debug/pprof/symbol HTTP/1.1\r\nHost: x" + fields);
  EXPECT_TRUE(head.has_value()) << fields;
  return head.value_or(HttpRequestHead{});
}

// Blanks around a length are dropped, but a sign, a list or trailing text makes it a 400. A
// repeated length is refused even when both values agree, and so is a length next to chunked
// coding in either order, because the two could place the body's end differently. A list that
// names another coding before chunked gets 501 instead.
TEST(HttpRequest, BodyFraming) {
  using Kind = BodyFraming::Kind;
  struct Case {
    std::string fields;
    Kind kind;
    uint64_t length;
    // Zero means the framing was accepted; otherwise this is the HTTP status to answer with.
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"", Kind::kNone, 0, 0},
           {"\r\nContent-Length: 12", Kind::kLength, 12, 0},
           {"\r\nContent-Length:  0 ", Kind::kLength, 0, 0},
           {"\r\nTransfer-Encoding: Chunked", Kind::kChunked, 0, 0},
           {"\r\nContent-Length: 1x", Kind::kNone, 0, 400},
           {"\r\nContent-Length: -1", Kind::kNone, 0, 400},
           {"\r\nContent-Length: 3, 3", Kind::kNone, 0, 400},
           {"\r\nContent-Length: 3\r\ncontent-length: 3", Kind::kNone, 0, 400},
           {"\r\nContent-Length: 0\r\nContent-Length: 7", Kind::kNone, 0, 400},
           {"\r\nTransfer-Encoding: chunked\r\nContent-Length: 7", Kind::kNone, 0, 400},
           {"\r\nContent-Length: 7\r\nTransfer-Encoding: chunked", Kind::kNone, 0, 400},
           {"\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked", Kind::kNone, 0, 400},
           {"\r\nTransfer-Encoding: gzip, chunked", Kind::kNone, 0, 501},
       }) {
    SCOPED_TRACE(c.fields);
    BodyFraming framing = FramingOf(Head(c.fields));
    EXPECT_EQ(framing.status, c.status);
    // A refused request has no framing to rely on, so the kind and length in those rows are only
    // fillers.
    if (c.status != 0) continue;
    EXPECT_EQ(framing.kind, c.kind);
    EXPECT_EQ(framing.length, c.length);
  }
}

// A CR or LF outside a CRLF pair is a line break to some readers and not to
// others: a head holding one is refused whole, wherever it stands.
TEST(HttpRequest, HeadsWithABareLineBreakAreRefused) {
  // The request line is left open here, so every entry supplies its own first break; the last one
  // puts a bare LF directly after the version.
  const std::string line = "GET /debug/pprof/symbol HTTP/1.1";
  for (const std::string& fields : {
           std::string("\r\nX-A: a\nTransfer-Encoding: chunked"),
           std::string("\r\nX-A: a\rTransfer-Encoding: chunked"),
           std::string("\r\nX-A: a\r"),
           std::string("\r\nX-A: a\r\r\nX-B: b"),
           std::string("\nX-A: a"),
       }) {
    SCOPED_TRACE(fields);
    EXPECT_FALSE(ParseRequestHead(line + fields).has_value());
  }
  // The same rule holds inside the request target, before any field begins.
  EXPECT_FALSE(ParseRequestHead("GET /a\rb HTTP/1.1").has_value());
  // The counterpart that must pass: proper CRLF pairs, a name looked up in another case, a tab
  // dropped after the colon and an inner blank kept.
  auto head = ParseRequestHead(line + "\r\nX-A: a b\r\nX-B:\tc");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head->Header("x-a"), "a b");
  EXPECT_EQ(*head->Header("x-b"), "c");
}

// Connection carries a list of options, in one field or several; "close"
// anywhere ends the connection after the answer.
TEST(HttpRequest, KeepAliveReadsTheConnectionOptions) {
  // Without options, HTTP/1.1 keeps the connection and HTTP/1.0 closes it. Options are compared
  // whole and without regard to case, so `closed` and `x-close` do not count as `close`, and
  // `close` wins over `keep-alive` in both versions.
  struct Case {
    std::string version;
    std::string fields;
    bool keep;
  };
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1", "", true},
           {"HTTP/1.1", "\r\nConnection: close", false},
           {"HTTP/1.1", "\r\nConnection: keep-alive, close", false},
           {"HTTP/1.1", "\r\nConnection: Upgrade,CLOSE ", false},
           {"HTTP/1.1", "\r\nConnection: keep-alive\r\nConnection: close", false},
           {"HTTP/1.1", "\r\nConnection: closed, x-close", true},
           {"HTTP/1.0", "", false},
           {"HTTP/1.0", "\r\nConnection: Keep-Alive", true},
           {"HTTP/1.0", "\r\nConnection: te, keep-alive", true},
           {"HTTP/1.0", "\r\nConnection: keep-alive, close", false},
       }) {
    SCOPED_TRACE(c.version + c.fields);
    // These heads carry no Host field, so the parser has to accept an HTTP/1.1 head without one.
    auto head = ParseRequestHead("GET / " + c.version + c.fields);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->KeepAlive(), c.keep);
  }
}

struct Decoded {
  ChunkedBody state;
  std::string body;
  // Summed over the calls, which makes it the offset in the wire text of the first byte the
  // decoder did not take.
  size_t consumed;
};

// Feeds `wire` to a decoder `piece` bytes at a time, as a server reads it,
// keeping what a call leaves unconsumed for the next.
Decoded DecodeInPieces(std::string_view wire, size_t piece, size_t limit) {
  // `piece` must be above zero, or the loop below would not advance.
  ChunkedDecoder decoder(limit);
  Decoded out{ChunkedBody::kIncomplete, "", 0};
  std::string pending;
  // The decoder is not called again once it has finished or failed. The last piece may be shorter,
  // as substr stops at the end of the text.
  for (size_t at = 0; at < wire.size() && out.state == ChunkedBody::kIncomplete; at += piece) {
    pending.append(wire.substr(at, piece));
    size_t consumed = 0;
    out.state = decoder.Decode(pending, &out.body, &consumed);
    EXPECT_LE(consumed, pending.size());
    // With "3\r\nabc" in pieces of 2, the first call sees "3\r" and takes nothing; the second sees
    // "3\r\na" and takes 4 bytes, the size line and one byte of content.
    pending.erase(0, consumed);
    out.consumed += consumed;
  }
  return out;
}

TEST(HttpRequest, ChunkedBodies) {
  struct Case {
    std::string name;
    std::string wire;
    ChunkedBody state;
    std::string body;      // when complete
    std::string leftover;  // what follows the body, when complete
  };
  const auto kComplete = ChunkedBody::kComplete;
  const auto kMalformed = ChunkedBody::kMalformed;
  // Sizes are hexadecimal: `a` announces 10 bytes, `10` exactly the limit of 16, and `11` is 17
  // and is refused on its size line, before content arrives. The limit covers the sum, so 8
  // followed by 9 fails too. The 17-digit size is 2^64, one more than 64 bits can hold.
  for (const auto& c : std::vector<Case>{
           {"chunks", "3\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\nGET", kComplete, "abc0123456789",
            "GET"},
           {"extensions and trailers", "3;x=y\r\nabc\r\n0;z\r\nA: b\r\nC: d\r\n\r\n", kComplete,
            "abc", ""},
           {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", kComplete, "0123456789", ""},
           {"empty", "0\r\n\r\n", kComplete, "", ""},
           {"not yet ended", "3\r\nabc\r\n0\r\n", ChunkedBody::kIncomplete, "", ""},
           {"blank after the size", "3 \r\nabc\r\n0\r\n\r\n", kMalformed, "", ""},
           {"blank before the size", " 3\r\nabc\r\n0\r\n\r\n", kMalformed, "", ""},
           {"tab before an extension", "3\t;x\r\nabc\r\n0\r\n\r\n", kMalformed, "", ""},
           {"blank before the last size", "3\r\nabc\r\n0 \r\n\r\n", kMalformed, "", ""},
           {"no size", "\r\n\r\n", kMalformed, "", ""},
           {"not hex", "g\r\n", kMalformed, "", ""},
           {"a sign", "+3\r\nabc\r\n0\r\n\r\n", kMalformed, "", ""},
           {"a bare line feed", "3\nabc\r\n0\r\n\r\n", kMalformed, "", ""},
           {"a bare line feed in an extension", "3;x=a\nb\r\nabc\r\n0\r\n\r\n", kMalformed, "", ""},
           {"a bare carriage return in an extension", "3;x=a\rb\r\nabc\r\n0\r\n\r\n", kMalformed,
            "", ""},
           {"a bare line feed in a trailer", "3\r\nabc\r\n0\r\nA: b\nC: d\r\n\r\n", kMalformed, "",
            ""},
           {"size beyond 64 bits", "10000000000000000\r\n", kMalformed, "", ""},
           {"content longer than its size", "3\r\nabcd\r\n0\r\n\r\n", kMalformed, "", ""},
           {"at the limit", "10\r\n0123456789abcdef\r\n0\r\n\r\n", kComplete, "0123456789abcdef",
            ""},
           {"over the limit", "11\r\n", ChunkedBody::kTooLarge, "", ""},
           {"over the limit in sum", "8\r\n12345678\r\n9\r\n", ChunkedBody::kTooLarge, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    // The same answer whether the bytes come at once or one by one.
    for (size_t piece : {c.wire.size(), size_t{1}, size_t{2}, size_t{5}}) {
      SCOPED_TRACE(piece);
      Decoded got = DecodeInPieces(c.wire, piece, 16);
      EXPECT_EQ(got.state, c.state);
      // What a failed or unfinished decode leaves in the body is not part of the contract tested
      // here.
      if (c.state != kComplete) continue;
      EXPECT_EQ(got.body, c.body);
      // In small pieces the loop ends before the leftover is even fed, yet the offset must be the
      // same as when everything came at once.
      EXPECT_EQ(c.wire.substr(got.consumed), c.leftover);
    }
  }
}

// Content is taken as it arrives and a line once it has ended, so nothing
// is read twice however finely the body is cut.
TEST(HttpRequest, ChunkedDecodingGoesOnWhereItStopped) {
  ChunkedDecoder decoder(1 << 20);
  std::string body;
  size_t consumed = 0;
  EXPECT_EQ(decoder.Decode("1000\r", &body, &consumed), ChunkedBody::kIncomplete);
  EXPECT_EQ(consumed, 0u);  // the size line has not ended
  // The unconsumed "1000\r" is handed in again with the bytes that follow it. All 8 bytes are
  // taken now: 6 for the size line and 2 of content.
  EXPECT_EQ(decoder.Decode("1000\r\nab", &body, &consumed), ChunkedBody::kIncomplete);
  EXPECT_EQ(consumed, 8u);
  EXPECT_EQ(body, "ab");
  // Hex 1000 is 4096, and 2 bytes have arrived, so 4094 single bytes fill the chunk exactly.
  for (int i = 0; i < 4094; ++i) {
    ASSERT_EQ(decoder.Decode("x", &body, &consumed), ChunkedBody::kIncomplete);
    ASSERT_EQ(consumed, 1u);
  }
  // The CRLF that closes a chunk is taken as a pair, so a lone CR waits for its LF.
  EXPECT_EQ(decoder.Decode("\r", &body, &consumed), ChunkedBody::kIncomplete);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(decoder.Decode("\r\n0\r\n\r\n", &body, &consumed), ChunkedBody::kComplete);
  // The count is for this call alone: 2 bytes close the chunk, 3 are the last size line and 2 the
  // final blank line.
  EXPECT_EQ(consumed, 7u);
  EXPECT_EQ(body.size(), 4096u);
  // Once done or failed, it stays so.
  EXPECT_EQ(decoder.Decode("more", &body, &consumed), ChunkedBody::kComplete);
  EXPECT_EQ(consumed, 0u);
  ChunkedDecoder failed(16);
  EXPECT_EQ(failed.Decode("z\r\n", &body, &consumed), ChunkedBody::kMalformed);
  // This body is valid by itself, but a decoder that has failed must not recover on later input.
  EXPECT_EQ(failed.Decode("0\r\n\r\n", &body, &consumed), ChunkedBody::kMalformed);
}

// A missing leading slash is added, runs of slashes become one, `.` is dropped and `..` removes
// the segment before it without climbing above the root. A trailing slash survives only where the
// input ends in one, so `heap/./` keeps it and `heap/.` does not. Names that merely start with
// dots are ordinary segments.
TEST(HttpRequest, PathsAreCleanedAsAMultiplexerCleansThem) {
  struct Case {
    std::string path;
    std::string clean;
  };
  for (const auto& c : std::vector<Case>{
           {"/", "/"},
           {"", "/"},
           {"/debug/pprof/heap", "/debug/pprof/heap"},
           {"/debug/pprof/", "/debug/pprof/"},
           {"//debug/pprof/heap", "/debug/pprof/heap"},
           {"/debug///pprof//heap//", "/debug/pprof/heap/"},
           {"/debug/pprof/./heap", "/debug/pprof/heap"},
           {"/debug/pprof/heap/.", "/debug/pprof/heap"},
           {"/debug/pprof/heap/./", "/debug/pprof/heap/"},
           {"/debug/pprof/x/../heap", "/debug/pprof/heap"},
           {"/debug/pprof/heap/..", "/debug/pprof"},
           {"/debug/pprof/heap/../", "/debug/pprof/"},
           {"/../../debug", "/debug"},
           {"/..", "/"},
           {"/./", "/"},
           {"/a/.../b", "/a/.../b"},
           {"/a/..b/.c", "/a/..b/.c"},
           {"debug/pprof", "/debug/pprof"},
       }) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    // Cleaning a clean path must change nothing, otherwise a redirect to the cleaned path could
    // lead to another redirect.
    EXPECT_EQ(CleanPath(c.clean), c.clean) << c.clean;
  }
}

TEST(HttpRequest, PathsAreEscapedAsAUrlWritesThem) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@/AZaz09"), "/a-b_c.d~e/$&+,:;=@/AZaz09");
  // Escaping works byte by byte with upper-case digits, so a two-byte UTF-8 letter becomes two
  // escapes. A percent sign is escaped as well, which means the input must be a raw path and not
  // one already escaped.
  EXPECT_EQ(EscapePath("/a b?c#d%e'f\"<>\x01\x7f\xc3\xa9"),
            "/a%20b%3Fc%23d%25e%27f%22%3C%3E%01%7F%C3%A9");
}

}  // namespace
}  // namespace runtime::profiling
