/*
 * Renders a format text with typed arguments into one string, and holds the quoting and number
 * text this needs. SprintfArgs and ErrorfArgs both go through Format, which walks the text once,
 * takes arguments strictly in order and leaves each value to Text, AppendHex or Quote. ErrorfArgs
 * also gets back a pointer to the error given to %w and wraps it under the finished text. No state
 * is kept between calls.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "base/utf8.h"

namespace base {

// String arguments are held as views and errors as pointers, so what they refer to must still be
// alive here.
std::string FormatArg::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          return std::string(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          return FormatDouble(v);
        } else if constexpr (std::is_same_v<V, const Error*>) {
          // The pointer comes from a reference and is not null; the test is on the Error itself,
          // which may be empty.
          return *v ? v->Message() : std::string("<nil>");
        } else {
          return std::to_string(v);
        }
      },
      v_);
}

namespace {

void AppendHex(std::string& out, const FormatArg& arg) {
  char buf[32];
  const auto& v = arg.value();
  if (auto s = std::get_if<std::string_view>(&v)) {
    static const char kDigits[] = "0123456789abcdef";
    // Unsigned, so that the shift gives 0 to 15 also for bytes from 0x80 up: 0xe9 becomes "e9".
    for (unsigned char c : *s) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  } else if (auto i = std::get_if<int64_t>(&v)) {
    if (*i < 0) {
      out += '-';
      // Negated as unsigned, because the smallest int64_t has no positive counterpart. -255 gives
      // "-ff".
      auto r = std::to_chars(buf, buf + sizeof buf, -static_cast<uint64_t>(*i), 16);
      out.append(buf, r.ptr);
    } else {
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(*i), 16);
      out.append(buf, r.ptr);
    }
  } else if (auto u = std::get_if<uint64_t>(&v)) {
    auto r = std::to_chars(buf, buf + sizeof buf, *u, 16);
    out.append(buf, r.ptr);
  } else {
    // Doubles, bools and errors have no hex form here and keep their plain text.
    out += arg.Text();
  }
}

// `wrapped` may be null, and %w then acts like %s. Arguments left over at the end are ignored,
// while a verb without one leaves a mark: "%d-%s" with only 7 gives "7-%!s(MISSING)".
std::string Format(std::string_view format, std::initializer_list<FormatArg> args,
                   const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the very end has no verb to read and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = *next++;
    switch (verb) {
      case 'q':
        out += Quote(arg.Text());
        break;
      case 'x':
        AppendHex(out, arg);
        break;
      case 'w':
        if (wrapped && !*wrapped && arg.error()) *wrapped = arg.error();
        out += arg.Text();
        break;
      default:  // s, v, d
        out += arg.Text();
        break;
    }
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  return Format(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  const Error* wrapped = nullptr;
  std::string text = Format(format, args, &wrapped);
  // An empty Error given to %w still yields a pointer, so the error behind it is tested too; such
  // a call gives a plain error.
  if (wrapped && *wrapped) return Error::Wrap(std::move(text), *wrapped);
  return Error::New(std::move(text));
}

namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
constexpr RuneRange kPrintable[] = {
#include "base/printable_table.inc"
};

// The table must be sorted by `lo` without overlaps. The search finds the first range starting
// after `r`, so only the one before it can hold `r`; when there is none before it, `r` is not
// printable.
bool IsPrintable(char32_t r) {
  if (r < 0x7f) return r >= 0x20;  // the common case, without a search
  const RuneRange* end = std::end(kPrintable);
  const RuneRange* it =
      std::upper_bound(std::begin(kPrintable), end, r,
                       [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A length of 1 tells a bad byte from a genuine U+FFFD, which takes three bytes in UTF-8. Only
    // that byte is consumed, so decoding resumes at the next.
    if (r == kRuneError && n == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintable(r)) {
      AppendRune(out, r);
      continue;
    }
    // Each `continue` goes on with the outer loop; only the default case reaches the numeric
    // escapes below.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7f) {
      out += "\\x";
      out += kHex[(r >> 4) & 15];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is kept out of the exponent form, since it too is below 1e-6. Within these bounds the
  // fixed form stays far below the buffer's 64 characters.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Exponents of one digit are written without a leading zero: 1e-07 -> 1e-7.
    auto e = s.find('e');
    // Four characters from the 'e' on means a two-digit exponent, so 1e-10 and 1e-100 stay
    // untouched. Positive exponents start at 21 here and have no leading zero.
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace base
