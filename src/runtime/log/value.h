// A value in a log call's key/value list: every kind a log line can render.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace runtime::log {

class Value;

// A byte string, rendered as standard Base64 text.
struct Bytes {
  std::string data;
};

// An ordered list of field name and value pairs, rendered as a JSON object of
// its public fields in the given order.
struct Record {
  std::vector<std::pair<std::string, Value>> fields;
};

using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;

class Value {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  using Variant =
      std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool,
                   std::shared_ptr<const ValueList>, std::shared_ptr<const ValueMap>,
                   std::shared_ptr<const Record>, Bytes, SystemTime, Duration, base::Error>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  // Kept as the double nearest to the float's shortest decimal form, so that
  // 0.1f is written as 0.1 and not as 0.10000000149011612.
  Value(float f) : v_(static_cast<double>(f)) {
    if (f == f && f - f == 0) {
      char buf[32];
      auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
      double d = 0;
      std::from_chars(buf, end, d);
      v_ = d;
    }
  }
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Value(ValueList list) : v_(std::make_shared<const ValueList>(std::move(list))) {}
  Value(ValueMap map) : v_(std::make_shared<const ValueMap>(std::move(map))) {}
  Value(Record record) : v_(std::make_shared<const Record>(std::move(record))) {}
  Value(Bytes bytes) : v_(std::move(bytes)) {}
  Value(SystemTime t) : v_(t) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(base::Error err) : v_(std::move(err)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

}  // namespace runtime::log
