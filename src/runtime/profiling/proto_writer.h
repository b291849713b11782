// A minimal protocol-buffer wire writer: enough to emit the pprof profile
// message (varints, length-delimited fields, packed repeated integers and
// nested messages) without generated code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace runtime::profiling {

class ProtoWriter {
 public:
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<char>(v));
  }

  // Wire type 0 field; int64 values are sign-extended two's complement as the
  // format requires.
  void Uint64(uint32_t field, uint64_t v) {
    Tag(field, 0);
    Varint(v);
  }
  void Int64(uint32_t field, int64_t v) { Uint64(field, static_cast<uint64_t>(v)); }
  // Scalar fields equal to their default are omitted, as proto3 does.
  void Uint64Opt(uint32_t field, uint64_t v) {
    if (v != 0) Uint64(field, v);
  }
  void Int64Opt(uint32_t field, int64_t v) {
    if (v != 0) Int64(field, v);
  }
  void BoolOpt(uint32_t field, bool v) {
    if (v) Uint64(field, 1);
  }

  void Bytes(uint32_t field, std::string_view s) {
    Tag(field, 2);
    Varint(s.size());
    buf_.append(s);
  }

  void PackedUint64(uint32_t field, std::span<const uint64_t> values) {
    if (values.empty()) return;
    size_t len = 0;
    for (uint64_t v : values) len += VarintSize(v);
    Tag(field, 2);
    Varint(len);
    for (uint64_t v : values) Varint(v);
  }
  void PackedInt64(uint32_t field, std::span<const int64_t> values) {
    if (values.empty()) return;
    size_t len = 0;
    for (int64_t v : values) len += VarintSize(static_cast<uint64_t>(v));
    Tag(field, 2);
    Varint(len);
    for (int64_t v : values) Varint(static_cast<uint64_t>(v));
  }

  // Opens a nested message; returns a mark for EndMessage. The length prefix
  // is fixed up when the message ends, so nesting costs one move of the body.
  size_t StartMessage(uint32_t field) {
    Tag(field, 2);
    size_t mark = buf_.size();
    return mark;
  }
  void EndMessage(size_t mark) {
    size_t len = buf_.size() - mark;
    std::string prefix;
    uint64_t v = len;
    while (v >= 0x80) {
      prefix.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    prefix.push_back(static_cast<char>(v));
    buf_.insert(mark, prefix);
  }

  const std::string& data() const { return buf_; }
  size_t size() const { return buf_.size(); }
  void Clear() { buf_.clear(); }

  static size_t VarintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }

 private:
  void Tag(uint32_t field, uint32_t wire_type) { Varint((uint64_t{field} << 3) | wire_type); }

  std::string buf_;
};

}  // namespace runtime::profiling
