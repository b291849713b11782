// The one JSON writer behind every JSON byte the system emits: no whitespace,
// strings escaped with <, >, & as \u003c, \u003e, \u0026, U+2028/U+2029 as
// \u2028/\u2029, control characters as \b \f \n \r \t or \u00XX, and invalid
// UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Appends `s` as a JSON string (with its quotes) to `out`.
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter() = default;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The member name of the next value inside an object.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Bool(bool b);
  JsonWriter& Int(int64_t i);
  JsonWriter& Uint(uint64_t u);
  // Finite numbers only; callers decide what a NaN or infinity means.
  JsonWriter& Double(double d);
  JsonWriter& Null();
  // Inserts already-encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  // Convenience: a list of strings, null when absent.
  JsonWriter& StringList(const std::optional<std::vector<std::string>>& list);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: whether the next item is its first.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace base
