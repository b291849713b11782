/*
 * Takes URL text apart and puts it back together. Url::Parse cuts off the fragment first, while
 * Url::ParseRequestUri does not; both then use ParseReference, which peels off scheme, query and
 * authority in that order and leaves the remainder to SetPath. The path is held decoded, with its
 * original spelling beside it only when the standard escaping would not reproduce it. EscapedPath
 * chooses between the two for RequestUri and String.
 */
#include "platform/http/url.h"

#include "base/format.h"
#include "platform/http/escape.h"

namespace platform::http {

using internal::Encoding;

namespace {

// The helpers return bare causes and the parse functions wrap them here once. Errors from
// ParseReference quote the text before any '#' that Parse cut off; a bad fragment quotes the whole
// input.
base::Error ParseError(std::string_view raw, const base::Error& cause) {
  return base::Errorf("parse %q: %w", raw, cause);
}

// The bytes are read as unsigned because a signed char would make those from 0x80 up negative, and
// UTF-8 text would count as control bytes.
bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits "scheme:rest". No scheme (or something that is not one) gives an
// empty scheme and the whole input as rest.
base::Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so "9p:x" comes back whole; ParseReference
      // then rejects it for the colon in its first segment.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(base::Error::New("missing protocol scheme"));
      std::string scheme(raw.substr(0, i));
      for (auto& ch : scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return std::pair<std::string, std::string_view>{std::move(scheme), raw.substr(i + 1)};
    }
    // Any other character means there is no scheme.
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

base::Error ParseAuthority(std::string_view authority, Url& u) {
  // The last '@' separates user from host, so "a@b@host" has the host "host".
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    auto user = internal::Unescape(authority.substr(0, at), Encoding::kUserPassword);
    if (!user) return user.error();
    u.user = std::move(*user);
    host = authority.substr(at + 1);
  }
  // A port, when present, is digits only. Bracketed IPv6 literals keep their
  // colons inside the brackets.
  size_t port_colon = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return base::Error::New("missing ']' in host");
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return base::Errorf("invalid port %q after host", after);
      }
      // For "[::1]:8080" the bracket closes at index 4 and the port colon is at 5.
      port_colon = close + 1;
    }
  } else {
    port_colon = host.rfind(':');
  }
  if (port_colon != std::string_view::npos) {
    std::string_view port = host.substr(port_colon + 1);
    // An empty port, as in "host:", passes because the loop has nothing to check.
    for (char c : port) {
      if (c < '0' || c > '9') {
        return base::Errorf("invalid port %q after host", host.substr(port_colon));
      }
    }
  }
  // Escapes in a host must at least be well formed.
  if (auto decoded = internal::Unescape(host, Encoding::kPath); !decoded) return decoded.error();
  // The host is stored as written; the decoded copy served only as a check.
  u.host = std::string(host);
  return {};
}

// Whether `s` could be the escaped form of a path: only characters a path may
// hold unescaped, and percent signs.
bool ValidEncodedPath(std::string_view s) {
  // A percent sign passes on its own here; EscapedPath checks the escapes themselves by decoding.
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (internal::ShouldEscape(c, Encoding::kPath)) return false;
    }
  }
  return true;
}

base::Result<Url> ParseReference(std::string_view raw, bool via_request) {
  if (HasControlByte(raw)) {
    return base::Fail(ParseError(raw, base::Error::New("invalid control character in URL")));
  }
  if (raw.empty() && via_request) {
    return base::Fail(ParseError(raw, base::Error::New("empty url")));
  }
  Url u;
  // Must come before the leading-slash test, which would reject "*" as a request URI.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = SplitScheme(raw);
  if (!split) return base::Fail(ParseError(raw, split.error()));
  u.scheme = std::move(split->first);
  std::string_view rest = split->second;

  size_t q = rest.find('?');
  // A lone trailing '?' is kept as a flag, since an empty raw_query could not tell "/a?" from
  // "/a". Otherwise the first '?' splits: "/a?x?y" has the query "x?y".
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.force_query = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A scheme with no slash after it, as in "mailto:x", keeps its remainder undecoded and has
      // no host or path.
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) {
      return base::Fail(ParseError(raw, base::Error::New("invalid URI for request")));
    }
    // "a:b/c" would read back as a scheme; a relative path may not look like one.
    std::string_view first_segment = rest.substr(0, rest.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
      return base::Fail(
          ParseError(raw, base::Error::New("first path segment in URL cannot contain colon")));
    }
  }

  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // `rest` has to be taken before `authority` is cut at the slash. With no slash, the path is
    // empty.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (base::Error err = ParseAuthority(authority, u)) return base::Fail(ParseError(raw, err));
  }
  if (base::Error err = u.SetPath(rest)) return base::Fail(ParseError(raw, err));
  return u;
}

}  // namespace

base::Error Url::SetPath(std::string_view escaped) {
  auto decoded = internal::Unescape(escaped, Encoding::kPath);
  if (!decoded) return decoded.error();
  path = std::move(*decoded);
  // "/a%2Fb" decodes to "/a/b", from which the escaped slash cannot be recovered, so the original
  // is kept in raw_path. A failed decode returns earlier and leaves both fields as they were.
  if (internal::Escape(path, Encoding::kPath) == escaped) {
    raw_path.clear();
  } else {
    raw_path = std::string(escaped);
  }
  return {};
}

base::Result<Url> Url::Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  auto u = ParseReference(raw.substr(0, hash), false);
  if (!u || hash == std::string_view::npos) return u;
  auto fragment = internal::Unescape(raw.substr(hash + 1), Encoding::kFragment);
  if (!fragment) return base::Fail(ParseError(raw, fragment.error()));
  u->fragment = std::move(*fragment);
  return u;
}

// A '#' is not split off here and stays in whichever part it falls.
base::Result<Url> Url::ParseRequestUri(std::string_view raw) { return ParseReference(raw, true); }

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto decoded = internal::Unescape(raw_path, Encoding::kPath);
    // Guards against a path changed after raw_path was set: with raw_path "/a%2Fb" and path now
    // "/c", the stale spelling is ignored and path is escaped afresh.
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return internal::Escape(path, Encoding::kPath);
}

std::string Url::RequestUri() const {
  std::string out;
  if (!opaque.empty()) {
    out = opaque.starts_with("//") ? scheme + ":" + opaque : opaque;
  } else {
    out = EscapedPath();
    if (out.empty()) out = "/";
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      out += "//";
      if (!user.empty()) {
        out += internal::Escape(user, Encoding::kUserPassword);
        out += '@';
      }
      out += host;
    }
    std::string p = EscapedPath();
    // Without this slash, a relative path would run into the host name.
    if (!p.empty() && p.front() != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read back as
      // a scheme; escaping those colons keeps the path and its meaning.
      size_t first_slash = p.find('/');
      std::string escaped;
      for (size_t i = 0; i < p.size(); ++i) {
        // "a:b/c:d" becomes "a%3Ab/c:d". With no slash, first_slash is npos, above every index, so
        // all colons are escaped.
        if (p[i] == ':' && i < first_slash) {
          escaped += "%3A";
        } else {
          escaped += p[i];
        }
      }
      p = std::move(escaped);
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += internal::Escape(fragment, Encoding::kFragment);
  }
  return out;
}

}  // namespace platform::http
