// Builds one profile in the pprof protocol-buffer format (profile.proto) while
// samples are produced: samples are encoded as they arrive and handed on in
// pieces, and the tables they refer to (locations, functions, mappings,
// strings) follow at the end, which the format allows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/symbolizer.h"
#include "runtime/profiling/proto_writer.h"

namespace runtime::profiling {

struct NumLabel {
  std::string key;
  int64_t value = 0;
};

class ProfileBuilder {
 public:
  // Receives the encoded profile in pieces; the concatenation is the message.
  using Output = std::function<void(std::string_view)>;

  ProfileBuilder(Output out, const std::vector<base::MemoryMapping>& mappings);

  void SetPeriodType(std::string_view type, std::string_view unit);
  void SetPeriod(int64_t period) { period_ = period; }
  void AddSampleType(std::string_view type, std::string_view unit);
  void SetTimeNanos(int64_t t) { time_nanos_ = t; }
  void SetDurationNanos(int64_t d) { duration_nanos_ = d; }

  // Location IDs for a stack of addresses, innermost first.
  std::vector<uint64_t> Locations(std::span<const uintptr_t> pcs);
  // The function name of a location; empty when its address has no symbol.
  const std::string& FunctionName(uint64_t location_id) const;

  void AddSample(std::span<const uint64_t> locations, std::span<const int64_t> values,
                 std::span<const NumLabel> labels = {});

  // Writes the tables and the header fields; hands on the rest of the bytes.
  void Finish();

 private:
  int64_t Str(std::string_view s);
  void MaybeFlush();

  struct Location {
    uint64_t id;
    uint64_t mapping_id;
    uint64_t address;
    uint64_t function_id;  // 0 when unsymbolized
  };
  struct Function {
    uint64_t id;
    int64_t name;
    int64_t system_name;
  };

  Output out_;
  const std::vector<base::MemoryMapping>& mappings_;
  ProtoWriter pb_;
  std::vector<std::string> strings_;
  std::unordered_map<std::string, int64_t> string_index_;
  std::unordered_map<uint64_t, uint64_t> location_by_addr_;
  std::vector<Location> locations_;
  std::vector<std::string> location_names_;
  std::map<std::string, Function> functions_;  // by system name
  std::vector<const Function*> function_order_;
  int64_t period_type_[2] = {0, 0};
  bool has_period_type_ = false;
  int64_t period_ = 0;
  int64_t time_nanos_ = 0;
  int64_t duration_nanos_ = 0;
};

}  // namespace runtime::profiling
