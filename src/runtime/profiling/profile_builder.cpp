/*
 * Encodes samples straight into a protobuf buffer and collects the tables they refer to on the
 * side. Locations turns addresses into IDs, AddSample encodes a sample with those IDs, and Finish
 * writes mappings, locations, functions and last the strings. An ID or string index doesn't change
 * once given out, so samples can leave before their tables. Finish has to be the last call and
 * made once, since it writes the tables without clearing them.
 */
#include "runtime/profiling/profile_builder.h"

namespace runtime::profiling {
namespace {

// Field numbers of profile.proto.
enum ProfileField : uint32_t {
  kSampleType = 1,
  kSample = 2,
  kMapping = 3,
  kLocation = 4,
  kFunction = 5,
  kStringTable = 6,
  kTimeNanos = 9,
  kDurationNanos = 10,
  kPeriodType = 11,
  kPeriod = 12,
};
// Field numbers start afresh in each message type, so equal values in these enums mean different
// fields.
enum ValueTypeField : uint32_t { kVtType = 1, kVtUnit = 2 };
enum SampleField : uint32_t { kSampleLocationId = 1, kSampleValue = 2, kSampleLabel = 3 };
enum LabelField : uint32_t { kLabelKey = 1, kLabelNum = 3 };
enum MappingField : uint32_t {
  kMappingId = 1,
  kMappingStart = 2,
  kMappingLimit = 3,
  kMappingOffset = 4,
  kMappingFilename = 5,
  kMappingBuildId = 6,
  kMappingHasFunctions = 7,
};
enum LocationField : uint32_t {
  kLocationId = 1,
  kLocationMappingId = 2,
  kLocationAddress = 3,
  kLocationLine = 4
};
enum LineField : uint32_t { kLineFunctionId = 1, kLineLine = 2 };
enum FunctionField : uint32_t { kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3 };

// In bytes; a threshold for handing on, not a cap, since the check comes only after a whole
// message or string.
constexpr size_t kFlushAt = 4096;

}  // namespace

// Keeps a reference to `mappings`, which must outlive the builder. The empty string is entered
// first because the format wants it at index 0 of the string table.
ProfileBuilder::ProfileBuilder(Output out, const std::vector<base::MemoryMapping>& mappings)
    : out_(std::move(out)), mappings_(mappings) {
  Str("");
}

// Indexes follow the order of first use, and a repeated string gets its old one: after the
// constructor's 0, "space", "bytes", "bytes" give 1, 2, 2.
int64_t ProfileBuilder::Str(std::string_view s) {
  auto it = string_index_.find(std::string(s));
  if (it != string_index_.end()) return it->second;
  auto index = static_cast<int64_t>(strings_.size());
  strings_.emplace_back(s);
  string_index_.emplace(std::string(s), index);
  return index;
}

void ProfileBuilder::SetPeriodType(std::string_view type, std::string_view unit) {
  period_type_[0] = Str(type);
  period_type_[1] = Str(unit);
  has_period_type_ = true;
}

void ProfileBuilder::AddSampleType(std::string_view type, std::string_view unit) {
  size_t m = pb_.StartMessage(kSampleType);
  pb_.Int64Opt(kVtType, Str(type));
  pb_.Int64Opt(kVtUnit, Str(unit));
  pb_.EndMessage(m);
}

std::vector<uint64_t> ProfileBuilder::Locations(std::span<const uintptr_t> pcs) {
  std::vector<uint64_t> ids;
  ids.reserve(pcs.size());
  auto& symbolizer = base::Symbolizer::Instance();
  for (uintptr_t pc : pcs) {
    auto it = location_by_addr_.find(pc);
    if (it != location_by_addr_.end()) {
      ids.push_back(it->second);
      continue;
    }
    // IDs start at 1, as 0 means no mapping or function. An ID less one is the position in both
    // locations_ and location_names_, so the two must grow together.
    Location loc{locations_.size() + 1, 0, pc, 0};
    for (size_t i = 0; i < mappings_.size(); ++i) {
      // `limit` is exclusive. The mapping ID is the index plus one, the same numbering Finish
      // writes.
      if (pc >= mappings_[i].start && pc < mappings_[i].limit) {
        loc.mapping_id = i + 1;
        break;
      }
    }
    std::string name;
    if (auto sym = symbolizer.Lookup(pc)) {
      auto [fit, inserted] = functions_.try_emplace(sym->system_name);
      if (inserted) {
        // size() already counts the new entry, so the first function gets ID 1. The pointer kept
        // below stays valid because std::map doesn't move its nodes.
        fit->second = Function{functions_.size(), Str(sym->name), Str(sym->system_name)};
        function_order_.push_back(&fit->second);
      }
      loc.function_id = fit->second.id;
      name = sym->name;
    }
    locations_.push_back(loc);
    location_names_.push_back(std::move(name));
    location_by_addr_.emplace(pc, loc.id);
    ids.push_back(loc.id);
  }
  return ids;
}

// The reference holds only until Locations adds an address, which may reallocate the vector.
const std::string& ProfileBuilder::FunctionName(uint64_t location_id) const {
  static const std::string kNone;
  if (location_id == 0 || location_id > location_names_.size()) return kNone;
  return location_names_[location_id - 1];
}

void ProfileBuilder::AddSample(std::span<const uint64_t> locations, std::span<const int64_t> values,
                               std::span<const NumLabel> labels) {
  size_t m = pb_.StartMessage(kSample);
  pb_.PackedUint64(kSampleLocationId, locations);
  pb_.PackedInt64(kSampleValue, values);
  for (const auto& label : labels) {
    size_t lm = pb_.StartMessage(kSampleLabel);
    pb_.Int64Opt(kLabelKey, Str(label.key));
    pb_.Int64Opt(kLabelNum, label.value);
    pb_.EndMessage(lm);
  }
  pb_.EndMessage(m);
  // Flushing waits until no message is open, because it clears the buffer that EndMessage still
  // has to complete.
  MaybeFlush();
}

void ProfileBuilder::MaybeFlush() {
  if (pb_.size() > kFlushAt) {
    out_(pb_.data());
    pb_.Clear();
  }
}

void ProfileBuilder::Finish() {
  for (size_t i = 0; i < mappings_.size(); ++i) {
    const auto& mapping = mappings_[i];
    size_t m = pb_.StartMessage(kMapping);
    pb_.Uint64Opt(kMappingId, i + 1);
    pb_.Uint64Opt(kMappingStart, mapping.start);
    pb_.Uint64Opt(kMappingLimit, mapping.limit);
    pb_.Uint64Opt(kMappingOffset, mapping.offset);
    pb_.Int64Opt(kMappingFilename, Str(mapping.file));
    pb_.Int64Opt(kMappingBuildId, Str(mapping.build_id));
    pb_.BoolOpt(kMappingHasFunctions, true);
    pb_.EndMessage(m);
    MaybeFlush();
  }
  for (const auto& loc : locations_) {
    size_t m = pb_.StartMessage(kLocation);
    pb_.Uint64Opt(kLocationId, loc.id);
    pb_.Uint64Opt(kLocationMappingId, loc.mapping_id);
    pb_.Uint64Opt(kLocationAddress, loc.address);
    // An address without a symbol gets no line entry; with one, only the function is written, not
    // a line number.
    if (loc.function_id != 0) {
      size_t lm = pb_.StartMessage(kLocationLine);
      pb_.Uint64Opt(kLineFunctionId, loc.function_id);
      pb_.EndMessage(lm);
    }
    pb_.EndMessage(m);
    MaybeFlush();
  }
  for (const Function* fn : function_order_) {
    size_t m = pb_.StartMessage(kFunction);
    pb_.Uint64Opt(kFunctionId, fn->id);
    pb_.Int64Opt(kFunctionName, fn->name);
    pb_.Int64Opt(kFunctionSystemName, fn->system_name);
    pb_.EndMessage(m);
    MaybeFlush();
  }
  pb_.Int64Opt(kTimeNanos, time_nanos_);
  pb_.Int64Opt(kDurationNanos, duration_nanos_);
  if (has_period_type_) {
    size_t m = pb_.StartMessage(kPeriodType);
    pb_.Int64Opt(kVtType, period_type_[0]);
    pb_.Int64Opt(kVtUnit, period_type_[1]);
    pb_.EndMessage(m);
  }
  pb_.Int64Opt(kPeriod, period_);
  // The string table goes last: every index above is final by now.
  for (const auto& s : strings_) {
    pb_.Bytes(kStringTable, s);
    MaybeFlush();
  }
  if (pb_.size() > 0) out_(pb_.data());
  pb_.Clear();
}

}  // namespace runtime::profiling
