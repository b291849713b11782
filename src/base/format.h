// A small printf in the style the system's texts are specified in: %s and %v
// for a value's text, %d for a decimal number, %q for a double-quoted text with
// backslash escapes, %x for lower-case hex, %w for a wrapped error's text, %%.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace base {

class FormatArg {
 public:
  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(const char* s) : v_(std::string_view(s ? s : "")) {}
  FormatArg(bool b) : v_(b) {}
  FormatArg(double d) : v_(d) {}
  FormatArg(const Error& e) : v_(&e) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) FormatArg(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }

  // The value's plain text (%s, %v).
  std::string Text() const;
  const Error* error() const {
    auto p = std::get_if<const Error*>(&v_);
    return p ? *p : nullptr;
  }
  const std::variant<std::string_view, int64_t, uint64_t, double, bool, const Error*>& value()
      const {
    return v_;
  }

 private:
  std::variant<std::string_view, int64_t, uint64_t, double, bool, const Error*> v_;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, {FormatArg(args)...});
}

// An error whose text is the formatted text; the first %w argument becomes its
// wrapped cause.
Error ErrorfArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, {FormatArg(args)...});
}

// A text written between double quotes with backslash escapes: quotes and
// backslashes escaped, control and non-printable characters as \a \b \f \n \r
// \t \v, \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN. Printable
// are letters, marks, numbers, punctuation, symbols (Unicode 15.0) and the
// ASCII space; other spaces, format characters and unassigned code points are
// escaped.
std::string Quote(std::string_view s);

// Shortest decimal text that reads back as the same double, in the common
// JSON number style: plain digits for 1e-6 <= |d| < 1e21, else exponent form
// such as 1e+21 or 1e-07 written as 1e-7.
std::string FormatDouble(double d);

}  // namespace base
