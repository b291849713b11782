// A reader of gzip-compressed profile.proto messages for tests, written
// against the public schema independently of the writer under test.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace profile_reader {

// One stack with its measurements. The value at position i belongs to the profile's sample type i,
// and Parse refuses a sample whose count differs. Labels are kept by key with their numeric value
// only, so of two with the same key the later one wins.
struct Sample {
  std::vector<uint64_t> location_ids;
  std::vector<int64_t> values;
  std::map<std::string, int64_t> num_labels;
};

struct Location {
  // Zero means that the location belongs to no mapping.
  uint64_t mapping_id = 0;
  uint64_t address = 0;
  // One entry for each line message; there are several when calls were inlined at this address.
  std::vector<uint64_t> function_ids;
};

struct Function {
  std::string name;
  std::string system_name;
};

struct Mapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file, build_id;
  bool has_functions = false;
};

struct Profile {
  std::vector<std::pair<std::string, std::string>> sample_types;
  std::vector<Sample> samples;
  std::map<uint64_t, Location> locations;
  std::map<uint64_t, Function> functions;
  std::map<uint64_t, Mapping> mappings;
  std::vector<std::string> strings;
  std::pair<std::string, std::string> period_type;
  int64_t period = 0;
  int64_t time_nanos = 0;
  // Kept as the raw number, unlike the type names above, which Parse replaces with their text.
  int64_t default_sample_type = 0;

  // Function names of a sample's stack, innermost first.
  std::vector<std::string> Stack(const Sample& s) const {
    std::vector<std::string> out;
    for (uint64_t id : s.location_ids) {
      auto it = locations.find(id);
      if (it == locations.end()) throw std::runtime_error("dangling location id");
      if (it->second.function_ids.empty()) {
        // A location without a function still takes a place in the stack. With ids 1 and 2, where
        // 1 has functions f and g and 2 has none, the result is f, g, "?".
        out.push_back("?");
        continue;
      }
      for (uint64_t f : it->second.function_ids) out.push_back(functions.at(f).name);
    }
    return out;
  }
};

// Expects exactly one complete gzip member and throws on anything else. The inflate state has no
// owner that frees it, so it is released by hand before every throw that follows its creation.
inline std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("bad gzip stream");
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
    // With the input used up and room left in the buffer, inflate has nothing more to give, so the
    // stream was cut short. A full buffer is no such sign: 20000 bytes of output fill it once and
    // need a second pass for the other 3616.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw std::runtime_error("truncated gzip stream");
    }
  }
  // Read before the state is released; bytes left over include a second gzip member.
  bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) throw std::runtime_error("data after the gzip member");
  return out;
}

// A forward cursor over protobuf wire data that knows nothing of the schema. After Tag the caller
// must read the value with the method fitting its wire type, or Skip it, before the next Tag. It
// borrows the data, and nested messages are views into the same buffer, so that buffer has to
// outlive every Decoder on it.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : d_(data) {}
  bool Done() const { return pos_ >= d_.size(); }
  // Seven bits a byte, lowest group first, with the high bit set while more follow. The bytes AC
  // 02 give 44 + (2 << 7) = 300. The shift stops the loop after ten bytes, the length of a
  // negative int64, whose sign returns when the caller casts.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= d_.size()) throw std::runtime_error("truncated varint");
      auto b = static_cast<uint8_t>(d_[pos_++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw std::runtime_error("varint too long");
  }
  // Next field: number and wire type.
  std::pair<uint32_t, uint32_t> Tag() {
    uint64_t t = Varint();
    // The low three bits are the wire type and the rest is the field number: 0x12 is field 2,
    // length-delimited.
    return {static_cast<uint32_t>(t >> 3), static_cast<uint32_t>(t & 7)};
  }
  std::string_view Bytes() {
    uint64_t n = Varint();
    // Compared with what remains instead of adding to the position, because a huge length could
    // wrap the sum around.
    if (n > d_.size() - pos_) throw std::runtime_error("truncated bytes");
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // Steps over a value by its wire type alone, so fields unknown to this reader do no harm. Other
  // wire types throw, since their length is not known here.
  void Skip(uint32_t wire) {
    if (wire == 0) {
      Varint();
    } else if (wire == 2) {
      Bytes();
    } else if (wire == 1) {
      pos_ += 8;
    } else if (wire == 5) {
      pos_ += 4;
    } else {
      throw std::runtime_error("bad wire type");
    }
  }
  // A repeated integer field, packed or not.
  template <class T>
  void Repeated(uint32_t wire, std::vector<T>& out) {
    // The packed form is one block of varints back to back. Values are appended, so a field split
    // over several blocks or written one by one ends in the same vector.
    if (wire == 2) {
      Decoder inner(Bytes());
      while (!inner.Done()) out.push_back(static_cast<T>(inner.Varint()));
    } else {
      out.push_back(static_cast<T>(Varint()));
    }
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Returns string table indexes, not text. A part left out stays 0, which Parse requires to be the
// empty string.
inline std::pair<int64_t, int64_t> ReadValueType(std::string_view data) {
  Decoder d(data);
  int64_t type = 0, unit = 0;
  while (!d.Done()) {
    auto [f, w] = d.Tag();
    if (f == 1 && w == 0) {
      type = static_cast<int64_t>(d.Varint());
    } else if (f == 2 && w == 0) {
      unit = static_cast<int64_t>(d.Varint());
    } else {
      d.Skip(w);
    }
  }
  return {type, unit};
}

// Decodes an uncompressed profile; throws on malformed input or on string
// indexes outside the table.
inline Profile Parse(std::string_view data) {
  Profile p;
  // Names arrive as string table indexes, and the table may come after the messages that use it.
  // Indexes are therefore collected aside and turned into text once the whole input has been read.
  std::vector<std::pair<int64_t, int64_t>> sample_types;
  std::pair<int64_t, int64_t> period_type{0, 0};
  struct RawLabel {
    // An index rather than a pointer, since the vector of samples moves its elements as it grows.
    size_t sample;
    int64_t key, num;
  };
  std::vector<RawLabel> labels;
  std::map<uint64_t, std::pair<int64_t, int64_t>> fn_names;
  std::map<uint64_t, std::pair<int64_t, int64_t>> mapping_strings;
  Decoder d(data);
  while (!d.Done()) {
    auto [field, wire] = d.Tag();
    switch (field) {
      case 1:
        sample_types.push_back(ReadValueType(d.Bytes()));
        break;
      case 2: {
        Sample s;
        Decoder sd(d.Bytes());
        while (!sd.Done()) {
          auto [f, w] = sd.Tag();
          if (f == 1) {
            sd.Repeated(w, s.location_ids);
          } else if (f == 2) {
            sd.Repeated(w, s.values);
          } else if (f == 3) {
            Decoder ld(sd.Bytes());
            // The sample is appended only after its fields are read, so the current size is the
            // index it will get.
            RawLabel l{p.samples.size(), 0, 0};
            while (!ld.Done()) {
              auto [lf, lw] = ld.Tag();
              if (lf == 1) {
                l.key = static_cast<int64_t>(ld.Varint());
              } else if (lf == 3) {
                l.num = static_cast<int64_t>(ld.Varint());
              } else {
                ld.Skip(lw);
              }
            }
            labels.push_back(l);
          } else {
            sd.Skip(w);
          }
        }
        p.samples.push_back(std::move(s));
        break;
      }
      case 3: {
        Decoder md(d.Bytes());
        Mapping m;
        uint64_t id = 0;
        int64_t file = 0, build = 0;
        while (!md.Done()) {
          auto [f, w] = md.Tag();
          // The fields read from a mapping are plain integers; any other wire type is skipped
          // before the field number is looked at.
          if (w != 0) {
            md.Skip(w);
            continue;
          }
          uint64_t v = md.Varint();
          if (f == 1) id = v;
          if (f == 2) m.start = v;
          if (f == 3) m.limit = v;
          if (f == 4) m.offset = v;
          if (f == 5) file = static_cast<int64_t>(v);
          if (f == 6) build = static_cast<int64_t>(v);
          if (f == 7) m.has_functions = v != 0;
        }
        p.mappings[id] = m;
        mapping_strings[id] = {file, build};
        break;
      }
      case 4: {
        Decoder ld(d.Bytes());
        Location loc;
        uint64_t id = 0;
        while (!ld.Done()) {
          auto [f, w] = ld.Tag();
          if (f == 1 && w == 0) {
            id = ld.Varint();
          } else if (f == 2 && w == 0) {
            loc.mapping_id = ld.Varint();
          } else if (f == 3 && w == 0) {
            loc.address = ld.Varint();
          } else if (f == 4 && w == 2) {
            // Of a line message only the function id is kept; the source line number is skipped.
            Decoder line(ld.Bytes());
            while (!line.Done()) {
              auto [lf, lw] = line.Tag();
              if (lf == 1 && lw == 0) {
                loc.function_ids.push_back(line.Varint());
              } else {
                line.Skip(lw);
              }
            }
          } else {
            ld.Skip(w);
          }
        }
        p.locations[id] = loc;
        break;
      }
      case 5: {
        Decoder fd(d.Bytes());
        uint64_t id = 0;
        int64_t name = 0, system = 0;
        while (!fd.Done()) {
          auto [f, w] = fd.Tag();
          if (w != 0) {
            fd.Skip(w);
            continue;
          }
          uint64_t v = fd.Varint();
          if (f == 1) id = v;
          if (f == 2) name = static_cast<int64_t>(v);
          if (f == 3) system = static_cast<int64_t>(v);
        }
        fn_names[id] = {name, system};
        break;
      }
      case 6:
        // Copied, so the finished profile does not depend on the input buffer.
        p.strings.emplace_back(d.Bytes());
        break;
      case 9:
        p.time_nanos = static_cast<int64_t>(d.Varint());
        break;
      case 11:
        period_type = ReadValueType(d.Bytes());
        break;
      case 12:
        p.period = static_cast<int64_t>(d.Varint());
        break;
      case 14:
        p.default_sample_type = static_cast<int64_t>(d.Varint());
        break;
      default:
        d.Skip(wire);
    }
  }
  if (p.strings.empty() || !p.strings[0].empty()) {
    throw std::runtime_error("string table must start with the empty string");
  }
  // Turns an index into text. A varint above the int64 range becomes negative in the cast, hence
  // the check on both ends.
  auto str = [&](int64_t i) -> const std::string& {
    if (i < 0 || static_cast<size_t>(i) >= p.strings.size()) {
      throw std::runtime_error("string index out of range");
    }
    return p.strings[static_cast<size_t>(i)];
  };
  for (auto [t, u] : sample_types) p.sample_types.emplace_back(str(t), str(u));
  p.period_type = {str(period_type.first), str(period_type.second)};
  for (const auto& l : labels) p.samples[l.sample].num_labels[str(l.key)] = l.num;
  for (auto& [id, names] : fn_names) p.functions[id] = {str(names.first), str(names.second)};
  // Each id here was stored in the mappings together with its indexes, so this fills existing
  // entries and adds none.
  for (auto& [id, s] : mapping_strings) {
    p.mappings[id].file = str(s.first);
    p.mappings[id].build_id = str(s.second);
  }
  // References are checked last because the messages may come in any order, and a sample may
  // precede its locations.
  for (const auto& s : p.samples) {
    if (s.values.size() != p.sample_types.size()) {
      throw std::runtime_error("sample value count differs from sample types");
    }
    for (uint64_t id : s.location_ids) {
      if (!p.locations.count(id)) throw std::runtime_error("sample refers to unknown location");
    }
  }
  for (const auto& [id, loc] : p.locations) {
    for (uint64_t f : loc.function_ids) {
      if (!p.functions.count(f)) throw std::runtime_error("location refers to unknown function");
    }
    // Id 0 stands for no mapping and needs no entry.
    if (loc.mapping_id != 0 && !p.mappings.count(loc.mapping_id)) {
      throw std::runtime_error("location refers to unknown mapping");
    }
  }
  return p;
}

// The unpacked text lives only until Parse returns, which is enough because the profile owns its
// strings.
inline Profile ParseGzip(std::string_view gz) { return Parse(Gunzip(gz)); }

}  // namespace profile_reader
