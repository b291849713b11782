/*
 * Parses semantic version text, orders versions, and tests a version against one comparison. Parse
 * eats the text from the front through a shrinking view while keeping the original for the error
 * message. Compare settles the numbers first and leaves ties to ComparePrerelease.
 * Constraint::Parse strips an operator and hands the rest to Parse; Constraint::Check then reads
 * the sign of Compare.
 */
#include "platform/semver/semver.h"

#include <charconv>
#include <utility>
#include <vector>

#include "base/format.h"

namespace platform::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads a run of digits at the front of `s` into `out`, consuming it.
bool ReadNumber(std::string_view& s, int64_t& out) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0) return false;
  // The digit run bounds the conversion, so the only failure left is overflow: 9223372036854775808
  // is rejected, not wrapped.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc() || ptr != s.data() + n) return false;
  // The view advances only on success.
  s.remove_prefix(n);
  return true;
}

// Dot-separated identifiers, each non-empty.
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // When no dot is left, npos as the count takes the rest. A trailing dot, as in "rc.", leaves
    // an empty last part and fails.
    std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!IsIdentChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The pieces are views into s, so the text behind s must outlive them. "rc.1" gives "rc" and "1".
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return !s.empty();
}

// Pre-release precedence: identifiers compared left to right, numeric ones
// numerically and below alphanumeric ones; a shorter list that is a prefix of
// a longer one comes first.
int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // No pre-release means a finished release, which ranks higher: 1.0.0 is above 1.0.0-rc.1.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = SplitDots(a), pb = SplitDots(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = AllDigits(pa[i]), nb = AllDigits(pb[i]);
    if (na && nb) {
      // Compare as numbers of any length: strip leading zeros, then length.
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        // One digit is kept, so "007" becomes "7" and "000" becomes "0".
        return s;
      };
      auto x = strip(pa[i]), y = strip(pb[i]);
      // Without leading zeros the longer number is larger, so 10 beats 9 with no conversion that
      // could overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      // Byte order decides here, so upper case sorts before lower case.
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers tied, so the count decides: alpha comes before alpha.1.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

base::Error InvalidVersion(std::string_view text) {
  return base::Errorf("invalid semantic version %q", std::string(text));
}

}  // namespace

// "v7.10-rc.1+b5" gives 7, 10 and patch 0, then pre-release "rc.1" and metadata "b5".
base::Result<Version> Parse(std::string_view text) {
  std::string_view s = text;
  Version v;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (!ReadNumber(s, v.Major)) return base::Fail(InvalidVersion(text));
  // A dot commits to a number after it, so "7." fails.
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    if (!ReadNumber(s, v.Minor)) return base::Fail(InvalidVersion(text));
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      if (!ReadNumber(s, v.Patch)) return base::Fail(InvalidVersion(text));
    }
  }
  std::string_view pre, meta;
  if (!s.empty() && s.front() == '-') {
    s.remove_prefix(1);
    // The first plus ends the pre-release. A hyphen does not, being an identifier character
    // itself.
    size_t plus = s.find('+');
    pre = s.substr(0, plus);
    if (!ValidIdentifiers(pre)) return base::Fail(InvalidVersion(text));
    s.remove_prefix(pre.size());
  }
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    meta = s;
    if (!ValidIdentifiers(meta)) return base::Fail(InvalidVersion(text));
    s = {};
  }
  if (!s.empty()) return base::Fail(InvalidVersion(text));
  v.Prerelease = std::string(pre);
  v.Metadata = std::string(meta);
  return v;
}

int Compare(const Version& a, const Version& b) {
  // Comparing instead of subtracting avoids signed overflow.
  auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.Major, b.Major); c != 0) return c;
  if (int c = cmp(a.Minor, b.Minor); c != 0) return c;
  if (int c = cmp(a.Patch, b.Patch); c != 0) return c;
  return ComparePrerelease(a.Prerelease, b.Prerelease);
}

base::Result<Constraint> Constraint::Parse(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Longer tokens come first. If "<" were tried before "<=", "<=7.10" would leave "=7.10", which
  // does not parse as a version.
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"<=", Op::kLe}, {">=", Op::kGe}, {"!=", Op::kNe},
      {"=", Op::kEq},  {"<", Op::kLt},  {">", Op::kGt},
  };
  Op op = Op::kEq;
  for (const auto& [token, o] : kOps) {
    if (s.starts_with(token)) {
      op = o;
      s.remove_prefix(token.size());
      break;
    }
  }
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // Qualified, because the plain name would find Constraint::Parse.
  auto v = semver::Parse(s);
  if (!v)
    return base::Fail(base::Errorf("invalid constraint %q: %w", std::string(text), v.error()));
  return Constraint(op, std::move(*v));
}

bool Constraint::Check(const Version& v) const {
  // This comes before the operator, so even "!=7.10" turns down 8.0.0-rc.1.
  if (!v.Prerelease.empty() && version_.Prerelease.empty()) return false;
  int c = Compare(v, version_);
  switch (op_) {
    case Op::kEq:
      return c == 0;
    case Op::kNe:
      return c != 0;
    case Op::kLt:
      return c < 0;
    case Op::kLe:
      return c <= 0;
    case Op::kGt:
      return c > 0;
    case Op::kGe:
      return c >= 0;
  }
  return false;
}

}  // namespace platform::semver
