/*
 * Builds JSON text by appending to one string, with commas placed automatically. Each value and
 * key first passes BeforeValue, which decides on the comma from a stack with one entry per open
 * container and a flag set by Key. Nesting is not checked: callers must pair each Begin with its
 * End and follow each Key with one value.
 */
#include "base/json_writer.h"

#include <charconv>

#include "base/format.h"
#include "base/utf8.h"

namespace base {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  size_t start = 0;  // start of the run of bytes copied as they are
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
          break;
      }
      start = ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    // One U+FFFD is written per bad byte, so the output stays valid UTF-8. A genuine U+FFFD has
    // length 3 and stays in the run.
    if (r == kRuneError && n == 1) {
      out.append(s.data() + start, i - start);
      out += "\xEF\xBF\xBD";
      start = ++i;
      continue;
    }
    // Both are line terminators in JavaScript, which matters when the JSON is placed in a script.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, i - start);
  out += '"';
}

// In {"a":1,"b":2} the key "a" finds its entry true and clears it, 1 only clears the key flag, and
// "b" finds false and writes the comma. At top level the stack is empty and no comma is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// Popping uncovers the parent's entry, already false since this object began, so the next sibling
// gets its comma. A container must be open, as pop_back on an empty vector is undefined.
JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t i) {
  BeforeValue();
  // The longest int64_t text, with its sign, has 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t u) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double d) {
  BeforeValue();
  out_ += FormatDouble(d);
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is neither checked nor escaped; it must be exactly one complete value, or the whole
// output breaks.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

// An absent list gives null, an empty one [].
JsonWriter& JsonWriter::StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Null();
  BeginArray();
  for (const auto& s : *list) String(s);
  return EndArray();
}

}  // namespace base
