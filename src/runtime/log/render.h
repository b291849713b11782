// How log values become JSON, and how a key that is not a text becomes one.
#pragma once

#include <string>

#include "base/json_writer.h"
#include "runtime/log/value.h"

namespace runtime::log {

// Writes `v` as one JSON value. Returns false when the value, or anything
// inside it, has no JSON form (a NaN or infinite number); `w` then holds a
// partial value and must be dropped.
bool WriteJsonValue(base::JsonWriter& w, const Value& v);

// The default text form of a value, used for keys that are not texts: texts
// as they are, numbers in their shortest form, "<nil>" for a missing value,
// durations like "1.5s", lists as "[a b]", maps as "map[k:v]".
std::string FormatKey(const Value& v);

// Standard Base64 with padding.
std::string Base64(std::string_view data);

// RFC 3339 in UTC with the fraction of a second trimmed of trailing zeros
// (and left out when it is zero), e.g. 2026-12-13T21:45:07.1234Z.
std::string FormatRfc3339Nano(Value::SystemTime t);

// A duration as hours, minutes and seconds ("1h2m3.5s") or, below one second,
// in the largest fitting sub-unit ("1.5ms", "300µs", "12ns"); zero is "0s".
std::string FormatDuration(Value::Duration d);

}  // namespace runtime::log
