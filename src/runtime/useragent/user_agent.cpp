/*
 * Parses the host's user-agent text with one regular expression and formats it back in the same
 * layout.
 */
#include "runtime/useragent/user_agent.h"

#include <re2/re2.h>

namespace runtime::useragent {

namespace {

const RE2& Pattern() {
  // Compiled once on first use and never deleted, so the returned reference stays valid until the
  // process ends.
  static const RE2* pattern = [] {
    RE2::Options options;
    // Byte-wise matching: a version suffix may hold any non-space bytes,
    // valid UTF-8 or not.
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(
        R"(Halvern/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\))",
        options);
  }();
  return *pattern;
}

}  // namespace

const base::Error& ErrInvalidFormat() {
  static const base::Error err = base::Error::New("invalid user agent format");
  return err;
}

base::Result<UserAgent> UserAgent::Parse(std::string_view text) {
  std::string version, os, arch;
  // The match must cover the whole text, so trailing characters fail it. "Halvern/10.4.0-pre
  // (linux; amd64)" yields "10.4.0-pre", "linux" and "amd64".
  if (!RE2::FullMatch(text, Pattern(), &version, &os, &arch)) {
    return base::Fail(ErrInvalidFormat());
  }
  return UserAgent(std::move(version), std::move(os), std::move(arch));
}

std::string UserAgent::String() const {
  return "Halvern/" + halvern_version_ + " (" + os_ + "; " + arch_ + ")";
}

}  // namespace runtime::useragent
