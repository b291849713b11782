// Semantic versions and single-comparison constraints over them, as used to
// tell which search-engine versions a data source can still talk to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::semver {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Prerelease;  // without the leading "-"; empty when none
  std::string Metadata;    // without the leading "+"; empty when none
};

// Reads "[v]MAJOR[.MINOR[.PATCH]][-PRERELEASE][+METADATA]". A missing minor or
// patch number counts as 0; pre-release and metadata are dot-separated,
// non-empty identifiers of ASCII letters, digits and hyphens. Numbers must fit
// in a signed 64-bit integer. Anything else fails.
base::Result<Version> Parse(std::string_view text);

// Orders by major, minor and patch, then by pre-release precedence (a version
// without a pre-release is greater than one with); metadata is ignored.
// Negative, zero or positive.
int Compare(const Version& a, const Version& b);

// One comparison such as "<=7.10": an operator (=, !=, <, <=, >, >=; "=" when
// none is written) and a version.
class Constraint {
 public:
  enum class Op { kEq, kNe, kLt, kLe, kGt, kGe };

  static base::Result<Constraint> Parse(std::string_view text);

  // A version with a pre-release satisfies a constraint only when the
  // constraint's own version has one too, so that pre-releases are never
  // taken in by a range meant for releases.
  bool Check(const Version& v) const;

 private:
  Constraint(Op op, Version v) : op_(op), version_(std::move(v)) {}
  Op op_;
  Version version_;
};

}  // namespace platform::semver
