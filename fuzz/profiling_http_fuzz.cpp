// What a client of the profiling endpoint sends: the request line and header
// fields, a chunked body, the path and query or form text. Checks that a
// head that parses names a token method and a target without blanks, that a
// body is framed only when one field says how (never by a length and chunked
// at once, nor by a field given twice), that a decoded chunked body keeps to
// its limit and to the bytes it was given and decodes the same however its
// bytes are cut, that a cleaned path is clean and stays as it is when
// cleaned again, and that every parsed name in query text is non-empty.
//
// Input: the head up to the first empty line (CRLF CRLF); what follows is
// read as a chunked body, and the target's query (or the rest) as query text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/profiling/http_request.h"

namespace prof = runtime::profiling;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t end = in.find("\r\n\r\n");
  std::string_view head = in.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? in : in.substr(end + 4);

  std::string_view query = rest;
  std::optional<prof::HttpRequestHead> req = prof::ParseRequestHead(head);
  if (req) {
    if (req->method.empty() || req->target.empty()) std::abort();
    if (req->target.find(' ') != std::string::npos) std::abort();
    if (req->target.find_first_of("\r\n") != std::string::npos) std::abort();
    for (const auto& [name, value] : req->headers) {
      if (name.empty()) std::abort();
      // A line break inside a field would make another field for some peers.
      if (value.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    (void)req->KeepAlive();
    prof::BodyFraming framing = prof::FramingOf(*req);
    size_t codings = req->headers.count("transfer-encoding");
    size_t lengths = req->headers.count("content-length");
    if (framing.status == 0 && (codings + lengths > 1)) std::abort();
    if (framing.status == 0 && (framing.kind == prof::BodyFraming::Kind::kLength) != (lengths == 1))
      std::abort();
    size_t q = req->target.find('?');
    if (q != std::string::npos) query = std::string_view(req->target).substr(q + 1);
    std::string path = prof::Unescape(std::string_view(req->target).substr(0, q), false);
    std::string clean = prof::CleanPath(path);
    if (!clean.starts_with('/') || clean.find("//") != std::string::npos ||
        clean.find("/./") != std::string::npos || clean.find("/../") != std::string::npos ||
        clean.ends_with("/.") || clean.ends_with("/..") || prof::CleanPath(clean) != clean) {
      std::abort();
    }
    for (char c : prof::EscapePath(clean)) {
      if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f ||
          c == '?' || c == '#') {
        std::abort();
      }
    }
  }

  for (size_t limit : {size_t{0}, size_t{16}, size_t{64} * 1024}) {
    std::string body;
    size_t consumed = 0;
    prof::ChunkedBody whole = prof::ChunkedDecoder(limit).Decode(rest, &body, &consumed);
    if (whole == prof::ChunkedBody::kComplete) {
      if (body.size() > limit || consumed > rest.size() || body.size() > consumed) std::abort();
    }
    // The same bytes a few at a time, as a server reads them.
    for (size_t piece : {size_t{1}, size_t{7}}) {
      prof::ChunkedDecoder decoder(limit);
      std::string pieces_body;
      std::string pending;
      size_t used = 0;
      prof::ChunkedBody state = prof::ChunkedBody::kIncomplete;
      for (size_t at = 0; at < rest.size() && state == prof::ChunkedBody::kIncomplete;
           at += piece) {
        pending.append(rest.substr(at, piece));
        size_t n = 0;
        state = decoder.Decode(pending, &pieces_body, &n);
        if (n > pending.size()) std::abort();
        pending.erase(0, n);
        used += n;
      }
      if (state != whole) std::abort();
      if (whole == prof::ChunkedBody::kComplete && (pieces_body != body || used != consumed)) {
        std::abort();
      }
    }
  }

  std::multimap<std::string, std::string> params;
  prof::ParseQueryText(query, params);
  for (const auto& [name, value] : params) {
    if (name.empty()) std::abort();
  }
  if (prof::Unescape(query, true).size() > query.size()) std::abort();
  return 0;
}
