// Small text helpers shared across layers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Cuts `s` at every occurrence of `sep`, keeping empty items: "a,,b" gives
// three items and "" gives one empty item.
std::vector<std::string> Split(std::string_view s, char sep);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ToLower(std::string_view s);
std::string_view TrimSpace(std::string_view s);
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Whether `host` is an IP address written as a literal: IPv4 in dotted
// decimal, or IPv6 with or without the brackets a URL puts around it. Such a
// host is connected to as it is, never looked up, and a certificate names it
// as an address rather than a DNS name.
bool IsIPLiteral(std::string_view host);

}  // namespace base
