// HTTP headers that the host forwards in a one-value-per-key map, under keys
// made of "http_" and the header name, and the header accessors of the
// request records that carry one (health checks, data queries, streams).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/header.h"

namespace runtime::backend {

using ForwardedHeaderMap = std::map<std::string, std::string>;

// Stores `value` under "http_" + `name`, the name exactly as given.
void SetForwardedHTTPHeader(ForwardedHeaderMap& headers, std::string_view name, std::string value);

// Removes the first key whose canonical form is that of `name` or of
// "http_" + `name`; at most one entry goes.
void DeleteForwardedHTTPHeader(ForwardedHeaderMap& headers, std::string_view name);

// A new header map from the forwarded entries: "http_" keys under the
// canonical form of the rest of the key, and the few headers the host sends
// without the prefix (Authorization, X-Id-Token, Cookie) under their canonical
// names. Other keys are not headers and are left out.
platform::http::Header ForwardedHTTPHeaders(const ForwardedHeaderMap& headers);

// The first value of `name` in ForwardedHTTPHeaders(headers), or "".
std::string ForwardedHTTPHeader(const ForwardedHeaderMap& headers, std::string_view name);

// The header accessors of a request record whose forwarded headers are its
// member `Headers`: the record derives from ForwardedHeaderAccessors<itself>.
// The base holds no data, so the record stays an aggregate and designated
// initialisers name the record's own members as before.
template <class Record>
// NOLINTNEXTLINE(bugprone-crtp-constructor-accessibility): records' aggregate init needs it public
struct ForwardedHeaderAccessors {
  void SetHTTPHeader(std::string_view name, std::string value) {
    SetForwardedHTTPHeader(Self().Headers, name, std::move(value));
  }
  void DeleteHTTPHeader(std::string_view name) { DeleteForwardedHTTPHeader(Self().Headers, name); }
  platform::http::Header GetHTTPHeaders() const { return ForwardedHTTPHeaders(Self().Headers); }
  std::string GetHTTPHeader(std::string_view name) const {
    return ForwardedHTTPHeader(Self().Headers, name);
  }

 private:
  Record& Self() { return static_cast<Record&>(*this); }
  const Record& Self() const { return static_cast<const Record&>(*this); }
};

}  // namespace runtime::backend
